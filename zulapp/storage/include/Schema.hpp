// The XML documents the system exchanges carry their schema's version in
// their "schemaversion" attribute; a Schema names the document kind, its
// current version and the oldest version still accepted. The registry holds
// the schemas offered to clients; the store format versions are written
// into the "softwareversion" entry of each store and flushed bank.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZIDUD.String.hpp"

namespace ORK710_NS {

class Schema {
public:
    enum CheckResult : int32_t {
        Accepted = 0,
        NotAccepted = 1,
        Unreadable = 2,
    };

    Schema(std::string schemaName, const VivedOzuzoveDezezazudNs::VersionNumber& current);

    // The answer for a document's "schemaversion" attribute text; null when
    // the document has none.
    CheckResult CheckVersion(const char* schemaVersion) const;

    std::string name;
    VivedOzuzoveDezezazudNs::VersionNumber currentVersion;
    // -1: no lower bound.
    int32_t lowestAcceptedMajor = -1;
    int32_t lowestAcceptedMinor = -1;
};

// The seven document schemas, each at version 2.0.0, accepting any major
// version from 0 up to the current one.
struct Schemas {
    static const Schema& Job();
    static const Schema& TrainStatistics();
    static const Schema& Environment();
    static const Schema& APriori();
    static const Schema& Trigger();
    static const Schema& JobData();
    static const Schema& Configuration();
};

// Schema name to schema, for the six schemas offered to clients (every one
// but "trainstatistics"). Built once, never changed.
const std::map<std::string, const Schema*>& SchemaRegistry();

// Format versions of the three stores, 4.0.0 each.
struct StoreVersions {
    static const VivedOzuzoveDezezazudNs::VersionNumber& KeyValue();
    static const VivedOzuzoveDezezazudNs::VersionNumber& Environment();
    static const VivedOzuzoveDezezazudNs::VersionNumber& Jobs();
};

}  // namespace ORK710_NS

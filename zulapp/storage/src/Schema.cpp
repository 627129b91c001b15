/*
 * Holds the named schemas and the store versions, and decides whether a given version string is
 * accepted for a schema. Each schema is built once, on the first call of its accessor, and the
 * registry maps names to these same objects, so its pointers stay valid while the program runs.
 * CheckVersion keeps unreadable strings apart from readable versions outside the accepted range.
 * The registry is filled during static initialisation, which also builds the schemas it lists.
 */
#include "Schema.hpp"

#include <utility>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::VersionNumber;

namespace schema {
namespace {

VersionNumber MakeVersion(int32_t major) {
    VersionNumber version;
    version.Major = major;
    return version;
}

// Every schema is at 2.0.0 and accepts majors from 0; no bound on the minor.
Schema MakeSchema(const char* name) {
    Schema schema(name, MakeVersion(2));
    schema.lowestAcceptedMajor = 0;
    schema.lowestAcceptedMinor = -1;
    return schema;
}

}  // namespace
}  // namespace schema

Schema::Schema(std::string schemaName, const VersionNumber& current)
    : name(std::move(schemaName)), currentVersion(current) {}

Schema::CheckResult Schema::CheckVersion(const char* schemaVersion) const {
    VersionNumber version;
    // Starts at -1 so that a major the parse leaves unset is refused below.
    version.Major = -1;
    if (schemaVersion == nullptr || !version.FromString(schemaVersion)) {
        return Unreadable;
    }
    const int32_t lowestMajor = lowestAcceptedMajor < 0 ? 0 : lowestAcceptedMajor;
    // With the schemas made here, current major 2 and lowest 0, "1.5.0" and "2.9.0" are accepted
    // and "3.0.0" is not.
    if (version.Major < 0 || version.Major > currentVersion.Major || version.Major < lowestMajor) {
        return NotAccepted;
    }
    // A negative bound switches the minor check off; otherwise it applies whatever the major is.
    if (lowestAcceptedMinor >= 0 && version.Minor < lowestAcceptedMinor) {
        return NotAccepted;
    }
    return Accepted;
}

const Schema& Schemas::Job() {
    static const Schema schema = schema::MakeSchema("job");
    return schema;
}
const Schema& Schemas::TrainStatistics() {
    static const Schema schema = schema::MakeSchema("trainstatistics");
    return schema;
}
const Schema& Schemas::Environment() {
    static const Schema schema = schema::MakeSchema("environment");
    return schema;
}
const Schema& Schemas::APriori() {
    static const Schema schema = schema::MakeSchema("apriori");
    return schema;
}
const Schema& Schemas::Trigger() {
    static const Schema schema = schema::MakeSchema("trigger");
    return schema;
}
const Schema& Schemas::JobData() {
    static const Schema schema = schema::MakeSchema("jobdata");
    return schema;
}
const Schema& Schemas::Configuration() {
    static const Schema schema = schema::MakeSchema("Configuration");
    return schema;
}

const std::map<std::string, const Schema*>& SchemaRegistry() {
    static const std::map<std::string, const Schema*> registry = [] {
        std::map<std::string, const Schema*> schemas;
        // TrainStatistics has a schema but is not listed here, so a lookup of "trainstatistics"
        // finds nothing. Names are compared with their case: "Configuration" starts with a
        // capital.
        for (const Schema* schema : {&Schemas::APriori(), &Schemas::Job(), &Schemas::Environment(),
                                     &Schemas::Trigger(), &Schemas::JobData(), &Schemas::Configuration()}) {
            schemas.emplace(schema->name, schema);
        }
        return schemas;
    }();
    return registry;
}

const VersionNumber& StoreVersions::KeyValue() {
    static const VersionNumber version = schema::MakeVersion(4);
    return version;
}
const VersionNumber& StoreVersions::Environment() {
    static const VersionNumber version = schema::MakeVersion(4);
    return version;
}
const VersionNumber& StoreVersions::Jobs() {
    static const VersionNumber version = schema::MakeVersion(4);
    return version;
}

namespace schema {

// Made before main, like every other process-wide table.
[[maybe_unused]] const std::map<std::string, const Schema*>& registryAtStart = SchemaRegistry();

}  // namespace schema

}  // namespace ORK710_NS

// The environment as one value, and the "environment" document that carries
// it to and from clients, back-ups and the web server.
#pragma once

#include <cstdint>
#include <vector>

#include "EnvironmentRecords.hpp"
#include "IDomNode.hpp"
#include "Schema.hpp"

namespace ORK710_NS {

class EnvironmentAccessorBase;
class Supervisor;

namespace ExternalInterfaceData {

struct EnvironmentOptions {
    std::vector<InputInstance> inputs;
    std::vector<RemoteInstance> remotes;
    std::vector<OutputInstance> outputs;
    std::vector<LedInstance> leds;
    std::vector<SharedPtr<Label>> labels;
    uint64_t startUpBank = 0;
    bool useTriggersForSetup = false;
    bool vorpadlock = false;
    int32_t illuminatorMode = 2;
    int32_t spot = 0;
    int32_t aiming = 0;
    int32_t assertionDelayInMs = 0;
    DefaultJobOptions defaultJobOptions;
};

// The "environment" document of the record; true with out set to its text.
bool WriteEnvironmentOptionsXml(const EnvironmentOptions& options, SharedPtr<BytesBuffer>& out);
// The stored environment as an "environment" document, straight from the
// accessor's getters; false (out untouched) when a getter fails.
bool WriteEnvironmentXml(EnvironmentAccessorBase& environment, SharedPtr<BytesBuffer>& out);
// Fills the record from the accessor (the assertion delay is left as it was);
// false when a getter fails.
bool CreateDefaultEnvironmentOptions(EnvironmentAccessorBase& environment, EnvironmentOptions& options);

}  // namespace ExternalInterfaceData

// Reads an environment element (its name is not checked) over the defaults
// when given; every value the element leaves out comes from them.
bool ReadEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                               ExternalInterfaceData::EnvironmentOptions& options,
                               const ExternalInterfaceData::EnvironmentOptions* defaults);
// The same for the defaults document: an input, output or LED this camera
// does not have is left out with a warning, so that one document serves
// every variant of the board.
bool ReadDefaultEnvironmentOptionsXml(const SharedPtr<IDomNode>& root, const Supervisor& supervisor,
                                      ExternalInterfaceData::EnvironmentOptions& options);
// 0 read, 1 schema version rejected, 2 unparsable text, no root, no readable
// "schemaversion", or content that fails to read.
int32_t ReadEnvironmentOptionsDocument(const SharedPtr<BytesBuffer>& text, const Supervisor& supervisor,
                                       ExternalInterfaceData::EnvironmentOptions& options,
                                       const ExternalInterfaceData::EnvironmentOptions* defaults);
// 0 accepted, 1 rejected, 2 missing or unreadable "schemaversion" child.
int32_t CheckSchemaVersion(const Schema& schema, const SharedPtr<IDomNode>& root);

}  // namespace ORK710_NS

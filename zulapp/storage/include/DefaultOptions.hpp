// The defaults document "Defaults.xml": the factory environment, the model
// names, the limits clients must respect, and the constants of the pipeline
// latency estimate. Read once when the storage starts; never written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ExternalInterfaceData.hpp"

namespace ORK710_NS {

class Supervisor;

struct Latencies {
    uint64_t fixed = 0;
    uint64_t acquisitionRowCoefficient = 0;
    uint64_t acquisitionColumnCoefficient = 0;
    uint64_t acquisitionFixed = 0;
    uint64_t normalFeatures = 0;
    uint64_t oddFeatures = 0;
    uint64_t normalSv = 0;
    uint64_t oddSv = 0;
    uint64_t processingFixed = 0;
    uint64_t gaussianNormalVertical = 0;
    uint64_t gaussianOddVertical = 0;
    uint64_t gaussianHorizontal = 0;
    uint64_t gaussianHorizontalFixed = 0;
    std::array<uint64_t, 25> encodingPerPath{};
};

struct DefaultOptions {
    std::string publicFamilyModelSeparator;
    std::vector<std::string> modelNames;
    ExternalInterfaceData::EnvironmentOptions defaultEnvironmentOptions;
    uint64_t maxNumberOfImages = 0;
    uint64_t minAllowedResponseTime = 0;
    uint64_t maxAllowedResponseTime = 0;
    uint64_t minAllowedTriggerDelay = 0;
    uint64_t maxAllowedTriggerDelay = 0;
    uint64_t minAllowedOutputHoldTime = 0;
    uint64_t maxAllowedOutputHoldTime = 0;
    uint64_t minNumClasses = 0;
    Latencies latencies;
    bool jobConsistencyCheckPipelineLatency = false;

    // Fills the record from the document's root; false at the first missing
    // or refused item (the record is then partly filled).
    static bool FromIDomNode(const SharedPtr<IDomNode>& root, const Supervisor& supervisor, DefaultOptions& out);
};

}  // namespace ORK710_NS

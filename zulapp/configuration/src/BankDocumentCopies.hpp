// The bank-wide document lists in two steps: what every bank's document is
// written from is copied under the interface's lock (a consistent view of
// the banks), and the documents are built and written after it is released,
// so that other calls do not wait for the formatting.
#pragma once

#include <vector>

#include "ConfigurationInterface.hpp"
#include "ExternalInterfaceData.hpp"

namespace ORK710_NS::bankdocuments {

enum class View { Session, Committed };
enum class Kind { APriori, Job, TrainingStatistics };

// One non-empty bank's copy: the part its document kind needs.
struct BankCopy {
    int16_t index = 0;
    DefaultJobOptions job;
    ExternalInterfaceData::AprioriValues apriori;
    ExternalInterfaceData::TrainStatisticsTimes statistics;
};

struct Copies {
    Kind kind = Kind::Job;
    RowColumn margin;  // the a-priori anchors' origin
    std::vector<BankCopy> banks;
};

// Lock held: every non-empty bank of the view, in bank order. False, with
// nothing copied, when a bank cannot be opened or read.
bool Copy(ConfigurationInterface& self, View view, Kind kind, Copies& copies) ZIDUD_REQUIRES(self);

// The documents of the copies: code 0 and one document per copy, or code 2
// and an empty list when any of them cannot be written.
ConfigurationInterface::CumulativeListResult Write(const Copies& copies);

}  // namespace ORK710_NS::bankdocuments

// The bank-wide document lists in steps: under the interface's lock every
// bank of the view is taken (a consistent view of the banks) and the
// session's edited bank copied; after it is released the committed banks'
// parts are read (each bank is a snapshot that a commit refreshes as a whole
// under the bank's own lock) and the documents built and written, so that
// other calls wait for neither the decoding nor the formatting.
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
    // A committed bank whose part is still to be read (ReadCommitted).
    SharedPtr<BankAccessorBase> unread;
    DefaultJobOptions job;
    ExternalInterfaceData::AprioriValues apriori;
    ExternalInterfaceData::TrainStatisticsTimes statistics;
};

struct Copies {
    Kind kind = Kind::Job;
    RowColumn margin;  // the a-priori anchors' origin
    std::vector<BankCopy> banks;
};

// Lock held: every non-empty bank of the view, in bank order; a committed
// bank's a-priori values or job options are left unread. False, with
// nothing copied, when a bank cannot be opened or read.
bool Copy(ConfigurationInterface& self, View view, Kind kind, Copies& copies) ZIDUD_REQUIRES(self);

// Lock released: the parts Copy left unread, each bank read in one hold of
// its own lock. False, with the copies emptied, when one cannot be read.
bool ReadCommitted(Copies& copies);

// The documents of the copies: code 0 and one document per copy, or code 2
// and an empty list when any of them cannot be written.
ConfigurationInterface::CumulativeListResult Write(const Copies& copies);

}  // namespace ORK710_NS::bankdocuments

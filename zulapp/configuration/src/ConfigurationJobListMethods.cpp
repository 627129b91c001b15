// The configuration interface's bank-wide methods: every non-empty bank's
// a-priori, job or training-statistics document, and every bank's name, in
// the session's view and in the committed one. One bank that cannot be
// opened or written fails the whole list.
#include <bit>

#include "BankDocumentCopies.hpp"
#include "ConfigurationInterface.hpp"
#include "ExternalInterfaceData.hpp"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using Code = HierarchicalConfigurator::Code;
using CumulativeListResult = ConfigurationInterface::CumulativeListResult;
using JobListResult = ConfigurationInterface::JobListResult;
using Document = ConfigurationInterface::Document;
using bankdocuments::Kind;
using bankdocuments::View;

namespace configuration_job_list_methods {
namespace {

// Object lock held: the bank of the view (false: it cannot be opened).
bool BankOf(ConfigurationInterface& self, View view, uint64_t index, SharedPtr<BankAccessorBase>& bank)
    ZIDUD_REQUIRES(self) {
    // Success with an empty pointer is a separate outcome: the callers take it as an empty bank,
    // while false ends their whole list.
    return view == View::Session ? self.GetBankAccessor(index, bank) : self.GetActualBankAccessor(index, bank);
}

}  // namespace
}  // namespace configuration_job_list_methods

namespace bankdocuments {

// Runs under the object lock and gathers every non-empty bank's values, without writing any XML.
// Banks that are a Bank object are only referenced here for the a-priori and job kinds;
// ReadCommitted reads them later under their own lock. Everything goes into a local first, so a
// failure leaves the caller's copies untouched.
bool Copy(ConfigurationInterface& self, View view, Kind kind, Copies& copies) {
    Copies read;
    read.kind = kind;
    read.margin = self.BorderMargin();
    const SharedPtr<Supervisor> root = self.GetSupervisor();
    AcquisitionWindows windows(root->acquisition);
    // The number of set bits, not the mask's value: a mask of binary 1011 gives 3 paths.
    const auto paths = static_cast<uint64_t>(std::popcount(root->data.processingMask));
    const uint64_t banks = ReservedArea::NumberOfBanks();
    for (uint64_t index = 0; index < banks; ++index) {
        SharedPtr<BankAccessorBase> bank;
        if (!configuration_job_list_methods::BankOf(self, view, index, bank)) {
            return false;
        }
        // Skipped banks leave gaps: with banks 0 and 2 filled and bank 1 empty, two entries
        // result, with indexes 0 and 2. A position in the list is therefore not a bank number, and
        // each copy carries its own index.
        if (!bank) {
            continue;
        }
        BankCopy copy;
        copy.index = static_cast<int16_t>(index);
        // Training statistics are never deferred: they need the windows and path count that exist
        // only in this function, and ReadCommitted would read a deferred bank of that kind as a
        // job.
        if (kind != Kind::TrainingStatistics && dynamic_cast<Bank*>(bank.Get()) != nullptr) {
            copy.unread = std::move(bank);
            read.banks.push_back(std::move(copy));
            continue;
        }
        const bool copied =
            kind == Kind::APriori ? ExternalInterfaceData::ReadAprioriValues(*bank, copy.apriori)
            : kind == Kind::Job   ? ExternalInterfaceData::ReadJobOptions(*bank, copy.job)
                                  : ExternalInterfaceData::ReadTrainStatisticsTimes(*bank, windows, paths,
                                                                                    copy.statistics);
        if (!copied) {
            return false;
        }
        read.banks.push_back(std::move(copy));
    }
    // Reached only when every bank was either read or deferred, so the caller never sees a partial
    // set.
    copies = std::move(read);
    return true;
}

// Second step, for the banks Copy deferred; call it with the object lock released. It holds one
// bank's lock at a time, so different banks may be read on either side of a commit, but each
// single document is consistent.
bool ReadCommitted(Copies& copies) {
    for (BankCopy& copy : copies.banks) {
        if (!copy.unread) {
            continue;
        }
        // Declared before the lock, so that the lock is released first and this reference to the
        // bank goes last.
        const SharedPtr<BankAccessorBase> bank = std::move(copy.unread);
        // A commit refreshes the bank before or after the whole read, never
        // between two of its parts.
        SafeObjectLock lock(*bank);
        // Two kinds are enough here, because Copy reads training statistics itself.
        const bool copied = copies.kind == Kind::APriori ? ExternalInterfaceData::ReadAprioriValues(*bank, copy.apriori)
                                                         : ExternalInterfaceData::ReadJobOptions(*bank, copy.job);
        if (!copied) {
            copies.banks.clear();
            return false;
        }
    }
    return true;
}

// Last step: works on the copied values alone and touches no bank, so it needs no lock. Done is
// set only after the last document, and a failed one empties the list. With no filled banks the
// answer is Done with an empty list.
CumulativeListResult Write(const Copies& copies) {
    CumulativeListResult result;
    for (const BankCopy& bank : copies.banks) {
        Document document;
        const bool written =
            copies.kind == Kind::APriori ? ExternalInterfaceData::WriteAprioriXml(bank.apriori, copies.margin, document)
            : copies.kind == Kind::Job   ? ExternalInterfaceData::WriteJobOptionsXml(bank.job, document)
                                         : ExternalInterfaceData::WriteTrainStatisticsXml(bank.statistics, document);
        if (!written) {
            result.jobs.clear();
            return result;
        }
        result.jobs.push_back(ConfigurationInterface::CumulativeDocument{bank.index, document});
    }
    result.returnType = Code::Done;
    return result;
}

}  // namespace bankdocuments

namespace configuration_job_list_methods {
namespace {

// The order matters: Copy needs the object lock, ReadCommitted takes bank locks after it is
// released, and the XML is written with neither held. A slow write thus doesn't block other users
// of the interface.
CumulativeListResult Cumulative(ConfigurationInterface& self, View view, Kind kind) ZIDUD_EXCLUDES(self) {
    bankdocuments::Copies copies;
    {
        SafeObjectLock lock(self);
        if (!bankdocuments::Copy(self, view, kind, copies)) {
            return CumulativeListResult{};
        }
    }
    if (!bankdocuments::ReadCommitted(copies)) {
        return CumulativeListResult{};
    }
    return bankdocuments::Write(copies);
}

// Unlike the document lists, this holds the object lock throughout and gives an entry for empty
// banks too.
JobListResult Names(ConfigurationInterface& self, View view) ZIDUD_EXCLUDES(self) {
    JobListResult result;
    SafeObjectLock lock(self);
    const uint64_t banks = ReservedArea::NumberOfBanks();
    for (uint64_t index = 0; index < banks; ++index) {
        SharedPtr<BankAccessorBase> bank;
        std::string name;
        // An empty bank skips GetName and keeps the empty string: of three banks with bank 1
        // empty, the entries are 0, 1 and 2, the middle one unnamed. Position and bank index
        // therefore agree here.
        if (!BankOf(self, view, index, bank) || (bank && !bank->GetName(name))) {
            result.jobs.clear();
            return result;
        }
        result.jobs.push_back(ConfigurationInterface::JobEntry{static_cast<int16_t>(index), std::move(name)});
    }
    result.returnType = Code::Done;
    return result;
}

}  // namespace
}  // namespace configuration_job_list_methods

CumulativeListResult ConfigurationInterface::DownloadCumulativeAPrioriInfo() {
    return configuration_job_list_methods::Cumulative(*this, View::Session, Kind::APriori);
}
CumulativeListResult ConfigurationInterface::DownloadCumulativeJobInfo() {
    return configuration_job_list_methods::Cumulative(*this, View::Session, Kind::Job);
}
// For this kind the bank reads all happen under the object lock, and ReadCommitted finds nothing
// left to do.
CumulativeListResult ConfigurationInterface::DownloadCumulativeTrainingStats() {
    return configuration_job_list_methods::Cumulative(*this, View::Session, Kind::TrainingStatistics);
}
CumulativeListResult ConfigurationInterface::DownloadActualCumulativeAPrioriInfo() {
    return configuration_job_list_methods::Cumulative(*this, View::Committed, Kind::APriori);
}
CumulativeListResult ConfigurationInterface::DownloadActualCumulativeJobInfo() {
    return configuration_job_list_methods::Cumulative(*this, View::Committed, Kind::Job);
}
CumulativeListResult ConfigurationInterface::DownloadActualCumulativeTrainingStats() {
    return configuration_job_list_methods::Cumulative(*this, View::Committed, Kind::TrainingStatistics);
}

JobListResult ConfigurationInterface::GetJobList() {
    return configuration_job_list_methods::Names(*this, View::Session);
}
JobListResult ConfigurationInterface::GetActualJobList() {
    return configuration_job_list_methods::Names(*this, View::Committed);
}

}  // namespace ORK710_NS

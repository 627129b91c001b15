// The layout of a back-up package, shared by its creation and its restore,
// and the state values both work items report.
//
// A back-up is a ZIP archive: the samples of every bank that holds a job
// ("<bank>_<k>.raw", as in a job package), one "<key>.buf" entry per key of
// the key/value store holding its value, and "package.manifest" last. The
// manifest's root "Configuration" holds "schemaversion", "modelName", one
// "jobdata" element per bank (the job package's job data, without its
// "schemaversion" and "modelName"), "environmentdata" (the environment
// document's content without its "schemaversion") and one empty
// "keyvaluedata" element per key, its attribute "key" naming the entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IDomNode.hpp"
#include "Schema.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

class EnvironmentAccessorBase;
class IFinalizationQueue;
class Supervisor;

namespace BackUpPackage {

inline constexpr char RootName[] = "Configuration";
inline constexpr char JobDataName[] = "jobdata";
inline constexpr char EnvironmentName[] = "environmentdata";
inline constexpr char KeyValueName[] = "keyvaluedata";
inline constexpr char KeyAttributeName[] = "key";
inline constexpr char BankAttributeName[] = "bank";

// The manifest's schema: the "Configuration" document schema, 2.0.0.
const Schema& ManifestSchema();

// The entry holding the value of key: the key unchanged, then ".buf".
std::string ValueEntryName(const std::string& key);

// A "Configuration" root holding "schemaversion" and "modelName" (the
// device's complete public model name); null when a node cannot be made.
SharedPtr<IDomNode> NewManifestRoot(Supervisor& supervisor);

// Fills element with the content of the environment document of the stored
// environment: its attributes and its children but "schemaversion". False
// when a stored value cannot be read or the document model refuses a node.
bool WriteEnvironmentContent(EnvironmentAccessorBase& environment, const SharedPtr<IDomNode>& element);

// Once a back-up has been made or restored: the memory freed on the way
// (the archive's growth, the manifest's nodes, the trainings' working
// memory) goes back to the system instead of staying with the allocator.
void GiveBackFreedMemory();

// With the owner's lock held: the step that just ended, as slot holds it,
// is handed to the finalization queue (so it is never released on the
// worker that ran it) and dropped; its final state, or NotStarted when the
// slot does not hold it (an end already dealt with) or the owner has ended.
ThreadPoolWorkItemState::scope TakeEndedStep(SharedPtr<ConcreteThreadPoolWorkItem>& slot,
                                             VivedOzuzoveDezezazudNs::PromiseBase& ended, bool ownerEnded,
                                             IFinalizationQueue& finalization);

}  // namespace BackUpPackage

// The state of both back-up work items. 2, 3 and 5 are final.
struct ApplyBackUpState {
    enum scope : int32_t {
        NotStarted = 0,           // nothing queued
        Running = 1,              // exactly one step or job apply is queued or running
        Completed = 2,            // every part succeeded
        Failed = 3,               // a part failed or the next part was not started
        CancellationPending = 4,  // cancel asked while the part in hand runs
        Cancelled = 5,
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes BackUpCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyBackUpState::Completed, ApplyBackUpState::Failed,
                                                            ApplyBackUpState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyBackUpState::NotStarted),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyBackUpState::Completed),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyBackUpState::CancellationPending,
                                                                            ApplyBackUpState::Cancelled),
};

// The creation's state: its progress, the position in banks of the bank
// whose job step runs next or now, and the banks that held a job when the
// creation started, ascending.
struct CreateBackUpStateStruct {
    ApplyBackUpState::scope state = ApplyBackUpState::NotStarted;
    uint64_t index = 0;
    std::vector<uint64_t> banks;
};

constexpr uint32_t PromiseStateCode(const CreateBackUpStateStruct& record) noexcept {
    return static_cast<uint32_t>(record.state);
}

}  // namespace ORK710_NS

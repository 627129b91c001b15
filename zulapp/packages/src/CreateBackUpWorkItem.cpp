/*
 * Builds a back-up archive on a thread pool, one step at a time: a job step for each bank, then an
 * environment step, then a key-value step. Start collects the banks and queues the first step; the
 * end handler of a step queues the next one or settles the whole through SetState. The step bodies
 * take no lock on this object although they share manifestRoot and archive, which works because a
 * step is queued only after the one before it has ended. The manifest grows from step to step and
 * goes into the archive last.
 */
#include "CreateBackUpWorkItem.hpp"

#include "Acquisition.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobPackageFormat.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.ImageHandler.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using BState = ApplyBackUpState;

CreateBackUpWorkItem::~CreateBackUpWorkItem() {
    SharedPtr<ConcreteThreadPoolWorkItem> running;
    {
        SafeObjectLock lock(*this);
        // The steps follow one another, so at most one slot should be filled. The order of the
        // tests does not matter as long as an ended step has left its slot before the next one is
        // queued.
        running = jobTask ? jobTask : environmentTask ? environmentTask : keyValueTask;
    }
    if (running) {
        // The step writes through this object: it must have ended (and its
        // end, which finds this object going, been handed off) first.
        (void)running->Cancel();
        running->Finalize();
    }
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

CreateBackUpStateStruct CreateBackUpWorkItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

// The archive is set from Start on, before anything has been packed into it, and stays set after a
// failure. A non-null result therefore does not show a finished back-up; the state has to be
// Completed as well.
SharedPtr<CreateBackUpWorkItem::Archive> CreateBackUpWorkItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return archive;
}

bool CreateBackUpWorkItem::Start(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<ThreadPool>& pool,
                                 const RowColumn& margin) {
    SafeObjectLock lock(*this);
    if (state.state != BState::NotStarted || !supervisor_ || !pool || !supervisor_->jobStorage ||
        !supervisor_->acquisition) {
        return false;
    }
    // The banks that hold a job now; a bank that cannot be opened holds none
    // a back-up could carry.
    std::vector<uint64_t> banks;
    const uint64_t count = ReservedArea::NumberOfBanks();
    for (uint64_t bank = 0; bank < count; ++bank) {
        SharedPtr<Bank> loaded;
        if (supervisor_->jobStorage->Load(bank, loaded) && loaded) {
            banks.push_back(bank);
        }
    }
    // Both objects are made before any field changes, so a failure here leaves the work item as it
    // was.
    const SharedPtr<IDomNode> root = BackUpPackage::NewManifestRoot(*supervisor_);
    const SharedPtr<Archive> written = MakeShared<Archive>();
    if (!root || !written || !written->IsInstanced()) {
        return false;
    }
    supervisor = supervisor_;
    acquisition = supervisor_->acquisition;
    jobStorage = supervisor_->jobStorage;
    borderMargin = margin;
    manifestRoot = root;
    archive = written;
    threadPool = pool;
    state.banks = std::move(banks);
    state.index = 0;
    // The step may run on a pool thread before this call returns, so whatever its body reads has
    // to be set above. Its end handler needs the lock held here and so finds the state already
    // Running, even if the step ends at once.
    if (!StartNextJob()) {
        // The state is still NotStarted at this point; with the fields emptied again, a later
        // Start can begin afresh.
        state.banks.clear();
        threadPool = SharedPtr<ThreadPool>();
        supervisor = SharedPtr<Supervisor>();
        acquisition = SharedPtr<Acquisition>();
        jobStorage = SharedPtr<JobStorage>();
        manifestRoot = SharedPtr<IDomNode>();
        archive = SharedPtr<Archive>();
        return false;
    }
    state.state = BState::Running;
    return true;
}

SharedPtr<ConcreteThreadPoolWorkItem>& CreateBackUpWorkItem::Slot(Step which) {
    switch (which) {
    case Step::Job:
        return jobTask;
    case Step::Environment:
        return environmentTask;
    default:
        return keyValueTask;
    }
}

// Callers hold the lock. The end handler is subscribed before the step is enqueued, because the
// step can end before TryEnqueue returns and its end would be missed. The slot is filled only once
// the pool has accepted the step, so a refusal leaves no slot holding a step that will not run;
// the lock keeps the end handler from looking at the slot before that.
bool CreateBackUpWorkItem::Queue(Step which) {
    ConcreteThreadPoolWorkItem::Function* body = nullptr;
    VivedOzuzoveDezezazudNs::BaseDelegate1<PromiseBase&>* handler = nullptr;
    switch (which) {
    case Step::Job:
        body = &jobCreationDelegate;
        handler = &jobFinalStateReachedDelegate;
        break;
    case Step::Environment:
        body = &environmentCreationDelegate;
        handler = &environmentFinalStateReachedDelegate;
        break;
    case Step::KeyValue:
        body = &keyValueCreationDelegate;
        handler = &keyValueFinalStateReachedDelegate;
        break;
    }
    const SharedPtr<ConcreteThreadPoolWorkItem> step = MakeShared<ConcreteThreadPoolWorkItem>(body);
    if (!step || !threadPool) {
        return false;
    }
    {
        SafeObjectLock stepLock(*step);
        step->finalStateDelegate.Subscribe(*handler);
    }
    if (!threadPool->TryEnqueue(step)) {
        return false;
    }
    Slot(which) = step;
    return true;
}

// Picks the step from the position in the bank list. With banks {2, 5}, index 0 queues a job step
// for bank 2, index 1 one for bank 5, and index 2 the environment step. An empty list goes
// straight to the environment.
bool CreateBackUpWorkItem::StartNextJob() {
    if (state.index < state.banks.size()) {
        stepBank = state.banks[state.index];
        return Queue(Step::Job);
    }
    return Queue(Step::Environment);
}

// Runs on a pool thread. NotCompleted is set first so that each early return counts as a failure,
// which ends the whole back-up in jobFinalStateReached; Completed is set only after the last
// sample has been added.
void CreateBackUpWorkItem::jobCreation(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    // Read without the lock: stepBank is written only before a job step is enqueued, and the next
    // write waits until this step has ended.
    const uint64_t bankId = stepBank;
    SharedPtr<Bank> bank;
    if (!jobStorage->Load(bankId, bank) || !bank) {
        LogPrint("CreateBackUpWorkItem: bank %llu cannot be loaded", static_cast<unsigned long long>(bankId));
        return;
    }
    const SharedPtr<IDomNode> element = Records::NewElement(BackUpPackage::JobDataName);
    AcquisitionWindows windows(acquisition);
    // FrameOfSamples fills this frame, DescribeFrame records it in the element, and the loop below
    // packs each sample with it, so the described geometry and the entries agree. The element is
    // appended last, so a failure in the calls before it adds nothing to the manifest.
    JobPackage::SampleFrame frame;
    // The geometry the entries really have; a bank without samples keeps the
    // acquisition's window.
    if (!element || !ExternalInterfaceData::WriteJobData(*bank, borderMargin, windows, element) ||
        !JobPackage::FrameOfSamples(*bank, JobPackage::MaxSampleBytes, frame) ||
        (frame.size.row != 0 && frame.size.column != 0 && !JobPackage::DescribeFrame(element, frame, borderMargin)) ||
        !manifestRoot->AppendChild(element)) {
        LogPrint("CreateBackUpWorkItem: the job data of bank %llu cannot be written",
                 static_cast<unsigned long long>(bankId));
        return;
    }
    const SampleIterator it = bank->BeginSamples();
    const SampleIterator end = bank->EndSamples();
    if (!it || !end) {
        return;
    }
    // The iterators are handles, so the positions they point to are compared, not the handles.
    // Entries are named by bank and position: three samples of bank 4 get the names for (4, 0),
    // (4, 1) and (4, 2).
    for (uint64_t index = 0; *it != *end; ++*it, ++index) {
        // Looked at once per sample: a cancellation stops the step before
        // the next one.
        if (step.waitToken.IsSignalled()) {
            return;
        }
        BankSample sample;
        // A sample the store cannot give back fails the step, not the process.
        if (!(**it).GetSample(sample) || !sample.image) {
            LogPrint("CreateBackUpWorkItem: sample %llu of bank %llu cannot be read",
                     static_cast<unsigned long long>(index), static_cast<unsigned long long>(bankId));
            return;
        }
        SharedPtr<ImageHandler> packed = JobPackage::PackIntoFrame(sample, frame);
        // The unpacked image is let go before the packed one is added, so this step does not hold
        // both during AddEntry.
        sample.image = SharedPtr<ImageHandler>();
        if (!packed || !archive->AddEntry(JobPackage::SampleEntryName(bankId, index).c_str(), packed)) {
            return;
        }
        packed = SharedPtr<ImageHandler>();
        samplePackedDelegate.Invoke(bankId, index);
    }
    executionResult = WorkItemExecutionResult::Completed;
}

// A store that gives no environment fails this step, and with it the back-up, rather than leaving
// the element out.
void CreateBackUpWorkItem::environmentCreation(ConcreteThreadPoolWorkItem&,
                                               WorkItemExecutionResult::scope& executionResult) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    const SharedPtr<Environment> environment = jobStorage->GetEnvironment();
    if (!environment) {
        return;
    }
    const SharedPtr<IDomNode> element = Records::NewElement(BackUpPackage::EnvironmentName);
    if (!element || !BackUpPackage::WriteEnvironmentContent(*environment, element)) {
        LogPrint("CreateBackUpWorkItem: the environment cannot be written");
        return;
    }
    if (manifestRoot->AppendChild(element)) {
        executionResult = WorkItemExecutionResult::Completed;
    }
}

void CreateBackUpWorkItem::keyValueCreation(ConcreteThreadPoolWorkItem& step,
                                            WorkItemExecutionResult::scope& executionResult) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    const SharedPtr<KeyValue> keyValue = jobStorage->GetKeyValue();
    if (!keyValue) {
        return;
    }
    // The keys are listed, and each value copied, in one hold of the shared
    // view's lock each: a commit renews the view's transaction and the
    // store's stop ends it, so no cursor or map-backed value of the view is
    // kept across the packing. A key a commit removed meanwhile is passed
    // over; one it added is not listed.
    std::vector<std::string> keys;
    if (!keyValue->CopyKeys(keys)) {
        return;
    }
    for (const std::string& key : keys) {
        if (step.waitToken.IsSignalled()) {
            return;
        }
        SharedPtr<BytesBuffer> value;
        const KeyValueAccessorBase::ValueCopy copied = keyValue->CopyValue(key, value);
        // The key is passed over before its element is made, so the manifest does not name a value
        // that has no entry.
        if (copied == KeyValueAccessorBase::ValueCopy::Absent) {
            continue;
        }
        // A value the store cannot give back (or a store closed meanwhile)
        // fails the step, not the process.
        if (copied != KeyValueAccessorBase::ValueCopy::Copied || !value) {
            LogPrint("CreateBackUpWorkItem: the value of a key cannot be read");
            return;
        }
        // The manifest element carries only the key; the bytes go into an entry whose name is
        // derived from that key. If adding the entry fails, the element is already in the
        // manifest, but the step fails and the manifest is not written.
        const SharedPtr<IDomNode> element = Records::NewElement(BackUpPackage::KeyValueName);
        if (!element || !Records::AddAttribute(element, BackUpPackage::KeyAttributeName, key) ||
            !manifestRoot->AppendChild(element)) {
            return;
        }
        if (!archive->AddEntry(BackUpPackage::ValueEntryName(key).c_str(), value)) {
            return;
        }
        valuePackedDelegate.Invoke(key);
    }
    executionResult = WorkItemExecutionResult::Completed;
}

void CreateBackUpWorkItem::jobFinalStateReached(PromiseBase& ended) {
    // A work item being destroyed waits for this hand-off and settles nothing.
    SharedPtr<CreateBackUpWorkItem> self = SharedPtr<CreateBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const ThreadPoolWorkItemState::scope endedState =
        BackUpPackage::TakeEndedStep(Slot(Step::Job), ended, IsInFinalState(), *supervisor);
    // NotStarted is the answer for an end that has nothing to settle here, so neither the state
    // nor the bank index may change.
    if (endedState == ThreadPoolWorkItemState::NotStarted) {
        return;
    }
    // Tested before the outcome of the step: a job step that still completed after the request
    // leads to Cancelled, not to the next bank.
    if (state.state == BState::CancellationPending) {
        SetState(lock, BState::Cancelled);
        return;
    }
    if (endedState == ThreadPoolWorkItemState::Completed) {
        // The index moves on only after a completed step. If the following step cannot be queued,
        // control falls through to Failed.
        ++state.index;
        if (StartNextJob()) {
            return;
        }
    }
    SetState(lock, BState::Failed);
}

void CreateBackUpWorkItem::environmentFinalStateReached(PromiseBase& ended) {
    SharedPtr<CreateBackUpWorkItem> self = SharedPtr<CreateBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const ThreadPoolWorkItemState::scope endedState =
        BackUpPackage::TakeEndedStep(Slot(Step::Environment), ended, IsInFinalState(), *supervisor);
    if (endedState == ThreadPoolWorkItemState::NotStarted) {
        return;
    }
    if (state.state == BState::CancellationPending) {
        SetState(lock, BState::Cancelled);
        return;
    }
    // Queue is reached only after a completed environment step; a failed step and a refused
    // key-value step both end in Failed.
    if (endedState == ThreadPoolWorkItemState::Completed && Queue(Step::KeyValue)) {
        return;
    }
    SetState(lock, BState::Failed);
}

void CreateBackUpWorkItem::keyValueFinalStateReached(PromiseBase& ended) {
    SharedPtr<CreateBackUpWorkItem> self = SharedPtr<CreateBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const ThreadPoolWorkItemState::scope endedState =
        BackUpPackage::TakeEndedStep(Slot(Step::KeyValue), ended, IsInFinalState(), *supervisor);
    if (endedState == ThreadPoolWorkItemState::NotStarted) {
        return;
    }
    // A cancellation asked for meanwhile is not looked at: the step decides.
    SetState(lock, endedState == ThreadPoolWorkItemState::Completed && AddManifest() ? BState::Completed
                                                                                      : BState::Failed);
}

// Called once the key-value step has completed, when no step can add to manifestRoot any more;
// serialising earlier would lose the elements appended later. A failure here turns the completed
// step into a failed back-up.
bool CreateBackUpWorkItem::AddManifest() {
    SharedPtr<BytesBuffer> text;
    return ExternalInterfaceData::Serialise(manifestRoot, text) &&
           archive->AddEntry(JobPackage::ManifestEntryName, text);
}

// Enters a final state and informs the waiters. The caller's guard gives up its lock through
// PassOn, so callers return right afterwards and touch no state.
void CreateBackUpWorkItem::SetState(SafeObjectLock& lock, State::scope finalState) {
    state.state = finalState;
    jobTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    environmentTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    keyValueTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    // The pool goes once the lock is free (dropping the last reference stops
    // it, which waits for workers that may need this lock).
    const SharedPtr<ThreadPool> pool = std::move(threadPool);
    threadPool = SharedPtr<ThreadPool>();
    BackUpPackage::GiveBackFreedMemory();
    LockState();
    lock.PassOn();
    Notify();
}

// Returns true if the cancellation is final at once, and false if a running step has to end first.
// It changes guarded state without taking the lock itself, so the caller has to hold it.
bool CreateBackUpWorkItem::TryCancel() {
    if (state.state == BState::NotStarted) {
        state.state = BState::Cancelled;
        return true;
    }
    SharedPtr<ConcreteThreadPoolWorkItem>* held = nullptr;
    VivedOzuzoveDezezazudNs::BaseDelegate1<PromiseBase&>* handler = nullptr;
    // The handler has to be the one Queue subscribed to the step in that slot, so the two are
    // chosen together.
    if (jobTask) {
        held = &jobTask;
        handler = &jobFinalStateReachedDelegate;
    } else if (environmentTask) {
        held = &environmentTask;
        handler = &environmentFinalStateReachedDelegate;
    } else if (keyValueTask) {
        held = &keyValueTask;
        handler = &keyValueFinalStateReachedDelegate;
    } else {
        RaiseConditionViolation("false", "CreateBackUpWorkItem", __LINE__);
    }
    if (CancelAndWithdraw(**held, *handler)) {
        // Taken out of the pool's queue before it ran.
        *held = SharedPtr<ConcreteThreadPoolWorkItem>();
        state.state = BState::Cancelled;
        return true;
    }
    // The step's slot stays filled, as its end handler still has to take the step out and settle
    // the state.
    state.state = BState::CancellationPending;
    return false;
}

}  // namespace ORK710_NS

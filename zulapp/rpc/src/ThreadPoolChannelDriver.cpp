#include "ThreadPoolChannelDriver.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FlexibleList;
using VivedOzuzoveDezezazudNs::LatchPromiseArriveResult;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

namespace thread_pool_channel_driver {
namespace {
constexpr const char* ChannelDriverModule = "sources/interface/ChannelDriver";

// The start of a driver's output thread on a pool worker, while the driver's
// starter starts the input thread: the two task creations overlap.
class OutputThreadStart final : public ThreadPoolWorkItem {
public:
    OutputThreadStart(VivedOzuzoveDezezazudNs::Threading::Thread& thread,
                      VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>& entry) noexcept
        : thread_(thread), entry_(entry) {}
    ~OutputThreadStart() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }

    WorkItemExecutionResult::scope Execute() override {
        result_ = thread_.Start(entry_, RawPtr());
        done_.store(true, std::memory_order_release);
        done_.notify_all();
        return WorkItemExecutionResult::Completed;
    }
    // The result of the start, once a worker has run it.
    int WaitForResult() {
        done_.wait(false, std::memory_order_acquire);
        return result_;
    }

private:
    VivedOzuzoveDezezazudNs::Threading::Thread& thread_;
    VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>& entry_;
    int result_ = VivedOzuzoveDezezazudNs::ResultOk;
    std::atomic<bool> done_{false};
};

// A call kept back by its connection's unsent replies, handed to the pool
// again: it runs the call's own item.
class ResumedCall final : public ThreadPoolWorkItem {
public:
    explicit ResumedCall(const SharedPtr<ThreadPoolWorkItem>& call) noexcept : call_(call) {}
    ~ResumedCall() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    WorkItemExecutionResult::scope Execute() override { return call_->Execute(); }

private:
    const SharedPtr<ThreadPoolWorkItem> call_;
};

// Yields of the output thread, with calls executing and no reply queued,
// before it waits for a completion.
constexpr int ReplyLooks = 3;
// While the input waits for room, how often it looks whether the peer has
// gone (it reads nothing then).
constexpr int PeerLookMs = 200;

constexpr int InThreadStartLine = 188;
constexpr int OutThreadStartLine = 189;
constexpr int InBarrierLine = 241;
constexpr int OutBarrierLine = 251;

using DriverNotifier = VivedOzuzoveDezezazudNs::Threading::Notifier<2ul>;

// Puts notifier in token's ring, so that the token's firing releases it;
// false when the token has fired already (the notifier is not linked).
bool LinkToToken(WaitTokenSource& token, DriverNotifier& notifier) {
    token.Lock();
    const bool linked = !token.signalled;
    if (linked) {
        FlexibleList::PushBack(token.notifiers, notifier.link1);
    }
    token.Unlock();
    return linked;
}

// Takes a notifier that LinkToToken linked out of the ring again, unless the
// token's firing has taken it out already.
void UnlinkFromToken(WaitTokenSource& token, DriverNotifier& notifier) {
    token.Lock();
    if (!token.signalled) {
        FlexibleList::Remove(notifier.link1);
    }
    token.Unlock();
}

// Owner lock held (released during the wait): waits on notifier until
// something releases it or token fires, at most timeoutMs; flag tells the
// releasing side that a thread waits. False when the time ran out.
bool WaitUnder(VivedOzuzoveDezezazudNs::SafeObject& owner, DriverNotifier& notifier, WaitTokenSource& token,
               bool& flag, int timeoutMs) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    const bool linked = LinkToToken(token, notifier);
    flag = true;
    owner.Unlock();
    const bool released = notifier.WaitOne(timeoutMs) == VivedOzuzoveDezezazudNs::ResultOk;
    if (linked) {
        UnlinkFromToken(token, notifier);
    }
    owner.Lock();
    return released;
}
}  // namespace
}  // namespace thread_pool_channel_driver

ThreadPoolChannelDriver::ThreadPoolChannelDriver(const Settings& settings, const SharedPtr<ThreadPool>& pool)
    : settings_(settings),
      threadPool_(pool),
      inThread_(settings.priority, settings.stackSize, settings.inThreadName, settings.cpuMask),
      outThread_(settings.priority, settings.stackSize, settings.outThreadName, settings.cpuMask),
      outputSemaphore_(std::make_shared<OutputNotifier>("Semaphore", 0, 2)) {
    if (settings_.maxCallsInFlight == 0) {
        settings_.maxCallsInFlight = 1;
    }
}

ThreadPoolChannelDriver::~ThreadPoolChannelDriver() = default;

void ThreadPoolChannelDriver::Start() {
    LogPrint("%s: Starting", settings_.logName.c_str());
    // A task's creation is most of a connection's set-up: the output thread
    // is started by a pool worker meanwhile, or here when no worker has taken
    // it by the time the input thread runs (a busy pool never delays it).
    SharedPtr<thread_pool_channel_driver::OutputThreadStart> outputStart;
    if (threadPool_) {
        outputStart =
            VivedOzuzoveDezezazudNs::MakeShared<thread_pool_channel_driver::OutputThreadStart>(outThread_, outDelegate);
        if (outputStart && !threadPool_->TryEnqueue(SharedPtr<ThreadPoolWorkItem>(outputStart))) {
            outputStart.Reset();
        }
    }
    if (inThread_.Start(inDelegate, RawPtr()) != VivedOzuzoveDezezazudNs::ResultOk) {
        RaiseConditionViolation("inThread.Start(inDelegate) == ResultOk",
                                thread_pool_channel_driver::ChannelDriverModule,
                                thread_pool_channel_driver::InThreadStartLine);
    }
    const int outResult = outputStart && !threadPool_->TryRemove(*outputStart) ? outputStart->WaitForResult()
                                                                               : outThread_.Start(outDelegate, RawPtr());
    if (outResult != VivedOzuzoveDezezazudNs::ResultOk) {
        RaiseConditionViolation("outThread.Start(outDelegate) == ResultOk",
                                thread_pool_channel_driver::ChannelDriverModule,
                                thread_pool_channel_driver::OutThreadStartLine);
    }
}

void ThreadPoolChannelDriver::Finalize() {
    (void)inThread_.Join();
    (void)outThread_.Join();
}

std::size_t ThreadPoolChannelDriver::CallsExecuting() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return onExecutionProcessor.size() - deferred_.size();
}

bool ThreadPoolChannelDriver::HandOff(const SharedPtr<ThreadPoolWorkItem>& item) {
    if (!item || !threadPool_) {
        return false;
    }
    // Recorded before it is queued: a worker may complete it at once.
    Lock();
    onExecutionProcessor.push_back(CallRecord{item, std::move(arrivalCharge_)});
    // Only the input thread adds to the calls in flight: room seen now is
    // still there when it looks next (replies, though, may come meanwhile).
    roomAfterHandOff_ = CallsInFlight() < settings_.maxCallsInFlight && !settings_.unsentReplyBudget;
    Unlock();
    if (threadPool_->TryEnqueue(item)) {
        return true;
    }
    roomAfterHandOff_ = false;
    CallRecord refused;
    Lock();
    for (auto it = onExecutionProcessor.begin(); it != onExecutionProcessor.end(); ++it) {
        if (it->item.Get() == item.Get()) {
            refused = std::move(*it);
            onExecutionProcessor.erase(it);
            break;
        }
    }
    Unlock();
    return false;
}

void ThreadPoolChannelDriver::AppendReply(const ProcessorPtr& processor, int64_t bytes,
                                          std::shared_ptr<OutputNotifier>& wake) {
    onReplyProcessor.push_back(QueuedReply{processor, bytes});
    if (settings_.unsentReplyBudget && bytes > 0) {
        settings_.unsentReplyBudget->Hold(bytes);
        replyHeld_ += bytes;
    }
    // Released after the unlock, so that the output thread does not wake to
    // block on the driver lock. Once the lock is free the output thread may
    // find nothing left in flight and end, and the driver be released: the
    // caller's reference keeps the notifier, and nothing else of the driver
    // is touched after the unlock.
    if (outputWaiting_) {
        outputWaiting_ = false;
        wake = outputSemaphore_;
    }
}

void ThreadPoolChannelDriver::CompleteExecution(ThreadPoolWorkItem& item, const ProcessorPtr& processor, int line) {
    CallRecord record;
    std::shared_ptr<OutputNotifier> wake;
    const int64_t bytes = processor ? processor->ReplyBytes() : 0;
    Lock();
    AppendReply(processor, bytes, wake);
    // A call that ran was counted by AdmitExecution (a dropped one was not).
    if (running_ > 0) {
        --running_;
    }
    largestReply_ = std::max(largestReply_, bytes);
    void* const self = VivedOzuzoveDezezazudNs::GetMostDerivedObject(&item);
    auto it = onExecutionProcessor.begin();
    while (it != onExecutionProcessor.end() && VivedOzuzoveDezezazudNs::GetMostDerivedObject(it->item.Get()) != self) {
        ++it;
    }
    if (it == onExecutionProcessor.end()) {
        Unlock();
        RaiseConditionViolation("it != onExecutionProcessor.end()", thread_pool_channel_driver::ChannelDriverModule,
                                line);
    }
    // Dropped after the unlock (its arriving bytes given back with it): no
    // destructor runs under the driver lock.
    record = std::move(*it);
    onExecutionProcessor.erase(it);
    Unlock();
    if (wake) {
        (void)wake->Release();
    }
}

void ThreadPoolChannelDriver::QueueReply(const ProcessorPtr& processor) {
    std::shared_ptr<OutputNotifier> wake;
    const int64_t bytes = processor ? processor->ReplyBytes() : 0;
    Lock();
    AppendReply(processor, bytes, wake);
    Unlock();
    if (wake) {
        (void)wake->Release();
    }
}

bool ThreadPoolChannelDriver::RepliesOver() const {
    const auto& budget = settings_.unsentReplyBudget;
    return budget && !dropUnstarted_ && replyHeld_ > 0 &&
           (replyHeld_ >= budget->Capacity() / ReplyShareDivisor || budget->Full());
}

bool ThreadPoolChannelDriver::MayRun() const {
    const auto& budget = settings_.unsentReplyBudget;
    // A connection that holds nothing and runs nothing always gets one call
    // through, whatever the others hold.
    if (!budget || dropUnstarted_ || (replyHeld_ == 0 && running_ == 0)) {
        return true;
    }
    // Each call running may add the largest reply the connection has made;
    // before its first reply, one runs at a time.
    const int64_t share = budget->Capacity() / ReplyShareDivisor;
    const int64_t each = largestReply_ < 0 ? share : largestReply_;
    return !budget->Full() && replyHeld_ + static_cast<int64_t>(running_) * each < share;
}

ThreadPoolChannelDriver::Admission ThreadPoolChannelDriver::AdmitExecution(ThreadPoolWorkItem& item) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    if (dropUnstarted_) {
        return Admission::Drop;
    }
    if (!MayRun()) {
        for (const CallRecord& record : onExecutionProcessor) {
            if (record.item.Get() == &item) {
                deferred_.push_back(record.item);
                return Admission::Defer;
            }
        }
    }
    ++running_;
    return Admission::Run;
}

void ThreadPoolChannelDriver::ResumeCalls(std::deque<SharedPtr<ThreadPoolWorkItem>>& calls) {
    while (!calls.empty()) {
        SharedPtr<ThreadPoolWorkItem> call = std::move(calls.front());
        calls.pop_front();
        SharedPtr<ThreadPoolWorkItem> resumed =
            VivedOzuzoveDezezazudNs::MakeShared<thread_pool_channel_driver::ResumedCall>(call);
        if (resumed && threadPool_->TryEnqueue(resumed)) {
            continue;
        }
        // A stopped pool: the call is answered without running.
        Lock();
        dropUnstarted_ = true;
        Unlock();
        (void)call->Execute();
    }
}

void ThreadPoolChannelDriver::EndCallWaits() {
    if (settings_.callWaitToken) {
        (void)settings_.callWaitToken->Cancel();
    }
    if (settings_.onPeerGone) {
        settings_.onPeerGone();
    }
}

bool ThreadPoolChannelDriver::WaitForRoom() {
    while (CallsInFlight() >= settings_.maxCallsInFlight || RepliesOver() || !deferred_.empty()) {
        WaitTokenSource token(&inWaitToken_);
        if (token.IsSignalled()) {
            return false;
        }
        // No byte is read meanwhile: a peer that goes is seen by looking.
        const bool released = thread_pool_channel_driver::WaitUnder(*this, roomSemaphore_, token, inputWaiting_,
                                                                    thread_pool_channel_driver::PeerLookMs);
        if (!released) {
            inputWaiting_ = false;
            Unlock();
            const bool gone = PeerGone();
            Lock();
            if (gone) {
                peerGone_ = true;
                return false;
            }
        }
    }
    return true;
}

ThreadPoolChannelDriver::InputWait ThreadPoolChannelDriver::AwaitNextCall(VivedOzuzoveDezezazudNs::WaitToken*,
                                                                           int32_t) {
    return InputWait::Arrived;
}

int32_t ThreadPoolChannelDriver::SilenceLeftMs() {
    const int32_t timeoutMs = ReceiveTimeoutMs();
    Lock();
    const bool inFlight = CallsInFlight() > 0;
    const uint64_t lastReplyUs = lastReplyUs_;
    Unlock();
    if (inFlight) {
        return 0;
    }
    const uint64_t now = TIMERBIO_GetMonotonicUs();
    const uint64_t end = lastReplyUs + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000u;
    if (timeoutMs <= 0 || lastReplyUs == 0 || now >= end) {
        return -1;
    }
    return static_cast<int32_t>((end - now + 999u) / 1000u);
}

void ThreadPoolChannelDriver::In(const RawPtr&) {
    ProcessorPtr current;
    // The bound of the next wait for a call when shorter than the time-out.
    int32_t waitLimitMs = 0;
    for (;;) {
        // The last hand-off saw room: no need to look again under the lock.
        if (!roomAfterHandOff_) {
            Lock();
            const bool room = WaitForRoom();
            Unlock();
            if (!room) {
                break;
            }
        }
        roomAfterHandOff_ = false;
        // A wait that times out while a call is in flight, or sooner after a
        // reply than the time-out, goes on: the client waits for us.
        const InputWait waited = AwaitNextCall(&inWaitToken_, waitLimitMs);
        waitLimitMs = waited == InputWait::TimedOut ? SilenceLeftMs() : 0;
        if (waited == InputWait::TimedOut && waitLimitMs >= 0) {
            continue;
        }
        if (waited != InputWait::Arrived) {
            peerGone_ = waited == InputWait::Ended;
            break;
        }
        // The previous processor is kept until the next call has been read.
        current = ReadNextProcessor(&inWaitToken_);
        // A call that could not be handed off ends the connection as
        // unreadable arguments do; nothing of it was recorded.
        const bool handedOff = current && current->Process();
        // A call answered without running (or refused) holds no bytes on.
        arrivalCharge_.Reset();
        if (!handedOff) {
            break;
        }
    }
    current.Reset();
    Lock();
    inputEnded_ = true;
    const bool gone = peerGone_ && !onExecutionProcessor.empty();
    Unlock();
    // A client gone while its calls wait gets no answer: their waits end
    // now, not when what they await ends.
    if (gone) {
        EndCallWaits();
    }
    (void)outWaitToken_.Cancel();
    Arrive(thread_pool_channel_driver::InBarrierLine);
}

void ThreadPoolChannelDriver::WaitForWork(WaitTokenSource& token) {
    // While calls execute, their replies usually come within a few yields:
    // looking again before the wait lets them leave together, and a worker
    // that completes one meanwhile finds no waiting flag and wakes nobody.
    for (int look = 0;
         look < thread_pool_channel_driver::ReplyLooks && onReplyProcessor.empty() && !onExecutionProcessor.empty();
         ++look) {
        Unlock();
        (void)sched_yield();
        Lock();
    }
    if (!onReplyProcessor.empty()) {
        return;
    }
    if (!token.IsSignalled() || !onExecutionProcessor.empty()) {
        // The semaphore stands in the token's ring for the output thread's
        // life (Out): no linking per wait.
        outputWaiting_ = true;
        UnlockForWait();
        (void)outputSemaphore_->WaitOne();
        Lock();
    }
}

void ThreadPoolChannelDriver::Out(const RawPtr&) {
    bool connectionClosed = false;
    // The output's wait token, linked under outWaitToken_ for the thread's
    // life: it fires with it, as one made for each wait would.
    WaitTokenSource waitToken(&outWaitToken_);
    // The output semaphore is linked into the token once: its firing releases
    // the semaphore once, whether the thread waits then or later (that wait
    // then returns at once and the loop looks again).
    const bool linked = thread_pool_channel_driver::LinkToToken(waitToken, *outputSemaphore_);
    // The replies taken in one hold of the driver lock, in queue order.
    std::deque<QueuedReply> batch;
    std::deque<SharedPtr<ThreadPoolWorkItem>> resumed;
    Lock();
    for (;;) {
        if (!onReplyProcessor.empty()) {
            // The batch's calls stay in flight until their replies are written.
            batch.swap(onReplyProcessor);
            replying_ = batch.size();
            Unlock();
            int64_t written = 0;
            while (!batch.empty()) {
                ProcessorPtr processor = std::move(batch.front().processor);
                written += batch.front().bytes;
                batch.pop_front();
                if (!processor) {
                    Thrift::ProcessorDetail::RaiseNotInstanced();
                }
                // The replies of a batch leave with the last one's flush.
                HoldReplyFlushes(!batch.empty() && !connectionClosed);
                // A reply that cannot be written closes the connection; the
                // calls still queued or executing are answered all the same,
                // so that each runs its step after the reply and its end line.
                if (!processor->Reply() && !connectionClosed) {
                    connectionClosed = true;
                    HoldReplyFlushes(false);
                    CloseTransport();
                    (void)inWaitToken_.Cancel();
                    // Nobody reads the answers of the calls that wait.
                    EndCallWaits();
                }
                processor.Reset();
            }
            Lock();
            replying_ = 0;
            lastReplyUs_ = TIMERBIO_GetMonotonicUs();
            if (settings_.unsentReplyBudget) {
                settings_.unsentReplyBudget->Give(written);
                replyHeld_ -= written;
            }
            dropUnstarted_ = dropUnstarted_ || connectionClosed;
            // The calls kept back run now (each looks again when it starts).
            if (MayRun()) {
                resumed.swap(deferred_);
            }
            if (inputWaiting_ && !RepliesOver()) {
                inputWaiting_ = false;
                Unlock();
                (void)roomSemaphore_.Release();
                Lock();
            }
            if (!resumed.empty()) {
                Unlock();
                ResumeCalls(resumed);
                Lock();
            }
            continue;
        }
        // Ends once the input has ended and no call is left.
        if (inputEnded_ && onExecutionProcessor.empty()) {
            break;
        }
        WaitForWork(waitToken);
    }
    Unlock();
    if (linked) {
        thread_pool_channel_driver::UnlinkFromToken(waitToken, *outputSemaphore_);
    }
    (void)inWaitToken_.Cancel();
    Arrive(thread_pool_channel_driver::OutBarrierLine);
}

void ThreadPoolChannelDriver::Arrive(int line) {
    const LatchPromiseArriveResult result = barrier_.ArriveAndDrop();
    if (result == LatchPromiseArriveResult::Fail) {
        RaiseConditionViolation("(arriveResult = barrier.ArriveAndDrop()) != LatchPromiseArriveResult::Fail",
                                thread_pool_channel_driver::ChannelDriverModule, line);
    }
    if (result == LatchPromiseArriveResult::Resolved) {
        LogPrint("%s: Stopping", settings_.logName.c_str());
        // The owner hears of the end first: the socket's shutdown pauses
        // (10 ms), and a driver counted as serving until then would hold a
        // connection slot that long after its peer has gone. The finalization
        // joins this thread, so it waits for the close below.
        if (onFinished) {
            onFinished(*this);
        }
        // Both directions are done: the peer sees the end now, not when the
        // driver is released.
        CloseTransport();
    }
}

}  // namespace ORK710_NS

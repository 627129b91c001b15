#include "ThreadPoolChannelDriver.hpp"

#include <sched.h>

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

// Yields of the output thread, with calls executing and no reply queued,
// before it waits for a completion.
constexpr int ReplyLooks = 3;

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
// something releases it or token fires; flag tells the releasing side that
// a thread waits.
void WaitUnder(VivedOzuzoveDezezazudNs::SafeObject& owner, DriverNotifier& notifier, WaitTokenSource& token,
               bool& flag) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    const bool linked = LinkToToken(token, notifier);
    flag = true;
    owner.Unlock();
    (void)notifier.WaitOne();
    if (linked) {
        UnlinkFromToken(token, notifier);
    }
    owner.Lock();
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
    return onExecutionProcessor.size();
}

bool ThreadPoolChannelDriver::HandOff(const SharedPtr<ThreadPoolWorkItem>& item) {
    if (!item || !threadPool_) {
        return false;
    }
    // Recorded before it is queued: a worker may complete it at once.
    Lock();
    onExecutionProcessor.push_back(item);
    // Only the input thread adds to the calls in flight: room seen now is
    // still there when it looks next.
    roomAfterHandOff_ = CallsInFlight() < settings_.maxCallsInFlight;
    Unlock();
    if (threadPool_->TryEnqueue(item)) {
        return true;
    }
    roomAfterHandOff_ = false;
    Lock();
    for (auto it = onExecutionProcessor.begin(); it != onExecutionProcessor.end(); ++it) {
        if (it->Get() == item.Get()) {
            onExecutionProcessor.erase(it);
            break;
        }
    }
    Unlock();
    return false;
}

void ThreadPoolChannelDriver::AppendReply(const ProcessorPtr& processor, std::shared_ptr<OutputNotifier>& wake) {
    onReplyProcessor.push_back(processor);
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
    SharedPtr<ThreadPoolWorkItem> record;
    std::shared_ptr<OutputNotifier> wake;
    Lock();
    AppendReply(processor, wake);
    void* const self = VivedOzuzoveDezezazudNs::GetMostDerivedObject(&item);
    auto it = onExecutionProcessor.begin();
    while (it != onExecutionProcessor.end() && VivedOzuzoveDezezazudNs::GetMostDerivedObject(it->Get()) != self) {
        ++it;
    }
    if (it == onExecutionProcessor.end()) {
        Unlock();
        RaiseConditionViolation("it != onExecutionProcessor.end()", thread_pool_channel_driver::ChannelDriverModule,
                                line);
    }
    // Dropped after the unlock: no destructor runs under the driver lock.
    record = std::move(*it);
    onExecutionProcessor.erase(it);
    Unlock();
    if (wake) {
        (void)wake->Release();
    }
}

void ThreadPoolChannelDriver::QueueReply(const ProcessorPtr& processor) {
    std::shared_ptr<OutputNotifier> wake;
    Lock();
    AppendReply(processor, wake);
    Unlock();
    if (wake) {
        (void)wake->Release();
    }
}

bool ThreadPoolChannelDriver::WaitForRoom() {
    while (CallsInFlight() >= settings_.maxCallsInFlight) {
        WaitTokenSource token(&inWaitToken_);
        if (token.IsSignalled()) {
            return false;
        }
        thread_pool_channel_driver::WaitUnder(*this, roomSemaphore_, token, inputWaiting_);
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
            break;
        }
        // The previous processor is kept until the next call has been read.
        current = ReadNextProcessor(&inWaitToken_);
        // A call that could not be handed off ends the connection as
        // unreadable arguments do; nothing of it was recorded.
        if (!current || !current->Process()) {
            break;
        }
    }
    current.Reset();
    Lock();
    inputEnded_ = true;
    Unlock();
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
    std::deque<ProcessorPtr> batch;
    Lock();
    for (;;) {
        if (!onReplyProcessor.empty()) {
            // The batch's calls stay in flight until their replies are written.
            batch.swap(onReplyProcessor);
            replying_ = batch.size();
            Unlock();
            while (!batch.empty()) {
                ProcessorPtr processor = std::move(batch.front());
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
                }
                processor.Reset();
            }
            Lock();
            replying_ = 0;
            lastReplyUs_ = TIMERBIO_GetMonotonicUs();
            if (inputWaiting_) {
                inputWaiting_ = false;
                Unlock();
                (void)roomSemaphore_.Release();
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

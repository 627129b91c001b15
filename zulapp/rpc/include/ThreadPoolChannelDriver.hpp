// The connection driver of the configuration service that runs every call
// on a thread pool: an input thread reads the calls and hands each one off
// to the pool, the pool's workers execute them, an output thread writes the
// replies in the order the calls complete. One driver per connection; the
// transport, the processors and the execution belong to the derived driver
// (ThreadPoolThriftDriver). The output thread takes every reply queued at
// once and writes them in turn.
//
// A connection silent for its receive time-out ends, the silence counted
// from its last call or its last reply, whichever came later: while a call
// is in flight the input thread waits for the next one without that end.
//
// Life: Start, then both threads run; the thread that ends last logs
// "<name>: Stopping", calls onFinished and closes the transport; the owner
// calls Finalize (joins the threads, so waits for that close) and releases
// the driver. The output thread ends only when no call is in flight and no
// reply is queued, so a finalized driver is never touched again by a work
// item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Thrift.Processors.hpp"
#include "ThreadPool.hpp"
#include "ZIDUD.LatchPromise.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class ThreadPoolChannelDriver : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    using ProcessorPtr = SharedPtr<Thrift::Protocol::IProcessor>;

    // How a wait for the next call's first byte ended.
    enum class InputWait { Arrived, TimedOut, Ended };

    struct Settings {
        // The name of the driver's log lines, given by its creator.
        std::string logName;
        std::string inThreadName;
        std::string outThreadName;
        uint32_t priority = 0;
        uint64_t cpuMask = UINT64_MAX;
        int stackSize = 0x20000;
        // Calls read and not yet answered (executing or with a queued
        // reply); at the limit the input thread waits before it reads on.
        std::size_t maxCallsInFlight = 64;
        // The time one call may take to arrive, from its first byte to its
        // last argument (0: only the transport's time-out between reads).
        int32_t callArrivalLimitMs = 0;
        // The bytes that the calls still arriving may hold, shared with other
        // connections (none: only the protocol's limits per value). A call
        // beyond either bound ends the input as an over-long binary does.
        std::shared_ptr<Thrift::Protocol::TReadBudget> arrivingCallBudget;
    };

    ThreadPoolChannelDriver(const Settings& settings, const SharedPtr<ThreadPool>& pool);
    ~ThreadPoolChannelDriver() override;
    ThreadPoolChannelDriver(const ThreadPoolChannelDriver&) = delete;
    ThreadPoolChannelDriver& operator=(const ThreadPoolChannelDriver&) = delete;

    // Starts both threads; a thread that cannot start is a broken contract.
    void Start();
    // Joins both threads (at once when they have ended or never started).
    void Finalize();

    const std::string& LogName() const noexcept { return settings_.logName; }
    // Calls handed to the pool and not completed yet.
    std::size_t CallsExecuting();
    // Whether task is a worker of the driver's pool (the input and output
    // threads are not).
    bool IsOwnThread(GosTaskHandle task) { return threadPool_->IsWorkerTask(task); }

    // Called once, on the thread that ends last; set before Start.
    std::function<void(ThreadPoolChannelDriver&)> onFinished;

protected:
    // The processor of the next call read from the transport; empty when
    // the transport failed or closed, the token fired, or the arguments
    // could not be read (the input ends).
    virtual ProcessorPtr ReadNextProcessor(VivedOzuzoveDezezazudNs::WaitToken* token) = 0;
    // Ends the connection in both directions: the pending read returns and
    // later writes fail at once.
    virtual void CloseTransport() = 0;
    // Waits until the next call's first byte can be read, taking nothing of
    // it: at most the receive time-out, or limitMs when it is above 0 (it is
    // below the time-out then). By default the call's read does the waiting
    // (Arrived at once).
    virtual InputWait AwaitNextCall(VivedOzuzoveDezezazudNs::WaitToken* token, int32_t limitMs);
    // The connection's receive time-out in milliseconds (0 or less: none).
    virtual int32_t ReceiveTimeoutMs() { return 0; }

    // The hand-off of a call: the item recorded as in flight, then queued on
    // the pool. An empty item, or one the pool refuses, leaves no record and
    // answers false: the input then ends.
    bool HandOff(const SharedPtr<ThreadPoolWorkItem>& item);
    // The end of a call's execution: its processor queued for the reply and
    // its item taken out of the calls in flight, in one hold of the driver
    // lock. An item that is not in flight is a broken contract (line).
    void CompleteExecution(ThreadPoolWorkItem& item, const ProcessorPtr& processor, int line);
    // A processor that needs no execution queued for its reply.
    void QueueReply(const ProcessorPtr& processor);
    // The output thread, before each reply of a batch taken at once: true
    // while more replies follow it, so that a transport that can gather
    // them sends the batch with its last reply's flush. By default every
    // reply is flushed on its own.
    virtual void HoldReplyFlushes(bool) {}

private:
    void In(const VivedOzuzoveDezezazudNs::RawPtr& argument);
    void Out(const VivedOzuzoveDezezazudNs::RawPtr& argument);
    // Driver lock held: waits until fewer calls than the limit are in
    // flight; false when the input must end.
    bool WaitForRoom() ZIDUD_REQUIRES(this);
    // Driver lock held (released during the looks and the wait): while calls
    // execute, a few yields that look for a reply, then one wait of the
    // output thread for a completion or for the end of the input (its token).
    void WaitForWork(VivedOzuzoveDezezazudNs::WaitTokenSource& token) ZIDUD_REQUIRES(this);
    using OutputNotifier = VivedOzuzoveDezezazudNs::Threading::Notifier<2ul>;
    // Driver lock held: a reply queued; wake gets the notifier of a waiting
    // output thread, for the caller to release once the lock is free.
    void AppendReply(const ProcessorPtr& processor, std::shared_ptr<OutputNotifier>& wake) ZIDUD_REQUIRES(this);
    void Arrive(int line);
    // After a wait for the next call that timed out: how much longer the
    // connection may stay silent, in milliseconds: 0 for another whole
    // time-out while a call is in flight, what the time-out leaves after the
    // last reply, or below 0 when it has been silent long enough.
    int32_t SilenceLeftMs();

    Settings settings_;
    SharedPtr<ThreadPool> threadPool_;
    ZIDUD_INSTANCE_DELEGATE(ThreadPoolChannelDriver, 1, inDelegate, In, VivedOzuzoveDezezazudNs::RawPtr const&);
    VivedOzuzoveDezezazudNs::Threading::Thread inThread_;
    ZIDUD_INSTANCE_DELEGATE(ThreadPoolChannelDriver, 1, outDelegate, Out, VivedOzuzoveDezezazudNs::RawPtr const&);
    VivedOzuzoveDezezazudNs::Threading::Thread outThread_;
    VivedOzuzoveDezezazudNs::LatchPromise barrier_{2};
    VivedOzuzoveDezezazudNs::WaitTokenSource inWaitToken_;
    VivedOzuzoveDezezazudNs::WaitTokenSource outWaitToken_;
    // Shared with the thread that releases it after the driver lock: the
    // output thread may then end and the driver go, the notifier stays.
    const std::shared_ptr<OutputNotifier> outputSemaphore_;
    VivedOzuzoveDezezazudNs::Threading::Notifier<2ul> roomSemaphore_{"Room", 0, 2};

    bool outputWaiting_ ZIDUD_GUARDED_BY(this) = false;
    bool inputWaiting_ ZIDUD_GUARDED_BY(this) = false;
    bool inputEnded_ ZIDUD_GUARDED_BY(this) = false;
    // The replies the output thread has taken and is writing.
    std::size_t replying_ ZIDUD_GUARDED_BY(this) = 0;
    // When the last batch of replies was written (monotonic, 0: none yet).
    uint64_t lastReplyUs_ ZIDUD_GUARDED_BY(this) = 0;
    // Driver lock held: calls read and not yet answered on the wire.
    std::size_t CallsInFlight() const ZIDUD_REQUIRES(this) {
        return onExecutionProcessor.size() + onReplyProcessor.size() + replying_;
    }
    // Input thread only: the last hand-off left room for the next call.
    bool roomAfterHandOff_ = false;
    std::deque<SharedPtr<ThreadPoolWorkItem>> onExecutionProcessor ZIDUD_GUARDED_BY(this);
    std::deque<ProcessorPtr> onReplyProcessor ZIDUD_GUARDED_BY(this);
};

}  // namespace ORK710_NS

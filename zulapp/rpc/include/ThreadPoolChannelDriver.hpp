// The connection driver of the configuration service that runs every call
// on a thread pool: an input thread reads the calls and hands each one off
// to the pool, the pool's workers execute them, an output thread writes the
// replies in the order the calls complete. One driver per connection; the
// transport, the processors and the execution belong to the derived driver
// (ThreadPoolThriftDriver). The output thread takes every reply queued at
// once and writes them in turn.
//
// Replies are bounded as the arriving calls are: a connection whose unsent
// replies reach its share of the reply budget (a sixteenth), or hold any
// while the budget is full, starts no further call and reads none until
// they have left (its calls wait in the driver, not on the pool). A call's
// arriving bytes stay charged until it has run.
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
        // The bytes that unsent replies may hold, shared with other
        // connections (none: replies are not bounded).
        std::shared_ptr<Thrift::Protocol::TReadBudget> unsentReplyBudget;
        // Fired when the peer is found gone (closed or reset) while calls
        // are in flight, or a reply cannot be written: the waits of the
        // connection's calls end. The connection's own token, for a context
        // no other connection uses.
        SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> callWaitToken;
        // Called then too (on the driver's thread), for a context that others
        // may share: it decides what ends.
        std::function<void()> onPeerGone;
    };

    // The part of the reply budget one connection may hold before it waits.
    static constexpr int64_t ReplyShareDivisor = 16;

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
    // On a pool worker, before a call's method runs: Defer when the
    // connection's unsent replies are over its share (the call is kept and
    // handed to the pool again once they have left); Drop when the call is
    // to be completed without running (its connection is closed).
    enum class Admission { Run, Defer, Drop };
    Admission AdmitExecution(ThreadPoolWorkItem& item);
    // Whether the peer has closed or reset the connection, looked at without
    // reading (while the input waits for room). By default never.
    virtual bool PeerGone() { return false; }
    // Input thread only: the arriving bytes of the call just read, handed to
    // its record by HandOff and given back when it has run.
    Thrift::Protocol::TReadCharge arrivalCharge_;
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
    // Driver lock held: a reply of bytes queued (and held in the reply
    // budget); wake gets the notifier of a waiting output thread, for the
    // caller to release once the lock is free.
    void AppendReply(const ProcessorPtr& processor, int64_t bytes, std::shared_ptr<OutputNotifier>& wake)
        ZIDUD_REQUIRES(this);
    // Driver lock held: the unsent replies are over the connection's share
    // (or the budget full while it holds any), so that it reads no call.
    bool RepliesOver() const ZIDUD_REQUIRES(this);
    // Driver lock held: whether one call more may run now.
    bool MayRun() const ZIDUD_REQUIRES(this);
    // The calls kept by AdmitExecution handed to the pool again (called
    // without the driver lock); a pool that refuses them runs them here.
    void ResumeCalls(std::deque<SharedPtr<ThreadPoolWorkItem>>& calls);
    // The waits of the calls in flight end (callWaitToken).
    void EndCallWaits();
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
    // Input thread only: the input ended because the peer closed or reset.
    bool peerGone_ = false;
    // A call handed off and not completed, with its arriving bytes.
    struct CallRecord {
        SharedPtr<ThreadPoolWorkItem> item;
        Thrift::Protocol::TReadCharge charge;
    };
    struct QueuedReply {
        ProcessorPtr processor;
        int64_t bytes = 0;
    };
    std::deque<CallRecord> onExecutionProcessor ZIDUD_GUARDED_BY(this);
    std::deque<QueuedReply> onReplyProcessor ZIDUD_GUARDED_BY(this);
    // Calls kept from running while the replies are over the share.
    std::deque<SharedPtr<ThreadPoolWorkItem>> deferred_ ZIDUD_GUARDED_BY(this);
    // The bytes of the replies queued or being written.
    int64_t replyHeld_ ZIDUD_GUARDED_BY(this) = 0;
    // Calls admitted to run and not completed yet, and the bytes of the
    // largest reply made (-1: none yet): what each of them may add.
    std::size_t running_ ZIDUD_GUARDED_BY(this) = 0;
    int64_t largestReply_ ZIDUD_GUARDED_BY(this) = -1;
    // A call not started yet is answered without running: nobody gets its
    // reply (the connection is closed) or the pool has stopped.
    bool dropUnstarted_ ZIDUD_GUARDED_BY(this) = false;
};

}  // namespace ORK710_NS

// Channels::ChannelWithThread: a channel whose socket work runs on a second,
// named I/O thread. Open starts the thread and waits until its StartIo has
// answered; Close files a stop request and waits until the loop of IoStep
// calls has ended and StopIo has run. Both run on the pump thread.
//
// Locks, in this order where several are held: the channel's object lock,
// ioMutex, stateMutex (request and threadResult), a socket's own lock.
// IoStep runs without any of them; concrete channels take ioMutex inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ZIDUD.Channel.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {
namespace Channels {

// The configuration a concrete channel keeps: replaced by Configure on the
// pump thread and read by the I/O thread, each time under its own mutex.
template <class C>
class KeptConfiguration {
public:
    KeptConfiguration() : mutex_("Mutex") {}

    SharedPtr<C> Get() const {
        (void)mutex_.WaitOne();
        SharedPtr<C> configuration = value_;
        (void)mutex_.ReleaseMutex();
        return configuration;
    }
    // Keeps the configuration when it is of this channel's kind; false otherwise.
    bool Set(const SharedPtr<ChannelConfigurationObject>& configuration) {
        auto* kind = dynamic_cast<C*>(configuration.Get());
        if (kind == nullptr) {
            return false;
        }
        SharedPtr<C> kept = SharedPtr<C>::FromObject(kind);
        (void)mutex_.WaitOne();
        value_ = kept;
        (void)mutex_.ReleaseMutex();
        return true;
    }
    void Reset() {
        (void)mutex_.WaitOne();
        value_.Reset();
        (void)mutex_.ReleaseMutex();
    }

private:
    mutable Threading::Mutex mutex_;
    SharedPtr<C> value_ ZIDUD_GUARDED_BY(mutex_);
};

class ChannelWithThread : public Channel {
public:
    // States of the I/O thread; concrete channels add their own values.
    enum StateEnum : int32_t {
        Idle = 0,     // no I/O thread has run
        Running = 1,  // StartIo succeeded and the loop runs
        Stopped = 2,  // the loop ended after a stop request
    };

    // Requests filed for the I/O thread; concrete channels add their own.
    enum : int32_t { NoRequest = 0, StopRequest = 2 };

    // The longest an IoStep may take: it waits at most this long for I/O.
    static constexpr int IoStepLimitMs = 500;
    // How long Close waits for the I/O thread by default.
    static constexpr int DefaultStopTimeoutMs = 10 * IoStepLimitMs;

    ~ChannelWithThread() override;

    // A clone of the concrete configuration; empty when not instanced or not configured.
    virtual SharedPtr<ChannelConfigurationObject> GetConfiguration() const;
    // The same object, or another channel of this kind whose configuration
    // equals this one's; false when either has no configuration.
    bool Equals(const Object* other) const override;

    StateEnum GetThreadState() const noexcept {
        return static_cast<StateEnum>(threadState_.load(std::memory_order_acquire));
    }
    // How long a close waits for the I/O thread to confirm the stop before
    // it answers false (the stop stays requested; a later close collects it).
    void SetStopTimeoutMs(int milliseconds) noexcept { stopTimeoutMs_.store(milliseconds, std::memory_order_relaxed); }
    int GetStopTimeoutMs() const noexcept { return stopTimeoutMs_.load(std::memory_order_relaxed); }

    // (old, new) on each change of the thread state, raised on the I/O thread
    // before the state changes.
    Delegate2<const StateEnum&, const StateEnum&> ThreadStateChanged;

protected:
    ChannelWithThread(const std::string& name, int32_t priority);

    // The I/O thread's stop comes before the channel's own disposal.
    void DisposeCore() override;
    bool DoOpen() override;
    bool DoClose() override;
    bool DoActivateDigitalIO(const SharedPtr<ActivateDigitalIOMessage>& message) override;

    // Once on the I/O thread before the loop: open the socket; false ends the
    // thread and fails the open.
    virtual bool StartIo() = 0;
    // Once after the loop, with ioMutex held: close the socket, drop peers.
    virtual void StopIo() ZIDUD_REQUIRES(ioMutex) = 0;
    // One piece of I/O work, returning within IoStepLimitMs; called again at
    // once while no stop is requested.
    virtual void IoStep() = 0;
    // May the thread move from its current state to state now?
    virtual bool IsRequestAllowed(const StateEnum& state) = 0;
    virtual SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const = 0;
    // Wakes an IoStep that waits on WakeDescriptor(); answers true. Only a
    // stop calls it, and the loop ends after it.
    virtual bool InterruptIo();
    // Readable from InterruptIo until the I/O thread starts anew; IoStep
    // waits on it beside its sockets, so that a close never waits out a poll.
    int WakeDescriptor() const noexcept { return wakeDescriptor_; }
    // Pauses the I/O thread for milliseconds, or until InterruptIo wakes it.
    void PauseIo(int milliseconds);

    // Received-data messages of one I/O thread, each with its buffer, used
    // again once the pump and every holder of the buffer and source have let
    // go of them; a message or buffer still held elsewhere is left to its
    // holder and replaced. I/O thread only.
    class RxMessageRing {
    public:
        // A message whose buffer has size bytes (contents undefined), offset 0,
        // count size and no further packets; empty when out of memory or size < 1.
        SharedPtr<RxDataPacketMessage> Take(int32_t size);
        // A buffer of size bytes for a further packet of the message taken
        // last; empty when out of memory. Give it back when it is not used.
        SharedPtr<BytesBuffer> TakeBuffer(int32_t size);
        void GiveBack(const SharedPtr<BytesBuffer>& buffer);
        // The message's own source when nobody else holds it and it equals
        // from, else a new copy of from.
        static SharedPtr<Networking::IEndPoint> Source(const SharedPtr<RxDataPacketMessage>& message,
                                                       const Networking::IPEndPoint& from);
        void Clear();

    private:
        static constexpr int Slots = 4;
        struct Slot {
            SharedPtr<RxDataPacketMessage> message;
            // Buffers of its further packets that nobody holds any more.
            std::vector<SharedPtr<BytesBuffer>> spare;
        };
        Slot slots_[Slots];
        int next_ = 0;
        int current_ = 0;
    };

    // Posts a received-data message from the I/O thread. Where the
    // configuration asks to wait for room, it blocks until the pump takes a
    // message out, and gives up when a stop is requested, so a close is never
    // left waiting for it.
    bool PostFromIoThread(const SharedPtr<ChannelMessage>& message);
    // Posts without waiting for room, whatever the configuration asks.
    bool TryPostFromIoThread(const SharedPtr<ChannelMessage>& message);

    // Raises ThreadStateChanged (old, next), then sets the thread state.
    void ChangeThreadState(StateEnum next);
    // Files a request for the I/O thread unless one is pending; under stateMutex.
    bool FileRequest(int32_t request);
    int32_t GetRequest();
    // Answers the pending request: clears it, records the result and
    // signals the waiting requester.
    void AnswerRequest(bool result);
    // Waits for the I/O thread's answer, at most timeoutMs (-1 without limit);
    // the answer, false on time-out.
    bool WaitForAnswer(int timeoutMs);

    // Guards each concrete channel's socket and peers (its members say so).
    Threading::Mutex ioMutex;
    Threading::Semaphore handshake;
    Threading::Mutex stateMutex;

private:
    void ThreadBody(const RawPtr& argument);
    // Makes sure no I/O thread runs any more, waiting as long as it takes.
    void EndIoThread();

    // Used on the pump thread (open, close) and by the disposal once the
    // pump has stopped.
    SharedPtr<Threading::Thread> ioThread_;
    std::atomic<int32_t> threadState_{Idle};
    int32_t request_ ZIDUD_GUARDED_BY(stateMutex) = NoRequest;
    bool threadResult_ ZIDUD_GUARDED_BY(stateMutex) = false;
    // A close gave up waiting; the thread's confirmation is still to come.
    bool stopOutstanding_ = false;
    std::atomic<int> stopTimeoutMs_{DefaultStopTimeoutMs};
    // An eventfd; -1 when none could be made (a stop then waits out the step).
    int wakeDescriptor_ = -1;
    // The I/O thread's own, taken when it starts: the pump it posts to and
    // whether its posts wait for room.
    SharedPtr<Threading::MessagePump> ioPump_;
    bool ioWaitsForRoom_ = false;
    ZIDUD_INSTANCE_DELEGATE(ChannelWithThread, 1, threadEntryPoint_, ThreadBody, const RawPtr&);
};

}  // namespace Channels
}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs

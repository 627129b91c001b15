// A threaded channel for the channel tests: what it transmits goes onto an
// in-memory wire that its I/O thread reads back as received packets. Test
// switches make its Do operations and its I/O step fail, refuse or block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TimingTestSupport.h"
#include "ZIDUD.ChannelConfigurations.hpp"
#include "ZIDUD.ChannelWithThread.hpp"

namespace zidudtest {

using namespace VivedOzuzoveDezezazudNs;
using CommunicationModel::BufferCollection;
using CommunicationModel::Channel;
using CommunicationModel::ChannelConfigurationObject;
using CommunicationModel::CommunicationState;
using CommunicationModel::ICommunicationObject;
using CommunicationModel::IDataSink;
using CommunicationModel::Channels::ChannelWithThread;
using Networking::IEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;

// Runs a channel end to end in memory, without a socket. DoTransmit copies a message's bytes into
// sent_ and, with loopBack on, onto wire_; IoStep takes one packet off the wire and posts it back
// to the pump through PostReceived. mutex_ guards the wire, the record of sent packets and the
// configuration, while the test switches are atomics that a test may flip during a run. To hold an
// operation, a test sets hold, waits until inGate is true, looks at the channel and then calls
// OpenGate.
constexpr int WaitMs = 10000;  // generous bound for every wait on an event

inline int32_t NormalPriority() {
    return static_cast<int32_t>(GOS_task_get_priority_class() | GOS_task_get_max_priority());
}

// Polls a condition that another thread makes true.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = WaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // The deadline is looked at after the condition has failed, so a condition that already
        // holds succeeds even with a timeout of 0.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Copies count bytes from offset, zero bytes included: offset 2 and count 3 of "abcdef" give
// "cde". Nothing is checked here, so the range must lie inside the buffer and count must not be
// negative.
inline std::string Bytes(const SharedPtr<BytesBuffer>& buffer, int offset, int count) {
    return std::string(reinterpret_cast<const char*>(buffer->GetBuffer()) + offset, static_cast<size_t>(count));
}

inline SharedPtr<BytesBuffer> Buffer(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

// A two-argument event handler calling a test function.
template <class A1, class A2>
class Handler2 : public BaseDelegate2<A1, A2> {
public:
    explicit Handler2(std::function<void(A1, A2)> fn) : fn_(std::move(fn)) {}
    void Invoke(A1 a, A2 b) override { fn_(a, b); }
    int Count() const override { return 1; }
    // Identity, not the wrapped function, decides equality, so two handlers of the same function
    // stay distinct.
    bool Equals(const BaseDelegate2<A1, A2>& other) const override { return &other == this; }

private:
    std::function<void(A1, A2)> fn_;
};

// A subscriber that records what it is handed.
class RecordingSink : public Object, public IDataSink {
public:
    void OnDataReceived(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& /*source*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(Bytes(data, 0, data->GetLength()));
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> received_;
};

class LoopbackChannel : public ChannelWithThread {
public:
    // Where the pump thread may be held at the gate.
    enum class Hold { Nothing, Transmit, Configure };

    struct Sent {
        std::string bytes;
        std::string destination;
    };

    explicit LoopbackChannel(const std::string& name) : ChannelWithThread(name, NormalPriority()) {
        CompleteConstruction();
    }
    // Disposes while this class is still whole: in the base destructor a virtual call would no
    // longer reach StopIo here, and wire_ and mutex_ would be gone.
    ~LoopbackChannel() override { Dispose(); }

    // ---- test switches ----
    std::atomic<bool> refuseConfigure{false};
    std::atomic<bool> failStart{false};
    std::atomic<bool> refuseTransmit{false};
    std::atomic<bool> loopBack{true};
    // One-shot: IoStep clears it when the stall ends, whereas hold stays set and stops the next
    // matching operation again.
    std::atomic<bool> stallIoStep{false};
    std::atomic<Hold> hold{Hold::Nothing};
    std::atomic<bool> inGate{false};
    std::atomic<bool> inStall{false};
    std::atomic<int> transmitCalls{0};

    // Lets the held pump thread (or the stalled I/O step) go on.
    void OpenGate() { (void)gate_.Release(); }
    void EndStall() { (void)stallGate_.Release(); }

    std::vector<Sent> Transmitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

    // Puts bytes on the wire for the I/O thread to receive.
    void Inject(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        wire_.push_back(bytes);
        wireReady_.notify_one();
    }

    // Posts a received packet straight to the pump, as an I/O loop does.
    bool PostReceived(const std::string& bytes) {
        Channel::DataPacket packet;
        packet.data = Buffer(bytes);
        packet.count = static_cast<int32_t>(bytes.size());
        SharedPtr<IEndPoint> source(MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), 4000u));
        return PostMessage(SharedPtr<ChannelMessage>(MakeShared<RxDataPacketMessage>(packet, source)));
    }

    SharedPtr<Threading::MessagePump> Pump() const { return GetMessagePump(); }
    // Has no null check, so it needs a channel for which HasReceiveQueue is true.
    void DisposeReceiveQueue() { GetReceiveQueue()->Dispose(); }
    void SetOwnershipMode(int32_t mode) { SetOwnership(mode); }
    bool HasReceiveQueue() const { return static_cast<bool>(GetReceiveQueue()); }

protected:
    bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) override {
        HoldAt(Hold::Configure);
        if (!configuration || refuseConfigure) {
            return false;
        }
        // Taken after the gate, so a test can still call Inject or Transmitted while the
        // configuration is held.
        std::lock_guard<std::mutex> lock(mutex_);
        configuration_ = configuration;
        return true;
    }

    bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) override {
        transmitCalls.fetch_add(1);
        HoldAt(Hold::Transmit);
        // A refused message has been counted but leaves nothing in sent_ or on the wire.
        if (refuseTransmit) {
            return false;
        }
        const Channel::DataPacket& packet = message->packet;
        Sent sent{Bytes(packet.data, packet.offset, packet.count),
                  message->destination ? message->destination->ToString() : std::string()};
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(sent);
        // Recording and looping back share one lock, so packets from DoTransmit enter wire_ in the
        // order of sent_.
        if (loopBack) {
            wire_.push_back(sent.bytes);
            wireReady_.notify_one();
        }
        return true;
    }

    bool StartIo() override { return !failStart; }

    void StopIo() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Packets not yet received are dropped, so they do not turn up after a later start; sent_
        // is kept for the test to read.
        wire_.clear();
    }

    // Waits at most 50 ms for the wire; a stalled step overruns on purpose.
    void IoStep() override {
        if (stallIoStep) {
            inStall = true;
            (void)stallGate_.WaitOne(WaitMs);
            inStall = false;
            stallIoStep = false;
        }
        std::string bytes;
        {
            // The inner block gives mutex_ up before PostReceived; a post that had to wait while
            // holding it would keep DoTransmit from finishing.
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers bytes that arrived before the wait and wake-ups without data;
            // after 50 ms of silence the step ends, handing control back to its caller.
            if (!wireReady_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !wire_.empty(); })) {
                return;
            }
            bytes = wire_.front();
            wire_.pop_front();
        }
        (void)PostReceived(bytes);
    }

    bool IsRequestAllowed(const StateEnum& state) override {
        return state == Stopped && GetThreadState() == Running;
    }

    SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return configuration_;
    }

private:
    void HoldAt(Hold place) {
        if (hold.load() == place) {
            // Raised before the wait so a test can tell that the thread has arrived. The wait ends
            // after WaitMs even without OpenGate, so a failed test does not hang here.
            inGate = true;
            (void)gate_.WaitOne(WaitMs);
            inGate = false;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wireReady_;
    std::deque<std::string> wire_;
    std::vector<Sent> sent_;
    SharedPtr<ChannelConfigurationObject> configuration_;
    Threading::Semaphore gate_{"gate", 0, 1000};
    Threading::Semaphore stallGate_{"stall"};
};

// A configured loopback channel; opened when asked.
inline SharedPtr<LoopbackChannel> MakeChannel(bool open, bool queued = false, const std::string& name = "Loop") {
    auto channel = MakeShared<LoopbackChannel>(name);
    if (!channel) {
        return channel;
    }
    auto configuration = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
    configuration->QueueReceivedData = queued;
    // Configure comes first and Open runs only when asked for; failure of either gives an empty
    // pointer, so a test has one thing to check.
    if (!channel->Configure(configuration) || (open && !channel->Open())) {
        return SharedPtr<LoopbackChannel>();
    }
    return channel;
}

}  // namespace zidudtest

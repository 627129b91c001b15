// Channel round trip: Send posts a transmit message to the channel's pump,
// whose DoTransmit posts the packet back as received data, which the pump
// hands to DataReceived. Latency (one packet at a time) and throughput
// (windows of packets in flight).
#include <benchmark/benchmark.h>


#include <atomic>
#include <cstdint>

#include "GosDesktop.h"
#include "Gos.h"
#include "ZIDUD.ChannelConfigurations.hpp"
#include "ZIDUD.ChannelWithThread.hpp"

namespace channel_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using CommunicationModel::Channel;
using CommunicationModel::ChannelConfigurationObject;
using CommunicationModel::IDataSink;
using CommunicationModel::Channels::ChannelWithThread;
using Networking::IEndPoint;

// Transmits by posting the packet back to its own pump as received data.
class EchoChannel : public ChannelWithThread {
public:
    EchoChannel()
        : ChannelWithThread("BenchEcho", static_cast<int32_t>(GOS_task_get_priority_class() | GOS_task_get_max_priority())) {
        CompleteConstruction();
    }
    ~EchoChannel() override { Dispose(); }

protected:
    bool DoConfigure(const SharedPtr<ChannelConfigurationObject>& configuration) override {
        configuration_ = configuration;
        return static_cast<bool>(configuration);
    }
    bool DoTransmit(const SharedPtr<TxDataPacketMessage>& message) override {
        return PostMessage(SharedPtr<ChannelMessage>(MakeShared<RxDataPacketMessage>(message->packet, source_)));
    }
    bool StartIo() override { return true; }
    void StopIo() override {}
    void IoStep() override { (void)GOS_task_sleep_ns(20000000); }
    bool IsRequestAllowed(const StateEnum& state) override { return state == Stopped && GetThreadState() == Running; }
    SharedPtr<ChannelConfigurationObject> GetChannelConfiguration() const override { return configuration_; }

private:
    SharedPtr<ChannelConfigurationObject> configuration_;
    SharedPtr<IEndPoint> source_;
};

// Counts received packets and wakes a waiter for each.
class Receiver : public BaseDelegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&> {
public:
    void Invoke(const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&) override {
        received.fetch_add(1, std::memory_order_release);
        (void)arrived.Release();
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2& other) const override { return &other == this; }
    std::atomic<long> received{0};
    Threading::Semaphore arrived{"arrived", 0, 1 << 20};
};

// An opened echo channel with a receiver on its DataReceived.
class EchoBench {
public:
    explicit EchoBench(benchmark::State& state) {
        auto configuration = MakeShared<CommunicationModel::Channels::UdpConfiguration>();
        if (GOSDESKTOP_InitOs(0) != GOS_OK) {
            state.SkipWithError("Gos initialisation failed");
            return;
        }
        channel_ = MakeShared<EchoChannel>();
        if (!channel_ || !configuration || !channel_->Configure(configuration) || !channel_->Open()) {
            state.SkipWithError("channel could not be opened");
            channel_.Reset();
            return;
        }
        channel_->DataReceived.Subscribe(receiver);
    }
    ~EchoBench() {
        if (channel_) {
            channel_->DataReceived.Unsubscribe(receiver);
            channel_->Dispose();
        }
    }
    bool Ready() const { return static_cast<bool>(channel_); }
    int Send(const SharedPtr<BytesBuffer>& buffer) { return channel_->Send(buffer, SharedPtr<IDataSink>()); }

    Receiver receiver;

private:
    SharedPtr<EchoChannel> channel_;
};

void BM_ChannelRoundTripLatency(benchmark::State& state) {
    EchoBench bench(state);
    if (!bench.Ready()) {
        return;
    }
    auto buffer = MakeShared<BytesBuffer>(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        if (bench.Send(buffer) < 0 || bench.receiver.arrived.WaitOne(10000) != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelRoundTripLatency)->Arg(64)->Arg(1500)->UseRealTime();

void BM_ChannelRoundTripThroughput(benchmark::State& state) {
    EchoBench bench(state);
    if (!bench.Ready()) {
        return;
    }
    auto buffer = MakeShared<BytesBuffer>(64);
    // Packets in flight stay below the mailbox depth, so that the echoes the
    // pump posts to itself always find room.
    constexpr int Window = 20;
    for (auto _ : state) {
        const long target = bench.receiver.received.load(std::memory_order_acquire) + Window;
        for (int i = 0; i < Window; ++i) {
            if (bench.Send(buffer) < 0) {
                state.SkipWithError("send failed");
                break;
            }
        }
        while (bench.receiver.received.load(std::memory_order_acquire) < target) {
            if (bench.receiver.arrived.WaitOne(10000) != 0) {
                state.SkipWithError("echo lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * Window);
}
BENCHMARK(BM_ChannelRoundTripThroughput)->UseRealTime();

}  // namespace

}  // namespace channel_bench

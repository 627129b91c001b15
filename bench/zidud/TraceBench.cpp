// Cost of a timestamp event while the timestamp is stopped and while it
// records, and of one trace line on a channel.
#include <benchmark/benchmark.h>

#include "ZIDUD.Debug.hpp"

namespace trace_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Debug;

void BM_TimestampStopped(benchmark::State& state) {
    Timestamp timestamp;
    uint64_t sequence = 0;
    for (auto _ : state) {
        ZIDUD_TIMESTAMP(timestamp, sequence, "event");
        benchmark::DoNotOptimize(++sequence);
    }
}
BENCHMARK(BM_TimestampStopped);

void BM_TimestampRecording(benchmark::State& state) {
    Timestamp timestamp;
    timestamp.Start();
    uint64_t events = 0;
    for (auto _ : state) {
        ZIDUD_TIMESTAMP(timestamp, 1, "event");
        // Bounded memory: a trace is finished and dropped now and then.
        if (++events % 1024 == 0) {
            state.PauseTiming();
            ZIDUD_TIMESTAMP_LAST(timestamp, 1, "end");
            timestamp.Clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TimestampRecording);

class Channel : public Traceable {
public:
    Channel() : Traceable("TraceBench") {}
    DbgPrint& Print() { return *debugPrint_; }
};

void BM_TraceLine(benchmark::State& state) {
    Channel channel;
    channel.Print().level = static_cast<int32_t>(state.range(0));
    int i = 0;
    for (auto _ : state) {
        channel.Print().Print("value %d", ++i);
    }
}
// Level 0 keeps a history, -1 drops the finished line.
BENCHMARK(BM_TraceLine)->Arg(0)->Arg(-1);

}  // namespace

}  // namespace trace_bench

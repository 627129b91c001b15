// The classification of one 752 x 480 unstaged image (a job window of
// 400 x 680 in cells of 40, 100 support vectors of the exponential
// chi-square kernel) from the Start call to the label that
// FinalizeProcessUnstagedImage(-1) hands back: on two workers and on one of
// the session's processing pool, each called on the configuration interface
// itself and through the service (the call's bytes read by the processor
// factory, the binding, the reply written). The "InTurn" case runs the
// three in turn within each iteration and reports the ratios itself
// (two-thread over single-thread, service over interface): on a shared
// machine they are the figures to quote. Run it under taskset -c <two CPUs>
// with standard output sent to /dev/null (the service logs each call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "BindingCalls.hpp"
#include "ClassificationReference.hpp"
#include "QuickTraining.hpp"
#include "ScriptedTransport.hpp"
#include "SensorWindow.hpp"
#include "ServiceBindings.hpp"
#include "SynchronousTestDriver.hpp"
#include "TeachingBenchRig.hpp"

namespace {

using namespace configtest;
using namespace teachingbench;
using Interface = ConfigurationInterface;

constexpr int32_t ImageRows = 480, ImageColumns = 752;
constexpr uint64_t Rows = 400, Columns = 680, Cell = 40, SupportVectors = 100;
constexpr uint64_t Slot = 4;
constexpr const char* NotSetUp = "the session could not be set up (two processing CPUs needed)";

SharedPtr<ModelParameters> Model() {
    classificationtest::ModelSpec spec;
    spec.cell = Cell;
    spec.rows = Rows;
    spec.columns = Columns;
    spec.gamma = 0.01f;
    spec.perLabel = {SupportVectors / 2, SupportVectors / 2};
    std::mt19937 random(5);
    const uint64_t features = Rows / Cell * (Columns / Cell) * 28;
    spec.supportVectors.assign(SupportVectors, std::vector<float>(features));
    std::vector<float> coefficients(SupportVectors);
    for (uint64_t k = 0; k < SupportVectors; ++k) {
        for (float& value : spec.supportVectors[k]) {
            value = random() % 3 == 0 ? 0.0f : static_cast<float>(random() % 1000) / 1000.0f;
        }
        coefficients[k] = k < SupportVectors / 2 ? 1.0f : -1.0f;
    }
    spec.coefficients[0] = {coefficients};
    return classificationtest::BuildModel(spec);
}

std::string CallBytes(const std::string& name, const std::string& arguments) {
    return rpctest::MessageHeader(name, 1, 5) + arguments + thrifttest::Bytes({0});
}

// A session whose job holds the model, with a 752 x 480 unstaged image
// whose field of view begins at its origin.
struct Bench {
    bool SetUp() {
        if (!StartRig(rig, Slot)) {
            return false;
        }
        client = MakeShared<Interface>(Interface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        const SharedPtr<ModelParameters> model = Model();
        if (!client || !model || !OpenStoredJob(rig, *client, Slot) ||
            !Locked(*client, [&] { return client->JobModification()->SetChain(*model); })) {
            return false;
        }
        const RowColumn margin = Locked(*client, [&] { return client->BorderMargin(); });
        std::vector<char> pixels(static_cast<size_t>(ImageColumns) * ImageRows);
        std::mt19937 random(17);
        for (int32_t r = 0; r < ImageRows; ++r) {
            for (int32_t c = 0; c < ImageColumns; ++c) {
                pixels[static_cast<size_t>(r * ImageColumns + c)] =
                    static_cast<char>((r * 3 + c * 5) % 200 + random() % 50);
            }
        }
        const SharedPtr<ThreadPool> pool = Locked(*client, [&] { return client->ProcessingPool(); });
        return UploadAtOrigin(*client, margin, pixels.data(), ImageRows, ImageColumns) == Code::Done && pool &&
               pool->GetThreadCount() == 2;
    }
    void TearDown() {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }

    // Start to label on the interface; false when no label came.
    bool Direct(bool parallel) {
        const int32_t started =
            parallel ? client->StartProcessUnstagedImage() : client->StartProcessUnstagedImageSingleThread();
        return started == Code::Done && client->FinalizeProcessUnstagedImage(-1).valid;
    }
    // Start to label through the service: both calls read, run and answered.
    bool Served(bool parallel) {
        const bool started = Serve(parallel ? startParallel : startSingle) == startedReply;
        const std::string finished = Serve(finalize);
        // returnType 0, valid true.
        return started && finished.find(thrifttest::Bytes({12, 0, 0, 8, 0, 1, 0, 0, 0, 0, 2, 0, 2, 1})) !=
                              std::string::npos;
    }
    std::string Serve(const std::string& call) {
        rpctest::SynchronousTestDriver driver;
        driver.onExecute = [this](int32_t index, void* arguments, void* result) {
            ServiceBindings::Standard().methods[index](*client, arguments, result, nullptr);
        };
        thrifttest::ScriptedTransport in(call);
        thrifttest::ScriptedTransport out("");
        // The reply after its header: version, name length, name, sequence id.
        if (!driver.ServeOne(in, out) || out.written.size() < 12) {
            return std::string();
        }
        const size_t name = static_cast<uint8_t>(out.written[6]) * 256u + static_cast<uint8_t>(out.written[7]);
        return out.written.size() < 12 + name ? std::string() : out.written.substr(12 + name);
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    const std::string startParallel = CallBytes("StartProcessUnstagedImage", "");
    const std::string startSingle = CallBytes("StartProcessUnstagedImageSingleThread", "");
    const std::string finalize = CallBytes("FinalizeProcessUnstagedImage", thrifttest::Bytes({8, 0, 1, 0xff, 0xff, 0xff, 0xff}));
    // Field 0, the i32 code 0, the stop byte.
    const std::string startedReply = thrifttest::Bytes({8, 0, 0, 0, 0, 0, 0, 0});
};

template <class F>
void Run(benchmark::State& state, F classify) {
    Bench bench;
    if (!SetUpOrSkip(state, bench, NotSetUp)) {
        return;
    }
    for (auto _ : state) {
        if (!classify(bench)) {
            state.SkipWithError("not classified");
            break;
        }
    }
    bench.TearDown();
}

void BM_TwoThreadsInterface(benchmark::State& state) {
    Run(state, [](Bench& b) { return b.Direct(true); });
}
BENCHMARK(BM_TwoThreadsInterface)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleThreadInterface(benchmark::State& state) {
    Run(state, [](Bench& b) { return b.Direct(false); });
}
BENCHMARK(BM_SingleThreadInterface)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoThreadsService(benchmark::State& state) {
    Run(state, [](Bench& b) { return b.Served(true); });
}
BENCHMARK(BM_TwoThreadsService)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SingleThreadService(benchmark::State& state) {
    Run(state, [](Bench& b) { return b.Served(false); });
}
BENCHMARK(BM_SingleThreadService)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The three in turn; the medians' ratios as counters.
void BM_InTurn(benchmark::State& state) {
    Bench bench;
    if (!SetUpOrSkip(state, bench, NotSetUp)) {
        return;
    }
    std::vector<double> two, one, served;
    const auto timed = [](std::vector<double>& into, const auto& f) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = f();
        into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        return ok;
    };
    // The two-thread runs on the interface and through the service take
    // turns at following the single-thread run, whose idle second worker
    // has to be woken from a deeper sleep by the next run.
    bool servedFirst = false;
    for (auto _ : state) {
        const auto direct = [&] { return timed(two, [&] { return bench.Direct(true); }); };
        const auto service = [&] { return timed(served, [&] { return bench.Served(true); }); };
        const bool pair = servedFirst ? service() && direct() : direct() && service();
        servedFirst = !servedFirst;
        if (!pair || !timed(one, [&] { return bench.Direct(false); })) {
            state.SkipWithError("not classified");
            break;
        }
    }
    bench.TearDown();
    const double t = Median(two), o = Median(one), s = Median(served);
    if (t > 0 && o > 0) {
        state.counters["two_us"] = t;
        state.counters["single_us"] = o;
        state.counters["service_us"] = s;
        state.counters["two_over_single"] = t / o;
        state.counters["service_over_interface"] = s / t;
    }
}
BENCHMARK(BM_InTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Delegate invocation with 1, 5 and 8 handlers against a vector of std::function
// (no locking, no snapshot) and Boost.Signals2 (the thread-safe multicast peer:
// it too locks and invokes a consistent handler list while other threads may
// subscribe). Part of the delegate's cost is its design: every Invoke takes the
// delegate's lock and copies the handlers into an ordered snapshot, so that a
// handler may unsubscribe itself or others while the call runs.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "ZIDUD.Delegate.hpp"

namespace delegate_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

struct Adder : BaseDelegate1<long&> {
    void Invoke(long& sum) override { sum += 1; }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate1<long&>& other) const override { return &other == this; }
};

void BM_DelegateInvoke(benchmark::State& state) {
    std::vector<Adder> handlers(static_cast<std::size_t>(state.range(0)));
    Delegate1<long&> delegate;
    for (Adder& handler : handlers) {
        delegate.Subscribe(handler);
    }
    long sum = 0;
    for (auto _ : state) {
        delegate.Invoke(sum);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DelegateInvoke)->Arg(1)->Arg(5)->Arg(8);

void BM_StdFunctionVectorInvoke(benchmark::State& state) {
    std::vector<Adder> handlers(static_cast<std::size_t>(state.range(0)));
    std::vector<std::function<void(long&)>> functions;
    for (Adder& handler : handlers) {
        functions.emplace_back([&handler](long& sum) { handler.Invoke(sum); });
    }
    long sum = 0;
    for (auto _ : state) {
        for (auto& function : functions) {
            function(sum);
        }
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StdFunctionVectorInvoke)->Arg(1)->Arg(5)->Arg(8);

void BM_BoostSignals2Invoke(benchmark::State& state) {
    std::vector<Adder> handlers(static_cast<std::size_t>(state.range(0)));
    boost::signals2::signal<void(long&)> signal;
    for (Adder& handler : handlers) {
        signal.connect([&handler](long& sum) { handler.Invoke(sum); });
    }
    long sum = 0;
    for (auto _ : state) {
        signal(sum);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BoostSignals2Invoke)->Arg(1)->Arg(5)->Arg(8);

}  // namespace

}  // namespace delegate_bench

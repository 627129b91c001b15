// Delegate invocation with 1, 5 and 8 handlers against a vector of std::function.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "ZIDUD.Delegate.hpp"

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

}  // namespace

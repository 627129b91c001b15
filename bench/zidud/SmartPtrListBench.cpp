// Counted references and the array list against std::shared_ptr and std::vector.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace smart_ptr_list_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Times counted-pointer and list operations of the class library, each followed by a twin that
// does the same with the standard library. Both sides hold this same object type, so a difference
// comes from the pointers and containers. Shared sources are made before the timed loop, and what
// an iteration makes is destroyed at its end, so release and freeing are part of the figures.
class Payload : public Object {
public:
    int value = 7;
};

void BM_SharedPtrCopyRelease(benchmark::State& state) {
    SharedPtr<Payload> source = MakeShared<Payload>();
    for (auto _ : state) {
        // The copy dies at the end of the iteration, so one pass is one count up and one count
        // down. The source keeps its own reference, so the object is not freed inside the loop.
        SharedPtr<Payload> copy(source);
        benchmark::DoNotOptimize(copy.Get());
    }
}
// Runs with 1, 2 and 4 threads. Each thread calls the function and makes its own source, so the
// threads do not compete for one count.
BENCHMARK(BM_SharedPtrCopyRelease)->ThreadRange(1, 4);

void BM_StdSharedPtrCopyRelease(benchmark::State& state) {
    auto source = std::make_shared<Payload>();
    for (auto _ : state) {
        std::shared_ptr<Payload> copy(source);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_StdSharedPtrCopyRelease)->ThreadRange(1, 4);

void BM_SharedPtrCreate(benchmark::State& state) {
    for (auto _ : state) {
        SharedPtr<Payload> object = MakeShared<Payload>();
        benchmark::DoNotOptimize(object.Get());
    }
}
BENCHMARK(BM_SharedPtrCreate);

void BM_StdMakeShared(benchmark::State& state) {
    for (auto _ : state) {
        auto object = std::make_shared<Payload>();
        benchmark::DoNotOptimize(object.get());
    }
}
BENCHMARK(BM_StdMakeShared);

void BM_WeakPtrLock(benchmark::State& state) {
    SharedPtr<Payload> source = MakeShared<Payload>();
    WeakPtr<Payload> weak(source);
    for (auto _ : state) {
        // The source outlives the loop, so this measures locking a live object, not an expired
        // one.
        SharedPtr<Payload> locked = weak.Lock();
        benchmark::DoNotOptimize(locked.Get());
    }
}
BENCHMARK(BM_WeakPtrLock);

void BM_StdWeakPtrLock(benchmark::State& state) {
    auto source = std::make_shared<Payload>();
    std::weak_ptr<Payload> weak(source);
    for (auto _ : state) {
        auto locked = weak.lock();
        benchmark::DoNotOptimize(locked.get());
    }
}
BENCHMARK(BM_StdWeakPtrLock);

void BM_ListAddInt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Made inside the loop, so each pass starts from an empty list and pays for its growth
        // again.
        Collections::List<int> list;
        for (int i = 0; i < n; ++i) {
            list.Add(i);
        }
        benchmark::DoNotOptimize(list.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListAddInt)->Arg(16)->Arg(1024)->Arg(65536);

void BM_VectorPushBackInt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<int> vector;
        for (int i = 0; i < n; ++i) {
            vector.push_back(i);
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorPushBackInt)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ListAddShared(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    SharedPtr<Payload> element = MakeShared<Payload>();
    for (auto _ : state) {
        Collections::List<SharedPtr<Payload>> list;
        for (int i = 0; i < n; ++i) {
            list.Add(element);
        }
        benchmark::DoNotOptimize(list.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListAddShared)->Arg(1024);

void BM_VectorPushBackShared(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto element = std::make_shared<Payload>();
    for (auto _ : state) {
        std::vector<std::shared_ptr<Payload>> vector;
        for (int i = 0; i < n; ++i) {
            // Pushing an lvalue copies the pointer and raises the count. Growth moves the
            // elements, which leaves the count alone, and destroying the vector drops n
            // references.
            vector.push_back(element);
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorPushBackShared)->Arg(1024);

}  // namespace

}  // namespace smart_ptr_list_bench

// Expands to main, so a program can link just one of these.
BENCHMARK_MAIN();

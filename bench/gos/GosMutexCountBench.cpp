// Cost of one Gos mutex against the number of other live mutexes of the
// program-wide kind: lock/unlock, and create/destroy, of one mutex beside 10
// and beside 100,000 others. The two counts should cost the same.
#include "Gos.h"
#include "GosDesktop.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Creates `count` live mutexes, destroyed at the end of the scope.
class OtherMutexes {
public:
    explicit OtherMutexes(int64_t count) : count_(count), mutexes_(new GosMutex[count])
    {
        (void)GOSDESKTOP_InitOs(0);
        for (int64_t i = 0; i < count_; ++i) {
            if (GOS_mutex_create(&mutexes_[i], "other") != GOS_OK) {
                count_ = i;
                failed_ = true;
                break;
            }
        }
    }
    ~OtherMutexes()
    {
        for (int64_t i = 0; i < count_; ++i) {
            GOS_mutex_destroy(&mutexes_[i]);
        }
    }
    bool Failed() const { return failed_; }

private:
    int64_t count_;
    std::unique_ptr<GosMutex[]> mutexes_;
    bool failed_ = false;
};

void BM_GosMutexLockUnlockBesideOthers(benchmark::State &state)
{
    OtherMutexes others(state.range(0));
    GosMutex m;
    if (others.Failed() || GOS_mutex_create(&m, "bench") != GOS_OK) {
        state.SkipWithError("mutex creation failed");
        return;
    }
    for (auto _ : state) {
        GOS_mutex_lock(&m);
        GOS_mutex_unlock(&m);
    }
    GOS_mutex_destroy(&m);
}
BENCHMARK(BM_GosMutexLockUnlockBesideOthers)->Arg(10)->Arg(100000);

void BM_GosMutexCreateDestroyBesideOthers(benchmark::State &state)
{
    OtherMutexes others(state.range(0));
    if (others.Failed()) {
        state.SkipWithError("mutex creation failed");
        return;
    }
    GosMutex m;
    for (auto _ : state) {
        GOS_mutex_create(&m, "bench");
        GOS_mutex_destroy(&m);
    }
}
BENCHMARK(BM_GosMutexCreateDestroyBesideOthers)->Arg(10)->Arg(100000);

} // namespace

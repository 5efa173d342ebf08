// What a shared hold of the loader's lock costs: one acquire and release of LoaderLock (every
// module service instance open and every forwarded loader call pays it) beside the same on
// std::shared_mutex, from 1 and 8 threads. LoaderLock takes its platform mutex twice per hold
// (count in, count out) and is built for reader preference and owner-only unlock, not speed;
// the 8-thread case shows what the one mutex costs under contention.
//
// Measured in the bench build on the shared 15-core machine (load average 7-10 from other
// builds), three runs, wall time per hold: from 1 thread LoaderLock 53-71 ns against 29-32 ns
// for std::shared_mutex; from 8 threads together 397-412 ns (2.4-2.5 million holds a second
// in all) against 154-182 ns (5.5-6.5 million). About twice the cost of the standard lock: a
// hold locks and unlocks the recursive platform mutex twice, where the standard lock swaps one
// atomic word each way. A hold is paid once per instance open
// and per forwarded loader call, never per event. Re-measure with
// `norvs_bench --benchmark_filter=SharedHold`.

#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "modules/LoaderLock.h"

namespace {

LoaderLock& benchLoaderLock() {
    static LoaderLock lock;
    return lock;
}

std::shared_mutex& benchSharedMutex() {
    static std::shared_mutex mutex;
    return mutex;
}

void BM_LoaderLockSharedHold(benchmark::State& state) {
    LoaderLock& lock = benchLoaderLock();
    for (auto _ : state) {
        lock.lockShared();
        lock.unlockShared();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoaderLockSharedHold)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdSharedMutexSharedHold(benchmark::State& state) {
    std::shared_mutex& mutex = benchSharedMutex();
    for (auto _ : state) {
        mutex.lock_shared();
        mutex.unlock_shared();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdSharedMutexSharedHold)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

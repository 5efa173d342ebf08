// What a shared hold of the loader's lock costs: one acquire and release of LoaderLock (every
// module service instance open and every forwarded loader call pays it) beside the same on
// std::shared_mutex, from 1 and 8 threads. LoaderLock takes its platform mutex twice per hold
// (count in, count out) and is built for reader preference and owner-only unlock, not speed;
// the 8-thread case shows what the one mutex costs under contention.
//
// Measured in the bench build on the shared 8-core machine (loaded by other builds), processor
// time per hold: see the report of the change that added it; re-measure with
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

// Task throughput of the tagged pool beside boost.asio's thread_pool: batches of
// trivial tasks are queued from one producer and the batch is timed until its last
// task has run. Both sides do the same per-task work (one atomic increment).

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ETWMonitorCommon/Utility/ThreadPool.h"

namespace {

using Pool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;
constexpr int kBatch = 2000;

// Counts finished tasks and lets the producer wait for the whole batch.
struct BatchLatch {
    std::atomic<int> left{0};
    std::promise<void> done;

    void reset(int count) {
        left = count;
        done = std::promise<void>();
    }
    void arrive() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            done.set_value();
        }
    }
};

// Times batches of kBatch tasks, each queued by `enqueue(index, latch)`, until the
// batch's last task has run.
template <typename Enqueue>
void timeBatches(benchmark::State& state, Enqueue&& enqueue) {
    BatchLatch latch;
    for (auto _ : state) {
        latch.reset(kBatch);
        auto finished = latch.done.get_future();
        for (int i = 0; i < kBatch; ++i) {
            enqueue(i, latch);
        }
        finished.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Tags: 0 runs everything as the default tag; N > 0 spreads tasks over N tags with
// one running task per tag, so workers skip held-back tasks.
void taggedPool(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    const auto tags = static_cast<int>(state.range(1));
    Pool pool(
        "bench", [] { return std::numeric_limits<uint32_t>::max(); },
        Pool::defaultConcurrentTasksLimitPerTagCbk(), 0);
    pool.start(createThreadWorker, workers);
    timeBatches(state, [&](int i, BatchLatch& latch) {
        const int tag = tags == 0 ? 0 : 1 + i % tags;
        auto [task, future] = Pool::makeTask(tag, [&latch] { latch.arrive(); });
        pool.addTask(TaskPlacement::Tail, std::move(task));
    });
    pool.stop();
}

void asioPool(benchmark::State& state) {
    boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    timeBatches(state, [&](int, BatchLatch& latch) {
        boost::asio::post(pool, [&latch] { latch.arrive(); });
    });
    pool.join();
}

// The same, with a future per task as the tagged pool always makes one.
void asioPoolWithFutures(benchmark::State& state) {
    boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    timeBatches(state, [&](int, BatchLatch& latch) {
        auto packaged = std::make_shared<std::packaged_task<void()>>([&latch] { latch.arrive(); });
        auto future = packaged->get_future();
        boost::asio::post(pool, [packaged] { (*packaged)(); });
    });
    pool.join();
}

BENCHMARK(taggedPool)
    ->ArgNames({"workers", "tags"})
    ->ArgsProduct({{1, 2, 4}, {0, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(asioPool)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(asioPoolWithFutures)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

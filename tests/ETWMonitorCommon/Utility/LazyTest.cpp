// Values made on first use: once, again after a failure, and once across threads.

#include "ETWMonitorCommon/Utility/Lazy.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The factory runs on the first get(), not at construction. A throw reaches the caller and nothing
// is kept, so the next get() tries again; hence two calls in all.
TEST(Lazy, MakesTheValueOnceAndAgainOnlyAfterAFailure) {
    int calls = 0;
    utils::Lazy<std::string> lazy([&calls] {
        if (++calls == 1) {
            throw std::runtime_error("first");
        }
        return std::string("made");
    });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(lazy.get(), std::runtime_error);
    EXPECT_EQ(lazy.get(), "made");
    EXPECT_EQ(&lazy.get(), &lazy.get());
    EXPECT_EQ(calls, 2);

    utils::Lazy<int> empty{std::function<int()>()};
    EXPECT_THROW(empty.get(), std::bad_function_call);
}

TEST(Lazy, TheSynchronisedOneRunsItsFactoryOnceAcrossThreads) {
    std::atomic<int> calls{0};
    utils::SyncLazy<std::string> lazy([&calls] {
        ++calls;
        // Keeps the factory running while other threads arrive, so that their calls overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("shared");
    });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot without reallocation.
    std::vector<const std::string*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&lazy, &seen, i] { seen[i] = &lazy.get(); });
    }
    for (auto& thread : threads) {
        // The slots may be read only after every writer has ended.
        thread.join();
    }
    EXPECT_EQ(calls.load(), 1);
    for (const std::string* value : seen) {
        EXPECT_EQ(value, &lazy.get());
    }
}

}  // namespace

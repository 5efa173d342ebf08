#pragma once
// Bounded tests of code that must never wait on a FIFO: the call under test runs on a thread
// of its own, and when it has not returned in time a writer opens the FIFO and closes it
// again, which ends an open or a read blocked on it. A regression then fails the test
// instead of hanging it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

// Makes a FIFO at `path` (which must not exist yet), runs `call()` and succeeds when it
// returned within `limit`. A call still waiting then is released and joined; an exception
// from the call is thrown again here.
template <class Call>
::testing::AssertionResult returnsPromptlyOnFifo(
    const std::string& path, Call&& call,
    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        return ::testing::AssertionFailure() << "mkfifo " << path << " failed";
    }
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker([&] {
        try {
            call();
            returned.set_value();
        } catch (...) {
            returned.set_exception(std::current_exception());
        }
    });
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // Fails with ENXIO until the call has the FIFO open for reading.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    worker.join();
    done.get();
    if (!inTime) {
        return ::testing::AssertionFailure()
               << "the call on the FIFO " << path << " did not return within " << limit.count()
               << " ms; it was released by a writer";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace test_support

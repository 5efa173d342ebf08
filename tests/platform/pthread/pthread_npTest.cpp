// The thread-identity extensions: the calling thread's port and id are its kernel task id, each
// thread's its own; another thread's are not known here.

#include "platform/pthread/pthread_np.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(PthreadNp, TheCallingThreadIsNamedByItsTaskId) {
    EXPECT_EQ(pthread_mach_thread_np(pthread_self()), static_cast<mach_port_t>(gettid()));
    std::uint64_t id = 0;
    EXPECT_EQ(pthread_threadid_np(pthread_self(), &id), 0);
    EXPECT_EQ(id, static_cast<std::uint64_t>(gettid()));
    EXPECT_EQ(pthread_threadid_np(pthread_t{}, &id), 0);
    EXPECT_EQ(id, static_cast<std::uint64_t>(gettid()));
    EXPECT_EQ(pthread_threadid_np(pthread_self(), nullptr), EINVAL);

    mach_port_t other = 0;
    pthread_t otherThread{};
    std::thread([&] {
        other = pthread_mach_thread_np(pthread_self());
        otherThread = pthread_self();
    }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, pthread_mach_thread_np(pthread_self()));
    // The thread has ended: its identity is not the caller's to give.
    EXPECT_EQ(pthread_threadid_np(otherThread, &id), ESRCH);
}

}  // namespace

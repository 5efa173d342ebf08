#include "legacy/platform/OsPollSet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "legacy/platform/OsLastError.h"

namespace {

struct PollSetHolder {
    PollSetHolder() : set(OsPollSetCreate()) {}
    ~PollSetHolder() { OsPollSetFree(set); }
    OsPollSet* set;
};

class OsPollSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b_), 0);
    }
    void TearDown() override {
        for (int fd : {a_[0], a_[1], b_[0], b_[1]}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }
    int a_[2] = {-1, -1};
    int b_[2] = {-1, -1};
    PollSetHolder holder_;
};

TEST_F(OsPollSetTest, ReportsReadinessPerKindAndCountsPairs) {
    OsPollSet* set = holder_.set;
    // A full send buffer keeps a_[0] from being writable.
    ASSERT_EQ(fcntl(a_[0], F_SETFL, O_NONBLOCK), 0);
    char block[4096] = {};
    while (send(a_[0], block, sizeof block, 0) > 0) {
    }
    ASSERT_EQ(write(a_[1], "x", 1), 1);
    OsPollSetAdd(set, 0, a_[0]);
    OsPollSetAdd(set, 1, a_[0]);  // one entry with both interests
    OsPollSetAdd(set, 0, b_[0]);
    EXPECT_EQ(OsPollSetWait(set, 1000, nullptr), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 0, a_[0]), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 1, a_[0]), 0);
    EXPECT_EQ(OsPollSetIsReady(set, 0, b_[0]), 0);
    EXPECT_EQ(OsPollSetIsReady(set, 0, 999), 0);

    // A hang-up reads as readable.
    OsPollSetClear(set);
    close(b_[1]);
    b_[1] = -1;
    OsPollSetAdd(set, 0, b_[0]);
    EXPECT_EQ(OsPollSetWait(set, 1000, nullptr), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 0, b_[0]), 1);
}

TEST_F(OsPollSetTest, RemovingTheOnlyKindMovesTheLastEntryIntoPlace) {
    OsPollSet* set = holder_.set;
    OsPollSetAdd(set, 0, a_[0]);
    OsPollSetAdd(set, 1, b_[0]);
    EXPECT_EQ(OsPollSetWait(set, 1000, nullptr), 1);  // b_[0] writable
    EXPECT_EQ(OsPollSetRemove(set, 0, a_[0]), 0);
    EXPECT_EQ(OsPollSetIsReady(set, 1, b_[0]), 1);  // moved, still answers
    EXPECT_EQ(OsPollSetRemove(set, 1, b_[0]), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 1, b_[0]), 0);
    EXPECT_EQ(OsPollSetRemove(set, 1, b_[0]), 0);
}

TEST_F(OsPollSetTest, ACloneAnswersLikeItsOriginalAndWaitsOnItsOwn) {
    OsPollSet* set = holder_.set;
    ASSERT_EQ(write(a_[1], "x", 1), 1);
    OsPollSetAdd(set, 0, a_[0]);
    OsPollSetAdd(set, 0, b_[0]);
    EXPECT_EQ(OsPollSetWait(set, 1000, nullptr), 1);

    PollSetHolder clone;
    OsPollSetFree(clone.set);
    clone.set = OsPollSetClone(set);
    ASSERT_NE(clone.set, nullptr);
    for (const int fd : {a_[0], b_[0]}) {
        EXPECT_EQ(OsPollSetIsReady(clone.set, 0, fd), OsPollSetIsReady(set, 0, fd)) << fd;
    }

    // Waits and changes of the clone leave the original as it was, and the other way round.
    ASSERT_EQ(write(b_[1], "y", 1), 1);
    OsPollSetAdd(clone.set, 0, a_[0]);
    OsPollSetAdd(clone.set, 0, b_[0]);
    EXPECT_EQ(OsPollSetWait(clone.set, 1000, nullptr), 2);
    EXPECT_EQ(OsPollSetIsReady(clone.set, 0, b_[0]), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 0, b_[0]), 0);
    EXPECT_EQ(OsPollSetRemove(set, 0, a_[0]), 1);
    EXPECT_EQ(OsPollSetIsReady(set, 0, a_[0]), 0);
    EXPECT_EQ(OsPollSetIsReady(clone.set, 0, a_[0]), 1);
}

TEST_F(OsPollSetTest, TimeOutsTimersAndClosedDescriptors) {
    OsPollSet* set = holder_.set;
    OsPollSetAdd(set, 0, a_[0]);
    EXPECT_EQ(OsPollSetWait(set, 0, nullptr), 0);
    EXPECT_EQ(OsGetLastError(), 15u);

    // A timer started 300 ms ago leaves nothing of a 200 ms time-out.
    OsPollTimer timer{};
    OsPollSetAdd(set, 0, a_[0]);
    EXPECT_EQ(OsPollSetWait(set, 1, &timer), 0);
    timer.startMs -= 300;
    OsSetLastErrorCode(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OsPollSetWait(set, 200, &timer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(OsGetLastError(), 15u);

    // Sliced waits return within about 100 ms even without a limit.
    OsPollSliceFlag.store(1);
    OsPollSetAdd(set, 0, a_[0]);
    const auto sliced = std::chrono::steady_clock::now();
    EXPECT_EQ(OsPollSetWait(set, -1, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sliced, std::chrono::milliseconds(1000));
    OsPollSliceFlag.store(0);

    OsPollSetClear(set);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    close(ends[1]);
    OsPollSetAdd(set, 0, ends[0]);
    EXPECT_EQ(OsPollSetWait(set, 100, nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EBADF} << 32);
    EXPECT_EQ(OsSocketFromHandle(-5), -1);
    EXPECT_EQ(OsSocketFromHandle(5), 5);
}

}  // namespace

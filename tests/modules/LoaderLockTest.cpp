#include "modules/LoaderLock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Eventually.h"

namespace {

using test_support::eventually;

// The order in which threads got the lock.
class GrantOrder {
public:
    void note(const std::string& who) {
        std::lock_guard lock(mutex_);
        order_.push_back(who);
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> order_;
};

TEST(LoaderLock, ReadersGoFirstWhileAWriterWaits) {
    LoaderLock lock;
    lock.lockShared();
    std::thread writer([&] {
        lock.lockExclusive();
        lock.unlockExclusive();
    });
    EXPECT_TRUE(eventually([&] { return lock.state().waitingWriters == 1; }));

    // A new reader does not queue behind the waiting writer.
    std::thread reader([&] {
        lock.lockShared();
        lock.unlockShared();
    });
    reader.join();
    EXPECT_EQ(lock.state().waitingWriters, 1u);

    lock.unlockShared();
    writer.join();
    const LoaderLock::State idle = lock.state();
    EXPECT_EQ(idle.activeReaders, 0u);
    EXPECT_EQ(idle.waitingWriters, 0u);
    EXPECT_EQ(idle.owner, 0u);
}

TEST(LoaderLock, QueuedReadersGetTheLockBeforeAQueuedWriter) {
    LoaderLock lock;
    GrantOrder granted;
    lock.lockExclusive();
    std::thread reader([&] {
        lock.lockShared();
        granted.note("reader");
        lock.unlockShared();
    });
    EXPECT_TRUE(eventually([&] { return lock.state().waitingReaders == 1; }));
    std::thread writer([&] {
        lock.lockExclusive();
        granted.note("writer");
        lock.unlockExclusive();
    });
    EXPECT_TRUE(eventually([&] { return lock.state().waitingWriters == 1; }));

    lock.unlockExclusive();
    reader.join();
    writer.join();
    EXPECT_EQ(granted.order(), (std::vector<std::string>{"reader", "writer"}));
}

TEST(LoaderLock, OnlyTheOwnerGivesTheExclusiveLockBack) {
    LoaderLock lock;
    lock.lockExclusive();
    const std::uint32_t owner = lock.state().owner;
    EXPECT_NE(owner, 0u);

    std::thread stranger([&] { lock.unlockExclusive(); });
    stranger.join();
    EXPECT_EQ(lock.state().owner, owner);

    // A reader still waits for the owner.
    std::atomic<bool> read{false};
    std::thread reader([&] {
        lock.lockShared();
        read = true;
        lock.unlockShared();
    });
    EXPECT_TRUE(eventually([&] { return lock.state().waitingReaders == 1; }));
    EXPECT_FALSE(read);
    lock.unlockExclusive();
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(lock.state().owner, 0u);
}

TEST(LoaderLock, SharedHoldsNestAndKeepAWriterOutUntilTheLastGoes) {
    LoaderLock lock;
    lock.lockShared();
    lock.lockShared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lockExclusive();
        written = true;
        lock.unlockExclusive();
    });
    EXPECT_TRUE(eventually([&] { return lock.state().waitingWriters == 1; }));
    lock.unlockShared();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written);
    lock.unlockShared();
    writer.join();
    EXPECT_TRUE(written);
}

}  // namespace

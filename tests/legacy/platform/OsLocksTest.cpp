/*
 * Exercises the mutex, read-write lock, condition and semaphore calls, partly on one thread and
 * partly from a second one. Whether a lock is really held shows only from another thread, since
 * the owner may take the mutex again, so a helper tries it there and undoes what it took. Zero
 * means taken throughout; a busy mutex answers 1, a busy read-write lock 16 and an empty semaphore
 * -1.
 */
#include "legacy/platform/OsLocks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Another thread's try-lock answer; what it took, it gives back.
template <typename TryLock, typename Unlock>
int tryFromAnotherThread(TryLock tryLock, Unlock unlock) {
    // The async policy is essential: a deferred call would run inside get() on the calling thread,
    // where a recursive mutex is granted again. Waiting in get() also keeps the captured
    // references alive for as long as the thread uses them.
    return std::async(std::launch::async,
                      [&] {
                          const int answer = tryLock();
                          if (answer == 0) {
                              // Released on the thread that took it, as a mutex must be unlocked
                              // by its owner.
                              unlock();
                          }
                          return answer;
                      })
        .get();
}

int tryMutexElsewhere(OsMutex* mutex) {
    return tryFromAnotherThread([&] { return OsMutexTryLock(mutex); },
                                [&] { OsMutexUnlock(mutex); });
}

TEST(OsLocks, MutexesAreRecursiveAndHeldAgainstOtherThreads) {
    OsMutex* mutex = OsMutexCreate();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(OsMutexLock(mutex), 0);
    EXPECT_EQ(OsMutexLock(mutex), 0);  // the owner again: no deadlock
    // A successful try counts as one more hold, so three unlocks are needed in total.
    EXPECT_EQ(OsMutexTryLock(mutex), 0);
    EXPECT_EQ(tryMutexElsewhere(mutex), 1);
    EXPECT_EQ(OsMutexUnlock(mutex), 0);
    EXPECT_EQ(OsMutexUnlock(mutex), 0);
    // Locked three times, unlocked twice: still held.
    EXPECT_EQ(tryMutexElsewhere(mutex), 1);
    EXPECT_EQ(OsMutexUnlock(mutex), 0);
    // The helper gives the mutex back, so it is free when it is destroyed.
    EXPECT_EQ(tryMutexElsewhere(mutex), 0);
    OsMutexDestroy(mutex);
    OsMutexDestroy(nullptr);
}

TEST(OsLocks, ReadersShareAndKeepWritersOut) {
    OsRWLock* lock = OsRWLockCreate();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(OsRWLockReadLock(lock), 0);
    const auto tryRead = [&] { return OsRWLockTryReadLock(lock); };
    const auto tryWrite = [&] { return OsRWLockTryWriteLock(lock); };
    const auto unlock = [&] { OsRWLockUnlock(lock); };
    EXPECT_EQ(tryFromAnotherThread(tryWrite, unlock), 16);
    // The second reader leaves again inside the helper. If its share stayed, the write lock below
    // would block for good.
    EXPECT_EQ(tryFromAnotherThread(tryRead, unlock), 0);
    EXPECT_EQ(OsRWLockUnlock(lock), 0);

    EXPECT_EQ(OsRWLockWriteLock(lock), 0);
    EXPECT_EQ(tryFromAnotherThread(tryRead, unlock), 16);
    EXPECT_EQ(tryFromAnotherThread(tryWrite, unlock), 16);
    EXPECT_EQ(OsRWLockUnlock(lock), 0);
    EXPECT_EQ(OsRWLockTryWriteLock(lock), 0);
    EXPECT_EQ(OsRWLockUnlock(lock), 0);
    OsRWLockDestroy(lock);
}

TEST(OsLocks, ConditionWaitsEndAtTheirTimeOutOrWhenSignalled) {
    OsMutex* mutex = OsMutexCreate();
    OsCond* cond = OsCondCreate();
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(cond, nullptr);

    OsMutexLock(mutex);
    const auto start = steady_clock::now();
    // The limit is in milliseconds, and the mutex has to be held on entry.
    OsCondWait(cond, mutex, 50);
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
    // The wait hands the mutex back held.
    EXPECT_EQ(tryMutexElsewhere(mutex), 1);

    // A waiter without limit wakes when signalled.
    bool ready = false;
    // This thread cannot get the mutex until the wait below releases it, so the signal cannot
    // arrive before the waiter is waiting.
    std::thread signaller([&] {
        OsMutexLock(mutex);
        ready = true;
        OsCondSignal(cond, 1);
        OsMutexUnlock(mutex);
    });
    // The flag is checked again after every wake, because a condition wait may end without a
    // signal.
    while (!ready) {
        OsCondWait(cond, mutex, -1);
    }
    OsMutexUnlock(mutex);
    signaller.join();
    OsCondDestroy(cond);
    OsCondDestroy(nullptr);
    OsMutexDestroy(mutex);
}

TEST(OsLocks, SemaphoresCountAndTimeOut) {
    OsSemaphore* semaphore = OsSemaphoreCreate(0);
    ASSERT_NE(semaphore, nullptr);

    auto start = steady_clock::now();
    EXPECT_EQ(OsSemaphoreWait(semaphore, 100), -1);
    EXPECT_GE(steady_clock::now() - start, milliseconds(100));

    start = steady_clock::now();
    // A limit of zero does not wait: it and the plain try together must finish within 50 ms.
    EXPECT_EQ(OsSemaphoreWait(semaphore, 0), -1);
    EXPECT_EQ(OsSemaphoreTryWait(semaphore), -1);
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));

    EXPECT_EQ(OsSemaphoreSignal(semaphore), 0);
    // Signals add up: two of them allow exactly two takes below, and the third try fails.
    EXPECT_EQ(OsSemaphoreSignal(semaphore), 0);
    EXPECT_EQ(OsSemaphoreWait(semaphore, 0), 0);
    EXPECT_EQ(OsSemaphoreTryWait(semaphore), 0);
    EXPECT_EQ(OsSemaphoreTryWait(semaphore), -1);

    // Taken as soon as another thread signals, long before the time-out.
    std::thread signaller([&] {
        std::this_thread::sleep_for(milliseconds(20));
        OsSemaphoreSignal(semaphore);
    });
    start = steady_clock::now();
    EXPECT_EQ(OsSemaphoreWait(semaphore, 10'000), 0);
    // The signal comes after about 20 ms. The bound leaves ample time for a busy machine yet stays
    // well under the 10-second limit.
    EXPECT_LT(steady_clock::now() - start, milliseconds(5'000));
    signaller.join();
    // Signalled beforehand here and below, since no other thread is left to end a wait without
    // limit.
    OsSemaphoreSignal(semaphore);
    EXPECT_EQ(OsSemaphoreWaitForever(semaphore), 0);
    OsSemaphoreSignal(semaphore);
    EXPECT_EQ(OsSemaphoreWait(semaphore, -1), 0);
    OsSemaphoreFree(semaphore);
    OsSemaphoreFree(nullptr);

    OsSemaphore* two = OsSemaphoreCreate(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(OsSemaphoreTryWait(two), 0);
    EXPECT_EQ(OsSemaphoreTryWait(two), 0);
    EXPECT_EQ(OsSemaphoreTryWait(two), -1);
    OsSemaphoreFree(two);
}

TEST(OsLocksDeathTest, MisuseEndsTheProcess) {
    // Each statement runs in a child process, so the test itself lives on. A null read-write lock
    // ends the process, unlike the null mutex, condition and semaphore accepted above.
    EXPECT_DEATH(OsSemaphoreCreate(-1), "");
    EXPECT_DEATH(OsRWLockDestroy(nullptr), "");
}

}  // namespace

#include "legacy/HostSystemServices.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// 2021-03-04 22:30:05 UTC; three hours east of UTC it is already 01:30:05 on the 5th.
constexpr std::uint64_t kLateEvening = 1614897005;
constexpr const char* kThreeHoursEast = "XXX-3";

std::u16string formatted(std::uint32_t (*service)(std::uint64_t, std::uint32_t, char16_t*,
                                                  std::uint64_t),
                         std::uint64_t seconds, std::uint32_t utc, std::uint64_t size = 32) {
    char16_t buffer[32] = {};
    EXPECT_EQ(service(seconds, utc, buffer, size), 0u);
    return buffer;
}

// The answer of a host service called on another thread.
template <typename Call>
std::uint32_t hostAnswerElsewhere(Call call) {
    return std::async(std::launch::async, call).get();
}

TEST(HostTimeServices, CalendarFlagMeansLocalAndFormatFlagMeansUtc) {
    test_support::ScopedTimeZone zone(kThreeHoursEast);
    OsBrokenDownTime fields{};
    ASSERT_EQ(HostTimeToCalendar(kLateEvening, 1, &fields), 0u);
    EXPECT_EQ(fields.hours, 1);
    EXPECT_EQ(fields.dayOfMonth, 5);
    ASSERT_EQ(HostTimeToCalendar(kLateEvening, 0, &fields), 0u);
    EXPECT_EQ(fields.hours, 22);
    EXPECT_EQ(fields.minutes, 30);
    EXPECT_EQ(fields.seconds, 5);
    EXPECT_EQ(fields.dayOfMonth, 4);
    EXPECT_EQ(fields.month, 2);
    EXPECT_EQ(fields.yearsSince1900, 121);
    EXPECT_EQ(fields.dayOfWeek, 4);  // a Thursday
    EXPECT_EQ(fields.dayOfYear, 62);

    // "%2d" pads with a blank.
    EXPECT_EQ(formatted(HostFormatDate, kLateEvening, 1), u" 4. 3.2021");
    EXPECT_EQ(formatted(HostFormatDate, kLateEvening, 0), u" 5. 3.2021");
    EXPECT_EQ(formatted(HostFormatTime, kLateEvening, 1), u"22:30:05");
    EXPECT_EQ(formatted(HostFormatTime, kLateEvening, 0), u"01:30:05");
    EXPECT_EQ(formatted(HostFormatTime, kLateEvening, 1, 3), u"22");  // cut to the buffer

    // The UTC fields read back as UTC, and as local time three hours earlier.
    std::uint64_t seconds = 0;
    ASSERT_EQ(HostTimeToCalendar(kLateEvening, 0, &fields), 0u);
    ASSERT_EQ(HostCalendarToTime(&fields, 0, &seconds), 0u);
    EXPECT_EQ(seconds, kLateEvening);
    ASSERT_EQ(HostCalendarToTime(&fields, 1, &seconds), 0u);
    EXPECT_EQ(seconds, kLateEvening - 3 * 3600);

    // The second before 1970 is a time like any other.
    const OsBrokenDownTime lastSecond{59, 59, 23, 31, 11, 69, 0, 0, 0};
    ASSERT_EQ(HostCalendarToTime(&lastSecond, 0, &seconds), 0u);
    EXPECT_EQ(static_cast<std::int64_t>(seconds), -1);

    EXPECT_EQ(HostTimeToCalendar(kLateEvening, 1, nullptr), 7010u);
    EXPECT_EQ(HostCalendarToTime(nullptr, 1, &seconds), 7010u);
    EXPECT_EQ(HostFormatDate(kLateEvening, 1, nullptr, 8), 7010u);
    // A time the calendar cannot hold.
    EXPECT_EQ(HostTimeToCalendar(0x7FFFFFFFFFFFFFFF, 0, &fields), 5000u);
}

TEST(HostTimeServices, ClockElapsedAndFeatures) {
    std::uint64_t seconds = 0;
    ASSERT_EQ(HostTime(&seconds), 0u);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 2.0);
    std::uint64_t microseconds = 0;
    ASSERT_EQ(HostTimeMicroseconds(&microseconds), 0u);
    EXPECT_NEAR(static_cast<double>(microseconds / 1000000), static_cast<double>(seconds), 2.0);
    std::uint64_t difference = 9;
    ASSERT_EQ(HostTimeElapsed(3, 5, &difference), 0u);
    EXPECT_EQ(difference, 2u);
    ASSERT_EQ(HostTimeElapsed(5, 3, &difference), 0u);
    EXPECT_EQ(difference, 0u);
    EXPECT_EQ(HostTime(nullptr), 7010u);
    EXPECT_EQ(HostTimeMicroseconds(nullptr), 7010u);
    EXPECT_EQ(HostTimeElapsed(1, 2, nullptr), 7010u);

    EXPECT_EQ(HostQueryFeature(256), 0u);
    EXPECT_EQ(HostQueryFeature(257), 0u);
    EXPECT_EQ(HostQueryFeature(258), 7000u);
    EXPECT_EQ(HostQueryFeature(0), 7000u);
}

TEST(HostLockServices, MutexesAreRecursiveAndBusyElsewhere) {
    OsMutex* mutex = nullptr;
    ASSERT_EQ(HostMutexCreate(&mutex), 0u);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(HostMutexLock(mutex), 0u);
    EXPECT_EQ(HostMutexTryLock(mutex), 0u);  // the owner again
    const auto tryElsewhere = [mutex] {
        return hostAnswerElsewhere([mutex] {
            const std::uint32_t answer = HostMutexTryLock(mutex);
            if (answer == 0) {
                HostMutexUnlock(mutex);
            }
            return answer;
        });
    };
    EXPECT_EQ(tryElsewhere(), 7013u);
    EXPECT_EQ(HostMutexUnlock(mutex), 0u);
    EXPECT_EQ(tryElsewhere(), 7013u);
    EXPECT_EQ(HostMutexUnlock(mutex), 0u);
    EXPECT_EQ(tryElsewhere(), 0u);
    EXPECT_EQ(HostMutexDestroy(mutex), 0u);
    EXPECT_EQ(HostMutexDestroy(nullptr), 0u);
    EXPECT_EQ(HostMutexCreate(nullptr), 7010u);
    EXPECT_EQ(HostMutexLock(nullptr), 7010u);
    EXPECT_EQ(HostMutexTryLock(nullptr), 7010u);
}

TEST(HostLockServices, ReadWriteLocksShareReadersAndAnswer5000WhenBusy) {
    OsRWLock* lock = nullptr;
    ASSERT_EQ(HostRWLockCreate(&lock), 0u);
    ASSERT_NE(lock, nullptr);
    const auto tryElsewhere = [lock](bool write) {
        return hostAnswerElsewhere([lock, write] {
            const std::uint32_t answer =
                write ? HostRWLockTryWriteLock(lock) : HostRWLockTryReadLock(lock);
            if (answer == 0) {
                HostRWLockUnlock(lock);
            }
            return answer;
        });
    };
    ASSERT_EQ(HostRWLockReadLock(lock), 0u);
    EXPECT_EQ(tryElsewhere(false), 0u);
    EXPECT_EQ(tryElsewhere(true), 5000u);
    ASSERT_EQ(HostRWLockUnlock(lock), 0u);
    ASSERT_EQ(HostRWLockWriteLock(lock), 0u);
    EXPECT_EQ(tryElsewhere(false), 5000u);
    ASSERT_EQ(HostRWLockUnlock(lock), 0u);
    EXPECT_EQ(tryElsewhere(true), 0u);
    EXPECT_EQ(HostRWLockDestroy(lock), 0u);
    for (auto* service : {HostRWLockTryReadLock, HostRWLockTryWriteLock, HostRWLockDestroy,
                          HostRWLockReadLock, HostRWLockWriteLock, HostRWLockUnlock}) {
        EXPECT_EQ(service(nullptr), 7010u);
    }
    EXPECT_EQ(HostRWLockCreate(nullptr), 7010u);
}

TEST(HostEventServices, SignalWakesOneWaiterOrAllAndTimeOutsAnswer0) {
    OsMutex* mutex = nullptr;
    OsCond* event = nullptr;
    ASSERT_EQ(HostMutexCreate(&mutex), 0u);
    ASSERT_EQ(HostEventCreate(&event), 0u);
    ASSERT_NE(event, nullptr);

    // Nobody signals: the wait ends with its time-out, answering 0.
    HostMutexLock(mutex);
    const auto started = steady_clock::now();
    EXPECT_EQ(HostEventWait(event, mutex, 50), 0u);
    EXPECT_GE(steady_clock::now() - started, milliseconds(45));
    HostMutexUnlock(mutex);

    // Two waiters for a flag, each waiting up to 5 s at a time; a broadcast wakes both at
    // once. The waits are bounded, so that a lost wake-up fails the test instead of hanging it.
    int released = 0;
    std::atomic<int> waiting{0};
    const auto waiter = [&] {
        HostMutexLock(mutex);
        ++waiting;
        const auto deadline = steady_clock::now() + std::chrono::seconds(20);
        while (released == 0 && steady_clock::now() < deadline) {
            HostEventWait(event, mutex, 5000);
        }
        const bool woken = released != 0;
        HostMutexUnlock(mutex);
        return woken;
    };
    auto first = std::async(std::launch::async, waiter);
    auto second = std::async(std::launch::async, waiter);
    while (waiting.load() < 2) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    HostMutexLock(mutex);
    released = 1;
    EXPECT_EQ(HostEventSignal(event, 1), 0u);
    HostMutexUnlock(mutex);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    EXPECT_EQ(HostEventSignal(event, 0), 0u);  // no waiter: nothing happens
    EXPECT_EQ(HostEventDestroy(event), 0u);
    EXPECT_EQ(HostEventDestroy(nullptr), 0u);
    EXPECT_EQ(HostMutexDestroy(mutex), 0u);
    EXPECT_EQ(HostEventCreate(nullptr), 7010u);
    EXPECT_EQ(HostEventSignal(nullptr, 1), 7010u);
    EXPECT_EQ(HostEventWait(nullptr, mutex, 0), 7010u);
}

}  // namespace

#include "legacy/platform/OsEventSet.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An event set freed at the end of the test.
class EventSetHolder {
public:
    EventSetHolder(int count, int manualClearing) : set_(OsEventSetCreate(count, manualClearing)) {}
    ~EventSetHolder() { OsEventSetFree(set_); }
    OsEventSet* get() const { return set_; }

private:
    OsEventSet* set_;
};

// Whether the event is set, without clearing it (a look of wait-any over it alone, which in
// automatic mode clears it and so sets it again).
bool eventIsSet(OsEventSet* set, int index) {
    const int list[] = {index};
    if (OsEventSetWait(set, 1, list, 0, 0) != 0) {
        return false;
    }
    OsEventSetSignal(set, index);
    return true;
}

TEST(OsEventSet, WaitAnyAnswersTheFirstSetPositionAndClearsOnlyThatEvent) {
    EventSetHolder holder(3, 0);
    OsEventSet* set = holder.get();
    ASSERT_NE(set, nullptr);
    OsEventSetSignal(set, 0);
    OsEventSetSignal(set, 1);
    const int list[] = {1, 0};
    EXPECT_EQ(OsEventSetWait(set, 2, list, 0, 0), 0);  // position 0: event 1
    EXPECT_FALSE(eventIsSet(set, 1));
    EXPECT_TRUE(eventIsSet(set, 0));
    EXPECT_EQ(OsEventSetWait(set, 2, list, 0, 0), 1);  // position 1: event 0
    EXPECT_EQ(OsEventSetWait(set, 2, list, 0, 0), -1);

    // Every event of the set, in order.
    OsEventSetSignal(set, 2);
    EXPECT_EQ(OsEventSetWaitAllOf(set, 0, 0), 2);
    EXPECT_EQ(OsEventSetWaitAllOf(set, 0, 0), -1);
}

TEST(OsEventSet, WaitAllTakesEveryListedEventOrNone) {
    EventSetHolder holder(2, 0);
    OsEventSet* set = holder.get();
    ASSERT_NE(set, nullptr);
    OsEventSetSignal(set, 0);
    const int list[] = {0, 1};
    const auto start = steady_clock::now();
    EXPECT_EQ(OsEventSetWait(set, 2, list, 1, 50), -1);
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
    EXPECT_TRUE(eventIsSet(set, 0));

    OsEventSetSignal(set, 1);
    EXPECT_EQ(OsEventSetWait(set, 2, list, 1, 50), 0);
    EXPECT_FALSE(eventIsSet(set, 0));
    EXPECT_FALSE(eventIsSet(set, 1));

    // An empty list: wait-all is satisfied at once, wait-any never.
    EXPECT_EQ(OsEventSetWait(set, 0, nullptr, 1, -1), 0);
    EXPECT_EQ(OsEventSetWait(set, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(OsEventSetWait(set, 0, nullptr, 0, 20), -1);
}

TEST(OsEventSet, ManualClearingKeepsEventsUntilCleared) {
    EventSetHolder holder(2, 1);
    OsEventSet* set = holder.get();
    ASSERT_NE(set, nullptr);
    OsEventSetSignal(set, 1);
    const int list[] = {0, 1};
    EXPECT_EQ(OsEventSetWait(set, 2, list, 0, 0), 1);
    EXPECT_EQ(OsEventSetWait(set, 2, list, 0, 0), 1);
    OsEventSetSignal(set, 0);
    EXPECT_EQ(OsEventSetWaitAllOf(set, 1, 0), 0);
    EXPECT_EQ(OsEventSetWaitAllOf(set, 1, 0), 0);
    OsEventSetClear(set, 0);
    OsEventSetClear(set, 1);
    EXPECT_EQ(OsEventSetWaitAllOf(set, 0, 0), -1);
}

TEST(OsEventSet, AWaiterWakesWhenAnotherThreadSignals) {
    EventSetHolder holder(2, 0);
    OsEventSet* set = holder.get();
    ASSERT_NE(set, nullptr);
    for (const int timeoutMs : {-1, 10'000}) {
        std::thread signaller([&] {
            std::this_thread::sleep_for(milliseconds(20));
            OsEventSetSignal(set, 1);
        });
        const int list[] = {0, 1};
        const auto start = steady_clock::now();
        EXPECT_EQ(OsEventSetWait(set, 2, list, 0, timeoutMs), 1);
        EXPECT_LT(steady_clock::now() - start, milliseconds(5'000));
        signaller.join();
    }
    EXPECT_EQ(OsEventSetCreate(-1, 0), nullptr);
}

TEST(OsEventSetDeathTest, AnIndexOutsideTheSetEndsTheProcess) {
    EventSetHolder holder(2, 0);
    OsEventSet* set = holder.get();
    ASSERT_NE(set, nullptr);
    EXPECT_DEATH(OsEventSetSignal(set, 2), "");
    EXPECT_DEATH(OsEventSetClear(set, -1), "");
    const int list[] = {0, 2};
    EXPECT_DEATH(OsEventSetWait(set, 2, list, 0, 0), "");
}

}  // namespace

// The module statistics entries in memory: how a group entry takes in another one, and which
// event statistics counters a module's ten counters are.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/sql/BulkTestSupport.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/SqlModulesStatisticsWriter.h"

namespace {

using bulk_test::utcTime;
using delayed_test::ModuleEntry;

// Builds a time in January 2024, so a larger day number is a later time and the tests can state
// their order with small integers from 1 to 31.
utils::TimePoint mergeDay(unsigned day) {
    return utcTime(2024, 1, day);
}

// Pins down how two use blocks merge. The process goes with the earlier first use, even when that
// side has no process; on a tie or a later first use the held process stays, and an absent one is
// filled from the added entry. The last use is the later of the two, whichever side it comes from.
TEST(GlobalModulesStatisticsMerge, AUseBlockFollowsTheEarlierFirstUse) {
    struct Use {
        std::optional<std::int64_t> process;
        unsigned firstUse;
        unsigned lastUse;
    };
    // An empty `held` or `added` means that side has no use block, and `merged` is what the held
    // entry must contain afterwards.
    struct Case {
        const char* what;
        std::optional<Use> held;
        std::optional<Use> added;
        std::optional<Use> merged;
    };
    // Each use reads process, first day, last day. In the third row, {1, 10, 20} meets {2, 5, 15}:
    // day 5 is before day 10, so process 2 and day 5 are taken, while day 20 stays because it is
    // later than 15.
    const std::vector<Case> cases{
        {"a first use block is taken whole", std::nullopt, Use{2, 10, 20}, Use{2, 10, 20}},
        {"no added use changes nothing", Use{1, 10, 20}, std::nullopt, Use{1, 10, 20}},
        {"an earlier first use brings its process", Use{1, 10, 20}, Use{2, 5, 15}, Use{2, 5, 20}},
        {"an earlier first use brings its absent process", Use{1, 10, 20}, Use{std::nullopt, 5, 30},
         Use{std::nullopt, 5, 30}},
        {"an equal first use keeps the held process", Use{1, 10, 20}, Use{2, 10, 25},
         Use{1, 10, 25}},
        {"an equal first use fills an absent process", Use{std::nullopt, 10, 20}, Use{2, 10, 15},
         Use{2, 10, 20}},
        {"a later first use fills an absent process", Use{std::nullopt, 10, 20}, Use{2, 12, 15},
         Use{2, 10, 20}},
    };
    // Without a use only the flag is written and the other fields keep their defaults, which is
    // why the times are compared further down only when a use is expected.
    const auto apply = [](ModuleUsage& usage, const std::optional<Use>& use) {
        usage.hasUse = use.has_value();
        if (use) {
            usage.useProcess = use->process;
            usage.firstUse = mergeDay(use->firstUse);
            usage.lastUse = mergeDay(use->lastUse);
        }
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Both entries are built anew for each row, because the merge changes `held` in place and
        // a leftover would leak into the next case.
        GlobalSqlModulesStatisticsWriterImpl::Entry held;
        held.usage.firstTime = mergeDay(3);
        apply(held.usage, row.held);
        ModuleEntry added;
        added.use.firstTime = mergeDay(4);
        apply(added.use, row.added);
        GlobalSqlModulesStatisticsWriterImpl::mergeEntry(held, added);
        ModuleUsage expected;
        apply(expected, row.merged);
        EXPECT_EQ(held.usage.hasUse, expected.hasUse);
        EXPECT_EQ(held.usage.useProcess, expected.useProcess);
        if (expected.hasUse) {
            EXPECT_EQ(held.usage.firstUse, expected.firstUse);
            EXPECT_EQ(held.usage.lastUse, expected.lastUse);
        }
        // The added entry was first seen on day 4, so day 3 must survive whatever happened to the
        // use block.
        EXPECT_EQ(held.usage.firstTime, mergeDay(3));
    }
}

// One held entry goes through three merges in a row, so each later check builds on the state the
// earlier merges left.
TEST(GlobalModulesStatisticsMerge, TimesWidenAndCountsAddUp) {
    GlobalSqlModulesStatisticsWriterImpl::Entry held;
    held.usage.firstTime = mergeDay(9);
    // Ten different values, each raised by 10, make a skipped or swapped counter visible: the
    // third must become 3 + 10 = 13.
    held.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    held.seenCount = 3;
    held.executedCount = 1;
    ModuleEntry added;
    added.use.firstTime = mergeDay(8);
    added.use.latestTime = mergeDay(20);
    added.counts = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    added.seen = 2;
    added.executed = 2;
    GlobalSqlModulesStatisticsWriterImpl::mergeEntry(held, added);
    EXPECT_EQ(held.usage.firstTime, mergeDay(8));
    EXPECT_EQ(held.usage.latestTime, mergeDay(20));
    EXPECT_EQ(held.counters, (ModuleStatisticsCounters{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(held.seenCount, 5);
    EXPECT_EQ(held.executedCount, 3);

    // An absent latest time keeps the held one; an earlier one does not replace it.
    added.use.latestTime.reset();
    // `added` still carries its counts, so the totals checked above hold only before this second
    // merge.
    GlobalSqlModulesStatisticsWriterImpl::mergeEntry(held, added);
    EXPECT_EQ(held.usage.latestTime, mergeDay(20));
    added.use.latestTime = mergeDay(15);
    // Days 10 and 15 both lie inside the held span of 8 to 20, so neither end may move.
    added.use.firstTime = mergeDay(10);
    GlobalSqlModulesStatisticsWriterImpl::mergeEntry(held, added);
    EXPECT_EQ(held.usage.latestTime, mergeDay(20));
    EXPECT_EQ(held.usage.firstTime, mergeDay(8));
}

TEST(ModuleStatisticsCounters, AreTheTenNamedEventsStatisticCategories) {
    telemetry::EventsStatistic statistic;
    for (unsigned index = 0; index < telemetry::kStatisticsCounterCount; ++index) {
        // Every counter gets a value that names its own index, such as 103 for index 3, so a
        // copied value reveals where it came from.
        statistic.setCount(index, 100 + index);
    }
    const ModuleStatisticsCounters counters = moduleStatisticsCounters(statistic);
    // The order matters: the name at position i belongs to slot i of `ModuleStatisticsCounters`.
    const std::vector<std::string> names{"Connections", "TrafficSize", "TrafficInterval", "File",
                                         "Registry",    "Executions",  "ExeDrops",        "Http",
                                         "Dns",         "Events"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Taking off the 100 gives back the source index, whose name must match the one expected
        // for this slot.
        const unsigned index = static_cast<unsigned>(counters[i] - 100);
        EXPECT_EQ(telemetry::EventsStatistic::getName(index), names[i]) << i;
    }
}

}  // namespace

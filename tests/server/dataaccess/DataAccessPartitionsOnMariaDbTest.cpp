// The server's maintenance against a real MariaDB with the project's schema, whose events are
// partitioned: the two storage-days settings and their checks, the stored-events figures,
// the rotation of event partitions and the id ranges they give, purge runs, the purge of old
// processes, the partitions at start and table optimisation.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;

// The schema set-up, the observer session and the pool all take this one name, so the tests check
// the same tables that DataAccess changes.
constexpr const char* kPartitionsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// std::tm counts years from 1900 and months from 0, so calendar(2024, 3, 2) holds tm_year 124 and
// tm_mon 2. The zeroed clock fields make it midnight. Nothing is range-checked or normalised here.
std::tm calendar(int year, int month, int day) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    return time;
}

// One server and one schema serve the whole suite, while every test gets its own pool and
// DataAccess and has its tables put back by SetUp. Tests act through `access_`, whose sessions
// come from `pool_`, and prepare and check data through `observer_`, a separate session, so they
// see what was really stored and not what DataAccess reports about itself.
class DataAccessPartitionsOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the suite, so whatever a test changes in the schema or its rows lasts until
    // SetUp undoes it for the next one.
    static void SetUpTestSuite() {
        // The sessions run in UTC; one case moves the local zone away from it.
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take the new zone into
        // use.
        tzset();
        startMariaDbWithSchema(kPartitionsDatabase, "");
    }

    // Rebuilds the starting state in order: process-wide state, partitions and rows first, then
    // the pool and the DataAccess under test, which therefore never meet the leftovers of an
    // earlier test. A new table that a test writes to must be reset here as well.
    void SetUp() override {
        MariaDbSuite::SetUp();
        // Returning here leaves `observer_`, `pool_` and `access_` null. The test bodies
        // dereference them unchecked, so none may run without a server.
        if (!server_) {
            return;
        }
        // This state belongs to the process and not to the `access_` object, so a new DataAccess
        // alone would not start fresh.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kPartitionsDatabase);
        // Back to one partition taking every id, as the schema makes it.
        runStatement(*observer_, "ALTER TABLE events REMOVE PARTITIONING");
        runStatement(*observer_, "DELETE FROM events");
        runStatement(*observer_,
                     "ALTER TABLE events PARTITION BY RANGE (eventId) "
                     "(PARTITION p0 VALUES LESS THAN MAXVALUE)");
        // With config_values empty no storage days are set until a test calls storeDays. Two of
        // these tables, events_partitions and event_partition_settings, get the rows that the
        // maintenance needs back just below.
        for (const char* table : {"events_partitions", "event_partition_settings", "purge_status",
                                  "config_values", "daily_events", "processes", "alarms"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        // The row has to agree with the p0 just made. Its first id is the lowest signed 64-bit
        // value, written as a subtraction because 9223372036854775808 does not fit a signed BIGINT
        // before the minus is applied. The 1970 start makes the partition's period long over, so
        // the first rotation opens a new one without being forced.
        runStatement(*observer_,
                     "INSERT INTO events_partitions VALUES "
                     "('p0', 0, -9223372036854775807 - 1, '1970-01-01 00:00:00')");
        // The first value is the number of extra partitions that the storage-days check allows
        // for, the second the length of a partition's period in seconds, here one day.
        runStatement(*observer_, "INSERT INTO event_partition_settings VALUES (10, 86400, 30)");
        // The queue's rows come with the schema and are kept; only the mark of an earlier
        // optimisation is cleared, so every table in it is due again.
        runStatement(*observer_, "UPDATE optimize_tables_queue SET lastOptimized = NULL");
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kPartitionsDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    // Leaves no process-wide state to tests of other suites in the same program.
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Writes both settings straight to the table, past the checks of applyStorageDays. REPLACE
    // lets a test call it again over its own rows. The texts go into the statement unescaped, so
    // pass plain digits.
    void storeDays(const std::string& events, const std::string& alarms) {
        runStatement(*observer_, fmt::format("REPLACE INTO config_values VALUES "
                                             "('eventsAndProcessesStorageDays', '{}'), "
                                             "('alarmsAndModulesStorageDays', '{}')",
                                             events, alarms));
    }
    // Gives "none" when the setting has no row, which keeps a missing row apart from a stored
    // value in a failure message.
    std::string storedValue(const std::string& key) {
        const auto row = firstRowOf(
            *observer_, fmt::format("SELECT value FROM config_values WHERE name = '{}'", key));
        return row.empty() ? "none" : row[0];
    }
    // Both ends are included: insertEvents(6, 8) adds three rows. The ids are given explicitly
    // because events are partitioned by eventId, so the id and not the timestamp decides which
    // partition a row lands in.
    void insertEvents(int first, int last) {
        for (int id = first; id <= last; ++id) {
            runStatement(*observer_, fmt::format("INSERT INTO events (eventId, timestamp, client, "
                                                 "opcode) VALUES ({}, UTC_TIMESTAMP(), 1, 1)",
                                                 id));
        }
    }
    // Reads the partitions the table really has, in range order, for example "p0,p1". The
    // events_partitions rows are the server's own record of them and can differ, which some tests
    // bring about on purpose.
    std::string partitionsOfEvents() {
        return firstRowOf(*observer_,
                          "SELECT GROUP_CONCAT(partition_name ORDER BY partition_ordinal_position) "
                          "FROM information_schema.PARTITIONS WHERE table_schema = DATABASE() "
                          "AND table_name = 'events'")[0];
    }

    // Order matters: members are destroyed in reverse, so `access_` goes before `pool_`, and both
    // before the reporting and the statements they were given pointers to.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessPartitionsOnMariaDb, StorageDaysAreCheckedAgainstTheExtraPartitions) {
    EXPECT_FALSE(access_->getStorageDays().has_value());
    storeDays("30", "90");
    ASSERT_EQ(access_->getStorageDays(), std::make_pair(30, 90));

    // `storedEvents` and `storedAlarms` are what the table holds after the call, so a refused
    // value shows as the old one. An empty `error` means that no error may be logged at all.
    struct Case {
        std::int32_t events;
        std::int32_t alarms;
        bool result;
        std::string storedEvents;
        std::string storedAlarms;
        std::string error;
    };
    // With 10 extra partitions the most is 32757 days; the second setting is checked and
    // stored even when the first is refused.
    const Case cases[] = {
        {30, 90, true, "30", "90", ""},
        {32757, 90, true, "32757", "90", ""},
        {32758, 91, false, "30", "91", "Given amount of days is invalid"},
        {0, 90, false, "30", "90", "Cannot check if the amount of days is valid"},
        {-5, 32758, false, "30", "90", "Cannot check if the amount of days is valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.events, c.alarms));
        storeDays("30", "90");
        // The recording grows over the whole test; without this a case would also see the errors
        // of the cases before it.
        reporting_.lines.clear();
        EXPECT_EQ(access_->applyStorageDays(c.events, c.alarms), c.result);
        EXPECT_EQ(storedValue("eventsAndProcessesStorageDays"), c.storedEvents);
        EXPECT_EQ(storedValue("alarmsAndModulesStorageDays"), c.storedAlarms);
        const auto errors = reporting_.messagesAt(ReportingLevelError);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            // Contains and not an exact list, because the last case has both of its settings
            // refused and may log more than one error.
            EXPECT_THAT(errors, ::testing::Contains(c.error));
        }
    }
    reporting_.lines.clear();
    storeDays("30", "90");
    // Only the events setting differs from what is stored. The single info line expected below
    // therefore also shows that an unchanged setting is not reported as a change.
    ASSERT_TRUE(access_->applyStorageDays(31, 90));
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelInfo),
                ::testing::ElementsAre("Detected that user changed number of storage days (Event "
                                       "and Processes) - now updating the database ..."));
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::Contains("Storage days (Event and Processes) has been successfully "
                                    "changed to 31!"));

    // Without the number of extra partitions no change can be judged.
    runStatement(*observer_, "DELETE FROM event_partition_settings");
    reporting_.lines.clear();
    EXPECT_FALSE(access_->applyStorageDays(40, 90));
    // 31 is what the successful change above left behind, so the refused 40 was not written.
    EXPECT_EQ(storedValue("eventsAndProcessesStorageDays"), "31");
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ::testing::ElementsAre("Cannot check if the amount of days is valid"));
}

// The flag chooses where the storage days come from: true takes them from the non-empty partitions
// and falls back to the setting when there are none, false takes the setting directly.
TEST_F(DataAccessPartitionsOnMariaDb, StoredEventFiguresNeedEventsAndEndpoints) {
    // No storage days and no figures: nothing to tell.
    EXPECT_FALSE(access_->getEventsStorageInfo(true).valid);
    storeDays("7", "90");
    // Storage days alone are not enough: without daily counts there is nothing to average.
    EXPECT_FALSE(access_->getEventsStorageInfo(false).valid);

    // Two computers yesterday (100 and 300 events), one today (200); the server's own row (0)
    // is not a computer.
    runStatement(*observer_,
                 "INSERT INTO daily_events (ownerId, day, totalCount, keptCount) VALUES "
                 "(0, UTC_DATE(), 999, 999), (5, UTC_DATE() - INTERVAL 1 DAY, 150, 100), "
                 "(6, UTC_DATE() - INTERVAL 1 DAY, 300, 300), (5, UTC_DATE(), 250, 200)");
    const da::EventsStorageInfo bySettings = access_->getEventsStorageInfo(true);
    ASSERT_TRUE(bySettings.valid);
    EXPECT_EQ(bySettings.storageDays, 7);  // no non-empty partition: the setting
    // The figures use keptCount and leave out owner 0. The three rows hold 100 + 300 + 200 = 600
    // events, so 200 per endpoint and, over two days, 300 a day. Two endpoints and then one
    // average 1.5, which is expected as 2.
    EXPECT_EQ(bySettings.avgPerEndpoint, 200);
    EXPECT_EQ(bySettings.maxEndpoints, 2);
    EXPECT_EQ(bySettings.avgEndpoints, 2);
    EXPECT_EQ(bySettings.dailyEvents, 300);

    insertEvents(1, 3);
    // InnoDB's row figures are estimates that can lag behind inserts; ANALYZE brings them up to
    // date, so that p0 counts as non-empty.
    runStatement(*observer_, "ANALYZE TABLE events");
    // The one non-empty partition now gives one day, while the flag set to false still gives the 7
    // that was stored.
    EXPECT_EQ(access_->getEventsStorageInfo(true).storageDays, 1);
    EXPECT_EQ(access_->getEventsStorageInfo(false).storageDays, 7);

    // Counters of no events per endpoint mean no figures.
    runStatement(*observer_, "UPDATE daily_events SET keptCount = 0");
    EXPECT_FALSE(access_->getEventsStorageInfo(false).valid);
}

TEST_F(DataAccessPartitionsOnMariaDb, DailyEventCountsLandInTheirFields) {
    // No count can be -1, so these values show whether a call wrote to its outputs.
    std::int64_t total = -1;
    std::int64_t stored = -1;
    std::int64_t perClient = -1;
    // No row of yesterday: NULL sums, outputs untouched.
    EXPECT_FALSE(access_->getSummaryDailyEventsFromYesterday(&total, &stored, &perClient));
    EXPECT_EQ(total, -1);
    EXPECT_EQ(perClient, -1);

    // Received (totalCount) always above stored (keptCount), so a swap shows.
    runStatement(*observer_,
                 "INSERT INTO daily_events (ownerId, day, totalCount, keptCount) VALUES "
                 "(0, '2024-03-01', 900, 400), (7, '2024-03-01', 500, 300), "
                 "(5, UTC_DATE() - INTERVAL 1 DAY, 150, 100), "
                 "(6, UTC_DATE() - INTERVAL 1 DAY, 350, 300)");
    // The vector starts with one element to show that the call appends. Of the four stored rows
    // only that of owner 0 is added, at index 1; rows of single clients do not belong in this
    // list.
    std::vector<da::DailyEventsStats> days(1);
    ASSERT_TRUE(access_->getDailyEventsStats(&days));
    ASSERT_EQ(days.size(), 2U);
    EXPECT_EQ(days[1].id, 0);
    EXPECT_EQ(days[1].date.tm_mday, 1);
    EXPECT_EQ(days[1].eventsStored, 400);
    EXPECT_EQ(days[1].eventsReceived, 900);

    std::vector<da::DailyEventsStats> rows;
    // The callback variant hands over the clients' rows too, hence four. Owner 7 comes second,
    // before 5 and 6, because its day is the older one.
    ASSERT_TRUE(access_->getDailyEventsStatsTable(
        [&](const da::DailyEventsStats& row) { rows.push_back(row); }));
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[1].id, 7);
    EXPECT_EQ(rows[1].eventsStored, 300);
    EXPECT_EQ(rows[1].eventsReceived, 500);

    ASSERT_TRUE(access_->getSummaryDailyEventsFromYesterday(&total, &stored, &perClient));
    // Only yesterday's two rows count: 150 + 350 received, 100 + 300 stored, and 400 stored over
    // two clients is 200. The rows of 2024 would change all three figures.
    EXPECT_EQ(total, 500);
    EXPECT_EQ(stored, 400);
    EXPECT_EQ(perClient, 200);

    // Without the purge timeline no day is read, though days are stored.
    runStatement(*observer_, "DELETE FROM event_partition_settings");
    std::vector<da::DailyEventsStats> none;
    EXPECT_FALSE(access_->getDailyEventsStats(&none));
    EXPECT_TRUE(none.empty());
}

// The steps build on each other: the ids put into p0 and p1 here are what the range queries, the
// drop and the last query below expect.
TEST_F(DataAccessPartitionsOnMariaDb, RotationOpensPartitionsDropsOldOnesAndGivesIdRanges) {
    insertEvents(1, 5);
    std::int32_t purgeId = -7;
    std::int64_t dropped = -1;
    // The newest partition began in 1970: its period is over.
    ASSERT_EQ(access_->rotateEvents(false, &dropped, &purgeId), 0);
    EXPECT_GT(purgeId, 0);
    // p0 cannot go yet, because its successor p1 has only just begun.
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(partitionsOfEvents(), "p0,p1");
    // p1 was opened when 5 was the highest id, so these three rows land in it and p0 keeps 1 to 5.
    insertEvents(6, 8);
    // A partition younger than its period stays open unless forced; an empty one stays anyway.
    const std::int32_t firstPurge = purgeId;
    ASSERT_EQ(access_->rotateEvents(false, &dropped, &purgeId), 0);
    EXPECT_EQ(partitionsOfEvents(), "p0,p1");
    // Every rotation records a purge run of its own, even one that opens and drops nothing.
    EXPECT_GT(purgeId, firstPurge);

    long long first = -1;
    long long last = -1;
    // p0 took events from 1970 to p1's start (now); p1 from now on.
    runStatement(*observer_,
                 "UPDATE events_partitions SET startTime = '2024-03-01' WHERE partitionName = "
                 "'p1'");
    // The events are all stamped with the current time, yet the range of March 2024 finds them:
    // the answer follows the partitions' start times, not the events' own. From 2 March on only p1
    // matters, which gives 6 to 8; a start in 2020 brings in p0 and gives 1 to 8.
    ASSERT_TRUE(access_->getEventIdRangeFromTimestampRange(calendar(2024, 3, 2),
                                                           calendar(2024, 3, 5), &first, &last));
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 8);
    ASSERT_TRUE(access_->getEventIdRangeFromTimestampRange(calendar(2020, 1, 1),
                                                           calendar(2024, 3, 5), &first, &last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 8);
    // A month of 12 is no calendar time: the whole stored range.
    std::tm invalid = calendar(2024, 3, 2);
    invalid.tm_mon = 12;
    // Cleared so that the values of the query before, which are the same 1 and 8, cannot pass for
    // an answer.
    first = last = -1;
    ASSERT_TRUE(
        access_->getEventIdRangeFromTimestampRange(invalid, calendar(2024, 3, 5), &first, &last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 8);
    // Before every partition: no list, outputs untouched.
    first = last = -1;
    EXPECT_FALSE(access_->getEventIdRangeFromTimestampRange(calendar(1960, 1, 1),
                                                            calendar(1960, 2, 1), &first, &last));
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);

    // With one storage day, a forced rotation opens p2 and drops p0, whose successor began
    // before the cut-off; the purge run records the cut-off.
    storeDays("1", "90");
    // With p1 begun three days ago, everything in p0 is at least that old and past the one-day
    // cut-off. p1 itself took events until now and has to stay.
    runStatement(*observer_,
                 "UPDATE events_partitions SET startTime = UTC_TIMESTAMP() - INTERVAL 3 DAY "
                 "WHERE partitionName = 'p1'");
    ASSERT_EQ(access_->rotateEvents(true, &dropped, &purgeId), 0);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(partitionsOfEvents(), "p1,p2");
    // Dropping the partition removed its rows 1 to 5 with it.
    EXPECT_EQ(
        firstRowOf(*observer_, "SELECT GROUP_CONCAT(eventId ORDER BY eventId) FROM events")[0],
        "6,7,8");
    da::PurgeStats stats;
    ASSERT_TRUE(access_->getPurgeStatsById(purgeId, &stats));
    EXPECT_EQ(stats.id, purgeId);
    // The rotation only starts the run. It stays at -1 because nothing here calls updatePurgeStats
    // for it.
    EXPECT_EQ(stats.status, -1);
    EXPECT_NE(stats.cutoffTime.tm_year, 0);
    // Event 9 goes into p2. The wide range then spans p1 and p2, and starts at 6 although 1971
    // lies before the oldest partition left.
    insertEvents(9, 9);
    ASSERT_TRUE(access_->getEventIdRangeFromTimestampRange(calendar(1971, 1, 1),
                                                           calendar(2100, 1, 1), &first, &last));
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 9);
}

// On a server whose local zone is not UTC the times the rotation stores are UTC all the same,
// as the sessions' and the stored ones are; a partition row whose partition the table lacks
// does not fail the rotation.
TEST_F(DataAccessPartitionsOnMariaDb, RotationTimesAreUtcAndAMissingPartitionIsNoError) {
    insertEvents(1, 5);
    std::int32_t purgeId = -1;
    std::int64_t dropped = -1;
    // POSIX zones count westwards, so "JST-9" is nine hours ahead of UTC. A start time stored in
    // local time would be 540 minutes off, far beyond the ten allowed below.
    setenv("TZ", "JST-9", 1);
    tzset();
    // The result is kept and checked only after the zone is restored: a failing ASSERT returns
    // from the test at once and would leave the other zone to the tests that follow.
    const std::int32_t status = access_->rotateEvents(false, &dropped, &purgeId);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(partitionsOfEvents(), "p0,p1");
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT ABS(TIMESTAMPDIFF(MINUTE, startTime, "
                         "UTC_TIMESTAMP())) < 10 FROM events_partitions "
                         "WHERE partitionName = 'p1'")[0],
              "1");

    insertEvents(6, 8);
    storeDays("1", "90");
    runStatement(*observer_,
                 "UPDATE events_partitions SET startTime = UTC_TIMESTAMP() - INTERVAL 3 DAY "
                 "WHERE partitionName = 'p1'");
    // By its first id, 3, this row sits between p0 and p1, and its successor p1 began before the
    // cut-off. The rotation therefore finds p5 due for dropping, though the table has no such
    // partition.
    runStatement(*observer_, "INSERT INTO events_partitions VALUES ('p5', 5, 3, '1980-01-01')");
    ASSERT_EQ(access_->rotateEvents(true, &dropped, &purgeId), 0);
    // Only p0 was really dropped, so p5 is not counted, but its row goes as well. The new
    // partition is named p2, after the newest one, and not p6.
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(partitionsOfEvents(), "p1,p2");
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT GROUP_CONCAT(partitionName ORDER BY firstEventId) "
                         "FROM events_partitions")[0],
              "p1,p2");
}

TEST_F(DataAccessPartitionsOnMariaDb, PurgeRunsAreRecordedAndReadBack) {
    const auto start =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::int32_t first = 0;
    std::int32_t second = 0;
    ASSERT_TRUE(access_->insertNewPurge(start, &first));
    // Starting a second run is what marks the unfinished first one with status 2.
    ASSERT_TRUE(access_->insertNewPurge(start, &second));
    ASSERT_TRUE(access_->updatePurgeStats(start + std::chrono::minutes(2), "done", 0, second));

    // The preset element again shows appending: the two runs follow at indexes 1 and 2, oldest
    // first.
    std::vector<da::PurgeStats> stats(1);
    ASSERT_TRUE(access_->getPurgeStats(&stats));
    ASSERT_EQ(stats.size(), 3U);
    // The run a stopped server left running is marked so; the newest is the one finished.
    EXPECT_EQ(stats[1].id, first);
    EXPECT_EQ(stats[1].status, 2);
    EXPECT_EQ(stats[2].id, second);
    EXPECT_EQ(stats[2].status, 0);
    EXPECT_EQ(stats[2].message, "done");
    // The remainder covers a start late in the hour: minute 59 plus 2 ends at minute 1.
    EXPECT_EQ(stats[2].endTime.tm_min, (stats[2].startTime.tm_min + 2) % 60);

    // An unknown id must leave the caller's record as it was, which the preset message shows.
    da::PurgeStats kept;
    kept.message = "kept";
    EXPECT_FALSE(access_->getPurgeStatsById(second + 100, &kept));
    EXPECT_EQ(kept.message, "kept");

    // Without the timeline's row nothing is read.
    runStatement(*observer_, "DELETE FROM event_partition_settings");
    std::vector<da::PurgeStats> none;
    EXPECT_FALSE(access_->getPurgeStats(&none));
    EXPECT_TRUE(none.empty());

    std::chrono::microseconds interval{-1};
    EXPECT_FALSE(access_->getPartitionInterval(&interval));
    EXPECT_EQ(interval.count(), -1);
    runStatement(*observer_, "INSERT INTO event_partition_settings VALUES (10, 3600, 30)");
    ASSERT_TRUE(access_->getPartitionInterval(&interval));
    EXPECT_EQ(interval, std::chrono::hours(1));
}

// `count` goes in as the most to delete and comes back as the number deleted. The result is true
// once fewer went than were asked for, so a caller can repeat until then.
TEST_F(DataAccessPartitionsOnMariaDb, ProcessesArePurgedInBatchesUntilFewerGo) {
    // 1-3 ended long ago and nothing points to them; 4 has an event, 5 a child (6, running).
    runStatement(*observer_,
                 "INSERT INTO processes (processId, clientId, parentId, endTime) VALUES "
                 "(1, 1, NULL, '2020-01-01'), (2, 1, NULL, '2020-01-01'), "
                 "(3, 1, NULL, '2020-01-01'), (4, 1, NULL, '2020-01-01'), "
                 "(5, 1, NULL, '2020-01-01'), (6, 1, 5, NULL), (7, 1, NULL, '2030-01-01')");
    runStatement(*observer_,
                 "INSERT INTO events (eventId, timestamp, client, opcode, process) "
                 "VALUES (1, UTC_TIMESTAMP(), 1, 1, 4)");
    // The cut-off is now: process 7 ends after it and 6 has no end, so neither is due.
    const auto cutOff =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::int64_t count = 2;
    EXPECT_FALSE(access_->purgeProcesses(cutOff, &count));  // as many as asked: maybe more
    EXPECT_EQ(count, 2);
    // `count` still holds 2 from the call before and serves as the limit again. Only one process
    // is left to delete, and one is fewer than two.
    EXPECT_TRUE(access_->purgeProcesses(cutOff, &count));
    EXPECT_EQ(count, 1);
    // The limit has to be set again, since the last call left 1 in it.
    count = 5;
    EXPECT_TRUE(access_->purgeProcesses(cutOff, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT GROUP_CONCAT(processId ORDER BY processId) FROM processes")[0],
              "4,5,6,7");
}

TEST_F(DataAccessPartitionsOnMariaDb, PartitionsAreMadeAgainAtStart) {
    // A table whose partitions are in order keeps them.
    EXPECT_TRUE(access_->fixPartitions());
    EXPECT_EQ(partitionsOfEvents(), "p0");
    // A table that lost its partitioning gets it back, and the partition rows agree.
    runStatement(*observer_, "ALTER TABLE events REMOVE PARTITIONING");
    // Now both sides are wrong: the table has no partitions and the rows name a p9 that does not
    // exist.
    runStatement(*observer_, "INSERT INTO events_partitions VALUES ('p9', 9, 100, NOW())");
    EXPECT_TRUE(access_->fixPartitions());
    EXPECT_EQ(partitionsOfEvents(), "p0");
    EXPECT_EQ(
        firstRowOf(*observer_, "SELECT GROUP_CONCAT(partitionName) FROM events_partitions")[0],
        "p0");
}

TEST_F(DataAccessPartitionsOnMariaDb, QueuedTablesAreOptimisedAndOthersRefused) {
    // A table is due when it was never optimised or not since this time. One optimised during the
    // test is newer than an hour ago and so leaves the queue.
    const auto hourAgo = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(1));
    // The first element shows that the queue is appended to the caller's list.
    std::vector<std::string> queue{"earlier"};
    ASSERT_TRUE(access_->getOptimizeTablesQueue(hourAgo, &queue));
    EXPECT_THAT(queue, ::testing::Contains("processes"));
    EXPECT_EQ(queue.front(), "earlier");

    // InnoDB answers with a note before its "status" "OK" row.
    EXPECT_TRUE(access_->optimizeTable("processes"));
    // "alarms" is a real table but not a queued one, so existing is not enough. The second name
    // would end the quoted identifier if it reached the statement as it is.
    for (const char* refused : {"alarms", "processes`; DROP TABLE files; --", "no_such_table"}) {
        EXPECT_FALSE(access_->optimizeTable(refused)) << refused;
    }
    // The files table is still there, so the DROP inside the refused name did not run.
    EXPECT_FALSE(firstRowOf(*observer_, "SHOW TABLES LIKE 'files'").empty());

    queue.clear();
    ASSERT_TRUE(access_->getOptimizeTablesQueue(hourAgo, &queue));
    EXPECT_THAT(queue, ::testing::Not(::testing::Contains("processes")));
    EXPECT_THAT(queue, ::testing::Contains("files"));
}

// SQL Server keeps no partition list: one statement over the range, with both ends twice.
TEST(EventIdRangeOnSqlServer, OneStatementOverTheRange) {
    test_support::TempDir scratch;
    test_support::writeFile(scratch.path() / "sql_statements.json", R"json({
  "macros": {},
  "statements": {
    "GET_EVENT_ID_RANGE_FROM_TIMESTAMP_RANGE": {"MicrosoftSQL": "RANGE ? ? ? ?"},
    "PROC_BUILD_EVENTS_PARTITION_LIST_FOR_TIMESTAMP_RANGE": {"MicrosoftSQL": "PARTITIONS ? ?"}
  }
})json");
    const SqlStatementsHandler statements(EDbmsType::MsSql, scratch.path().string());
    test_support::RecordingConnections connections;
    // The answer is looked up by the statement's text, which therefore has to match the JSON above
    // exactly. It is one row with the first and the last id.
    connections.log->preparedAnswers["RANGE ? ? ? ?"] = {{{"4", "9"}}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    long long first = -1;
    long long last = -1;
    ASSERT_TRUE(access.getEventIdRangeFromTimestampRange(calendar(2024, 3, 2), calendar(2024, 3, 5),
                                                         &first, &last));
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 9);
    // A single prepared statement means that the partition-list procedure, though present in the
    // JSON, was not used.
    ASSERT_EQ(connections.log->prepared.size(), 1U);
    const auto& run = connections.log->prepared.at(0)->runs.at(0);
    ASSERT_EQ(run.size(), 4U);
    // The parameters go start, end, start, end, as text. The clock part is zero because calendar()
    // gives midnight.
    EXPECT_EQ(run.at(0).value, "2024-03-02 00:00:00");
    EXPECT_EQ(run.at(1).value, "2024-03-05 00:00:00");
    EXPECT_EQ(run.at(2).value, "2024-03-02 00:00:00");
    EXPECT_EQ(run.at(3).value, "2024-03-05 00:00:00");
}

}  // namespace

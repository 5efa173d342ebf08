// The server's operational records of DataAccess against a real MariaDB with the project's
// schema: error reports, the performance series with its time buckets, the alerts, the dumps
// and the debug table, notifications with their descriptions and the closed announcements.
// Measurements are stored by an observer session at times relative to the server's clock, some
// seconds off a minute boundary, so that a bucket depends on the minutes alone.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "localisation/Language.h"
#include "server/AlertRecords.h"
#include "server/NotificationRecords.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/IncidentRecords.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/MockTranslationUpdater.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;
using ::testing::_;

// The tests of a suite share this one database, so whatever a test leaves behind is seen by the
// next one unless SetUp deletes it or the test puts it back itself.
constexpr const char* kServerRecordsDatabase = test_support::MariaDbServer::kSchemaDatabase;
// Stored as kind 8, which the read-back test checks in the table. The default kind of measure()
// must stay equal to it, or the rows measure() inserts would belong to another series.
constexpr auto kMeasuredKind = da::EMeasurmentType::ModuleInfoCloudFailure;

// Each test drives access_ and checks the outcome through observer_, a session of its own. What
// DataAccess writes must therefore have reached the database, and rows can be planted that its own
// methods would not produce.
class DataAccessServerRecordsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kServerRecordsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Nothing below can be built without a server, so observer_, pool_ and access_ stay null.
        // The test bodies use them unchecked and must not run in that case.
        if (!server_) {
            return;
        }
        // The process-wide state outlives a DataAccess object, so it is reset before the new one
        // is built and again in TearDown.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kServerRecordsDatabase);
        // Empties the tables that the tests fill. DELETE does not restart automatic ids, so the
        // tests compare by order of id or insert ids of their own. The table
        // server_performance_info is not in this list: the test that changes it has to restore its
        // row and its name.
        for (const char* table :
             {"client_errors", "server_performance_statistics", "alerts", "debug_messages",
              "slow_requests", "columns_filters", "notifications", "notification_descriptions",
              "rules", "closed_announcements", "action_history", "exclusions"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kServerRecordsDatabase);
        access_ = std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_,
                                               &updater_, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives the first column of the first row as text, which is why numbers and SQL truth values
    // are compared with strings such as "1". Queries that check several things at once join them
    // into this one column with CONCAT or GROUP_CONCAT.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // The time is computed by the database from its own UTC clock at the moment of the insert, so
    // a test states only the age of a measurement and needs no fixed date.
    void measure(std::uint64_t value, int secondsAgo, int kind = 8) {
        runStatement(*observer_,
                     fmt::format("INSERT INTO server_performance_statistics (kind, value, time) "
                                 "VALUES ({}, {}, UTC_TIMESTAMP() - INTERVAL {} SECOND)",
                                 kind, value, secondsAgo));
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    ::testing::StrictMock<MockTranslationUpdater> updater_;
    // Raw session for planting and checking rows. It bypasses the pool, so its statements do not
    // depend on the code being tested.
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    // Holds plain pointers to the reporting object, the pool, the handler and the updater. It is
    // declared last so that it is destroyed first, while all of them still exist.
    std::unique_ptr<DataAccess> access_;
};

// timegm reads the fields as UTC, where mktime would shift them by the local time zone of the test
// machine. The argument is taken by value because timegm may normalise the structure it is given.
std::int64_t utcSeconds(std::tm time) {
    return static_cast<std::int64_t>(timegm(&time));
}

// The series has 100 buckets with the newest at index 99. A measurement lands in bucket 99 minus
// its age in whole minutes divided by the bucket width, and measurements that share a bucket are
// averaged. The cases vary the period, the ages and the kind.
TEST_F(DataAccessServerRecordsOnMariaDb, MeasurementsAreAveragedPerBucket) {
    struct Stored {
        std::uint64_t value;
        int secondsAgo;
    };
    // In these cases a period of 250 gives buckets of two minutes, while 100 and everything below
    // it, zero and a negative period included, gives buckets of one minute.
    struct BucketCase {
        int period;
        std::vector<Stored> stored;
        int widthMinutes;
        std::map<int, std::uint64_t> expected;  // bucket -> value; the others empty
    };
    // The first two are 1820 and 1825 seconds old, both 30 whole minutes, so they share bucket 99
    // - 30 = 69 with the average (10 + 20) / 2 = 15. The third is under a minute old and falls
    // into bucket 99. The older of the pair would need another 35 seconds to reach minute 31,
    // which leaves room for a slow run.
    const std::vector<Stored> recent = {{10, 30 * 60 + 20}, {20, 30 * 60 + 25}, {7, 20}};
    const std::vector<BucketCase> cases = {
        {0, recent, 1, {{69, 15}, {99, 7}}},
        {50, recent, 1, {{69, 15}, {99, 7}}},
        {100, recent, 1, {{69, 15}, {99, 7}}},
        {-5, recent, 1, {{69, 15}, {99, 7}}},
        // Two-minute buckets over 200 minutes: 151 minutes is bucket 99 - 75, 199 bucket 0.
        {250, {{9, 151 * 60 + 20}, {4, 199 * 60 + 20}, {3, 200 * 60 + 20}}, 2, {{24, 9}, {0, 4}}},
        // Older than the series: read, yet only empty buckets.
        {100, {{5, 150 * 60 + 20}}, 1, {}},
        // Another kind is not read.
        {100, {}, 1, {}},
    };
    for (const BucketCase& bucketCase : cases) {
        SCOPED_TRACE(
            fmt::format("period {}, {} rows", bucketCase.period, bucketCase.stored.size()));
        // The cases share the table, so rows of the previous case would otherwise enter the
        // averages of this one.
        runStatement(*observer_, "DELETE FROM server_performance_statistics");
        for (const Stored& stored : bucketCase.stored) {
            measure(stored.value, stored.secondsAgo);
        }
        // A fresh row of another kind is present in every case. Were the kind ignored, bucket 99
        // of the first case would average 7 and 1000 instead of holding 7.
        measure(1000, 10, 9);
        // Only the row of the other kind exists now. The call still succeeds but leaves the vector
        // as it was, unlike the case of a row that is too old, where the caller gets 100 empty
        // buckets.
        if (bucketCase.stored.empty()) {
            // No stored measurement keeps the caller's series.
            std::vector<da::Measurement> kept(1);
            kept[0].value = 42;
            ASSERT_TRUE(
                access_->getServerPerformanceStatistics(&kept, kMeasuredKind, bucketCase.period));
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].value, 42u);
            continue;
        }
        // Starts with three entries to show that the result has exactly 100 buckets whatever the
        // caller passed in; appending would give 103.
        std::vector<da::Measurement> series(3);
        ASSERT_TRUE(
            access_->getServerPerformanceStatistics(&series, kMeasuredKind, bucketCase.period));
        ASSERT_EQ(series.size(), 100u);
        // Every bucket is checked, not just the expected ones, so a value that strays into a
        // neighbouring bucket fails as well.
        for (int bucket = 0; bucket < 100; ++bucket) {
            const auto expected = bucketCase.expected.find(bucket);
            if (expected == bucketCase.expected.end()) {
                EXPECT_FALSE(series[bucket].value) << bucket;
            } else {
                EXPECT_EQ(series[bucket].value, expected->second) << bucket;
            }
        }
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // The newest bucket is stamped with about the present time; five seconds are allowed for
        // the call and the checks before this point.
        EXPECT_LE(now - utcSeconds(series[99].timestamp), 5);
        // There are 99 steps between 100 buckets: with a width of two minutes the first and last
        // stamps lie 99 * 60 * 2 = 11880 seconds apart. The check of the last two stamps that
        // follows pins the size of a single step.
        EXPECT_EQ(utcSeconds(series[99].timestamp) - utcSeconds(series[0].timestamp),
                  99 * 60 * bucketCase.widthMinutes);
        EXPECT_EQ(utcSeconds(series[99].timestamp) - utcSeconds(series[98].timestamp),
                  60 * bucketCase.widthMinutes);
    }
}

// Writes through DataAccess and reads back through it, with a look at the raw rows in between, so
// that two matching mistakes in writing and reading would not cancel out.
TEST_F(DataAccessServerRecordsOnMariaDb, StoredMeasurementsAndCountersReadBack) {
    ASSERT_TRUE(access_->addStat(15, kMeasuredKind));
    ASSERT_TRUE(access_->addStat(25, kMeasuredKind));
    // Expects two rows, the sum 15 + 25 = 40, kind 8, and 1 for the condition that even the oldest
    // stamp is less than a minute old in UTC.
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ':', SUM(value), ':', MIN(kind), ':', "
                       "MAX(TIMESTAMPDIFF(SECOND, time, UTC_TIMESTAMP())) < 60) FROM "
                       "server_performance_statistics"),
              "2:40:8:1");
    std::vector<da::Measurement> series;
    ASSERT_TRUE(access_->getServerPerformanceStatistics(&series, kMeasuredKind, 100));
    ASSERT_EQ(series.size(), 100u);
    // Both values were stored moments ago, so they meet in the newest bucket as (15 + 25) / 2 =
    // 20.
    EXPECT_EQ(series[99].value, 20u);

    // The counters round-trip whole, the largest one included, and stamp their row.
    telemetry::StatisticsInfo stored;
    // Gives each counter a different value other than zero (1, 4, 7 and so on), so that a counter
    // that is lost or exchanged with another shows up in the comparison.
    for (std::size_t i = 0; i < telemetry::kStatisticsCounterCount; ++i) {
        stored.counts[i] = i * 3 + 1;
    }
    // The largest unsigned 64-bit value does not fit a signed column or a signed binding, so it
    // proves that the whole range survives. The index requires more than 27 counters.
    stored.counts[27] = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(access_->storeServerPerformanceInfo(stored));
    telemetry::StatisticsInfo read;
    ASSERT_TRUE(access_->getServerPerformanceInfo(&read));
    EXPECT_EQ(read.counts, stored.counts);
    EXPECT_EQ(observed("SELECT TIMESTAMPDIFF(SECOND, updated, UTC_TIMESTAMP()) < 60 FROM "
                       "server_performance_info"),
              "1");

    // Without its row there is nothing to read, and a missing table is the caller's error.
    runStatement(*observer_, "DELETE FROM server_performance_info");
    EXPECT_FALSE(access_->getServerPerformanceInfo(&read));
    // The row has to come back, because SetUp does not recreate it for later tests.
    runStatement(*observer_, "INSERT INTO server_performance_info (id) VALUES (1)");
    // Renaming makes the table missing without losing its definition. The checks up to the rename
    // back are EXPECT and not ASSERT, so a failing one does not end the test with the table still
    // away.
    runStatement(*observer_, "RENAME TABLE server_performance_info TO server_performance_away");
    EXPECT_THROW(access_->getServerPerformanceInfo(&read), dbc::SQLException);
    EXPECT_THROW(access_->storeServerPerformanceInfo(stored), dbc::SQLException);
    runStatement(*observer_, "RENAME TABLE server_performance_away TO server_performance_info");
}

TEST_F(DataAccessServerRecordsOnMariaDb, ErrorsAreCutAndPaged) {
    // 1999 letters and one two-byte character: 2000 characters in 2001 bytes. The stored message
    // keeps the first 1024 characters, all of them "x", as the two queries below verify.
    const std::string longMessage = std::string(1999, 'x') + "\xC3\xA9";
    ASSERT_TRUE(access_->reportError(3, longMessage.c_str()));
    ASSERT_TRUE(access_->reportError(4, "second"));
    ASSERT_TRUE(access_->reportError(5, "third"));
    EXPECT_EQ(observed("SELECT CHAR_LENGTH(message) FROM client_errors WHERE computerId = 3"),
              "1024");
    EXPECT_EQ(
        observed("SELECT message = REPEAT('x', 1024) FROM client_errors WHERE computerId = 3"),
        "1");

    std::vector<da::ErrorInfo> errors(1);
    unsigned long total = 0;
    ASSERT_TRUE(access_->getErrors(&errors, &total, {1, 5}));
    // The total counts all stored errors, while the rows come newest first: computer 4 stands
    // before computer 3, which reported earlier.
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1].computerId, 4);
    EXPECT_EQ(errors[1].errorMessage, "second");
    EXPECT_EQ(errors[2].computerId, 3);
    // tm_year counts from 1900, so 124 means 2024. This shows that the stamp was read from the row
    // and not left at zero.
    EXPECT_GE(errors[1].timestamp.tm_year, 124);
}

// Storing an alert asks the updater for each of its five texts. The updater is a strict mock, so a
// request beyond the expected ones, for instance for an empty list of alerts, fails the test.
TEST_F(DataAccessServerRecordsOnMariaDb, AlertsAskForEveryTextAndAreDeletedById) {
    zoa::Alert alert;
    alert.id = 501;
    alert.kind = 3;
    alert.time = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5};
    alert.resource1 = 11;
    alert.resource2 = 12;
    alert.resource3 = 13;
    alert.resource4 = 14;
    alert.resource5 = 15;
    {
        ::testing::InSequence order;
        // The sequence fixes the order of the requests: resource4, resource5, resource3,
        // resource1, resource2. The five ids differ so that the order can be seen; the enclosing
        // braces limit the sequence to these expectations.
        for (const std::int64_t id : {14, 15, 13, 11, 12}) {
            EXPECT_CALL(updater_, ensureResource(id, _));
        }
    }
    ASSERT_TRUE(access_->insertAlerts({{alert, 6}}));
    ::testing::Mock::VerifyAndClearExpectations(&updater_);
    // The number 6 paired with the alert arrives in groupValue, and the time is stored as UTC
    // without a shift.
    EXPECT_EQ(observed("SELECT CONCAT_WS('/', id, groupValue, kind, time, resource1, resource2, "
                       "resource3, resource4, resource5) FROM alerts"),
              "501/6/3/2025-03-04 05:00:00/11/12/13/14/15");

    EXPECT_TRUE(access_->insertAlerts({}));
    runStatement(*observer_, "INSERT INTO alerts VALUES (502, 0, 0, NULL, 0, 0, 0, 0, 0)");
    // The vector is not empty to show that the ids found are appended and the caller's entries
    // stay.
    std::vector<long long> ids = {1};
    ASSERT_TRUE(access_->selectAlertsIds(&ids));
    EXPECT_EQ(ids, (std::vector<long long>{1, 501, 502}));

    EXPECT_TRUE(access_->deleteAlertsIds({}));
    // One matching id is enough for success, so the unknown 9999 does no harm. The same call for
    // 501 alone then fails because no row is left to delete, while the empty list above succeeds
    // with nothing to do.
    EXPECT_TRUE(access_->deleteAlertsIds({501, 9999}));
    EXPECT_FALSE(access_->deleteAlertsIds({501}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(id) FROM alerts"), "502");
}

// Binary mode keeps line ends as they were written. A file that cannot be opened yields an empty
// text, so a missing dump shows as a failed comparison.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

TEST_F(DataAccessServerRecordsOnMariaDb, ATableIsDumpedIntoItsLogFile) {
    runStatement(*observer_,
                 "INSERT INTO client_errors (id, computerId, message, timestamp) VALUES "
                 "(1, 7, 'plain', '2025-01-02 03:04:05'), (2, 8, 'a, b', '2025-01-02 03:04:06')");
    // The first line names the columns. The computer name that was not given appears as an empty
    // field, and only the message containing a comma is put in quotes.
    const std::string expected =
        "id,computerId,computerName,message,timestamp\n1,7,,plain,2025-01-02 03:04:05\n"
        "2,8,,\"a, b\",2025-01-02 03:04:06\n";
    test_support::TempDir folder;
    const std::filesystem::path file = folder.path() / "client_errors.log";
    // The folder is accepted with and without a closing slash, and both spellings must lead to the
    // same file. The file is removed before each round so that the second cannot pass on the
    // output of the first.
    for (const std::string& directory : {folder.path().string(), folder.path().string() + "/"}) {
        std::filesystem::remove(file);
        ASSERT_TRUE(access_->dumpTable("client_errors", boost::filesystem::path(directory)));
        EXPECT_EQ(fileText(file), expected) << directory;
    }
    // A missing folder makes the dump fail; it is not created on the way.
    EXPECT_FALSE(access_->dumpTable("client_errors", (folder.path() / "missing").string()));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
    // A name that would change the statement is refused before anything runs.
    for (const char* refused : {"client_errors; DROP TABLE alerts", "", "a.b", "../x"}) {
        EXPECT_FALSE(access_->dumpTable(refused, folder.path().string())) << refused;
    }
    // The one successful dump is the only entry in the folder, so neither the refused names nor
    // the failed call left a file there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(DataAccessServerRecordsOnMariaDb, RunningQueriesAreDumped) {
    test_support::TempDir folder;
    const std::filesystem::path file = folder.path() / "queries.txt";
    ASSERT_TRUE(access_->dumpRunningQueries(file.string()));
    const std::string text = fileText(file);
    // A search from position 0 backwards can match only at the very start, so the text must begin
    // with the column names.
    EXPECT_EQ(text.rfind("Id,User,Host,db,Command,Time,State,Info", 0), 0u) << text;
    // The statement that asks for the process list is itself running, so it must appear in its own
    // result. This gives the test a row it can rely on without starting a slow query.
    EXPECT_NE(text.find("SHOW FULL PROCESSLIST"), std::string::npos) << text;
    EXPECT_FALSE(access_->dumpRunningQueries((folder.path() / "missing" / "q.txt").string()));
}

TEST_F(DataAccessServerRecordsOnMariaDb, TheDebugTableByCategoryAndFrequency) {
    runStatement(*observer_,
                 "INSERT INTO debug_messages (message, category, time) VALUES "
                 "('old', 1, '2024-12-31 23:59:59'), ('a', 1, '2025-01-01 00:00:00'), "
                 "('b', 2, '2025-01-01 00:00:01'), ('c', 3, '2025-01-01 00:00:02'), "
                 "('a', 3, '2025-01-01 00:00:03'), ('c', 1, '2025-01-01 00:00:04'), "
                 "('a', 1, '2025-01-01 00:00:05')");
    // Equals the time of the first "a" exactly. That entry is expected and "old", one second
    // earlier, is not, so the lower bound is inclusive.
    const da::SystemTimePoint since =
        std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::seconds{0};
    std::vector<std::string> entries;
    // The seconds serve as a short label, since every entry from 2025 has a different one, from 0
    // to 5.
    const auto collect = [&](const da::DebugTableEntry& entry) {
        entries.push_back(fmt::format("{}:{}:{}", static_cast<int>(entry.category),
                                      entry.time.tm_sec, entry.message));
    };
    // Entries come in order of time, not grouped by the order in which the categories are listed.
    // Category 2 is not asked for, so "b" is missing.
    ASSERT_TRUE(access_->getDatabaseDebugInfoSince(
        since, collect, {static_cast<da::DbLogCategory>(3), static_cast<da::DbLogCategory>(1)}));
    EXPECT_EQ(entries, (std::vector<std::string>{"1:0:a", "3:2:c", "3:3:a", "1:4:c", "1:5:a"}));
    entries.clear();
    // An empty list of categories selects nothing, and not everything; the call still succeeds.
    ASSERT_TRUE(access_->getDatabaseDebugInfoSince(since, collect, {}));
    EXPECT_TRUE(entries.empty());

    std::vector<std::string> stack = {"kept"};
    // Counts over all times and categories: "a" occurs three times, "c" twice, "old" and "b" once
    // each. The two most frequent messages are appended after the caller's entry.
    ASSERT_TRUE(access_->getTopDebugStack(2, &stack));
    EXPECT_EQ(stack, (std::vector<std::string>{"kept", "a", "c"}));
}

TEST_F(DataAccessServerRecordsOnMariaDb, SlowRequestsAndColumnFilters) {
    const da::UserUuid user(utils::uuidFromString("11111111-2222-3333-4444-555555555555", 36));
    ASSERT_TRUE(access_->insertSlowRequest(user, "GET /x", "{}", "console", 4,
                                           std::chrono::microseconds{1999}));
    ASSERT_TRUE(
        access_->insertSlowRequest(da::UserUuid(), "b", "", "", 0, std::chrono::microseconds{999}));
    // Durations are cut down to whole milliseconds: 1999 microseconds become 1 and 999 become 0. A
    // default-constructed user is stored as NULL, and the bytes of a given one stand in the order
    // of its text form.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(COALESCE(HEX(userUuid), 'NULL'), '/', request, '/', "
                       "number, '/', durationMs ORDER BY id) FROM slow_requests"),
              "11111111222233334444555555555555/GET /x/4/1,NULL/b/0/0");

    // Japanese has the number 3 and the asked category the number 4, so the English row and the
    // row of category 5 must not appear.
    runStatement(*observer_,
                 "INSERT INTO columns_filters (category, language, columnId, text) VALUES "
                 "(4, 3, 3, 'first'), (4, 3, 3, 'second'), (4, 3, 5, 'five'), "
                 "(4, 0, 3, 'english'), (5, 3, 9, 'other view')");
    access_->setLanguage(Language::JA_JP);
    da::ColumnsFilters filters = {{5, "kept"}};
    ASSERT_TRUE(access_->getColumnsFilters(da::ColumnsFiltersCategory::EventOperations, &filters));
    // An entry that exists already wins: for column 3 the first row stays and "second" is dropped,
    // and for column 5 the caller's "kept" is not replaced by "five".
    EXPECT_EQ(filters, (da::ColumnsFilters{{3, "first"}, {5, "kept"}}));
}

// Looks at the English text that DataAccess composes for a notification. Rules and exclusions are
// planted by name first, because the texts refer to them by their ids.
class NotificationDescriptionsOnMariaDb : public DataAccessServerRecordsOnMariaDb {
protected:
    std::string describe(NotificationType type, std::int64_t objectId,
                         std::int64_t secondaryObjectId, const std::wstring& info) {
        // A value no description is expected to have, so a call that leaves the id unset does not
        // pick up an existing row.
        std::int32_t id = -7;
        EXPECT_TRUE(
            access_->getNotificationDescriptionId(type, objectId, secondaryObjectId, info, &id));
        // MAX without grouping returns a row even when nothing matches, and COALESCE turns its
        // NULL into "none". A missing description thus becomes a readable mismatch instead of an
        // empty result.
        return observed(fmt::format(
            "SELECT COALESCE(MAX(text), 'none') FROM notification_descriptions WHERE id = {} AND "
            "language = 0",
            id));
    }
    // A rule family of one revision, or an exclusion, by the name it was stored with.
    void nameRuleFamily(std::int64_t family, const std::string& name) {
        // The same number serves as rule and family id. The name is placed between the quotes as
        // it is, so callers must pass one without a quote character.
        runStatement(
            *observer_,
            fmt::format("INSERT INTO rules (ruleId, familyId, name) VALUES ({0}, {0}, '{1}')",
                        family, name));
    }
    void nameExclusion(std::int64_t id, const std::string& name) {
        runStatement(*observer_, fmt::format("INSERT INTO exclusions (exclusionId, name) VALUES "
                                             "({}, '{}')",
                                             id, name));
    }
};

TEST_F(NotificationDescriptionsOnMariaDb, DescriptionsAreComposedByType) {
    nameRuleFamily(42, "Rule X");
    nameExclusion(17, "Exclusion Y");
    // The common end of the texts for type 0, where the object is the exclusion and the secondary
    // object is the rule family.
    const std::string review =
        ":\n\nRule X.\n\nReview the created exclusion and verify if it "
        "works as expected.";
    const std::string muted = "Due to the high number of occurrences, the detection \"Rule X\"\n";
    // A format pattern whose placeholder takes the size. Being a runtime string, it has to be
    // passed through fmt::runtime.
    const std::string disk =
        "There's not enough disk space on drive C: to store data from "
        "endpoints.\n\nEnsure at least {} of available disk space on drive C:.";
    // The type is a plain number so that 99, which has no text of its own, can be listed too.
    struct DescriptionCase {
        int type;
        std::int64_t objectId;
        std::int64_t secondaryObjectId;
        std::wstring info;
        std::string english;
    };
    // The info is compared with regard to case, so "learning mode" yields "Unknown" while the rule
    // is still named. Sizes use steps of 1024: 1610612736 / 1024³ is 1.5GB, and 1023 stays in
    // bytes. For type 9 the info splits at semicolons into computer, start and end, missing parts
    // remain empty, and object id -1 means the server. Type 10 takes version, rules and exclusions
    // from the same kind of list.
    const std::vector<DescriptionCase> cases = {
        {0, 17, 42, L"Learning Mode",
         "Learning mode created an automatic exclusion for the following rule" + review},
        {0, 17, 42, L"Flood Prevention",
         "An automatic exclusion was created for the following rule due to a high number of "
         "generated detections" +
             review},
        {0, 17, 42, L"learning mode", "Unknown" + review},
        {1, 17, 0, L"",
         "Some detections could be automatically silenced by an exclusion that is currently "
         "disabled:\n\nExclusion Y\n\nConsider whether the exclusion should be enabled."},
        {1, 18, 0, L"",
         "Some detections could be automatically silenced by an exclusion that is currently "
         "disabled:\n\nUnknown\n\nConsider whether the exclusion should be enabled."},
        {2, 0, 0, L"",
         "Norv Tarvik can't connect to Norv Nimbra® servers. Please check your network "
         "connectivity."},
        {4, 0, 1610612736, L"C:", fmt::format(fmt::runtime(disk), "1.5GB")},
        {4, 0, 1023, L"C:", fmt::format(fmt::runtime(disk), "1023B")},
        {4, 0, 0, L"C:", fmt::format(fmt::runtime(disk), "0B")},
        {9, -1, 42, L"a;b;c",
         muted + "has been temporarily muted on the server between b and c.\n\nCreate an "
                 "exclusion or disable this detection."},
        {9, 5, 42, L"a;b;c",
         muted + "has been temporarily muted on the computer a between b and c.\n\nCreate an "
                 "exclusion or disable this detection."},
        {9, 5, 42, L"only",
         muted + "has been temporarily muted on the computer only between  and .\n\nCreate an "
                 "exclusion or disable this detection."},
        {10, 0, 0, L"1.2.3;4;5",
         "The rules module has been updated to version 1.2.3, resulting in the update or "
         "addition of some rules and exclusions, as follows:\nRules: 4\nExclusions: 5"},
        {99, 0, 0, L"", "Unknown"},
    };
    for (const DescriptionCase& description : cases) {
        EXPECT_EQ(describe(static_cast<NotificationType>(description.type), description.objectId,
                           description.secondaryObjectId, description.info),
                  description.english)
            << description.type << " " << utils::wideToUtf8(description.info);
    }
}

TEST_F(NotificationDescriptionsOnMariaDb, ALongDetectionNameIsCutAtACharacter) {
    const std::string muted = "Due to the high number of occurrences, the detection \"";
    struct NameCase {
        std::string name;
        std::string shown;
    };
    // The limit is counted in bytes, and the dots appear from 200 bytes on: 199 letters are shown
    // plain, while 200 letters are shown whole and still followed by dots. In the last case "é"
    // ends exactly at byte 200, so it stays.
    const std::vector<NameCase> cases = {
        {std::string(199, 'a'), std::string(199, 'a')},
        {std::string(200, 'a'), std::string(200, 'a') + "..."},
        // The two bytes of "é" stand at 199 and 200: the cut keeps the character whole.
        {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a') + "..."},
        {std::string(198, 'a') + "\xC3\xA9", std::string(198, 'a') + "\xC3\xA9..."},
    };
    // Each name gets a rule family of its own, 101 to 104, so no case can pick up the name of an
    // earlier one.
    std::int64_t rule = 100;
    for (const NameCase& nameCase : cases) {
        nameRuleFamily(++rule, nameCase.name);
        const std::string text = describe(NotificationType::DetectionsMute, 5, rule, L"a;b;c");
        // Keeps the text up to the quote that closes the name. The dots therefore have to stand
        // inside the quotes.
        EXPECT_EQ(text.substr(0, text.find("\"\nhas been")), muted + nameCase.shown)
            << nameCase.name.size();
    }
}

TEST_F(NotificationDescriptionsOnMariaDb, NotificationsShareDescriptionsAndCompleteThem) {
    runStatement(*observer_,
                 "INSERT INTO debug_messages (id, message, category, time) VALUES "
                 "(31, 'disk full', 1, UTC_TIMESTAMP())");
    // The letter takes two bytes in UTF-8, so the stored length of 256 shows that the info is cut
    // by characters and not by bytes.
    const std::wstring longInfo(300, L'ж');
    ASSERT_TRUE(
        access_->newNotification(NotificationType::PurgeFailed, 31, 0, 0, longInfo, boost::none));
    const da::SystemTimePoint expiration =
        std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours{3};
    // Same type and object as before but another info and an expiration. Neither difference leads
    // to a second description.
    ASSERT_TRUE(
        access_->newNotification(NotificationType::PurgeFailed, 31, 0, 0, L"other", expiration));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(CHAR_LENGTH(additional_info), '/', "
                       "COALESCE(expiration, 'NULL') ORDER BY id) FROM notifications"),
              "256/NULL,5/2030-01-02 03:00:00");
    // One description for both, in every available language.
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(DISTINCT description_id), '/', MIN(description_id) "
                       "> 0) FROM notifications"),
              "1/1");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(language ORDER BY language) FROM "
                       "notification_descriptions"),
              "0,3,4,5");
    // The object id 31 refers to the planted debug message, whose text becomes part of the
    // description.
    EXPECT_NE(
        observed("SELECT text FROM notification_descriptions WHERE language = 0").find("disk full"),
        std::string::npos);

    // Both lack Japanese: it is inserted once. A full-database notification has no
    // description yet: it gets one in every language.
    runStatement(*observer_, "DELETE FROM notification_descriptions WHERE language = 3");
    // Repeated calls keep a single notification of type 8, whichever flag they are given.
    ASSERT_TRUE(access_->insertUpdateFullDbNotification(true));
    ASSERT_TRUE(access_->insertUpdateFullDbNotification(true));
    ASSERT_TRUE(access_->insertUpdateFullDbNotification(false));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE type = 8"), "1");
    ASSERT_TRUE(access_->updateNotificationsDescriptions());
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(notifications.type, ':', languages ORDER BY "
                       "notifications.id) FROM notifications JOIN (SELECT id, "
                       "GROUP_CONCAT(language ORDER BY language) AS languages FROM "
                       "notification_descriptions GROUP BY id) AS d ON d.id = "
                       "notifications.description_id"),
              "3:0,3,4,5,3:0,3,4,5,8:0,3,4,5");
    // One Japanese text belongs to the description shared by the first two notifications and one
    // to the new description. Completing per notification instead of per description would give
    // three.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notification_descriptions WHERE language = 3"), "2");
    EXPECT_EQ(observed("SELECT text FROM notification_descriptions JOIN notifications ON "
                       "notifications.description_id = notification_descriptions.id WHERE "
                       "notifications.type = 8 AND language = 0"),
              "There's not enough disk space on the database drive to store data from "
              "endpoints.");
    // Nothing is missing any more.
    ASSERT_TRUE(access_->updateNotificationsDescriptions());
    // Two descriptions in four languages make eight rows, so the second run added nothing.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notification_descriptions"), "8");
}

TEST_F(DataAccessServerRecordsOnMariaDb, NotificationsAreResolvedWithTheirHistory) {
    // Covers the combinations that matter below: 7 and 9 have no expiration, 8 has expired while
    // in state 0, and 10 has expired but is in state 5. Only 8 therefore counts as expired and
    // active, and it is appended after the caller's entry.
    runStatement(*observer_,
                 "INSERT INTO notifications (id, type, object_id, secondary_object_id, "
                 "additional_info, expiration, state, created) VALUES "
                 "(7, 4, 1, 10, 'C:', NULL, 0, UTC_TIMESTAMP()), "
                 "(8, 4, 2, 20, 'D:', '2000-01-01 00:00:00', 0, UTC_TIMESTAMP()), "
                 "(9, 6, 3, 30, 'x', NULL, 0, UTC_TIMESTAMP()), "
                 "(10, 6, 4, 40, 'y', '2000-01-01 00:00:00', 5, UTC_TIMESTAMP())");
    std::vector<std::int32_t> expired = {1};
    ASSERT_TRUE(access_->getExpiredActiveNotificationIds(&expired));
    EXPECT_EQ(expired, (std::vector<std::int32_t>{1, 8}));

    // The handler's fragments carry placeholders only; the binder gives their values.
    ASSERT_TRUE(access_->updateNotification(NotificationType::FullDisk, ", secondary_object_id = ?",
                                            "AND object_id = ?",
                                            [](dbc::PreparedStatement* statement, int first) {
                                                // The parameter first is the index of the first
                                                // placeholder in the fragments. The assignment
                                                // precedes the condition in the statement, so the
                                                // new value 99 is bound first and the object id 2
                                                // next.
                                                statement->setInt64(first, 99);
                                                statement->setInt64(first + 1, 2);
                                            }));
    // Empty fragments need no binder. The call touches notification 9 but not 10, which has the
    // same type and is in state 5, so only an active notification receives the update stamp.
    ASSERT_TRUE(access_->updateNotification(NotificationType::DbSettingOn, "", "", {}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(secondary_object_id, '/', updated IS NOT NULL ORDER "
                       "BY id) FROM notifications"),
              "10/0,99/1,30/1,40/0");

    std::int64_t count = -1;
    // Notifications 7 and 8 are the active ones of type 4. With an empty list the next call
    // succeeds without writing the count, which is why it is set to -1 again beforehand.
    ASSERT_TRUE(access_->getNumberOfAccessibleActiveNotifications({4}, &count));
    EXPECT_EQ(count, 2);
    count = -1;
    ASSERT_TRUE(access_->getNumberOfAccessibleActiveNotifications({}, &count));
    EXPECT_EQ(count, -1);

    const boost::uuids::uuid admin =
        utils::uuidFromString("11111111-2222-3333-4444-555555555555", 36);
    audit_log::NullAuditContext context(admin);
    // Each notification resolved gets its own history row under the user of the context. State 2
    // is recorded as operation 114 and state 5 as 255; the empty list adds no row.
    ASSERT_TRUE(
        access_->resolveNotifications({7, 8, 9}, static_cast<NotificationState>(2), &context));
    ASSERT_TRUE(access_->resolveNotifications({10}, static_cast<NotificationState>(5), &context));
    ASSERT_TRUE(access_->resolveNotifications({}, static_cast<NotificationState>(1), &context));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(id, '=', state ORDER BY id) FROM notifications"),
              "7=2,8=2,9=2,10=5");
    EXPECT_EQ(
        observed("SELECT GROUP_CONCAT(objectId, '/', objectType, '/', operation, '/', "
                 "HEX(userUuid) ORDER BY id) FROM action_history"),
        "7/15/114/11111111222233334444555555555555,8/15/114/11111111222233334444555555555555,"
        "9/15/114/11111111222233334444555555555555,10/15/255/11111111222233334444555555555555");

    std::vector<da::NotificationInfo> current;
    ASSERT_TRUE(access_->getCurrentNotifications(&current));
    ASSERT_EQ(current.size(), 3u);
    // Notification 8 is listed although its expiration has passed, with the secondary id 99 from
    // the update above. Notification 10, in state 5, is not among the three.
    EXPECT_EQ(current[1], (da::NotificationInfo{8, NotificationType::FullDisk, 2, 99, 0, L"D:",
                                                static_cast<NotificationState>(2)}));
}

TEST_F(DataAccessServerRecordsOnMariaDb, NotificationsOfDeletedExclusionsAreResolved) {
    runStatement(*observer_, "INSERT INTO exclusions (exclusionId, removed) VALUES (1, 0), (2, 1)");
    // Exclusion 1 stands, 2 was removed, 3 was never stored; type 4 names no exclusion, and a
    // notification no longer active stays as it is.
    runStatement(*observer_,
                 "INSERT INTO notifications (id, type, object_id, secondary_object_id, "
                 "additional_info, state, created) VALUES "
                 "(1, 0, 1, 0, '', 0, UTC_TIMESTAMP()), (2, 1, 2, 0, '', 0, UTC_TIMESTAMP()), "
                 "(3, 0, 3, 0, '', 0, UTC_TIMESTAMP()), (4, 4, 3, 0, '', 0, UTC_TIMESTAMP()), "
                 "(5, 1, 3, 0, '', 2, UTC_TIMESTAMP())");
    // A removed exclusion and one that was never stored are treated alike: notifications 2 and 3
    // move to state 4 and get an update stamp.
    ASSERT_TRUE(access_->resolveNotificationsForDeletedExclusions());
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(id, '=', state, '/', updated IS NOT NULL ORDER BY id) "
                       "FROM notifications"),
              "1=0/0,2=4/1,3=4/1,4=0/0,5=2/0");
    ASSERT_TRUE(access_->resolveNotificationsForDeletedExclusions());
    // Repeating the call changes no further notification.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE state = 4"), "2");
}

TEST_F(DataAccessServerRecordsOnMariaDb, ClosedAnnouncementsPerUser) {
    // The text form of a UUID has 36 characters, hyphens included.
    const auto uuid = [](const char* text) { return utils::uuidFromString(text, 36); };
    const boost::uuids::uuid user = uuid("11111111-2222-3333-4444-555555555555");
    const boost::uuids::uuid first = uuid("aaaaaaaa-0000-0000-0000-000000000001");
    const boost::uuids::uuid second = uuid("aaaaaaaa-0000-0000-0000-000000000002");
    ASSERT_TRUE(access_->markAnnouncementAsClosed({user, first}));
    ASSERT_TRUE(access_->markAnnouncementAsClosed({user, second}));
    ASSERT_TRUE(access_->markAnnouncementAsClosed({user, second}));
    ASSERT_TRUE(access_->markAnnouncementAsClosed({boost::uuids::uuid{}, first}));
    // Closing the same announcement twice leaves one row, so four calls give three. The nil user
    // is stored as NULL.
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), '/', SUM(userUuid IS NULL)) FROM "
                       "closed_announcements"),
              "3/1");
    std::vector<da::UserUuid> closed;
    ASSERT_TRUE(access_->getClosedAnnouncements(da::UserUuid(user), &closed));
    // The row without a user is not mixed into this user's list, which would otherwise hold the
    // first announcement twice.
    EXPECT_EQ(closed, (std::vector<da::UserUuid>{da::UserUuid(first), da::UserUuid(second)}));

    // The current announcements stay closed; the others are forgotten.
    ASSERT_TRUE(access_->purgeOldAnnouncements(
        {da::UserUuid(second), da::UserUuid(uuid("bbbbbbbb-0000-0000-0000-000000000000"))}));
    // The purge goes by announcement and not by user, so both rows of the first one are gone. The
    // listed id that was never closed has no effect.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(HEX(publicId)) FROM closed_announcements"),
              "AAAAAAAA000000000000000000000002");
    // With no current announcements, all the remaining rows are forgotten: here an empty list
    // means delete everything, not do nothing.
    ASSERT_TRUE(access_->purgeOldAnnouncements({}));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM closed_announcements"), "0");
}

}  // namespace

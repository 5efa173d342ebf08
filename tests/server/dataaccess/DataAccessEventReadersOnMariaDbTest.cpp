// Stored events read back through the data access: display rows of events built in memory
// (whose process a row shows, an event without one, classes without a row), and on a real
// MariaDB over the reader's seed (tests/data/server/event-reader-seed.sql) the rows, the count
// and the events visited by their listed ids, read on the connection that holds the ids' table.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/DetectionsTelemetryEvents.h"
#include "server/dataaccess/EventsGenerator.h"
#include "server/reader/EventFilters.h"
#include "server/records/ProcessRecords.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kEventReadersDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The start key plays the part of the database id and differs from the system's pid, so a row that
// mixed up the two would be noticed.
std::shared_ptr<ProcessInfo> databaseProcess(std::uint64_t id, std::uint32_t pid,
                                             const std::wstring& image) {
    auto process = test_support::makeProcess(pid, image);
    process->startKey = id;
    return process;
}

TEST(EventsGenerator, ARowShowsTheCreatorOfAStartAndTheOwnProcessOtherwise) {
    const auto parent = databaseProcess(70, 7, L"/sbin/launchd");
    const auto child = databaseProcess(80, 8, L"/bin/zsh");
    child->setParent(parent, 100);
    // Types 1, 3 and 40 are shown under the parent, database id 70, and types 2 and 5 under the
    // child, id 80. The child has both in each case, so it is the type that decides.
    const struct {
        std::uint32_t type;
        std::int64_t processId;
        const char* process;
    } cases[] = {
        {1, 70, "launchd (7)"}, {3, 70, "launchd (7)"}, {40, 70, "launchd (7)"},
        {2, 80, "zsh (8)"},     {5, 80, "zsh (8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The generator appends to the vector it points at, so a fresh one per case keeps the row
        // at index 0.
        std::vector<da::EventDescription> rows;
        EventsGenerator generator(&rows);
        ProcessEvent event(child, event_samples::kTime, c.type);
        event.databaseEventId = 12;
        EXPECT_TRUE(EventsGeneratorWrapper(&generator).consume(&event));
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].id, 12);
        EXPECT_EQ(rows[0].processId, c.processId);
        EXPECT_EQ(rows[0].process, c.process);
        // tm_year counts from 1900, so 123 is the year 2023 of the sample time.
        EXPECT_EQ(rows[0].timestamp.tm_year, 123);
        ::EventDescription expected;
        // The expected arguments come from the shared description function, so this checks that
        // the row carries them unchanged and not what they say.
        describeProcessEvent(expected, event);
        EXPECT_EQ(rows[0].arguments, expected);
    }
}

TEST(EventsGenerator, EventsWithoutAProcessAndClassesWithoutARow) {
    // One row is there beforehand, so the two events consumed below land at indexes 1 and 2.
    std::vector<da::EventDescription> rows(1);
    EventsGenerator generator(&rows);
    EventsGeneratorWrapper wrapper(&generator);
    // The null process is the case under test: the event still gets a row, with -1 for both ids
    // and the name "Unknown".
    auto orphan = event_samples::makeSample<FileRenameEvent>(nullptr, event_samples::kTime);
    EXPECT_TRUE(wrapper.consume(orphan.get()));
    // A start whose process has no parent is shown under no process either.
    auto start = event_samples::makeSample<ProcessEvent>(databaseProcess(5, 5, L"/bin/sh"),
                                                         event_samples::kTime);
    EXPECT_TRUE(wrapper.consume(start.get()));
    ASSERT_EQ(rows.size(), 3U);
    for (std::size_t i : {1U, 2U}) {
        EXPECT_EQ(rows[i].processId, -1);
        EXPECT_EQ(rows[i].systemProcessId, -1);
        EXPECT_EQ(rows[i].processName, "Unknown");
        EXPECT_EQ(rows[i].process, "Unknown (-1)");
    }
    EXPECT_EQ(rows[1].operation, getOperationCode(*orphan));

    MetadataEvent metadata(event_samples::kTime,
                           std::make_shared<ModuleMetadata>(UniqueModuleIdentifier()), Path(),
                           PathSourceField{});
    // For a class without a row, consume returns false and adds nothing, as the unchanged size of
    // 3 at the end confirms.
    EXPECT_FALSE(wrapper.consume(&metadata));
    auto ruleAction = event_samples::makeSample<KillProcessEvent>(databaseProcess(5, 5, L"/bin/sh"),
                                                                  event_samples::kTime);
    EXPECT_FALSE(wrapper.consume(ruleAction.get()));
    EXPECT_EQ(rows.size(), 3U);
}

// The seed is loaded once and the tests leave its events alone, so unlike a fixture that writes
// them it needs no clearing between tests. A test that changed the stored events would disturb the
// others.
class DataAccessEventReadersOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kEventReadersDatabase,
                               test_support::readFile(test_support::sourcePath(
                                   "tests/data/server/event-reader-seed.sql")));
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is no pool to build, and the lines below would dereference null.
        if (!server_) {
            return;
        }
        DataAccess::resetProcessStateForTesting();
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kEventReadersDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives the ids in the order in which the events were visited, and hands the call's own result
    // out through the pointer, so that a failed read and an empty one can be told apart.
    std::vector<long long> visitedIds(const std::vector<long long>& ids, bool* result) {
        std::vector<da::EventDescription> rows;
        EventsGenerator generator(&rows);
        *result = access_->visitEventsByIds(ids, &cache_, &generator);
        std::vector<long long> seen;
        for (const auto& row : rows) {
            seen.push_back(row.id);
        }
        return seen;
    }

    // access_ points at the handler, the reporting and the pool, so it is declared last and
    // destroyed first.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    DummyIModuleInfoCache cache_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessEventReadersOnMariaDb, StoredEventsAsRowsAfterThoseAlreadyThere) {
    // The row with id 99 was there before the read and must still be first after it.
    std::vector<da::EventDescription> rows(1);
    rows[0].id = 99;
    unsigned long count = 0;
    ASSERT_TRUE(access_->getEventDescriptions(&rows, &count, da::EventFilterSet(), "", &cache_));
    // Event 5's process was never stored: the reader drops it, but counts it.
    EXPECT_EQ(count, 5U);
    // Four stored events follow the row that was there, which makes five rows. That this equals
    // the count of 5 is chance: the count takes in event 5 and leaves out the old row.
    ASSERT_EQ(rows.size(), 5U) << testing::PrintToString(reporting_.messages());
    EXPECT_EQ(rows[0].id, 99);
    const struct {
        long long id;
        long long processId;
        int systemProcessId;
        const char* process;
        int operation;
    } expected[] = {
        // 1 and 3 are creations, shown under their creators.
        {1, 10, 1, "launchd (1)", 1},
        {2, 11, 200, "bash (200)", 25},
        {3, 11, 200, "bash (200)", 1},
        {4, 12, 300, "curl (300)", 21},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // Index 0 is the old row, so expected entry i is found one place further on.
        const auto& row = rows[i + 1];
        EXPECT_EQ(row.id, expected[i].id);
        EXPECT_EQ(row.processId, expected[i].processId);
        EXPECT_EQ(row.systemProcessId, expected[i].systemProcessId);
        EXPECT_EQ(row.process, expected[i].process);
        EXPECT_EQ(row.operation, expected[i].operation);
        EXPECT_FALSE(row.arguments.empty());
    }
    EXPECT_EQ(rows[2].timestamp.tm_hour, 9);
    EXPECT_EQ(rows[2].timestamp.tm_min, 5);

    unsigned long counted = 0;
    da::EventFilterSet afterTwo;
    // The filter lets through ids above 2. The result of 3 stands for events 3, 4 and 5, so
    // countEvents includes the event whose process is unknown, just as the count above does.
    afterTwo.add(da::IdEventFilter(2));
    EXPECT_TRUE(access_->countEvents(&counted, afterTwo, "", &cache_));
    EXPECT_EQ(counted, 3U);
}

TEST_F(DataAccessEventReadersOnMariaDb, OnlyTheListedEventsAreVisited) {
    bool result = false;
    // The events come in ascending id order, not in the order of the list. The ids -3 and 77 match
    // no event and are passed over without making the call fail.
    EXPECT_EQ(visitedIds({4, 2, -3, 77}, &result), (std::vector<long long>{2, 4}));
    EXPECT_TRUE(result);

    // 2,500 ids take three inserts into the table.
    std::vector<long long> many{3};
    // The list is filled up with 100 to 2598. None of these is stored, so 3 is the one event
    // expected back.
    for (long long id = 100; many.size() < 2500; ++id) {
        many.push_back(id);
    }
    EXPECT_EQ(visitedIds(many, &result), (std::vector<long long>{3}));
    EXPECT_TRUE(result);

    // With no ids nothing is visited and the call still succeeds.
    EXPECT_TRUE(visitedIds({}, &result).empty());
    EXPECT_TRUE(result);
    // A failed statement that was reported but swallowed would show up here.
    for (const auto& line : reporting_.messages()) {
        EXPECT_EQ(line.find("Sql error"), std::string::npos) << line;
    }
}

TEST_F(DataAccessEventReadersOnMariaDb, TheActionsOfTheStoredProcesses) {
    da::Actions actions;
    unsigned long count = 0;
    ASSERT_TRUE(access_->getActions(&actions, &count, da::EventFilterSet(), "", &cache_))
        << testing::PrintToString(reporting_.messages());
    EXPECT_EQ(count, 5U);
    // bash wrote report.txt (event 2), curl deleted it (event 4); event 5's process is unknown.
    ASSERT_EQ(actions.fileModifications.size(), 1U);
    const da::ActionEntry& entry = actions.fileModifications[0];
    // The reader keeps stored paths in their case-folded form.
    EXPECT_EQ(entry.value, "users/a/report.txt");
    // Events 2 and 4 touched the file, and the entry keeps the lower id.
    EXPECT_EQ(entry.firstEventId, 2);
    // Copying the pairs into a map keyed by process id makes the comparison independent of the
    // order in which the entry holds them.
    std::map<long long, std::pair<int, unsigned>> seen;
    for (const auto& [process, quantity] : entry.processesAndQuantities) {
        seen[process.processId] = {process.systemProcessId, quantity.counter};
    }
    EXPECT_EQ(seen,
              (std::map<long long, std::pair<int, unsigned>>{{11, {200, 1}}, {12, {300, 1}}}));
    EXPECT_TRUE(actions.fileReads.empty());
    EXPECT_TRUE(actions.regKeysModifications.empty());
}

TEST_F(DataAccessEventReadersOnMariaDb, DetectionsTelemetryEventsByTheIdsOfATable) {
    const auto observer = server_->connect(kEventReadersDatabase);
    server_test::runStatement(*observer,
                              "CREATE TABLE IF NOT EXISTS detections_telemetry_event_ids "
                              "(id BIGINT)");
    // The table is an ordinary one that outlives the test, so rows from an earlier run on the same
    // database are removed first.
    server_test::runStatement(*observer, "DELETE FROM detections_telemetry_event_ids");
    // Id 2 is listed twice and must still give a single entry in the result.
    server_test::runStatement(*observer,
                              "INSERT INTO detections_telemetry_event_ids VALUES (2), (4), (2)");
    // Entry 4 is expected to be overwritten and entry 9 to survive, which shows that the read
    // merges into the map. With the new entry for event 2 that makes three.
    std::unordered_map<long long, std::pair<std::string, int>> info{{4, {"stale", 0}},
                                                                    {9, {"kept", 1}}};
    std::unordered_map<long long, da::AdditionalHashes> hashes{{9, {}}};
    ASSERT_TRUE(access_->collectDetectionsTelmetryEventsInfo("detections_telemetry_event_ids", "id",
                                                             &cache_, &info, &hashes))
        << testing::PrintToString(reporting_.messages());
    ASSERT_EQ(info.size(), 3U);
    // The first member is text in the form of a JSON array of paths, the second the event's
    // operation code.
    EXPECT_EQ(info.at(2), (std::pair<std::string, int>{"[\"users/a/report.txt\"]", 25}));
    EXPECT_EQ(info.at(4).second, 21);
    EXPECT_EQ(info.at(9).first, "kept");
    // File events concern no module; the map is the read's alone.
    EXPECT_TRUE(hashes.empty());

    // The names go into the statement's text: only plain identifiers.
    for (const auto& [table, column] :
         {std::pair{"detections_telemetry_event_ids", "id) OR (1"}, std::pair{"events e,", "id"}}) {
        // The log is cleared so that the error counted below belongs to this pair. One pair has a
        // bad column name, the other a bad table name.
        reporting_.lines.clear();
        EXPECT_FALSE(
            access_->collectDetectionsTelmetryEventsInfo(table, column, &cache_, &info, &hashes));
        EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U) << table;
    }
    // The refused calls have neither added to the map nor emptied it.
    EXPECT_EQ(info.size(), 3U);
}

}  // namespace

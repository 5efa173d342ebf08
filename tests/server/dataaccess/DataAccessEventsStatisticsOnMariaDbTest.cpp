// The histogram of stored events per executable against a real MariaDB with the project's
// schema: which executables count, how their counts fall into bins, and what a failed read
// leaves.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/StatisticsRecords.h"
#include "support/MariaDbSuite.h"

namespace {

constexpr const char* kEventsPerExecutableDatabase = test_support::MariaDbServer::kSchemaDatabase;

class DataAccessEventsStatisticsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kEventsPerExecutableDatabase, ""); }

    void SetUp() override { prepare(kEventsPerExecutableDatabase, {"events", "processes"}); }

    // `count` events of process `process`, ids from `firstId` on.
    void addEvents(long long process, int count, long long firstId) {
        std::vector<std::string> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(
                fmt::format("({}, '2026-01-01 00:00:00', 1, 1, {})", firstId + i, process));
        }
        run("INSERT INTO events (eventId, timestamp, client, opcode, process) VALUES " +
            fmt::format("{}", fmt::join(rows, ", ")));
    }
};

TEST_F(DataAccessEventsStatisticsOnMariaDb, ExecutablesFallIntoDecimalBinsOfTheirEventCounts) {
    // Module 100 has 3 events; 200 has 12 over two processes; 300 none; 400 has 9 and 500 has
    // 10, the edges of a bin. Process 7 runs no known module and does not count.
    run("INSERT INTO processes (processId, clientId, moduleId) VALUES (1, 1, 100), (2, 1, 200), "
        "(3, 1, 200), (4, 1, 300), (5, 1, 400), (6, 1, 500), (7, 1, NULL)");
    addEvents(1, 3, 1);
    addEvents(2, 5, 100);
    addEvents(3, 7, 200);
    addEvents(5, 9, 300);
    addEvents(6, 10, 400);
    addEvents(7, 2, 500);

    std::vector<da::EventsPerExecutableBin> bins{{7, 7, 7}};
    ASSERT_TRUE(access_->getEventsPerExecutable(&bins, false));
    EXPECT_EQ(bins, (std::vector<da::EventsPerExecutableBin>{{7, 7, 7}, {1, 9, 2}, {10, 99, 2}}));

    bins.clear();
    ASSERT_TRUE(access_->getEventsPerExecutable(&bins, true));
    EXPECT_EQ(bins, (std::vector<da::EventsPerExecutableBin>{{0, 0, 1}, {1, 9, 2}, {10, 99, 2}}));
}

TEST_F(DataAccessEventsStatisticsOnMariaDb, NoExecutablesGiveNoBinsAndAnErrorReachesTheCaller) {
    std::vector<da::EventsPerExecutableBin> bins;
    ASSERT_TRUE(access_->getEventsPerExecutable(&bins, true));
    EXPECT_TRUE(bins.empty());

    run("RENAME TABLE processes TO processes_away");
    EXPECT_THROW(access_->getEventsPerExecutable(&bins, true), dbc::SQLException);
    run("RENAME TABLE processes_away TO processes");
    EXPECT_TRUE(bins.empty());
}

}  // namespace

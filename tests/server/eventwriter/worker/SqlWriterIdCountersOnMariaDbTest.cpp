// The process-wide event and process id counters of the writer workers, started from a real
// MariaDB with the project's schema through the server's own data access.

#include "server/eventwriter/worker/SqlWriterIdCounters.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::runStatement;

constexpr const char* kIdCountersDatabase = test_support::MariaDbServer::kSchemaDatabase;

// One MariaDB server serves the whole suite, while each test builds its own connection, pool and
// data access. The id counters belong to the process rather than to the fixture, so they are
// cleared on both sides of every test. Otherwise a counter started by one test would still be
// running in the next.
class SqlWriterIdCountersOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kIdCountersDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        sql_writer_ids::clearIdCounters();
        // Without a server, pool_ and access_ stay null and server_ must not be dereferenced, so
        // the setup ends here with only the counters cleared.
        if (!server_) {
            return;
        }
        // This connection stands apart from the pool, so the tests can store rows directly without
        // going through the data access under test.
        observer_ = server_->connect(kIdCountersDatabase);
        // Rows outlive a test because the database is shared by the suite. A leftover row would
        // raise the stored maximum, and the test that expects empty tables would no longer start
        // at kFirstId.
        for (const char* table : {"events", "processes"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kIdCountersDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override {
        sql_writer_ids::clearIdCounters();
        DataAccess::resetProcessStateForTesting();
    }

    // Members are destroyed from the last to the first. access_ holds raw pointers to reporting_,
    // pool_ and handler_, so it must stay declared after them.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(SqlWriterIdCountersOnMariaDb, StartAfterTheLargestStoredIdOrAtTheFirstOfAnEmptyTable) {
    // Empty tables: both counters begin at the first id.
    sql_writer_ids::initialiseIdCounters(*access_);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), sql_writer_ids::kFirstId);
    // A call without an argument takes exactly one id, which is why the next value is kFirstId +
    // 1.
    EXPECT_EQ(sql_writer_ids::takeEventIds(), sql_writer_ids::kFirstId + 1);
    EXPECT_EQ(sql_writer_ids::takeProcessIds(), sql_writer_ids::kFirstId);

    // Rows stored after the start change nothing until the counters are cleared.
    runStatement(*observer_,
                 "INSERT INTO events (eventId, timestamp, client, opcode) VALUES "
                 "(7, '2024-01-01', 1, 1), (500, '2024-01-01', 1, 1)");
    runStatement(*observer_, "INSERT INTO processes (processId) VALUES (3), (41)");
    // The counters are already running, so this call must not adopt the new maximum. The next
    // event id continues at kFirstId + 2 and does not jump to 501.
    sql_writer_ids::initialiseIdCounters(*access_);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), sql_writer_ids::kFirstId + 2);

    sql_writer_ids::clearIdCounters();
    // A cleared counter refuses to give out ids until it is initialised again.
    EXPECT_THROW(sql_writer_ids::takeEventIds(), std::logic_error);
    sql_writer_ids::initialiseIdCounters(*access_);
    // The largest stored event id is 500, so the block of three starts at 501 and covers 501, 502
    // and 503. The next single id is therefore 504. For the processes the maximum 41 gives 42.
    EXPECT_EQ(sql_writer_ids::takeEventIds(3), 501);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), 504);
    EXPECT_EQ(sql_writer_ids::takeProcessIds(), 42);
}

TEST_F(SqlWriterIdCountersOnMariaDb, BlocksTakenFromTwoThreadsNeverOverlap) {
    sql_writer_ids::initialiseIdCounters(*access_);
    constexpr int kBlocks = 2000;
    constexpr std::int64_t kBlockSize = 3;
    // Each thread appends to its own vector, so the only state the two threads share is the
    // counter itself.
    std::vector<std::int64_t> firsts[2];
    std::vector<std::thread> threads;
    for (auto& taken : firsts) {
        threads.emplace_back([&taken] {
            for (int i = 0; i < kBlocks; ++i) {
                taken.push_back(sql_writer_ids::takeEventIds(kBlockSize));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::int64_t> all = firsts[0];
    all.insert(all.end(), firsts[1].begin(), firsts[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * kBlocks);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Sorted, the first ids must run kFirstId, kFirstId + 3, kFirstId + 6 and so on without a
        // break. Overlapping blocks would show as a smaller step or a repeat, and a lost block as
        // a larger step.
        EXPECT_EQ(all[i], sql_writer_ids::kFirstId + static_cast<std::int64_t>(i) * kBlockSize)
            << "block " << i;
    }
}

// A started counter asks no second time; a failed read leaves that counter unstarted, and the
// next worker's start reads it again.
TEST(SqlWriterIdCounters, AskTheMaximaOnceAndAgainAfterAFailedRead) {
    using ::testing::_;
    using ::testing::DoAll;
    using ::testing::Return;
    using ::testing::SetArgPointee;
    using ::testing::StrEq;
    // This test runs without the fixture, so it has to clear the process-wide counters itself,
    // here and at its end.
    sql_writer_ids::clearIdCounters();
    MockDataAccess access;
    {
        ::testing::InSequence order;
        // The event maximum may be read just once, although initialiseIdCounters runs three times
        // below. A second read would break this expectation.
        EXPECT_CALL(access, getMinMax(StrEq("events"), StrEq("eventId"), _))
            .WillOnce(DoAll(SetArgPointee<2>(da::IdRange{1, 9}), Return(true)));
        EXPECT_CALL(access, getMinMax(StrEq("processes"), StrEq("processId"), _))
            .WillOnce(Return(false));
        EXPECT_CALL(access, getMinMax(StrEq("processes"), StrEq("processId"), _))
            .WillOnce(DoAll(SetArgPointee<2>(da::IdRange{2, 20}), Return(true)));
    }
    // The events counter has started by the time the processes read fails, so the exception leaves
    // one counter running and the other not.
    EXPECT_THROW(sql_writer_ids::initialiseIdCounters(access), std::runtime_error);
    EXPECT_THROW(sql_writer_ids::takeProcessIds(), std::logic_error);
    // This call reads only the processes maximum, and the one after it reads nothing. The counters
    // then continue from 9 and 20, giving 10 and 21.
    sql_writer_ids::initialiseIdCounters(access);
    sql_writer_ids::initialiseIdCounters(access);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), 10);
    EXPECT_EQ(sql_writer_ids::takeProcessIds(), 21);
    sql_writer_ids::clearIdCounters();
}

}  // namespace

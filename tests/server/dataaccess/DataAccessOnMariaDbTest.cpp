// The DataAccess retry wrappers against a real MariaDB through the connection pool: a real lock
// wait, a real deadlock and a killed session, each through retrySqlCall and
// retrySqlTransaction. What another session sees is checked, and the caller's list, which a
// failed attempt appended to, holds one attempt's rows.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;
using server_test::waitForSessions;

constexpr const char* kRetryDatabase = "retried";

enum class RetryWrapper { Call, Transaction };

class DataAccessOnMariaDb : public test_support::MariaDbSuite,
                            public ::testing::WithParamInterface<RetryWrapper> {
protected:
    static void SetUpTestSuite() {
        startMariaDb(
            fmt::format("CREATE DATABASE {0};"
                        "CREATE TABLE {0}.counted (id INT PRIMARY KEY, v INT NOT NULL) "
                        "ENGINE=InnoDB;",
                        kRetryDatabase));
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        observer_ = server_->connect(kRetryDatabase);
        runStatement(*observer_, "DELETE FROM counted");
        runStatement(*observer_, "INSERT INTO counted VALUES (1, 0), (2, 0)");
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kRetryDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
        installWait([] {});
    }

    void TearDown() override {
        if (other_.joinable()) {
            other_.join();
        }
        DataAccess::resetProcessStateForTesting();
    }

    // Every pause between attempts runs `betweenAttempts` instead of sleeping.
    void installWait(std::function<void()> betweenAttempts) {
        SqlRetryWait wait;
        wait.backoffSeed = 3;
        wait.wait = [this, betweenAttempts](std::int64_t) {
            ++waits_;
            betweenAttempts();
            return false;
        };
        DataAccess::setRetryWaitForTesting(wait);
    }

    // `work` through the wrapper under test, its appends to `found_` guarded.
    void runGuarded(const std::function<void(dbc::Connection&)>& work) {
        const da::SqlSizeGuard guard(&found_);
        const auto operation = [&](dbc::Connection* connection) {
            ++attempts_;
            found_.push_back(firstRowOf(*connection, "SELECT CONNECTION_ID()").at(0));
            work(*connection);
            return true;
        };
        const bool result = GetParam() == RetryWrapper::Call
                                ? access_->retrySqlCall(operation, guard.onRetry())
                                : access_->retrySqlTransaction(operation, guard.onRetry());
        EXPECT_TRUE(result);
    }

    std::string storedRows() {
        return firstRowOf(*observer_, "SELECT GROUP_CONCAT(id, '=', v ORDER BY id) FROM counted")
            .at(0);
    }

    // The retry logged at debug level name the error that each failed attempt met.
    void expectRetriedOnceAfter(int code) {
        EXPECT_EQ(attempts_, 2);
        std::vector<std::string> retries;
        for (const std::string& line : reporting_.messagesAt(ReportingLevelDebug)) {
            if (line.rfind("Sql error ", 0) == 0) {
                retries.push_back(line);
            }
        }
        ASSERT_EQ(retries.size(), 1U) << ::testing::PrintToString(reporting_.messages());
        EXPECT_EQ(retries[0].rfind(fmt::format("Sql error {}.", code), 0), 0U) << retries[0];
        EXPECT_TRUE(reporting_.messagesAt(ReportingLevelCritical).empty());
        // One row from before the operation, one from the attempt that succeeded.
        ASSERT_EQ(found_.size(), 2U);
        EXPECT_EQ(found_[0], "before");
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    std::vector<std::string> found_{"before"};
    std::thread other_;
    int attempts_ = 0;
    int waits_ = 0;
};

TEST_P(DataAccessOnMariaDb, ALockWaitIsRetriedOnTheSameSession) {
    auto holder = server_->connect(kRetryDatabase);
    runStatement(*holder, "START TRANSACTION");
    runStatement(*holder, "UPDATE counted SET v = 100 WHERE id = 1");
    // The holder finishes while the wrapper waits.
    installWait([&] { runStatement(*holder, "COMMIT"); });
    runGuarded([](dbc::Connection& connection) {
        runStatement(connection, "SET SESSION innodb_lock_wait_timeout = 1");
        runStatement(connection, "UPDATE counted SET v = v + 1 WHERE id IN (1, 2)");
    });
    expectRetriedOnceAfter(1205);
    EXPECT_EQ(waits_, 1);
    EXPECT_EQ(storedRows(), "1=101,2=1");
}

TEST_P(DataAccessOnMariaDb, ADeadlockVictimIsRunAgain) {
    // The holder changed more rows, so the server picks the wrapper's attempt as the victim.
    auto holder = server_->connect(kRetryDatabase);
    std::string holderError;
    runStatement(*holder, "START TRANSACTION");
    runStatement(*holder, "INSERT INTO counted VALUES (3, 0), (4, 0), (5, 0)");
    runStatement(*holder, "UPDATE counted SET v = v + 100 WHERE id = 2");
    // Once the attempt waits for row 2, having locked row 1, the holder asks for row 1.
    other_ = std::thread([&] {
        // The server refreshes what innodb_trx shows only when it was not read for a tenth of
        // a second, so the poll is slower than that; the join leaves out stale rows of earlier
        // cases.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (firstRowOf(*observer_,
                          "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN "
                          "information_schema.processlist p ON p.ID = t.trx_mysql_thread_id "
                          "WHERE t.trx_state = 'LOCK WAIT' AND p.INFO LIKE 'UPDATE counted%'")
                       .at(0) == "0" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        try {
            runStatement(*holder, "UPDATE counted SET v = v + 100 WHERE id = 1");
            runStatement(*holder, "COMMIT");
        } catch (const std::exception& error) {
            holderError = error.what();
        }
    });
    // A deadlock is retried at once, without a pause; the holder may still be finishing, and
    // the next attempt then waits for its locks.
    runGuarded([](dbc::Connection& connection) {
        runStatement(connection, "UPDATE counted SET v = v + 1 WHERE id IN (1, 2)");
    });
    other_.join();
    EXPECT_EQ(holderError, "");
    expectRetriedOnceAfter(1213);
    EXPECT_EQ(storedRows(), "1=101,2=101,3=0,4=0,5=0");
}

TEST_P(DataAccessOnMariaDb, AKilledSessionIsReplacedFromThePool) {
    runGuarded([&](dbc::Connection& connection) {
        if (attempts_ == 1) {
            const std::string id = firstRowOf(connection, "SELECT CONNECTION_ID()").at(0);
            runStatement(*observer_, "KILL " + id);
            ASSERT_TRUE(waitForSessions(*observer_, "ID = " + id, 0));
        }
        runStatement(connection, "UPDATE counted SET v = v + 1 WHERE id = 1");
        runStatement(connection, "INSERT INTO counted VALUES (3, 1)");
    });
    EXPECT_EQ(attempts_, 2);
    EXPECT_EQ(waits_, 1);
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelCritical).empty());
    ASSERT_EQ(found_.size(), 2U);
    EXPECT_EQ(found_[0], "before");
    EXPECT_EQ(storedRows(), "1=1,2=0,3=1");
    // The dead session was dropped when the wrapper asked the pool for another.
    EXPECT_EQ(firstRowOf(*observer_,
                         "SELECT COUNT(*) FROM information_schema.processlist WHERE "
                         "ID = " +
                             found_[1])
                  .at(0),
              "1");
}

INSTANTIATE_TEST_SUITE_P(Wrappers, DataAccessOnMariaDb,
                         ::testing::Values(RetryWrapper::Call, RetryWrapper::Transaction),
                         [](const ::testing::TestParamInfo<RetryWrapper>& info) {
                             return info.param == RetryWrapper::Call ? std::string("Call")
                                                                     : std::string("Transaction");
                         });

}  // namespace

// The DataAccess frame over recording connections and an injected waiter: what the retry
// wrappers run, on which connection, what they log and what they leave in the caller's lists.
// No case sleeps.

#include "server/dataaccess/DataAccess.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "localisation/Language.h"
#include "server/MySQLException.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// An empty message becomes "error" and the code, so 1205 gives "error 1205". The state HY000 and
// the statement "UPDATE t" are fixed, and kFrameFailure repeats both: change them together.
dbc::my_sql::MySQLException frameTestError(int code, std::string message = "") {
    return dbc::my_sql::MySQLException(message.empty() ? fmt::format("error {}", code) : message,
                                       "HY000", code, "UPDATE t");
}

// Hands out a new recording connection per request and keeps them in order.
class RecordingConnectionManager : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        // Recorded before the hand-out, so a test can check that the attempt limit given to
        // DataAccess arrives here unchanged.
        attemptsAsked.push_back(attempts);
        handedOut.push_back(std::make_shared<test_support::RecordingConnection>());
        return handedOut.back();
    }
    const std::string& getHost() const override { return host; }

    std::string host = "db.example";
    std::vector<int> attemptsAsked;
    // Shared ownership keeps each connection alive for the whole test: its log can be read after
    // DataAccess lets go of it, and no address in runsOn_ is reused by a later connection.
    std::vector<std::shared_ptr<test_support::RecordingConnection>> handedOut;
};

class DataAccessFrame : public ::testing::Test {
protected:
    void SetUp() override {
        SqlRetryWait wait;
        wait.backoffSeed = 3;
        // Only records the requested time and returns at once. The retry tests rely on the call
        // going on after a wait that returned false.
        wait.wait = [this](std::int64_t microseconds) {
            waits_.push_back(microseconds);
            return false;
        };
        // The setter is static while the lambda holds this fixture's address, so the waiter must
        // not outlive the test. TearDown resets the process state for that reason.
        DataAccess::setRetryWaitForTesting(wait);
    }
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    DataAccess makeAccess(unsigned attemptLimit = 10) {
        return DataAccess(&reporting_, &connections_, nullptr, &handler_, nullptr, attemptLimit);
    }

    // An operation that throws `errors` in turn, then returns `result`; it records the
    // connection of every run.
    std::function<bool(dbc::Connection*)> failingThen(std::vector<int> errors, bool result = true) {
        // errors and result are copied because the returned function outlives the parameters. The
        // run number is the size of runsOn_, which belongs to the fixture: a second failingThen in
        // the same test would go on counting instead of starting at one.
        return [this, errors, result](dbc::Connection* connection) {
            runsOn_.push_back(connection);
            // The push above makes the size the current run, counted from 1. With {1205, 1205},
            // runs 1 and 2 throw errors[0] and errors[1], and run 3 returns result.
            if (runsOn_.size() <= errors.size()) {
                throw frameTestError(errors[runsOn_.size() - 1]);
            }
            return result;
        };
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingConnectionManager connections_;
    RecordingReporting reporting_;
    std::vector<std::int64_t> waits_;
    std::vector<dbc::Connection*> runsOn_;
};

TEST_F(DataAccessFrame, StartsWithTheDefaultsAndStoresItsSettings) {
    DataAccess access = makeAccess(7);
    EXPECT_EQ(access.getLanguage(), Language::EN_US);
    EXPECT_FALSE(access.isIncidentAuditSuppressed());
    access.setLanguage(Language::JA_JP);
    access.setAuditDisabled(true);
    EXPECT_EQ(access.getLanguage(), Language::JA_JP);
    EXPECT_TRUE(access.isIncidentAuditSuppressed());
    EXPECT_EQ(access.getDbmsType(), EDbmsType::MySql);
    // Both ways of getting a connection must pass on the limit of 7, hence two entries in
    // attemptsAsked.
    access.getConnection();
    access.getNewConnection();
    EXPECT_EQ(connections_.attemptsAsked, (std::vector<int>{7, 7}));
}

TEST_F(DataAccessFrame, LockWaitsAreWaitedOutOnTheSameConnection) {
    DataAccess access = makeAccess();
    // 1205 is MySQL's lock wait timeout. Two errors and then a success make three runs with two
    // waits between them.
    EXPECT_TRUE(access.retrySqlCall(failingThen({1205, 1205})));
    ASSERT_EQ(runsOn_.size(), 3U);
    EXPECT_EQ(connections_.handedOut.size(), 1U);
    EXPECT_EQ(runsOn_[0], runsOn_[2]);
    ASSERT_EQ(waits_.size(), 2U);
    // 1 s then 4 s, each within half its value either way.
    EXPECT_GE(waits_[0], 500000);
    // The times are microseconds. The bounds admit the whole spread around the backoff, so the
    // test does not hang on the exact numbers that the seed yields.
    EXPECT_LE(waits_[0], 1500000);
    EXPECT_GE(waits_[1], 2000000);
    EXPECT_LE(waits_[1], 6000000);
    const auto debug = reporting_.messagesAt(ReportingLevelDebug);
    ASSERT_EQ(debug.size(), 2U);
    EXPECT_TRUE(debug[0].ends_with("retrying 1 time")) << debug[0];
    EXPECT_TRUE(debug[1].ends_with("retrying 2 time")) << debug[1];
}

TEST_F(DataAccessFrame, DeadlocksAreRetriedAtOnce) {
    DataAccess access = makeAccess();
    EXPECT_TRUE(access.retrySqlCall(failingThen({1213})));
    // The waiter is still called after a deadlock (1213), with a time of zero, so the list holds
    // one 0 and is not empty.
    EXPECT_EQ(waits_, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(connections_.handedOut.size(), 1U);
    EXPECT_NE(reporting_.messagesAt(ReportingLevelDebug).at(0).find("Waiting 0ms"),
              std::string::npos);
}

TEST_F(DataAccessFrame, ALostConnectionIsReplacedBeforeTheNextRun) {
    DataAccess access = makeAccess();
    // 2013 is a connection lost during a query. The second run returns false, which is handed to
    // the caller as a result and does not cause a third run.
    EXPECT_FALSE(access.retrySqlCall(failingThen({2013}, false)));
    ASSERT_EQ(runsOn_.size(), 2U);
    ASSERT_EQ(connections_.handedOut.size(), 2U);
    EXPECT_EQ(runsOn_[0], connections_.handedOut[0].get());
    EXPECT_EQ(runsOn_[1], connections_.handedOut[1].get());
}

// Errors that end the call after one run: which message, if any, and that onRetry ran once.
struct FinalErrorCase {
    const char* name;
    int code;
    // With a limit of 1 even an error that is otherwise retried, such as 1205, is final.
    unsigned attemptLimit;
    // The exact critical messages in order; empty means that the error reaches the caller with
    // nothing logged at that level.
    std::vector<std::string> critical;
};

class DataAccessFinalErrors : public DataAccessFrame,
                              public ::testing::WithParamInterface<FinalErrorCase> {};

TEST_P(DataAccessFinalErrors, EndTheCallAfterOneRun) {
    const FinalErrorCase& c = GetParam();
    DataAccess access = makeAccess(c.attemptLimit);
    int retries = 0;
    try {
        // The code is queued twice so that an unwanted retry shows: with a limit of 10 a third run
        // would succeed and reach ADD_FAILURE.
        access.retrySqlCall(failingThen({c.code, c.code}), [&] { ++retries; });
        ADD_FAILURE() << "no error";
    } catch (const dbc::SQLException& error) {
        EXPECT_EQ(error.getErrorCode(), c.code);
    }
    EXPECT_EQ(runsOn_.size(), 1U);
    // onRetry runs even though no further run follows, so a caller's lists are also rolled back
    // when the call fails for good.
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelCritical), c.critical);
    EXPECT_TRUE(waits_.empty());
}

// One argument fills both places: 1045 gives "Sql error 1045. HY000 error 1045." and so on. The
// second one is the default message of frameTestError.
const std::string kFrameFailure = "Sql error {0}. HY000 error {0}. Failing statement: 'UPDATE t'";

// The names become part of the test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DataAccessFinalErrors,
    ::testing::Values(
        FinalErrorCase{"AccessDenied",
                       1045,
                       10,
                       {fmt::format(fmt::runtime(kFrameFailure), 1045) +
                        ". Database access denied, check user/password. Transaction dropped!"}},
        FinalErrorCase{"DuplicateEntry", 1062, 10, {}},
        FinalErrorCase{"OneAttempt",
                       1205,
                       1,
                       {fmt::format(fmt::runtime(kFrameFailure), 1205) +
                        ". Max retransmission count=1 exceeded. Transaction dropped!"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataAccessFrame, ATransactionCommitsAFalseResultAndRollsBackAForeignError) {
    DataAccess access = makeAccess();
    // false is a result, not a failure, so the transaction is still committed.
    EXPECT_FALSE(access.retrySqlTransaction([](dbc::Connection*) { return false; }));
    ASSERT_EQ(connections_.handedOut.size(), 1U);
    EXPECT_EQ(connections_.handedOut[0]->log->notices,
              (std::vector<std::string>{"started", "committed"}));
    EXPECT_EQ(connections_.handedOut[0]->log->texts().back(),
              handler_.getStatement(ESqlStatement::COMMIT).text);

    int runs = 0;
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and would not fit an operation returning bool.
    EXPECT_THROW(access.retrySqlTransaction([&](dbc::Connection*) -> bool {
        ++runs;
        throw std::runtime_error("not SQL");
    }),
                 std::runtime_error);
    EXPECT_EQ(runs, 1);
    // The second transaction took a connection of its own, so its log is at index 1 and the commit
    // above cannot mix with the rollback.
    ASSERT_EQ(connections_.handedOut.size(), 2U);
    EXPECT_EQ(connections_.handedOut[1]->log->notices,
              (std::vector<std::string>{"started", "rolled back"}));
    EXPECT_EQ(connections_.handedOut[1]->log->texts().back(),
              handler_.getStatement(ESqlStatement::ROLLBACK).text);
}

TEST_F(DataAccessFrame, ARetriedAttemptDoesNotAppendAgainWhatAFailedOneAppended) {
    DataAccess access = makeAccess();
    std::vector<int> rows{7};
    std::string names = "kept";
    int runs = 0;
    // Built while rows is {7} and names is "kept", the state that onRetry has to restore. Made any
    // later, it would keep part of a failed run.
    const da::SqlSizeGuard guard(&rows, &names);
    EXPECT_TRUE(access.retrySqlCall(
        [&](dbc::Connection*) {
            rows.push_back(1);
            rows.push_back(2);
            names += ",one";
            // Throws after all the appends, so the failed run leaves {7, 1, 2} and "kept,one"
            // behind. Without the guard the second run would end with {7, 1, 2, 1, 2} and
            // "kept,one,one".
            if (++runs == 1) {
                throw frameTestError(1205);
            }
            return true;
        },
        guard.onRetry()));
    EXPECT_EQ(rows, (std::vector<int>{7, 1, 2}));
    EXPECT_EQ(names, "kept,one");
}

TEST_F(DataAccessFrame, TablespaceRepairPicksTheTableNamedAsAWholeWord) {
    DataAccess access = makeAccess();
    // "events" comes first and is a prefix of the other name, so a plain substring search in list
    // order would stop at the wrong table.
    const std::vector<std::string> tables{"events", "events_archive"};
    int runs = 0;
    try {
        access.retrySqlCallWithTablespaceRepair(
            [&](dbc::Connection*) -> bool {
                ++runs;
                throw frameTestError(1812, "Tablespace is missing for table `db`.`events_archive`");
            },
            tables);
        ADD_FAILURE() << "no error";
    } catch (const dbc::SQLException& error) {
        // No table has a definition, so the caught error leaves after the message.
        EXPECT_EQ(error.getErrorCode(), 1812);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"The problematic table will be recreated. Tablespace is "
                                        "missing for table `db`.`events_archive`"}));
    // The repair stops before any SQL: neither a drop nor a create may reach a connection when
    // there is no definition to rebuild from.
    for (const auto& connection : connections_.handedOut) {
        EXPECT_TRUE(connection->log->statements.empty());
    }
}

TEST_F(DataAccessFrame, TablespaceRepairLeavesOtherErrorsAndUnnamedTablesAlone) {
    DataAccess access = makeAccess();
    const std::vector<std::string> tables{"events"};
    EXPECT_THROW(access.retrySqlCallWithTablespaceRepair(
                     [](dbc::Connection*) -> bool {
                         // The code is the repairable one, but "events" is followed by a digit
                         // here and so is not a whole word.
                         throw frameTestError(1812, "Tablespace is missing for table `events2`");
                     },
                     tables),
                 dbc::SQLException);
    // The reverse case: the table is named exactly, but 1062 is not a tablespace error.
    EXPECT_THROW(
        access.retrySqlCallWithTablespaceRepair(
            [](dbc::Connection*) -> bool { throw frameTestError(1062, "events"); }, tables),
        dbc::SQLException);
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());
    EXPECT_FALSE(access.recreateTable("events"));
}

}  // namespace

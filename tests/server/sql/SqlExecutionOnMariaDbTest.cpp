// Transactions, temporary objects, the retry loop, the action-history store and the column
// utilities against a real MariaDB: what another session sees, what the server itself reads
// back, and real lock waits and killed sessions retried to success.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/SqlLikePattern.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/TemporaryTable.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::errorOf;
using server_test::firstRowOf;
using server_test::runStatement;
using server_test::statementOf;
using server_test::waitForSessions;

// The tests work in the schema's own database because the action-history store needs the
// action_history table that the schema creates there.
constexpr const char* kExecutionDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Two sessions share the work. connection_ runs the code under test, while observer_ stays outside
// its transactions, so it sees committed rows only and can kill the other session.
class SqlExecutionOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        // These tables are added beside the schema's. stored_rows names InnoDB because the tests
        // depend on rollback and row locks. The fixed BINARY lengths are those of the hashes and
        // the UUID, so the values come back without padding.
        startMariaDbWithSchema(kExecutionDatabase, R"(
CREATE TABLE stored_rows (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB;
CREATE TABLE like_texts (id INT PRIMARY KEY, t VARCHAR(64) CHARACTER SET utf8mb4 NOT NULL);
CREATE TABLE typed_values (id INT PRIMARY KEY, i64 BIGINT, u64 BIGINT UNSIGNED, i32 INT,
  u32 INT UNSIGNED, flag TINYINT, txt VARCHAR(64) CHARACTER SET utf8mb4,
  wtxt VARCHAR(64) CHARACTER SET utf8mb4, at DATETIME NULL, sha1 BINARY(20), sha256 BINARY(32),
  uuid BINARY(16) NULL, md5 BINARY(16) NULL);
)");
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is nothing to connect to, and both connections stay null.
        if (!server_) {
            return;
        }
        connection_ = server_->connect(kExecutionDatabase);
        observer_ = server_->connect(kExecutionDatabase);
        // The database is shared by all tests of the suite, so each one starts by emptying the
        // tables that any of them fills.
        for (const char* table : {"stored_rows", "like_texts", "typed_values", "action_history"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
    }

    // The rows of stored_rows as another session sees them: "id=v" in id order.
    std::string storedRows() {
        // GROUP_CONCAT over no rows is NULL; COALESCE turns that into an empty string, so an empty
        // table reads as "" and two rows as "2=2,3=3".
        const auto row = firstRowOf(
            *observer_,
            "SELECT COALESCE(GROUP_CONCAT(id, '=', v ORDER BY id), '') FROM stored_rows");
        return row.at(0);
    }

    // The connection is a parameter because the answer depends on the session: temporary tables
    // and uncommitted rows exist only for their own.
    std::string countOn(dbc::Connection& connection, const std::string& table) {
        return firstRowOf(connection, "SELECT COUNT(*) FROM " + table).at(0);
    }

    // Kills the session of `victim` and waits until the server has ended it.
    void killSessionOf(dbc::Connection& victim) {
        // The id has to be read first, while the victim can still answer.
        const std::string id = firstRowOf(victim, "SELECT CONNECTION_ID()").at(0);
        runStatement(*observer_, "KILL " + id);
        // KILL returns before the session has ended. Without the wait, the victim's next statement
        // could still succeed and its locks could still be held. The assertion leaves only this
        // helper, so the calling test goes on after a failure.
        ASSERT_TRUE(waitForSessions(*observer_, "ID = " + id, 0));
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    // Records what the code reports; tests that expect silence check that `lines` is empty.
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
};

TEST_F(SqlExecutionOnMariaDb, RowsAreStoredOnlyWhenCommitted) {
    {
        // The constructor starts the transaction and the destructor ends it. With neither
        // setCommit nor commit called, that end is a rollback, so row 1 is never seen by the
        // observer.
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (1, 1)");
        EXPECT_EQ(storedRows(), "");
    }
    EXPECT_EQ(storedRows(), "");
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (2, 2)");
        // Only marks the transaction: the COMMIT itself is sent when the scope ends, so the row is
        // checked after the brace.
        transaction.setCommit();
    }
    EXPECT_EQ(storedRows(), "2=2");
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (3, 3)");
        transaction.commit();
        // Visible before the scope ends; the end then changes nothing.
        EXPECT_EQ(storedRows(), "2=2,3=3");
        // After commit() the session is back to committing every statement by itself, so row 4 is
        // stored although no commit follows it.
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (4, 4)");
    }
    // Outside a transaction the session commits each statement itself.
    EXPECT_EQ(storedRows(), "2=2,3=3,4=4");
    EXPECT_TRUE(reporting_.lines.empty());
}

// The same failure takes two routes. An explicit commit() throws to its caller, while the commit
// at the end of a scope happens in a destructor, which cannot let an exception out and reports an
// error instead.
TEST_F(SqlExecutionOnMariaDb, ACommitThatFailsIsThrownOrLogged) {
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (1, 1)");
        // The session dies between the insert and the commit, so the server rolls the row back and
        // COMMIT meets a lost connection.
        killSessionOf(*connection_);
        const auto error = errorOf([&] { transaction.commit(); });
        EXPECT_TRUE(error.isConnectionError(false)) << describeSqlException(error, true);
    }
    // The second half needs a living session again; the same connection object gets a new one.
    connection_->reconnect();
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (2, 2)");
        transaction.setCommit();
        killSessionOf(*connection_);
    }
    EXPECT_EQ(storedRows(), "");
    const auto errors = reporting_.messagesAt(ReportingLevelError);
    // Exactly one message: the failure that was thrown in the first half is not logged as an error
    // as well.
    ASSERT_EQ(errors.size(), 1U);
    // rfind with position 0 tests for a prefix. The code is left open after "20" because a lost
    // connection can show as 2006 or as 2013, depending on when the client notices it.
    EXPECT_EQ(errors[0].rfind("SqlTransaction: commit failed, the transaction's changes are lost. "
                              "Sql error 20",
                              0),
              0U)
        << errors[0];
    EXPECT_NE(errors[0].find("Failing statement: 'COMMIT'"), std::string::npos) << errors[0];
}

TEST_F(SqlExecutionOnMariaDb, ARealLockWaitIsRetriedWithoutReconnecting) {
    runStatement(*observer_, "INSERT INTO stored_rows VALUES (5, 0)");
    // A third session keeps the row locked with an uncommitted update, so the work below runs into
    // a real lock wait.
    auto holder = server_->connect(kExecutionDatabase);
    runStatement(*holder, "START TRANSACTION");
    runStatement(*holder, "UPDATE stored_rows SET v = 1 WHERE id = 5");
    // The wait gives up after one second in place of the server's much longer default, which keeps
    // the test short.
    runStatement(*connection_, "SET SESSION innodb_lock_wait_timeout = 1");
    std::vector<std::int64_t> waits;
    int failures = 0;
    retrySqlCall(
        &reporting_,
        [&] {
            // The transaction belongs inside the retried work: when the update throws, its
            // destructor rolls back, and the next attempt starts a new one. A lock wait timeout by
            // default undoes only the statement, not the transaction around it.
            SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
            // Adding to the value instead of setting it shows both that the second attempt saw the
            // holder's committed 1 and that the work took effect once: 1 + 10 = 11.
            runStatement(*connection_, "UPDATE stored_rows SET v = v + 10 WHERE id = 5");
            transaction.commit();
        },
        [] { ADD_FAILURE() << "reconnected after a lock wait"; }, [&] { ++failures; }, 10,
        SqlRetryWait{[&](std::int64_t microseconds) {
                         // This callback stands in for the real pause and gets its length in
                         // microseconds.
                         waits.push_back(microseconds);
                         // The lock holder finishes while the loop waits.
                         runStatement(*holder, "COMMIT");
                         // The false lets the loop go on with the next attempt.
                         return false;
                     },
                     3});
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(waits.size(), 1U);
    // The pause is checked as a range, from half a second to one and a half, not as a fixed value.
    EXPECT_GE(waits[0], 500000);
    EXPECT_LE(waits[0], 1500000);
    EXPECT_EQ(storedRows(), "5=11");
    const auto debug = reporting_.messagesAt(ReportingLevelDebug);
    ASSERT_EQ(debug.size(), 1U);
    // 1205 is the server's lock wait timeout and HY000 its general SQL state. The log gives the
    // pause in whole milliseconds, so a wait of 1234567 microseconds reads as 1234ms.
    EXPECT_EQ(debug[0].rfind("Sql error 1205. HY000 ", 0), 0U) << debug[0];
    EXPECT_NE(debug[0].find(fmt::format(". Waiting {}ms and retrying 1 time", waits[0] / 1000)),
              std::string::npos)
        << debug[0];
}

// Every callback adds its name to `steps`, so the order in which the loop calls them is checked
// along with their number.
TEST_F(SqlExecutionOnMariaDb, AKilledSessionIsReconnectedAndTheWorkRedone) {
    std::vector<std::string> steps;
    int attempts = 0;
    retrySqlCall(
        &reporting_,
        [&] {
            steps.emplace_back("attempt");
            SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
            runStatement(*connection_, "INSERT INTO stored_rows VALUES (1, 10)");
            // Only the first attempt loses its session. The insert of row 2 then fails on the dead
            // connection, after row 1 was already inserted.
            if (++attempts == 1) {
                killSessionOf(*connection_);
            }
            runStatement(*connection_, "INSERT INTO stored_rows VALUES (2, 20)");
            transaction.commit();
        },
        [&] {
            steps.emplace_back("reconnect");
            // Reconnecting keeps the connection object, so the pointer that the work hands to its
            // next transaction stays valid.
            connection_->reconnect();
        },
        [&] { steps.emplace_back("failure"); }, 10,
        SqlRetryWait{[&](std::int64_t) {
                         steps.emplace_back("wait");
                         return false;
                     },
                     3});
    // The loop waits before it reconnects, and reconnects before the next attempt, which would
    // otherwise meet the dead session again.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"attempt", "failure", "wait", "reconnect", "attempt"}));
    // The killed session's row went with it; the second attempt stored both.
    EXPECT_EQ(storedRows(), "1=10,2=20");
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelCritical).empty());
}

TEST_F(SqlExecutionOnMariaDb, TemporaryTablesInsideATransactionThatRollsBack) {
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (7, 7)");
        {
            // The returned object stands for the use of the table, not for the table itself: when
            // it ends, the table is emptied but remains in the session.
            auto first = createTemporaryTable(&reporting_, "id INT", &handler_, connection_.get(),
                                              "scratch_ids", true);
            runStatement(*connection_,
                         fmt::format("INSERT INTO {} VALUES (1), (2), (3)", first->name()));
            {
                // The same name on the same connection: the table is there already, rows
                // and all.
                auto second = createTemporaryTable(&reporting_, "id INT", &handler_,
                                                   connection_.get(), "scratch_ids", true);
                // The second creation neither fails nor clears the table, so the three rows
                // inserted through `first` are still there.
                EXPECT_EQ(countOn(*connection_, second->name()), "3");
            }
            // The end of `second` emptied the table although `first` still lives. Two owners of
            // one name share its rows, and the first to end removes them for both.
            EXPECT_EQ(countOn(*connection_, "scratch_ids"), "0");
        }
        auto kept = createTemporaryTable(&reporting_, "id INT", &handler_, connection_.get(),
                                         "kept_ids", true);
        runStatement(*connection_, "INSERT INTO kept_ids VALUES (9), (10)");
        // After release() the object no longer cleans up, so the rows outlive the reset that
        // follows.
        kept->release();
        kept.reset();
        EXPECT_EQ(countOn(*connection_, "kept_ids"), "2");
        // The count succeeds with 0, and not with a missing table: the end of `first` left the
        // table in place.
        EXPECT_EQ(countOn(*connection_, "scratch_ids"), "0");
        // Still inside the transaction: none of this committed it.
        EXPECT_EQ(firstRowOf(*connection_, "SELECT COUNT(*) FROM stored_rows WHERE id = 7").at(0),
                  "1");
    }
    // Row 7 would be visible here if creating or emptying one of the tables had committed the
    // transaction.
    EXPECT_EQ(storedRows(), "");
    // Temporary tables belong to their session.
    const auto missing = errorOf([&] { countOn(*observer_, "kept_ids"); });
    // 1146 is the server's error for a table that does not exist, which is what kept_ids is to any
    // other session.
    EXPECT_EQ(missing.getErrorCode(), 1146);
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(SqlExecutionOnMariaDb, ADroppedTemporaryTableGoesWithoutEndingTheTransaction) {
    {
        SqlTransaction transaction(&handler_, connection_.get(), &reporting_);
        runStatement(*connection_, "INSERT INTO stored_rows VALUES (7, 7)");
        {
            // Unlike the tables in the test before, this one is dropped when its object ends.
            auto dropped = createDroppedTemporaryTable(&reporting_, "id INT", &handler_,
                                                       connection_.get(), "dropped_ids", true);
            runStatement(*connection_,
                         fmt::format("INSERT INTO {} VALUES (1), (2)", dropped->name()));
            EXPECT_EQ(countOn(*connection_, dropped->name()), "2");
        }
        // Asked on the very session that made the table, so the error means that it was dropped
        // and not merely hidden.
        EXPECT_EQ(errorOf([&] { countOn(*connection_, "dropped_ids"); }).getErrorCode(), 1146);
        // A plain DROP TABLE would commit the open transaction implicitly and the observer would
        // count 1.
        EXPECT_EQ(firstRowOf(*observer_, "SELECT COUNT(*) FROM stored_rows WHERE id = 7").at(0),
                  "0");
    }
    EXPECT_EQ(storedRows(), "");
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(SqlExecutionOnMariaDb, ATemporaryFunctionReplacesAnOldOneAndIsDropped) {
    // The old function returns 1 and the new one 42, so the result tells which of them is in
    // place.
    runStatement(*connection_, "CREATE FUNCTION norvs_probe() RETURNS INT DETERMINISTIC RETURN 1");
    const std::string exists =
        "SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = DATABASE() AND "
        "routine_name = 'norvs_probe'";
    {
        // The returned object has to be kept in a variable, because the function is dropped as
        // soon as it ends.
        auto drop = createTemporaryFunction(
            &reporting_, &handler_, "norvs_probe", connection_.get(),
            statementOf("CREATE FUNCTION norvs_probe() RETURNS INT DETERMINISTIC RETURN 42"));
        EXPECT_EQ(firstRowOf(*connection_, "SELECT norvs_probe()").at(0), "42");
    }
    // A function belongs to the database and not to a session, so the observer would see one that
    // was left behind.
    EXPECT_EQ(firstRowOf(*observer_, exists).at(0), "0");
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(SqlExecutionOnMariaDb, ActionHistoryRowsAsTheServerStoresThem) {
    boost::uuids::uuid user{};
    std::fill(std::begin(user.data), std::end(user.data), 0x5A);
    // 250 letters and 50 emoji make 300 characters against the 256 that are stored. The cut thus
    // falls among the emoji, after the sixth, where counting bytes would give a different place.
    std::wstring longName(250, L'n');
    longName += std::wstring(50, L'\U0001F600');
    EXPECT_TRUE(ah::storeActionHistoryRecord(
        ah::ActionHistoryRecord(42, 16, ah::moduleFlagOperation(2, true), 0, user, longName),
        &handler_, connection_.get()));
    // The first record let the store prepare its own statement; the next two calls share this one,
    // which also covers binding new values over old ones.
    auto shared =
        connection_->prepareStatement(handler_.getStatement(ESqlStatement::STORE_ACTION_HISTORY));
    EXPECT_TRUE(ah::storeActionHistoryRecord(
        ah::ActionHistoryRecord(43, 110, 13, ah::ActionHistoryOperation::None, 2, std::nullopt,
                                std::nullopt),
        &handler_, connection_.get(), shared.get()));
    // The codes are stored as one byte; a larger one is refused, not cut.
    EXPECT_THROW(ah::storeActionHistoryRecord(
                     ah::ActionHistoryRecord(44, 300, ah::ActionHistoryOperation::MarkedSafe, 0,
                                             std::nullopt, std::nullopt),
                     &handler_, connection_.get(), shared.get()),
                 dbc::SQLException);

    auto rows =
        connection_
            ->prepareStatement(statementOf(
                "SELECT objectId, secondaryId, objectType, operation, result, userUuid, name, "
                "CHAR_LENGTH(name), time, TIMESTAMPDIFF(SECOND, time, UTC_TIMESTAMP()) "
                "FROM action_history ORDER BY id"))
            ->executeQuery();
    // resultSetAtEnd also moves to the next row, so it is called exactly once before each row is
    // read.
    ASSERT_FALSE(resultSetAtEnd(rows));
    std::int64_t objectId = 0;
    std::int64_t secondaryId = 0;
    std::uint32_t objectType = 0;
    std::int32_t operation = 0;
    // Starts at a value that the row does not hold, so a reader that leaves its target untouched
    // is noticed; `age` starts at -1 for the same reason.
    std::uint32_t result = 9;
    boost::uuids::uuid storedUser{};
    std::wstring name;
    std::int32_t nameLength = 0;
    std::optional<utils::TimePoint> time;
    std::int64_t age = -1;
    dbc::readColumn(rows, 0, objectId);
    dbc::readColumn(rows, 1, secondaryId);
    dbc::readColumn(rows, 2, objectType);
    dbc::readColumn(rows, 3, operation);
    dbc::readColumn(rows, 4, result);
    dbc::readColumn(rows, 5, storedUser);
    dbc::readColumn(rows, 6, name);
    dbc::readColumn(rows, 7, nameLength);
    dbc::readColumn(rows, 8, time);
    dbc::readColumn(rows, 9, age);
    EXPECT_EQ(objectId, 42);
    // This record was made without a secondary id, which is stored as -1.
    EXPECT_EQ(secondaryId, -1);
    EXPECT_EQ(objectType, 16U);
    EXPECT_EQ(operation, 21);
    EXPECT_EQ(result, 0U);
    EXPECT_EQ(storedUser, user);
    EXPECT_EQ(name, longName.substr(0, 256));
    // The server counts characters here, not bytes: the name takes 250 + 6 * 4 = 274 bytes in
    // UTF-8.
    EXPECT_EQ(nameLength, 256);
    EXPECT_TRUE(time);
    // Compared with the server's own UTC clock, so a time stored in local time would be off by
    // hours or lie in the future.
    EXPECT_GE(age, 0);
    EXPECT_LE(age, 60);

    ASSERT_FALSE(resultSetAtEnd(rows));
    dbc::readColumn(rows, 0, objectId);
    dbc::readColumn(rows, 1, secondaryId);
    dbc::readColumn(rows, 3, operation);
    dbc::readColumn(rows, 4, result);
    // storedUser still holds the first row's id, so a nil result shows that reading NULL
    // overwrites its target.
    dbc::readColumn(rows, 5, storedUser);
    EXPECT_EQ(objectId, 43);
    EXPECT_EQ(secondaryId, 110);
    // ActionHistoryOperation::None is stored as 255, the largest code that fits one byte.
    EXPECT_EQ(operation, 255);
    EXPECT_EQ(result, 2U);
    EXPECT_TRUE(storedUser.is_nil());
    EXPECT_TRUE(rows->isNull(5));
    EXPECT_TRUE(rows->isNull(6));
    // No third row: the refused record 44 left nothing behind.
    EXPECT_TRUE(resultSetAtEnd(rows));
}

TEST_F(SqlExecutionOnMariaDb, AnEscapedPatternMatchesOnlyItsLiteralText) {
    // Row 1 is the searched text and row 5 holds it inside other text. The others differ in one
    // place each: an x for the percent sign, an X for the underscore, a doubled @, and a closing
    // bracket for the opening one.
    runStatement(*observer_,
                 "INSERT INTO like_texts VALUES (1, '50%_a@b[c'), (2, '50x_a@b[c'), "
                 "(3, '50%Xa@b[c'), (4, '50%_a@@b[c'), (5, 'x50%_a@b[cx'), (6, '50%_a@b]c')");
    const std::string pattern = "50%_a@b[c";
    // The escape character is put before %, _, the [ that opens a character set in SQL Server's
    // LIKE, and itself. Leaving out the last would let an @ in the text escape the character after
    // it.
    EXPECT_EQ(sql_common::escapeLikePattern(pattern), "50@%@_a@@b@[c");
    EXPECT_EQ(sql_common::escapeLikePattern("plain text"), "plain text");
    // The outer percent signs are added by the statement and so remain wildcards, which makes this
    // a search for contained text and lets row 5 match.
    auto select = connection_->prepareStatement(
        statementOf("SELECT COALESCE(GROUP_CONCAT(id ORDER BY id), '') FROM like_texts "
                    "WHERE t LIKE CONCAT('%', ?, '%') ESCAPE '@'"));
    const auto matches = [&](const std::string& text) {
        // The binder gets only a pointer and a length; `text` outlives executeQuery below, so the
        // bytes are still there when the statement runs.
        dbc::bindParameter(select, 0, text.data(), text.size());
        auto rows = select->executeQuery();
        EXPECT_FALSE(resultSetAtEnd(rows));
        std::string ids;
        dbc::readColumn(rows, 0, ids);
        return ids;
    };
    EXPECT_EQ(matches(sql_common::escapeLikePattern(pattern)), "1,5");
    // What the escaping prevents: the wildcards of the raw text match other rows.
    EXPECT_EQ(matches("50%_a"), "1,2,3,4,5,6");
}

TEST_F(SqlExecutionOnMariaDb, TimesReadBackWithNullAndTheEpochAsNone) {
    runStatement(*observer_,
                 "INSERT INTO typed_values (id, at) VALUES (1, NULL), (2, '1970-01-01 00:00:00'), "
                 "(3, '1969-12-31 23:59:59'), (4, '2024-02-29 23:59:58'), "
                 "(5, '1969-07-20 20:17:40')");
    struct Expected {
        // Each row is read in two ways: the optional reader gives none where there is no usable
        // time, and the plain reader gives the epoch itself.
        std::optional<std::int64_t> optionalSeconds;
        std::int64_t seconds;
    };
    // The second before the epoch is the one value timegm cannot tell from its failure.
    const Expected expected[] = {{std::nullopt, 0},
                                 {std::nullopt, 0},
                                 {std::nullopt, 0},
                                 {1709251198, 1709251198},
                                 {-14182940, -14182940}};
    auto rows =
        connection_->prepareStatement(statementOf("SELECT at FROM typed_values ORDER BY id"))
            ->executeQuery();
    for (const Expected& e : expected) {
        ASSERT_FALSE(resultSetAtEnd(rows));
        // Both targets start with the opposite of an empty result, a set optional and a time one
        // microsecond after the epoch, so the reader has to overwrite them even for NULL.
        std::optional<utils::TimePoint> optionalTime = utils::TimePoint{};
        utils::TimePoint time = utils::toTimePoint(1);
        dbc::readColumn(rows, 0, optionalTime);
        dbc::readColumn(rows, 0, time);
        EXPECT_EQ(optionalTime.has_value(), e.optionalSeconds.has_value()) << e.seconds;
        if (optionalTime && e.optionalSeconds) {
            EXPECT_EQ(*optionalTime, utils::toTimePoint(*e.optionalSeconds * 1000000));
        }
        EXPECT_EQ(time, utils::toTimePoint(e.seconds * 1000000));
    }
    EXPECT_TRUE(resultSetAtEnd(rows));
}

TEST_F(SqlExecutionOnMariaDb, EveryBinderAndReaderRoundTrips) {
    const std::wstring wide = L"w\U0001F600\u00FC";
    const std::string text = "t\xC3\xBC";
    Sha1Bytes sha1{};
    Sha256Bytes sha256{};
    // Every byte differs from its neighbours, so shifted or reversed hashes are noticed. The SHA-1
    // bytes run 0, 13, 26 up to 19 * 13 = 247, which still fits a byte; the SHA-256 bytes run from
    // 0xFF down to 0xE0.
    for (std::size_t i = 0; i < sha256.size(); ++i) {
        sha256[i] = static_cast<std::uint8_t>(0xFF - i);
        if (i < sha1.size()) {
            sha1[i] = static_cast<std::uint8_t>(i * 13);
        }
    }
    boost::uuids::uuid uuid{};
    // Different first and last bytes make a reversed UUID visible.
    uuid.data[0] = 0x27;
    uuid.data[15] = 0x5C;
    std::tm calendar{};
    // std::tm counts years from 1900 and months from 0, so 99 and 11 mean December 1999.
    calendar.tm_year = 99;
    calendar.tm_mon = 11;
    calendar.tm_mday = 31;
    calendar.tm_hour = 23;
    calendar.tm_min = 59;
    calendar.tm_sec = 59;
    // Parameters are numbered from 0 in the order of the question marks. The MD5 is a constant in
    // the statement and has no parameter.
    auto insert = connection_->prepareStatement(statementOf(
        "INSERT INTO typed_values (id, i64, u64, i32, u32, flag, txt, wtxt, at, sha1, sha256, "
        "uuid, md5) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UNHEX(REPEAT('AB', 16)))"));
    dbc::bindParameter(insert, 0, std::int32_t{1});
    dbc::bindParameter(insert, 1, std::int64_t{-9000000000});
    // Above 9223372036854775807, the largest signed 64-bit value, so a detour through a signed
    // type would show. The 4000000000 below does the same for 32 bits.
    dbc::bindParameter(insert, 2, std::uint64_t{18000000000000000000ULL});
    dbc::bindParameter(insert, 3, std::int32_t{-70000});
    dbc::bindParameter(insert, 4, std::uint32_t{4000000000U});
    // Neither 0 nor 1: any nonzero number has to read back as true.
    dbc::bindParameter(insert, 5, std::int32_t{2});
    dbc::bindParameter(insert, 6, text.data(), text.size());
    dbc::bindParameter(insert, 7, wide.data(), wide.size());
    dbc::bindParameter(insert, 8, calendar);
    dbc::bindParameter(insert, 9, sha1);
    dbc::bindParameter(insert, 10, sha256);
    dbc::bindParameter(insert, 11, uuid);
    ASSERT_EQ(insert->executeUpdate(), 1);
    // A second row binds its time as a time point, and nothing for the optional columns.
    dbc::bindParameter(insert, 0, std::int32_t{2});
    // Parameters that are not bound again keep their values from the first row, which is why both
    // rows are compared with the same numbers and texts. The 999999 microseconds have to be
    // dropped: rounding them would move the time to 2000-01-01 00:00:00.
    dbc::bindParameter(insert, 8, utils::toTimePoint(946684799LL * 1000000 + 999999));
    dbc::bindParameter(insert, 5, std::int32_t{0});
    insert->setNullBinary(11);
    ASSERT_EQ(insert->executeUpdate(), 1);

    // The last three columns are the server's own rendering of the number, the text and the time.
    // They catch an error that binder and reader make alike and that a plain round trip would
    // hide.
    auto rows = connection_
                    ->prepareStatement(statementOf(
                        "SELECT i64, u64, i32, u32, flag, txt, wtxt, at, sha1, sha256, uuid, md5, "
                        "CAST(u64 AS CHAR), HEX(wtxt), DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s') "
                        "FROM typed_values ORDER BY id"))
                    ->executeQuery();
    // Counting must not use up rows, since the loop still reads both of them.
    EXPECT_EQ(rowCountOrZero(rows), 2U);
    for (const bool first : {true, false}) {
        ASSERT_FALSE(resultSetAtEnd(rows));
        std::int64_t i64 = 0;
        std::uint64_t u64 = 0;
        std::int32_t i32 = 0;
        std::uint32_t u32 = 0;
        // Starts as the opposite of the expected value, so that it is right only if the reader
        // sets it.
        bool flag = !first;
        std::string narrow;
        std::wstring wideBack;
        std::tm at{};
        utils::TimePoint atPoint{};
        boost::uuids::uuid uuidBack{};
        std::string serverU64;
        std::string serverHex;
        std::string serverTime;
        dbc::readColumn(rows, 0, i64);
        dbc::readColumn(rows, 1, u64);
        dbc::readColumn(rows, 2, i32);
        dbc::readColumn(rows, 3, u32);
        dbc::readColumn(rows, 4, flag);
        dbc::readColumn(rows, 5, narrow);
        dbc::readColumn(rows, 6, wideBack);
        dbc::readColumn(rows, 7, at);
        // The time column is read a second time into the other type, as reading does not consume
        // it.
        dbc::readColumn(rows, 7, atPoint);
        dbc::readColumn(rows, 10, uuidBack);
        dbc::readColumn(rows, 12, serverU64);
        dbc::readColumn(rows, 13, serverHex);
        dbc::readColumn(rows, 14, serverTime);
        EXPECT_EQ(i64, -9000000000);
        EXPECT_EQ(u64, 18000000000000000000ULL);
        EXPECT_EQ(serverU64, "18000000000000000000");
        EXPECT_EQ(i32, -70000);
        EXPECT_EQ(u32, 4000000000U);
        EXPECT_EQ(flag, first);
        EXPECT_EQ(narrow, text);
        EXPECT_EQ(wideBack, wide);
        // 77 is the w, F09F9880 the emoji and C3BC the u with two dots, so the wide text reached
        // the server as UTF-8.
        EXPECT_EQ(serverHex, "77F09F9880C3BC");
        EXPECT_EQ(serverTime, "1999-12-31 23:59:59");
        EXPECT_EQ(at.tm_year, 99);
        EXPECT_EQ(at.tm_sec, 59);
        EXPECT_EQ(atPoint, utils::toTimePoint(946684799LL * 1000000));
        EXPECT_TRUE(getSha1Column(rows.get(), 8) == sha1);
        EXPECT_TRUE(getSha256Column(rows.get(), 9) == sha256);
        // The second row's UUID is NULL and reads back as the nil UUID.
        EXPECT_EQ(uuidBack, first ? uuid : boost::uuids::uuid{});
        Md5Bytes md5{};
        md5.fill(0xAB);
        EXPECT_TRUE(getMd5Column(rows.get(), 11) == md5);
        // Any 16 bytes read as an MD5; NULL and other lengths give none.
        EXPECT_EQ(static_cast<bool>(getMd5Column(rows.get(), 10)), first);
        // Column 8 is the SHA-1 with its 20 bytes, too long for an MD5.
        EXPECT_FALSE(getMd5Column(rows.get(), 8));
    }
    EXPECT_TRUE(resultSetAtEnd(rows));
}

}  // namespace

// Transactions and the scope-end clean-ups over a recording connection: which statements run
// and what the connection is told, in which order, and that nothing leaves a destructor.

#include "server/sql/SqlTransaction.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/TemporaryTable.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

using Texts = std::vector<std::string>;

// A connection whose driver fails with something other than an SQL error once `broken` is set.
class BrokenDriverConnection : public test_support::RecordingConnection {
public:
    // Tests set this while scoped objects are alive, so set-up runs on a working driver and only
    // the destructors meet the fault.
    bool broken = false;
    std::unique_ptr<dbc::Statement> createStatement() override {
        if (broken) {
            // A plain runtime_error is no dbc::SQLException, so a handler written only for SQL
            // errors lets it through.
            throw std::runtime_error("driver fault");
        }
        return RecordingConnection::createStatement();
    }
    void transactionFinished(bool committed) override {
        if (broken) {
            throw std::runtime_error("driver fault");
        }
        RecordingConnection::transactionFinished(committed);
    }
};

class SqlTransactionScope : public ::testing::Test {
protected:
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    BrokenDriverConnection connection_;
    RecordingReporting reporting_;
};

// `body` runs between the constructor and the destructor; `statements` and `notices` are the whole
// expected sequences, including what those two send themselves.
struct TransactionCase {
    const char* name;
    std::function<void(SqlTransaction&)> body;
    Texts statements;
    Texts notices;
};

// The destructor ends the transaction: with COMMIT if the flag is set at that moment, with
// ROLLBACK if not. After commit() has succeeded it sends nothing more.
TEST_F(SqlTransactionScope, EndsAsTheLastFlagSays) {
    const TransactionCase cases[] = {
        {"untouched",
         [](SqlTransaction&) {},
         {"START TRANSACTION", "ROLLBACK"},
         {"started", "rolled back"}},
        {"setCommit",
         [](SqlTransaction& t) { t.setCommit(); },
         {"START TRANSACTION", "COMMIT"},
         {"started", "committed"}},
        {"cleared again",
         [](SqlTransaction& t) {
             t.setCommit();
             t.clearCommit();
         },
         {"START TRANSACTION", "ROLLBACK"},
         {"started", "rolled back"}},
        {"committed at once",
         [](SqlTransaction& t) { t.commit(); },
         {"START TRANSACTION", "COMMIT"},
         {"started", "committed"}},
        {"restarted after a commit",
         [](SqlTransaction& t) {
             t.commit();
             // The restart sends ROLLBACK although the commit has already ended the transaction,
             // then a new START TRANSACTION. Neither gives a notice, so the connection hears
             // "started" once and "committed" twice, the second time from the destructor.
             t.rollbackAndRestart();
             t.setCommit();
         },
         {"START TRANSACTION", "COMMIT", "ROLLBACK", "START TRANSACTION", "COMMIT"},
         {"started", "committed", "committed"}},
        {"rolled back and restarted",
         [](SqlTransaction& t) {
             t.setCommit();
             // The restart also clears the commit flag. Without that, the COMMIT asked for the
             // discarded work would apply to the new transaction; here the scope ends with
             // ROLLBACK instead.
             t.rollbackAndRestart();
         },
         {"START TRANSACTION", "ROLLBACK", "START TRANSACTION", "ROLLBACK"},
         {"started", "rolled back"}},
    };
    for (const TransactionCase& c : cases) {
        BrokenDriverConnection connection;
        {
            SqlTransaction transaction(&handler_, &connection, &reporting_);
            c.body(transaction);
        }
        EXPECT_EQ(connection.log->texts(), c.statements) << c.name;
        EXPECT_EQ(connection.log->notices, c.notices) << c.name;
    }
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(SqlTransactionScope, RestartingOnAnotherConnectionEndsThere) {
    BrokenDriverConnection other;
    {
        SqlTransaction transaction(&handler_, &connection_, &reporting_);
        transaction.setCommit();
        // restartOn sends nothing to the connection it leaves, so the first log stays at START
        // TRANSACTION with no ROLLBACK. The flag set before is dropped too: the new transaction on
        // `other` ends in ROLLBACK, not COMMIT.
        transaction.restartOn(&other);
    }
    EXPECT_EQ(connection_.log->texts(), Texts{"START TRANSACTION"});
    EXPECT_EQ(other.log->texts(), (Texts{"START TRANSACTION", "ROLLBACK"}));
}

TEST_F(SqlTransactionScope, ABeginThatFailsLeavesNoTransaction) {
    connection_.log->failOn = "START";
    // An object whose constructor throws is not destroyed, so there is no destructor to send
    // ROLLBACK or give an end notice.
    EXPECT_THROW(SqlTransaction(&handler_, &connection_), dbc::SQLException);
    EXPECT_TRUE(connection_.log->texts().empty());
    // The notice precedes the statement, so "started" stands alone here: a connection can hear of
    // a start that has no matching end.
    EXPECT_EQ(connection_.log->notices, Texts{"started"});
}

TEST_F(SqlTransactionScope, AFailedCommitIsThrownAndRolledBackAtTheEnd) {
    {
        SqlTransaction transaction(&handler_, &connection_, &reporting_);
        connection_.log->failOn = "COMMIT";
        // The throw does not settle the transaction: to the object it is still open, and the
        // destructor rolls it back.
        EXPECT_THROW(transaction.commit(), dbc::SQLException);
        connection_.log->failOn.clear();
    }
    EXPECT_EQ(connection_.log->texts(), (Texts{"START TRANSACTION", "ROLLBACK"}));
    // "committed" is told before COMMIT is sent, so a refused commit yields both end notices,
    // first "committed" and then "rolled back".
    EXPECT_EQ(connection_.log->notices, (Texts{"started", "committed", "rolled back"}));
    EXPECT_TRUE(reporting_.lines.empty());
}

TEST_F(SqlTransactionScope, AnEndThatFailsIsLoggedNotThrown) {
    // A commit lost at the end of the scope is an error; a lost rollback is only worth a
    // Debug line (the failing session usually took the transaction with it).
    for (const bool commit : {true, false}) {
        RecordingReporting reporting;
        BrokenDriverConnection connection;
        {
            SqlTransaction transaction(&handler_, &connection, &reporting);
            if (commit) {
                transaction.setCommit();
            }
            // Set with the transaction open, so the refusal happens inside the destructor, where
            // an escaping exception would end the program.
            connection.log->failOn = commit ? "COMMIT" : "ROLLBACK";
        }
        if (commit) {
            EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
                      Texts{"SqlTransaction: commit failed, the transaction's changes are lost. "
                            "Sql error 0.  refused by the test: COMMIT"});
        } else {
            EXPECT_EQ(reporting.messagesAt(ReportingLevelDebug),
                      Texts{"SqlTransaction: rollback failed. Sql error 0.  refused by the test: "
                            "ROLLBACK"});
            EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
        }
    }
    // Without a sink the lost commit still says so, on the standard error stream; nothing
    // escapes.
    ::testing::internal::CaptureStderr();
    {
        SqlTransaction transaction(&handler_, &connection_);
        transaction.setCommit();
        connection_.log->failOn = "COMMIT";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SqlTransaction: commit failed, the transaction's changes are lost. Sql error 0.  "
              "refused by the test: COMMIT\n");
}

TEST_F(SqlTransactionScope, OtherExceptionsAtTheEndOfAScopeAreLogged) {
    {
        SqlTransaction transaction(&handler_, &connection_, &reporting_);
        auto table =
            createTemporaryTable(&reporting_, "id INT", &handler_, &connection_, "ids", false);
        auto drop = createTemporaryFunction(&reporting_, &handler_, "f", &connection_,
                                            SqlStatement{ESqlStatement{}, "CREATE FUNCTION f"});
        // From here both createStatement and transactionFinished throw. A destructor is noexcept
        // by default, so each of the three clean-ups has to catch on its own; one escaping
        // exception would call std::terminate.
        connection_.broken = true;
    }
    // Locals are destroyed in reverse order of declaration, which fixes the order of these lines:
    // function, table, transaction. A failure in one does not keep the next from trying.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (Texts{"ScopedSqlStatement: clean-up at the end of its scope failed: driver fault",
                     "TemporaryTable: clean-up at the end of its scope failed: driver fault",
                     "SqlTransaction: clean-up at the end of its scope failed: driver fault"}));
    // The same without a sink.
    connection_.broken = false;
    {
        SqlTransaction transaction(&handler_, &connection_);
        auto table = createTemporaryTable(nullptr, "id INT", &handler_, &connection_, "ids", false);
        // There is nothing to compare after this scope: the test passes by reaching its end
        // without std::terminate.
        connection_.broken = true;
    }
}

TEST_F(SqlTransactionScope, TemporaryObjectsEmptyAndDropAtTheirEnd) {
    {
        auto table =
            createTemporaryTable(&reporting_, "id INT", &handler_, &connection_, "ids", true);
        EXPECT_EQ(table->name(), "ids");
        auto kept =
            createTemporaryTable(&reporting_, "id INT", &handler_, &connection_, "kept", false);
        kept->release();
        // The creation first sends DROP FUNCTION IF EXISTS, so a function left under that name
        // does not make CREATE FUNCTION fail. The same drop is sent again at the end of the scope.
        auto drop = createTemporaryFunction(&reporting_, &handler_, "f", &connection_,
                                            SqlStatement{ESqlStatement{}, "CREATE FUNCTION f"});
        // Only the emptying of `ids`, made with `true`, is refused. Being refused, it is missing
        // from the texts, and no other statement for `ids` follows it.
        connection_.log->failOn = "DELETE FROM ids";
    }
    EXPECT_EQ(connection_.log->texts(), (Texts{"CREATE TEMPORARY TABLE IF NOT EXISTS ids (id INT)",
                                               "CREATE TEMPORARY TABLE IF NOT EXISTS kept (id INT)",
                                               "DROP FUNCTION IF EXISTS f", "CREATE FUNCTION f",
                                               "DROP FUNCTION IF EXISTS f"}));
    // The emptying that failed is reported with its statement.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              Texts{"Sql error 0.  refused by the test: DELETE FROM ids"});
}

}  // namespace

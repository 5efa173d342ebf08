// The retry frame of the writer's worker over a pool of recording connections and a waiter that
// never sleeps: which connection each attempt gets, what runs after each kind of error, what is
// logged, and the writer's own error, which passes untouched.

#include "server/eventwriter/worker/SqlWriterRetry.h"

#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// A recording connection that knows which request handed it out: the frame releases a
// connection before it asks for the next, so the next may be made at the same address.
class NumberedConnection final : public test_support::RecordingConnection {
public:
    explicit NumberedConnection(std::size_t number) : number(number) {}
    // Attempts are compared by this number and not by pointer, since two connections that live one
    // after the other can share an address.
    const std::size_t number;
};

// Hands out a new numbered recording connection on every request and counts them.
class CountingConnections final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        requestedAttempts.push_back(attempts);
        // The number is taken before the increment, so numbering starts at 0 and handedOut is both
        // the count so far and the number of the next connection.
        return std::make_shared<NumberedConnection>(handedOut++);
    }
    const std::string& getHost() const override { return host_; }

    std::vector<int> requestedAttempts;
    std::size_t handedOut = 0;

private:
    std::string host_ = "localhost";
};

// The message, state, code and statement given here are the parts that come back in the critical
// log line, for example "HY000 error 2013" and 'UPDATE t'.
dbc::my_sql::MySQLException writerRetryError(int code) {
    return dbc::my_sql::MySQLException(fmt::format("error {}", code), "HY000", code, "UPDATE t");
}

// Plays one scripted call of the retry frame. Attempt i throws errors[i], and the first attempt
// past the end of the list succeeds, so two errors mean three attempts. Everything the frame does
// on the way is collected in the fields for the test to compare.
struct WriterRetryRun {
    std::vector<int> errors;
    CountingConnections connections;
    RecordingReporting reporting;
    std::vector<std::int64_t> waits;
    // The number of the connection of each attempt, 0 for the first handed out.
    std::vector<std::size_t> attemptConnections;
    // Counts the calls of the second callback, which the frame runs after each failed attempt,
    // including the last one that it rethrows.
    int failures = 0;
    // Stays empty when the call finally succeeds, and holds the error code when the frame gives
    // up.
    std::optional<int> rethrown;

    void run() {
        SqlRetryWait wait;
        wait.wait = [this](std::int64_t microseconds) {
            // The requested time is only noted, in microseconds, so a run takes no real time.
            waits.push_back(microseconds);
            return false;
        };
        const SqlWriterRetry retry(&connections, &reporting, nullptr, wait);
        std::size_t attempt = 0;
        try {
            retry.retrySqlCall(
                [&](dbc::Connection* connection) {
                    const auto* numbered = dynamic_cast<const NumberedConnection*>(connection);
                    // A failed assertion returns from this lambda only. The frame would take that
                    // as a successful attempt, though the test is already marked as failed.
                    ASSERT_NE(numbered, nullptr);
                    // Noted before the throw, so failed attempts are listed as well as the
                    // successful one.
                    attemptConnections.push_back(numbered->number);
                    if (attempt < errors.size()) {
                        throw writerRetryError(errors[attempt++]);
                    }
                },
                [&] { ++failures; });
        } catch (const dbc::SQLException& error) {
            rethrown = error.getErrorCode();
        }
    }
};

TEST(SqlWriterRetry, AttemptsConnectionsAndLogLines) {
    struct Case {
        const char* name;
        std::vector<int> errors;
        std::vector<std::size_t> attemptConnections;
        int failures;
        std::optional<int> rethrown;
        std::size_t debugLines;
        std::vector<std::int64_t> zeroWaits;
        std::vector<std::string> critical;
    };
    const std::string lost =
        "Sql error 2013. HY000 error 2013. Failing statement: 'UPDATE t'. Max retransmission "
        "count=10 exceeded. Transaction dropped!";
    // The cases differ in what happens to the connection. Errors 1205 and 1213 are retried on the
    // same one, so its number repeats. Error 2013 makes the frame ask for a new one each time: ten
    // errors use connections 0 to 9, write nine debug lines for the retries and one critical line
    // for the last, and then 2013 is rethrown. Error 1062 ends the call at once and logs neither
    // kind of line.
    const Case cases[] = {
        {"lock waits twice, then success on one connection",
         {1205, 1205},
         {0, 0, 0},
         2,
         std::nullopt,
         2,
         {},
         {}},
        {"a deadlock is retried without a wait", {1213}, {0, 0}, 1, std::nullopt, 1, {0}, {}},
        {"a duplicate key is not retried", {1062}, {0}, 1, 1062, 0, {}, {}},
        {"ten connection errors: nine reconnections",
         std::vector<int>(10, 2013),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         10,
         2013,
         9,
         {},
         {lost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterRetryRun run;
        run.errors = c.errors;
        run.run();
        EXPECT_EQ(run.attemptConnections, c.attemptConnections);
        // Numbers start at 0, so the last number plus one is the count of connections made: {0, 0,
        // 0} means 1, and {0, ..., 9} means 10.
        EXPECT_EQ(run.connections.handedOut, c.attemptConnections.back() + 1);
        EXPECT_EQ(run.connections.requestedAttempts,
                  std::vector<int>(run.connections.handedOut, 10));
        EXPECT_EQ(run.failures, c.failures);
        EXPECT_EQ(run.rethrown, c.rethrown);
        EXPECT_EQ(run.reporting.messagesAt(ReportingLevelDebug).size(), c.debugLines);
        // An empty list means that the waits are not compared, not that there were none. The lock
        // wait and connection cases leave them open.
        if (!c.zeroWaits.empty()) {
            // The deadlock retry still calls the waiter, with a time of 0, and the log line names
            // that wait.
            EXPECT_EQ(run.waits, c.zeroWaits);
            EXPECT_NE(run.reporting.messagesAt(ReportingLevelDebug).at(0).find("Waiting 0ms"),
                      std::string::npos);
        }
        EXPECT_EQ(run.reporting.messagesAt(ReportingLevelCritical), c.critical);
    }
}

TEST(SqlWriterRetry, TheWritersOwnErrorPassesUntouched) {
    CountingConnections connections;
    RecordingReporting reporting;
    // The waiter is the first member of the settings and the second is left empty. No statements
    // handler is needed for a plain call, so null is passed.
    const SqlWriterRetry retry(&connections, &reporting, nullptr,
                               SqlRetryWait{[](std::int64_t) { return false; }, {}});
    int attempts = 0;
    int failures = 0;
    try {
        retry.retrySqlCall(
            [&](dbc::Connection*) {
                ++attempts;
                throwSqlWriterError("Failed to insert cmdline");
            },
            [&] { ++failures; });
        FAIL() << "no error";
    } catch (const SqlWriterError& error) {
        const std::string text = error.what();
        // The message, " at ", then one numbered line per frame (at most 20), then a blank.
        EXPECT_TRUE(std::regex_match(text, std::regex("Failed to insert cmdline at  ?0# [^]*\n $")))
            << text;
        // Each frame line ends with a line feed and the text after the last one is a single blank,
        // so counting line feeds counts the frames.
        const auto frames = std::count(text.begin(), text.end(), '\n');
        EXPECT_GE(frames, 1);
        EXPECT_LE(frames, 20);
    }
    // One attempt, no failure callback, one connection and no log line together show that the
    // frame handles database errors only and lets this type through.
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(connections.handedOut, 1u);
    EXPECT_TRUE(reporting.lines.empty());
}

TEST(SqlWriterRetry, ATransactionRollsBackTheFailedAttemptAndCommitsTheLast) {
    CountingConnections connections;
    // A transaction needs the statements handler, because the start, commit and rollback texts
    // come from it.
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    const SqlWriterRetry retry(&connections, nullptr, &statements,
                               SqlRetryWait{[](std::int64_t) { return false; }, {}});
    int attempt = 0;
    // The frame releases its connection when it ends; the log outlives it.
    std::shared_ptr<test_support::RecordingConnection::Log> used;
    retry.retrySqlTransaction([&](dbc::Connection* connection) {
        // The cast holds because CountingConnections makes nothing but NumberedConnection objects.
        // Copying the shared pointer keeps the log alive after the connection is gone.
        used = static_cast<test_support::RecordingConnection*>(connection)->log;
        connection->createStatement()->executeUpdate(SqlStatement{{}, "WORK"});
        if (attempt++ == 0) {
            // Error 1213 keeps the connection, so both attempts land in one log. With an error
            // that reconnects, the log kept here would show only the second attempt.
            throw writerRetryError(1213);
        }
    });
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->notices,
              (std::vector<std::string>{"started", "rolled back", "started", "committed"}));
    // WORK is executed before the throw, so it appears in both attempts: the first is undone by
    // ROLLBACK, and the second begins a new transaction and ends with COMMIT.
    EXPECT_EQ(used->texts(), (std::vector<std::string>{"START TRANSACTION", "WORK", "ROLLBACK",
                                                       "START TRANSACTION", "WORK", "COMMIT"}));
}

}  // namespace

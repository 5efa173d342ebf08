// The learning-mode list, the noisy clients of the last day with their processes' statistics
// and the auto-filtered marks, against a real MariaDB with the project's schema.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/NoisyClientRecords.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "support/ForwardingConnection.h"
#include "support/PythonOracle.h"

namespace {

// Checks the data access against real tables in three areas: replacing and reading the
// learning-mode list, finding the clients behind a large share of the last day's events, and
// reporting the processes that cause those events. Cases seed rows with plain SQL, call the data
// access and compare the tables, the output container or the logged line. Where a case needs rows
// to break off or counts to read zero, it builds a second data access over a wrapping pool. That
// pool's wrappers hand the statement id down from connection to statement to result set, so one
// chosen statement is affected.
constexpr const char* kLearningModeDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The real pool's connections, on which the rows of one statement (plain or prepared) may
// throw a lock wait time-out after the first row, once, and columns 9 and 10 of the rows of
// another read 0.
class LearningModeFaultPool : public dbc::IConnectionManager {
public:
    // The real pool is borrowed, not owned, and has to outlive this wrapper; the cases pass the
    // fixture's pool.
    explicit LearningModeFaultPool(dbc::IConnectionManager* real) : real_(real) {}

    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        // The wrapper keeps a raw pointer back to this pool, so the pool must outlive the
        // connections and result sets made through it. The cases therefore declare the pool before
        // the DataAccess that uses it.
        return std::make_shared<Connection>(real_->getConnection(attempts), this);
    }
    // The real host is passed on because the data access judges from it whether the database is on
    // this machine.
    const std::string& getHost() const override { return real_->getHost(); }

    // Cases set these fields after construction. The statement ids are compared when a query
    // returns its rows, while failuresLeft is counted down as rows are read, so it carries over
    // from one attempt of an operation to the next.
    ESqlStatement failingAfterFirstRow{};
    int failuresLeft = 0;
    ESqlStatement zeroCounts{};

private:
    // Decorates one result set. Which effects apply is decided once, when the query ran, and the
    // two are independent of each other.
    class Rows : public test_support::ForwardingResultSet {
    public:
        Rows(std::unique_ptr<dbc::ResultSet> real, LearningModeFaultPool* pool, bool fails,
             bool zeroes)
            : ForwardingResultSet(std::move(real)), pool_(pool), fails_(fails), zeroes_(zeroes) {}
        bool next() override {
            // rows_ counts calls of next(), not rows. The first call delivers row one, and the
            // second throws before the real cursor moves, so the reader has already consumed a row
            // when the error arrives. A retried query gets a new Rows counting from 0, and it runs
            // through once failuresLeft has reached 0.
            if (fails_ && ++rows_ == 2 && pool_->failuresLeft > 0) {
                --pool_->failuresLeft;
                throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205, "");
            }
            return real().next();
        }
        unsigned long long getUInt64(int column) override {
            // Changes what this one getter returns; a column read through another getter keeps its
            // stored value.
            return zeroes_ && (column == 9 || column == 10) ? 0 : real().getUInt64(column);
        }

    private:
        LearningModeFaultPool* pool_;
        bool fails_;
        bool zeroes_;
        int rows_ = 0;
    };

    // Shared by plain and prepared statements, so both kinds obey the same settings. A null result
    // set is handed back as it is, because Rows would forward its calls to nothing.
    std::unique_ptr<dbc::ResultSet> wrap(std::unique_ptr<dbc::ResultSet> rows, ESqlStatement id) {
        if (!rows) {
            return rows;
        }
        return std::make_unique<Rows>(std::move(rows), this, id == failingAfterFirstRow,
                                      id == zeroCounts);
    }

    // Remembers the id given at preparation, since executeQuery() receives no statement from which
    // it could be read.
    class Prepared : public test_support::ForwardingPreparedStatement {
    public:
        Prepared(std::unique_ptr<dbc::PreparedStatement> real, LearningModeFaultPool* pool,
                 ESqlStatement id)
            : ForwardingPreparedStatement(std::move(real)), pool_(pool), id_(id) {}
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            return pool_->wrap(ForwardingPreparedStatement::executeQuery(), id_);
        }

    private:
        LearningModeFaultPool* pool_;
        ESqlStatement id_;
    };

    // Implements the statement interface directly instead of through a forwarding base, so each
    // call is passed on by hand. Queries alone are wrapped, since the other two calls return no
    // rows.
    class Plain : public dbc::Statement {
    public:
        Plain(std::unique_ptr<dbc::Statement> real, LearningModeFaultPool* pool)
            : real_(std::move(real)), pool_(pool) {}
        bool execute(const SqlStatement& statement) override { return real_->execute(statement); }
        long long executeUpdate(const SqlStatement& statement) override {
            return real_->executeUpdate(statement);
        }
        std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
            return pool_->wrap(real_->executeQuery(statement), statement.id);
        }

    private:
        std::unique_ptr<dbc::Statement> real_;
        LearningModeFaultPool* pool_;
    };

    class Connection : public test_support::ForwardingConnection {
    public:
        Connection(std::shared_ptr<dbc::Connection> real, LearningModeFaultPool* pool)
            : ForwardingConnection(std::move(real)), pool_(pool) {}
        std::unique_ptr<dbc::Statement> createStatement() override {
            return std::make_unique<Plain>(real().createStatement(), pool_);
        }
        std::unique_ptr<dbc::PreparedStatement> prepareStatement(
            const SqlStatement& statement) override {
            // The id is copied out here because this is the last point at which the wrapper sees
            // the SqlStatement.
            return std::make_unique<Prepared>(real().prepareStatement(statement), pool_,
                                              statement.id);
        }

    private:
        LearningModeFaultPool* pool_;
    };

    dbc::IConnectionManager* real_;
};

class LearningModeOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kLearningModeDatabase, ""); }

    void SetUp() override {
        // The list names the tables that the cases write, whether by SQL or through the data
        // access. Cases reuse fixed ids such as client 1 and process 100, so a case that writes a
        // further table has to add it here.
        prepare(kLearningModeDatabase,
                {"learning_mode_computers", "auto_filtered_processes", "events", "processes",
                 "computer_groups", "modules", "modules_file", "modules_directory",
                 "processes_command_lines", "process_statistics"});
    }

    // Sorted by id, so the result does not depend on storage order, and without DISTINCT, so a
    // duplicate row would show as "3,7,7". GROUP_CONCAT over no rows yields NULL, which COALESCE
    // turns into the empty string.
    std::string learningModeList() {
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(clientId ORDER BY clientId), '') FROM "
            "learning_mode_computers");
    }

    // `count` events of the last hour for each (client, process) pair, ids from `firstId` on;
    // a process of 0 stores NULL.
    void addRecentEvents(long long firstId, int client, long long process, int count) {
        // Joining the ten digits with themselves four times gives the numbers 0 to 9999, and the
        // WHERE keeps those below `count`; 10000 is thus the most one call can add. A call with
        // firstId 100 and count 12 writes ids 100 to 111, so callers must space their ranges
        // apart.
        run(fmt::format(
            "INSERT INTO events (eventId, timestamp, client, opcode, process) "
            "SELECT {} + n, UTC_TIMESTAMP() - INTERVAL 1 HOUR, {}, 1, {} FROM "
            "(SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS n FROM {} a, {} b, {} c, {} e) "
            "AS numbers WHERE n < {}",
            firstId, client, process == 0 ? std::string("NULL") : std::to_string(process), kDigits,
            kDigits, kDigits, kDigits, count));
    }

    // Returns the first matching line, so a case that runs the query twice has to clear the
    // recorded lines in between. The text "(none)" makes a comparison fail readably when nothing
    // was logged.
    std::string noisyClientsLog() const {
        for (const std::string& message : reporting_.messagesAt(ReportingLevelInfo)) {
            if (message.rfind("Detected noisy clients", 0) == 0) {
                return message;
            }
        }
        return "(none)";
    }

    // A derived table, so each use in a FROM needs its own alias. The column name d comes from the
    // first SELECT and holds for the whole union.
    static constexpr const char* kDigits =
        "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
        "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 "
        "UNION ALL SELECT 9)";
};

// --- The learning-mode list -------------------------------------------------------------------

TEST_F(LearningModeOnMariaDb, StoringReplacesTheListAndReadingAppendsAfterWhatWasThere) {
    ASSERT_TRUE(access_->storeLearningModeComputers({42}));
    EXPECT_EQ(learningModeList(), "42");
    // The second store drops 42, and the repeated 7 ends up as a single row.
    ASSERT_TRUE(access_->storeLearningModeComputers({7, 3, 7}));
    EXPECT_EQ(learningModeList(), "3,7");

    // The value 99 stands for content the caller already had; it must stay in front of the rows
    // read.
    std::vector<int> ids{99};
    ASSERT_TRUE(access_->getLearningModeComputers(&ids));
    EXPECT_EQ(ids, (std::vector<int>{99, 3, 7}));

    ASSERT_TRUE(access_->clearLearningModeComputers());
    EXPECT_EQ(learningModeList(), "");
}

TEST_F(LearningModeOnMariaDb, AFailedInsertKeepsTheListAndAnEmptyListOnlyClears) {
    ASSERT_TRUE(access_->storeLearningModeComputers({1, 2}));
    // An id the column cannot hold fails the insert after the clearing ran.
    EXPECT_THROW(access_->storeLearningModeComputers({5, 5'000'000'000LL}), dbc::SQLException);
    // The delete and the insert form one transaction: the failed insert takes the clearing back
    // with it, and 5, which would have fitted, is not kept either.
    EXPECT_EQ(learningModeList(), "1,2");

    EXPECT_TRUE(access_->storeLearningModeComputers({}));
    EXPECT_EQ(learningModeList(), "");
}

TEST_F(LearningModeOnMariaDb, ARetriedReadAppendsItsRowsOnce) {
    run("INSERT INTO learning_mode_computers (clientId) VALUES (4), (5), (6)");
    // The first attempt delivers 4 and then throws; the second reads 4, 5 and 6. If the first
    // attempt's rows reached the caller's vector, the result would be 1, 4, 4, 5, 6.
    LearningModeFaultPool faults(pool_.get());
    faults.failingAfterFirstRow = ESqlStatement::GET_LEARNING_MODE_COMPUTERS;
    faults.failuresLeft = 1;
    DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    std::vector<int> ids{1};
    ASSERT_TRUE(access.getLearningModeComputers(&ids));
    // Proves that the error was really raised; without this check the case could pass with no
    // retry at all.
    EXPECT_EQ(faults.failuresLeft, 0);
    EXPECT_EQ(ids, (std::vector<int>{1, 4, 5, 6}));
}

// --- Noisy clients ----------------------------------------------------------------------------

TEST_F(LearningModeOnMariaDb, WithoutNoisyClientsTheCountIsLoggedAndTheStatisticsStillRun) {
    addRecentEvents(1, 1, 0, 3);
    // Client 1 has the whole network's events, a share of 1.0 and well above 0.5. It is the
    // minimum of 100 events that keeps it out, as it has 3.
    const AutomaticEventFilterConfiguration settings{true, 0.5F, 100, 0.5F};
    // The element put in beforehand shows that the output is emptied even when the call returns
    // false.
    da::NoisyClientsEventData out(1);
    EXPECT_FALSE(access_->getLastDayNoisyClientsProcessesData(settings, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(noisyClientsLog(), "Detected noisy clients count: 0 list:");

    // The statistics query runs after the log line even when no client is noisy.
    reporting_.lines.clear();
    // The error is planted in the preparing of the statistics statement, so it can surface only if
    // that statement is reached. Code 1146 replaces the pool's default of 1205 because it must not
    // lead to a retry: a second attempt would find no failures left and succeed.
    server_test::StatementFaultPool faults(
        pool_.get(), ESqlStatement::LAST_DAY_NOISY_CLIENTS_MODULES_AND_EVENTS_STATS, 1, 1146);
    DataAccess access(&reporting_, &faults, configuration(), &handler_, nullptr, 10);
    EXPECT_THROW(access.getLastDayNoisyClientsProcessesData(settings, &out), dbc::SQLException);
    EXPECT_EQ(faults.failuresLeft, 0);
    EXPECT_EQ(noisyClientsLog(), "Detected noisy clients count: 0 list:");
}

TEST_F(LearningModeOnMariaDb, TheListShowsEachSharePercentRoundedInSinglePrecision) {
    // 617 of 5000 events: a share of 0.1234, stored in single precision.
    addRecentEvents(1, 3, 0, 617);
    // Ids 10000 to 14382, clear of the 617 above and of the old event's 20000 below.
    addRecentEvents(10'000, 4, 0, 5000 - 617);
    // Older than a day: not counted.
    run("INSERT INTO events (eventId, timestamp, client, opcode) VALUES "
        "(20000, UTC_TIMESTAMP() - INTERVAL 2 DAY, 5, 1)");
    run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (3, 'quiet', 0)");
    // The oracle repeats the arithmetic in single precision: the share is rounded to a float,
    // multiplied by 100 and rounded again before it is printed. Doubles throughout could differ in
    // the last digit shown.
    const std::vector<std::string> expected = test_support::runPython(R"(
import struct, sys
def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]
for share in (4383 / 5000, 617 / 5000):
    print('%.1f' % f32(f32(share) * 100))
)",
                                                                      "");
    ASSERT_EQ(expected.size(), 2U);
    // Guards the oracle itself: 617 / 5000 * 100 is 12.34, which prints as 12.3.
    ASSERT_EQ(expected[1], "12.3");

    da::NoisyClientsEventData out;
    // The result is false although two clients are noisy, because their events name no process and
    // there is nothing to report. Client 4 has no computer_groups row, so its number stands where
    // the name would be.
    EXPECT_FALSE(access_->getLastDayNoisyClientsProcessesData({true, 0.1F, 1, 0.5F}, &out));
    EXPECT_EQ(noisyClientsLog(),
              fmt::format("Detected noisy clients count: 2 list: \"4\"({}%) \"quiet\"({}%)",
                          expected[0], expected[1]));
}

TEST_F(LearningModeOnMariaDb, TheNoisyClientsProcessesComeWithTheirSharesAndTexts) {
    run("INSERT INTO computer_groups (groupId, name, isGroup) VALUES (1, 'büro', 0)");
    run("INSERT INTO modules (moduleId, sha1) VALUES (70, UNHEX(REPEAT('ab', 20)))");
    run("INSERT INTO modules_file (mfId, mfName) VALUES (80, 'tool'), (81, 'shell')");
    run("INSERT INTO modules_directory (mdId, mdName) VALUES (90, '/usr/bin')");
    run("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (60, 'tool -v')");
    // 100 has a parent with an image; 102's parent has none; 101 is too quiet on its client.
    run("INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid, imageDirId, "
        "cmdLineId, subprocessesCount) VALUES (50, 1, NULL, NULL, 81, 321, NULL, NULL, 0), "
        "(51, 1, NULL, NULL, NULL, 654, NULL, NULL, 0), (100, 1, 50, 70, 80, 11, 90, 60, 3), "
        "(101, 1, NULL, NULL, NULL, 12, NULL, NULL, 0), (102, 1, 51, NULL, NULL, 13, NULL, "
        "NULL, 0)");
    run("INSERT INTO process_statistics (processId, connectionCount, modifiedFilesCount, "
        "modifiedRegKeysCount, executableDrops) VALUES (100, 6, 12, 0, 24)");
    // Client 1 gets 24 + 12 + 4 = 40 of the 50 events, a share of 0.8. Within it, the processes
    // hold 0.6, 0.3 and 0.1, so the limit of 0.25 keeps 100 and 102 and drops 101.
    addRecentEvents(1, 1, 100, 24);
    addRecentEvents(100, 1, 102, 12);
    addRecentEvents(200, 1, 101, 4);
    addRecentEvents(300, 2, 0, 10);

    da::NoisyClientsEventData out(3);
    // The minimum of 20 applies to the client's 40 events and not to a process: 102 is reported
    // with 12.
    ASSERT_TRUE(access_->getLastDayNoisyClientsProcessesData({true, 0.5F, 20, 0.25F}, &out));
    EXPECT_EQ(noisyClientsLog(), "Detected noisy clients count: 1 list: \"büro\"(80.0%)");
    ASSERT_EQ(out.size(), 2U);

    const da::NoisyProcessData& first = out[0];
    EXPECT_EQ(first.processId, 100);
    EXPECT_EQ(first.name, L"büro");
    EXPECT_EQ(first.number, 1);
    EXPECT_FLOAT_EQ(static_cast<float>(first.ratio), 0.8F);
    // The process's events over those of its own client, not over the network's 50.
    EXPECT_FLOAT_EQ(static_cast<float>(first.eventsRatio), 24.0F / 40.0F);
    EXPECT_EQ(first.texts.text1, L"ABABABABABABABABABABABABABABABABABABABAB");
    EXPECT_EQ(first.texts.text2, L"tool");
    EXPECT_EQ(first.texts.text3, std::optional<std::wstring>(L"/usr/bin"));
    EXPECT_EQ(first.texts.text4, std::optional<std::wstring>(L"tool -v"));
    // Name and pid both come from the parent, process 50.
    EXPECT_EQ(first.texts.pair, (da::NoisyProcessTexts::Pair{L"shell", 321}));
    // Each counter is divided by the process's own 24 events: 6, 12, 0 and 24 from
    // process_statistics, then the 3 subprocesses from the processes row. The quotients are exact
    // in binary, so comparing for equality holds.
    EXPECT_EQ(first.eventShares, (std::array<float, 5>{0.25F, 0.5F, 0.0F, 1.0F, 0.125F}));

    const da::NoisyProcessData& second = out[1];
    EXPECT_EQ(second.processId, 102);
    // An absent image name reads as an empty string, while an absent directory or command line
    // reads as no value.
    EXPECT_EQ(second.texts.text2, L"");
    EXPECT_EQ(second.texts.text3, std::nullopt);
    EXPECT_EQ(second.texts.text4, std::nullopt);
    // The parent is stored but has no image name: no pair.
    EXPECT_EQ(second.texts.pair, std::nullopt);

    // A marked process is reported no more; marking it again is no error.
    ASSERT_TRUE(access_->markProcessAsAutoFiltered(100));
    ASSERT_TRUE(access_->markProcessAsAutoFiltered(100));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(processId) FROM auto_filtered_processes"), "100");
    // The same container is passed again and now holds one element, so results replace the earlier
    // ones instead of being appended.
    ASSERT_TRUE(access_->getLastDayNoisyClientsProcessesData({true, 0.5F, 20, 0.25F}, &out));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].processId, 102);
}

TEST_F(LearningModeOnMariaDb, ZeroCountsDivideAsOne) {
    run("INSERT INTO processes (processId, clientId) VALUES (100, 1)");
    run("INSERT INTO process_statistics (processId, connectionCount, modifiedFilesCount, "
        "modifiedRegKeysCount, executableDrops) VALUES (100, 6, 12, 0, 24)");
    addRecentEvents(1, 1, 100, 8);
    LearningModeFaultPool zeroes(pool_.get());
    // The rows stay real except for the two counts, which lets a zero reach the division although
    // the process does have events.
    zeroes.zeroCounts = ESqlStatement::LAST_DAY_NOISY_CLIENTS_MODULES_AND_EVENTS_STATS;
    DataAccess access(&reporting_, &zeroes, configuration(), &handler_, nullptr, 10);
    da::NoisyClientsEventData out;
    ASSERT_TRUE(access.getLastDayNoisyClientsProcessesData({true, 0.5F, 1, 0.5F}, &out));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].eventsRatio, 1.0);
    // With the stored 8 events the shares would be 0.75, 1.5, 0, 3 and 0. With the count read as 0
    // and taken as 1, the counters themselves come out.
    EXPECT_EQ(out[0].eventShares, (std::array<float, 5>{6.0F, 12.0F, 0.0F, 24.0F, 0.0F}));
}

}  // namespace

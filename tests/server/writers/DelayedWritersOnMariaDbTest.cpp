// The four delayed writers against a real MariaDB, through the connection pool: what each one
// stores on `complete`, in which order the holder completes them, when an add stores at once,
// what a destructor stores, the periodic tasks of the factory, and that a store broken halfway
// (the session killed, or a statement refused) leaves every count stored exactly once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/SqlClientsStatusWriter.h"
#include "server/writers/SqlDelayedWriters.h"
#include "server/writers/SqlLastUsedCmdLinesWriter.h"
#include "server/writers/SqlModulesStatisticsWriter.h"
#include "server/writers/SqlRulesHitCountWriter.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using bulk_test::utcTime;
using delayed_test::FaultyConnections;
using delayed_test::ModuleEntry;
using namespace std::chrono_literals;

constexpr const char* kDelayedDatabase = test_support::MariaDbServer::kSchemaDatabase;

// A clock that stands still; the scheduler itself is never run.
class StillClock final : public IPeriodicClock {
public:
    explicit StillClock(utils::TimePoint now) : now_(now) {}
    utils::TimePoint now() const override { return now_; }
    // Derived from the same fixed instant, so the two clocks agree.
    utils::steady_time::TimePoint steadyNow() const override {
        return utils::steady_time::TimePoint(now_.time_since_epoch());
    }
    // The deadline is ignored because this clock never gets there; a short real wait lets the
    // caller come back and look at its condition again.
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   utils::TimePoint /*deadline*/) const override {
        cv.wait_for(lock, 10ms);
    }

private:
    utils::TimePoint now_;
};

// Keeps the tasks it is given, so the test can look at them and run them.
class KeepingScheduler final : public IPeriodicScheduler {
public:
    // The tasks stay here until the scheduler is destroyed, so a test can still run one after its
    // writer is gone.
    void addTask(std::unique_ptr<PeriodicTask> task) override { tasks.push_back(std::move(task)); }
    void rescheduleTask(std::string_view, utils::TimePoint) override {}
    void advanceTask(std::string_view, utils::TimePoint) override {}
    void removeTask(std::string_view) override {}
    // Returns a borrowed pointer to the first task of that name, or null; the scheduler keeps
    // owning it.
    PeriodicTask* findTask(std::string_view name) override {
        for (const auto& task : tasks) {
            if (task->getName() == name) {
                return task.get();
            }
        }
        return nullptr;
    }
    void logScheduledTasks() override {}

    std::vector<std::unique_ptr<PeriodicTask>> tasks;
};

// Runs the task's body once and waits, bounded, for it to end.
bool runDelayedWriterTask(PeriodicTask& task) {
    // The state is looked at only after a pause, not straight after runNow, so a body that needs a
    // moment to start is not taken for one that has ended. A body that hangs gives false after 20
    // seconds instead of blocking the suite.
    task.runNow();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        if (!task.isRunning()) {
            return true;
        }
    }
    return false;
}

// Index 9 is the counter stored in the events column; the other nine stay as they are in a new
// entry. The first time is fixed, so entries for the same key differ only in what a test sets.
ModuleEntry delayedModuleEntry(std::int64_t module, std::uint64_t events, std::int32_t seen) {
    ModuleEntry entry;
    entry.module = module;
    entry.use.firstTime = utcTime(2024, 3, 1, 8);
    entry.counts[9] = events;
    entry.seen = seen;
    return entry;
}

// Each test gets its own pool, wrapper and configuration over a schema loaded once. The writers
// hold raw pointers to these members, so they have to be destroyed inside the test body.
class DelayedWritersOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kDelayedDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        // The configuration and the pool must be given the same bulk directory, so the path is
        // formed once.
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory);
        DbmsConnectionSettings settings;
        settings.host = "localhost";
        settings.user = "root";
        settings.database = kDelayedDatabase;
        pool_ = std::make_unique<dbc::mariadb::MariaDbConnectionManager>(
            &reporting_, settings, server_->socket().string(), bulkDirectory);
        // Killing a session needs another one to issue the command, so this connection is opened
        // directly on the server and not taken from the pool.
        killer_ = server_->connect(kDelayedDatabase);
        connections_ = std::make_unique<FaultyConnections>(*pool_, *killer_);
        clearTables();
    }

    // Also called between the cases of a test, since the expected numbers are totals. Exclusion 3
    // is enabled and 4 is not, which decides the column their hits go to. Client 12 has no rules
    // version, so a NULL can be told from the 3 of client 11.
    void clearTables() {
        server_->run(R"(
DELETE FROM rules; DELETE FROM exclusions; DELETE FROM clients; DELETE FROM daily_events;
DELETE FROM processes_command_lines; DELETE FROM modules_statistics;
INSERT INTO rules (ruleId, familyId) VALUES (7, 0), (8, 0);
INSERT INTO exclusions (exclusionId, enabled) VALUES (3, 1), (4, 0);
INSERT INTO clients (groupId, rulesVersion) VALUES (11, 3), (12, NULL);
INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (21, 'a'), (22, 'b'), (23, 'c');
)",
                     kDelayedDatabase);
    }

    // The rows of `query` as the mariadb client prints them: columns joined by " ", rows by
    // "; ".
    std::string rowsOf(const std::string& query) const {
        std::string text;
        for (const auto& row : server_->run(query + ";", kDelayedDatabase)) {
            if (!text.empty()) {
                text += "; ";
            }
            text += fmt::format("{}", fmt::join(row, " "));
        }
        return text;
    }

    // With the default null scheduler the writers get no periodic task and are left to
    // completeUnscheduled.
    SqlDelayedWritersFactory factory(IPeriodicScheduler* scheduler = nullptr,
                                     const IPeriodicClock* clock = nullptr) {
        return SqlDelayedWritersFactory(&reporting_, &statements_, configuration_->get(),
                                        connections_.get(), scheduler, clock);
    }

    test_support::TempDir scratch_;
    RecordingReporting reporting_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    // The wrapper is declared last because it refers to the pool and the killer session; reverse
    // destruction removes it before them.
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> killer_;
    std::unique_ptr<FaultyConnections> connections_;
};

TEST_F(DelayedWritersOnMariaDb, BuildWithoutWithCompletesAllFourInHolderOrder) {
    // The factory is a temporary that is gone after this statement; the holder and its writers
    // live on without it. No with method was called, so build itself has to create the four
    // writers.
    const std::shared_ptr<SqlDelayedWriters> writers = factory().build();
    for (const ISqlDelayedWriter* writer : writers->allWriters()) {
        ASSERT_NE(writer, nullptr);
        EXPECT_FALSE(writer->scheduled);
    }

    // With the default limit of 1 an add stores at once; a store that fails keeps what it
    // took, so these two still hold their rows when the holder completes.
    ModuleEntry module = delayedModuleEntry(100, 3, 1);
    // The vote is expected not to reach the table: the row below has signatureVote NULL.
    module.use.signatureVote = 70;
    // A fault hits the next statement that contains the marker and is then used up, which is why
    // the later store of the same row goes through without disarming it.
    connections_->arm(FaultyConnections::Fault::RefuseStatement, "INSERT INTO modules_statistics");
    writers->modulesStatisticsWriter()->addStatistics(5, module);
    connections_->arm(FaultyConnections::Fault::RefuseStatement, "UPDATE processes_command_lines");
    writers->lastUsedCmdLinesWriter()->addLastUsed(21, utcTime(2024, 5, 2, 12));
    // Both adds returned normally although their stores were refused, and neither table has
    // changed.
    EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM modules_statistics"), "0");
    EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM processes_command_lines WHERE lastUsed IS NOT NULL"),
              "0");

    ISqlRulesHitCountWriter* hits = writers->rulesHitCountWriter();
    // A count may be negative and is added like any other: rule 7 ends at 5 - 1 = 4 and rule 8 at
    // -1.
    hits->addRuleHits(7, 5);
    hits->addRuleHits(7, -1);
    hits->addRuleHits(8, -1);
    // The same call for both exclusions; the database row decides the column, so 3 counts in
    // hitCount and the disabled 4 in disabledHitCount.
    hits->addExclusionHits(3, 4);
    hits->addExclusionHits(4, 4);

    ISqlClientsStatusWriter* status = writers->clientsStatusWriter();
    status->setLastEventTime(11, utcTime(2024, 5, 2, 10, 30, 5));
    // An earlier time must not replace a later one, so 10:30:05 stays.
    status->setLastEventTime(11, utcTime(2024, 5, 2, 9));
    // The zeros leave their columns alone: the rules version stays 3 and the modules version NULL,
    // while the exclusions version becomes 5.
    status->setTriple(11, 0, 5, 0);
    status->setCounter(12, 9);
    // The stamp uses the current time, so the query below only asks whether lastConnectionTime is
    // set: for client 12 it is, for client 11 it is not.
    status->stampFirstTimeNow(12);
    // Days split at midnight: the last microsecond of May 1 still counts there, and 00:00 of May 2
    // opens the next row. The numbers are kept and total events, so May 1 gets 2 in total and 1
    // kept.
    status->addDailyEvents(utcTime(2024, 5, 1, 23, 59, 59, 999'999), 1, 1);
    status->addDailyEvents(utcTime(2024, 5, 1, 10), 0, 1);
    status->addDailyEvents(utcTime(2024, 5, 2), 1, 1);

    // Leaves the refused statements of the two adds out of the order check.
    const std::size_t before = connections_->texts().size();
    writers->completeUnscheduled();

    // Holder order: module statistics, hit counts, command lines, client status.
    std::vector<std::string> stores;
    const std::vector<std::string> texts = connections_->texts();
    for (std::size_t i = before; i < texts.size(); ++i) {
        for (const char* marker : {"INSERT INTO modules_statistics", "UPDATE rules",
                                   "UPDATE processes_command_lines", "UPDATE clients"}) {
            if (texts[i].find(marker) != std::string::npos) {
                stores.emplace_back(marker);
            }
        }
    }
    EXPECT_EQ(stores,
              (std::vector<std::string>{"INSERT INTO modules_statistics", "UPDATE rules",
                                        "UPDATE processes_command_lines", "UPDATE clients"}));

    EXPECT_EQ(rowsOf("SELECT ruleId, hitCount FROM rules ORDER BY ruleId"), "7 4; 8 -1");
    EXPECT_EQ(
        rowsOf(
            "SELECT exclusionId, hitCount, disabledHitCount FROM exclusions ORDER BY exclusionId"),
        "3 4 0; 4 0 4");
    EXPECT_EQ(rowsOf("SELECT moduleId, scopeId, events, seenCount, signatureVote IS NULL "
                     "FROM modules_statistics"),
              "100 5 3 1 1");
    EXPECT_EQ(rowsOf("SELECT cmdLineId, lastUsed FROM processes_command_lines ORDER BY cmdLineId"),
              "21 2024-05-02; 22 NULL; 23 NULL");
    // The daily events of the client status writer are stored under owner 0.
    EXPECT_EQ(rowsOf("SELECT ownerId, day, totalCount, keptCount FROM daily_events ORDER BY day"),
              "0 2024-05-01 2 1; 0 2024-05-02 1 1");
    EXPECT_EQ(rowsOf("SELECT groupId, lastEventTime, rulesVersion, exclusionsVersion, "
                     "modulesVersion, pendingBatches, lastConnectionTime IS NOT NULL "
                     "FROM clients ORDER BY groupId"),
              "11 2024-05-02 10:30:05 3 5 NULL NULL 0; 12 NULL NULL NULL NULL 9 1");
}

TEST_F(DelayedWritersOnMariaDb, ABrokenStoreLeavesEveryCountStoredOnce) {
    // Each writer gets rows, a store broken just before its last statement or its COMMIT
    // (earlier ones of the same store have run), or whose COMMIT the server applied without an
    // answer, then more rows and a store that succeeds. A
    // killed session is retried after the loop's pause (about a second), so sessions are
    // killed only where it matters most: at the COMMIT, which must fail the attempt.
    using Fault = FaultyConnections::Fault;
    // One row of the table: how to build the writer, what to add before and after the break, where
    // to break the store, and the one text that must result each time. That text is the sum of
    // both feeds, so a lost count and a doubled count both show.
    struct Case {
        const char* writer;
        std::function<std::unique_ptr<ISqlDelayedWriter>()> make;
        std::function<void(ISqlDelayedWriter&, bool second)> feed;
        std::vector<std::pair<Fault, const char*>> breaks;
        const char* query;
        const char* stored;
    };
    const auto at = [](int hour) { return utcTime(2024, 6, 3, hour); };
    const std::vector<Case> cases{
        {"hit counts",
         [&] {
             return std::make_unique<SqlRulesHitCountWriter>(&reporting_, &statements_,
                                                             connections_.get());
         },
         [](ISqlDelayedWriter& writer, bool second) {
             // A reference cast throws std::bad_cast if a row pairs the wrong writer with its
             // feed.
             auto& hits = dynamic_cast<ISqlRulesHitCountWriter&>(writer);
             // Rule 7 gets 2 and then 1, so 3 in total; a first feed stored twice would give 5.
             // The exclusions get 3 each time, hence 6.
             hits.addRuleHits(7, second ? 1 : 2);
             hits.addExclusionHits(3, 3);
             hits.addExclusionHits(4, 3);
         },
         {{Fault::RefuseStatement, "SET disabledHitCount"},
          {Fault::RefuseStatement, "COMMIT"},
          {Fault::KillSession, "COMMIT"},
          {Fault::LoseReply, "COMMIT"}},
         "SELECT (SELECT hitCount FROM rules WHERE ruleId = 7), hitCount, disabledHitCount FROM "
         "exclusions ORDER BY exclusionId",
         "3 6 0; 3 0 6"},
        {"client status",
         [&] {
             return std::make_unique<SqlClientsStatusWriter>(
                 &reporting_, &statements_, connections_.get(), configuration_->get());
         },
         [&](ISqlDelayedWriter& writer, bool second) {
             auto& status = dynamic_cast<ISqlClientsStatusWriter&>(writer);
             status.addDailyEvents(at(second ? 9 : 8), 1, 2);
             // The second feed brings an earlier time, so the result 08:00 shows that the first
             // feed's value survived the break and still wins.
             status.setLastEventTime(11, at(second ? 7 : 8));
         },
         {{Fault::RefuseStatement, "UPDATE clients"},
          {Fault::RefuseStatement, "COMMIT"},
          {Fault::KillSession, "COMMIT"},
          {Fault::LoseReply, "COMMIT"}},
         "SELECT day, totalCount, keptCount, (SELECT lastEventTime FROM clients WHERE groupId "
         "= 11) FROM daily_events",
         "2024-06-03 4 2 2024-06-03 08:00:00"},
        {"module statistics",
         [&] {
             // The limit 0 keeps an add from storing by itself, so the armed fault meets the store
             // of complete.
             return std::make_unique<GlobalSqlModulesStatisticsWriterImpl>(
                 &reporting_, &statements_, configuration_->get(), connections_.get(), 0);
         },
         [](ISqlDelayedWriter& writer, bool second) {
             // The events add up to 3 + 2 = 5 and the seen count to 1 + 1 = 2.
             dynamic_cast<GlobalSqlModulesStatisticsWriter&>(writer).addStatistics(
                 5, delayedModuleEntry(100, second ? 2 : 3, 1));
         },
         {{Fault::RefuseStatement, "INSERT INTO modules_statistics"},
          {Fault::RefuseStatement, "COMMIT"},
          {Fault::KillSession, "COMMIT"},
          {Fault::LoseReply, "COMMIT"}},
         "SELECT moduleId, scopeId, events, seenCount FROM modules_statistics",
         "100 5 5 2"},
        {"command lines",
         [&] {
             // The limit -1 has the same effect here that 0 has for the module statistics: nothing
             // is stored before complete.
             return std::make_unique<SqlLastUsedCmdLinesWriter>(
                 &reporting_, &statements_, connections_.get(), configuration_->get(), -1);
         },
         [&](ISqlDelayedWriter& writer, bool second) {
             // Each feed brings another command line, so the row of 21 proves that the broken
             // store kept its entry. A last use is a date and not a sum, so storing it twice would
             // not change the result.
             dynamic_cast<ISqlLastUsedCmdLinesWriter&>(writer).addLastUsed(second ? 22 : 21,
                                                                           at(10));
         },
         {{Fault::RefuseStatement, "UPDATE processes_command_lines"},
          {Fault::KillSession, "UPDATE processes_command_lines"}},
         "SELECT cmdLineId, lastUsed FROM processes_command_lines WHERE lastUsed IS NOT NULL "
         "ORDER BY cmdLineId",
         "21 2024-06-03; 22 2024-06-03"},
    };
    for (const Case& row : cases) {
        for (const auto& [fault, marker] : row.breaks) {
            SCOPED_TRACE(fmt::format("{}, {} at {}", row.writer,
                                     fault == Fault::KillSession ? "killed"
                                     : fault == Fault::LoseReply ? "reply lost"
                                                                 : "refused",
                                     marker));
            // The expected texts are absolute, so each break starts from the initial rows and a
            // new writer.
            clearTables();
            const auto writer = row.make();
            row.feed(*writer, false);
            // Armed after the feed and just before complete, so nothing but the store can use the
            // fault up.
            connections_->arm(fault, marker);
            // A store that fails must not throw out of complete. What was rolled back has to be
            // held for the next call; after a lost reply the counts are already in the table and
            // must not be sent again.
            writer->complete();
            row.feed(*writer, true);
            writer->complete();
            EXPECT_EQ(rowsOf(row.query), row.stored);
        }
    }
    // A refused statement is no error that passes: it is reported, not retried.
    EXPECT_FALSE(reporting_.messagesAt(ReportingLevelError).empty());
}

TEST_F(DelayedWritersOnMariaDb, HitCountsTakeOneStatementPer255Ids) {
    // Builds the inside of a VALUES list whose outer parentheses stand in the statement: "1, 0"
    // followed by "), (2, 0" gives (1, 0), (2, 0) and so on up to 256.
    std::string ids = "1, 0";
    for (int id = 2; id <= 256; ++id) {
        ids += fmt::format("), ({}, 0", id);
    }
    server_->run("DELETE FROM rules; INSERT INTO rules (ruleId, familyId) VALUES (" + ids + ");",
                 kDelayedDatabase);
    // The two counts lie on either side of the limit: 255 ids fit into one statement, and the
    // 256th needs a second one.
    for (const auto& [count, statements] : {std::pair{255, 1U}, std::pair{256, 2U}}) {
        SqlRulesHitCountWriter writer(&reporting_, &statements_, connections_.get());
        for (int id = 1; id <= count; ++id) {
            writer.addRuleHits(id, 1);
        }
        // Taken after the adds and compared right after complete, so the difference holds the
        // statements of this one store.
        const std::size_t before = connections_->countOf("UPDATE rules");
        writer.complete();
        EXPECT_EQ(connections_->countOf("UPDATE rules") - before, statements) << count;
    }
    // Ids 1 to 255 were counted twice, 256 once; no row lost a branch or got one twice.
    EXPECT_EQ(rowsOf("SELECT hitCount, COUNT(*) FROM rules GROUP BY hitCount ORDER BY hitCount"),
              "1 1; 2 255");
}

TEST_F(DelayedWritersOnMariaDb, MaxEntriesDecideWhenAnAddStores) {
    // Stores run after each of four adds: new id, the same id again, two more new ids.
    struct Case {
        int maxEntries;
        std::vector<std::size_t> commandLineStores;
        std::vector<std::size_t> moduleStores;
    };
    // With 0 the two writers differ: command lines are stored at each add, module statistics at
    // none. With 1 both store at each add. With 3 the store comes with the third distinct entry,
    // which is the fourth add because the repeated one does not count. With -1 no add stores.
    const std::vector<Case> cases{
        {0, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {1, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {3, {0, 0, 0, 1}, {0, 0, 0, 1}},
        {-1, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    const std::vector<std::int64_t> commandLines{21, 21, 22, 23};
    // The key is the pair of scope and module, so module 100 under scope 6 is a new entry beside
    // the one under scope 5.
    const std::vector<std::pair<std::int32_t, std::int64_t>> modules{
        {5, 100}, {5, 100}, {5, 101}, {6, 100}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.maxEntries);
        SqlLastUsedCmdLinesWriter lastUsed(&reporting_, &statements_, connections_.get(),
                                           configuration_->get(), row.maxEntries);
        GlobalSqlModulesStatisticsWriterImpl statistics(
            &reporting_, &statements_, configuration_->get(), connections_.get(), row.maxEntries);
        // Counted anew for each row of the table, because the statistics writer of the row before
        // may have stored its remainder when it was destroyed.
        const std::size_t lastUsedBefore = connections_->countOf("UPDATE processes_command_lines");
        const std::size_t statisticsBefore =
            connections_->countOf("INSERT INTO modules_statistics");
        for (std::size_t i = 0; i < 4; ++i) {
            lastUsed.addLastUsed(commandLines[i], utcTime(2024, 7, 1, static_cast<int>(i)));
            statistics.addStatistics(modules[i].first, delayedModuleEntry(modules[i].second, 1, 1));
            EXPECT_EQ(connections_->countOf("UPDATE processes_command_lines") - lastUsedBefore,
                      row.commandLineStores[i])
                << i;
            EXPECT_EQ(connections_->countOf("INSERT INTO modules_statistics") - statisticsBefore,
                      row.moduleStores[i])
                << i;
        }
    }
}

TEST_F(DelayedWritersOnMariaDb, OnlyHitCountsAndModuleStatisticsAreStoredAtDestruction) {
    {
        // The limits 0 and -1 keep the adds from storing, so what the tables hold after this block
        // was written by the destructors.
        SqlRulesHitCountWriter hits(&reporting_, &statements_, connections_.get());
        GlobalSqlModulesStatisticsWriterImpl statistics(
            &reporting_, &statements_, configuration_->get(), connections_.get(), 0);
        SqlClientsStatusWriter status(&reporting_, &statements_, connections_.get(),
                                      configuration_->get());
        SqlLastUsedCmdLinesWriter lastUsed(&reporting_, &statements_, connections_.get(),
                                           configuration_->get(), -1);
        hits.addRuleHits(8, 6);
        statistics.addStatistics(5, delayedModuleEntry(100, 4, 1));
        status.addDailyEvents(utcTime(2024, 5, 1), 1, 1);
        status.setCounter(11, 3);
        lastUsed.addLastUsed(22, utcTime(2024, 5, 1));
    }
    EXPECT_EQ(rowsOf("SELECT hitCount FROM rules WHERE ruleId = 8"), "6");
    EXPECT_EQ(rowsOf("SELECT moduleId, events FROM modules_statistics"), "100 4");
    // One row with no daily events, no counter and no last use: both writers dropped what they
    // held. Their owner has to call complete before destroying them if the values matter.
    EXPECT_EQ(rowsOf("SELECT (SELECT COUNT(*) FROM daily_events), pendingBatches, (SELECT "
                     "COUNT(lastUsed) FROM processes_command_lines) FROM clients WHERE groupId = "
                     "11"),
              "0 NULL 0");
}

TEST_F(DelayedWritersOnMariaDb, PeriodicTasksFirstRunOnePeriodAfterCreation) {
    const utils::TimePoint now = utcTime(2024, 8, 1, 12);
    const StillClock clock(now);
    KeepingScheduler scheduler;
    SqlDelayedWritersFactory building = factory(&scheduler, &clock);
    // A period makes the factory add a task to the scheduler. The 0 is the entry limit of the
    // statistics writer, so only its task or a complete stores.
    building.withRulesHitCountWriter(1min).withModulesStatisticsWriter(0, 2min);
    // Calling it twice is allowed here because a writer without a task has nothing that still
    // points to it.
    building.withClientsStatusWriter(std::nullopt).withClientsStatusWriter(std::nullopt);
    // A writer whose task runs cannot be replaced: the task would call the destroyed one.
    EXPECT_THROW(building.withRulesHitCountWriter(std::nullopt), SqlDelayedWriterReplacementError);
    // Refused as well when the new writer would bring a task of its own.
    EXPECT_THROW(building.withModulesStatisticsWriter(1, 1min), SqlDelayedWriterReplacementError);
    std::shared_ptr<SqlDelayedWriters> writers = building.build();
    // The writers have moved to the holder, so a factory can build only once.
    EXPECT_THROW(building.build(), std::logic_error);

    // The two refused replacements must not have left a task behind.
    ASSERT_EQ(scheduler.tasks.size(), 2U);
    struct Expected {
        const char* name;
        utils::Duration period;
    };
    for (const Expected& task : {Expected{"SqlRulesHitCountWriterTask", 1min},
                                 Expected{"SqlModulesStatisticsWriterTask", 2min}}) {
        const PeriodicTask* found = scheduler.findTask(task.name);
        ASSERT_NE(found, nullptr) << task.name;
        EXPECT_EQ(found->getInterval(), task.period);
        EXPECT_EQ(found->getFirstRunTime(), now + task.period);
    }
    EXPECT_TRUE(writers->rulesHitCountWriter()->scheduled);
    EXPECT_TRUE(writers->modulesStatisticsWriter()->scheduled);
    EXPECT_FALSE(writers->clientsStatusWriter()->scheduled);
    // Created by build itself, since no with call asked for it, and so without a task.
    EXPECT_FALSE(writers->lastUsedCmdLinesWriter()->scheduled);

    // A scheduled writer is left to its task.
    writers->rulesHitCountWriter()->addRuleHits(7, 2);
    // Skips the hit counts because their writer is scheduled, so the 2 hits appear only after the
    // task has run.
    writers->completeUnscheduled();
    EXPECT_EQ(rowsOf("SELECT hitCount FROM rules WHERE ruleId = 7"), "0");
    ASSERT_TRUE(runDelayedWriterTask(*scheduler.findTask("SqlRulesHitCountWriterTask")));
    EXPECT_EQ(rowsOf("SELECT hitCount FROM rules WHERE ruleId = 7"), "2");

    // Once the holder is gone, a run does nothing (and touches no freed writer).
    writers->rulesHitCountWriter()->addRuleHits(7, 1);
    // Destroying the writer stores the hit it still held, 2 + 1 = 3, while its task stays in the
    // scheduler.
    writers.reset();
    EXPECT_EQ(rowsOf("SELECT hitCount FROM rules WHERE ruleId = 7"), "3");
    ASSERT_TRUE(runDelayedWriterTask(*scheduler.findTask("SqlRulesHitCountWriterTask")));
    EXPECT_EQ(rowsOf("SELECT hitCount FROM rules WHERE ruleId = 7"), "3");
}

TEST_F(DelayedWritersOnMariaDb, ModuleStatisticsRowsMergeInTheDatabaseAsInMemory) {
    GlobalSqlModulesStatisticsWriterImpl writer(&reporting_, &statements_, configuration_->get(),
                                                connections_.get(), 0);
    ModuleEntry full;
    full.module = 100;
    // The values in order are first time, use flag, process 900, first use, last use, vote 70 and
    // latest time. As in the holder's test, the vote is stored as NULL.
    full.use = ModuleUsage{utcTime(2024, 3, 1, 8, 0, 1),
                           true,
                           900,
                           utcTime(2024, 3, 2, 9),
                           utcTime(2024, 3, 4, 10),
                           70,
                           utcTime(2024, 3, 5, 11)};
    // Ten different counters, so two swapped columns would show in the row; they follow the column
    // order from connections to events.
    full.counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    full.seen = 2;
    full.executed = 1;
    // An entry without a use block and with zero counters: its use columns must be NULL, not a
    // zero time or process 0.
    ModuleEntry bare = delayedModuleEntry(100, 0, 0);
    writer.addStatistics(5, full);
    writer.addStatistics(6, bare);
    writer.complete();
    const std::string columns =
        "SELECT moduleId, scopeId, firstTime, firstUse, lastUse, useProcess, connections, "
        "trafficSize, trafficInterval, fileEvents, registryEvents, executions, exeDrops, "
        "httpEvents, dnsEvents, events, seenCount, executedCount, signatureVote, latestTime "
        "FROM modules_statistics ORDER BY scopeId";
    EXPECT_EQ(rowsOf(columns),
              "100 5 2024-03-01 08:00:01 2024-03-02 09:00:00 2024-03-04 10:00:00 900 1 2 3 4 5 6 "
              "7 8 9 10 2 1 NULL 2024-03-05 11:00:00; "
              "100 6 2024-03-01 08:00:00 NULL NULL NULL 0 0 0 0 0 0 0 0 0 0 0 0 NULL NULL");

    // A second store of the same keys merges in the database: an earlier first use brings its
    // (absent) process, the later last use and latest time win, counters add up; the bare row
    // takes its first use block whole.
    ModuleEntry earlier = delayedModuleEntry(100, 5, 1);
    // The first use of March 1 12:00 comes before the stored March 2 09:00, so process 900 gives
    // way to NULL. Events become 10 + 5 = 15, the seen count 2 + 1 = 3, and the executed count
    // stays 1.
    earlier.use.firstTime = utcTime(2024, 2, 1);
    earlier.use.hasUse = true;
    earlier.use.firstUse = utcTime(2024, 3, 1, 12);
    earlier.use.lastUse = utcTime(2024, 3, 6);
    earlier.use.latestTime = utcTime(2024, 3, 7);
    // Row 6 had no use, so process 901 and both its times are taken over. The latest time was set
    // in neither entry and stays NULL.
    ModuleEntry used = delayedModuleEntry(100, 1, 0);
    used.use.hasUse = true;
    used.use.useProcess = 901;
    used.use.firstUse = utcTime(2024, 4, 1);
    used.use.lastUse = utcTime(2024, 4, 2);
    writer.addStatistics(5, earlier);
    writer.addStatistics(6, used);
    writer.complete();
    EXPECT_EQ(rowsOf(columns),
              "100 5 2024-02-01 00:00:00 2024-03-01 12:00:00 2024-03-06 00:00:00 NULL 1 2 3 4 5 "
              "6 7 8 9 15 3 1 NULL 2024-03-07 00:00:00; "
              "100 6 2024-03-01 08:00:00 2024-04-01 00:00:00 2024-04-02 00:00:00 901 0 0 0 0 0 0 "
              "0 0 0 1 0 0 NULL NULL");
}

TEST_F(DelayedWritersOnMariaDb, DailyEventsAreHandedOverOnlyOnceStored) {
    // The writer used by itself: 42 is the owner id its rows are stored under.
    SqlDailyEventsWriter daily(42);
    daily.addDailyEvents(utcTime(2024, 9, 1, 1), 1, 1);
    daily.addDailyEvents(utcTime(2024, 9, 1, 23), 0, 1);
    // A copy, so the state after the failed and after the successful store can be compared with
    // it.
    const SqlDailyEventsWriter::DayMap held = daily.dailyEvents();
    const auto connection = connections_->getConnection(1);
    connections_->arm(FaultyConnections::Fault::RefuseStatement, "daily_events");
    // Here the error reaches the caller, unlike in complete, and the days must still be held so
    // that the caller can try again.
    EXPECT_THROW(daily.saveAndTakeDailyEvents(connection.get(), &statements_), dbc::SQLException);
    EXPECT_EQ(daily.dailyEvents(), held);
    // Returns the days that were stored and leaves the writer empty, so a further save cannot add
    // them twice.
    EXPECT_EQ(daily.saveAndTakeDailyEvents(connection.get(), &statements_), held);
    EXPECT_TRUE(daily.dailyEvents().empty());
    // The counts appear once, 2 in total and 1 kept, so the refused attempt left nothing in the
    // table.
    EXPECT_EQ(rowsOf("SELECT ownerId, day, totalCount, keptCount FROM daily_events"),
              "42 2024-09-01 2 1");
}

}  // namespace

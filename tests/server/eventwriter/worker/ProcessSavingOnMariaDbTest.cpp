// The flush steps that add to stored processes, on a real MariaDB with the project's schema: a
// statistics step that fails part-way and is retried adds every counter once, row by row, as a
// set and beside a flush's side rows; ends, scripts, flags and compromise marks land on the rows
// they name (the mark's event found through the events partition of its time); access masks are
// loaded by the stored event's row; a module drop made by two processes is one drop with two links.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/ProcessSavingTestSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

using process_saving_test::ProcessSavingWorker;
using process_saving_test::storedProcess;
using process_saving_test::unstoredProcess;

constexpr const char* kProcessSavingDatabase = test_support::MariaDbServer::kSchemaDatabase;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kStoredTime = 1'700'000'000'000'000;
using Rows = std::vector<std::vector<std::string>>;

// Hands out the pool's sessions with lock waits cut to one second, so that a held row lock
// fails a statement quickly with the lock-wait error the retry loop retries.
class ShortLockWaitPool final : public dbc::IConnectionManager {
public:
    explicit ShortLockWaitPool(dbc::IConnectionManager& pool) : pool_(pool) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        auto connection = pool_.getConnection(attempts);
        server_test::runStatement(*connection, "SET SESSION innodb_lock_wait_timeout = 1");
        return connection;
    }
    const std::string& getHost() const override { return pool_.getHost(); }

private:
    dbc::IConnectionManager& pool_;
};

class ProcessSavingOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kProcessSavingDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript(
            {"processes", "process_statistics", "process_scripts", "process_compromise_marks",
             "file_rename_events", "events", "events_process_access", "module_drops",
             "module_drop_processes", "modules", "process_module_marks"}));
        const auto directory = env_.folder.path() / "bulks";
        std::filesystem::create_directories(directory);
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kProcessSavingDatabase,
                                                  directory.string());
        shortWaits_ = std::make_unique<ShortLockWaitPool>(*pool_);
        killer_ = pool_->getConnection(10);
        faulty_ = std::make_unique<delayed_test::FaultyConnections>(*shortWaits_, *killer_);
        SqlRetryWait wait;
        wait.wait = [this](std::int64_t) {
            ++pauses_;
            if (onPause_) {
                onPause_();
            }
            return false;
        };
        wait.backoffSeed = 1;
        worker_ = std::make_unique<ProcessSavingWorker>(
            &env_.reporting, faulty_.get(), nullptr, env_.computer, nullptr,
            env_.configuration.get(), SqlSyncWriter::kDefaultMode, &statements_, nullptr, nullptr,
            nullptr, nullptr, env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr,
            nullptr, nullptr, boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), wait);
    }

    Rows rows(const std::string& query) const {
        return server_->run(query, kProcessSavingDatabase);
    }
    std::int64_t addRecord(std::int64_t id, bool filteredOut) {
        return worker_->addRecord(id, filteredOut, kStoredTime);
    }

    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<ShortLockWaitPool> shortWaits_;
    std::shared_ptr<dbc::Connection> killer_;
    std::unique_ptr<delayed_test::FaultyConnections> faulty_;
    std::unique_ptr<ProcessSavingWorker> worker_;
    int pauses_ = 0;
    std::function<void()> onPause_;
};

TEST_F(ProcessSavingOnMariaDb, ARetriedStatisticsStepAddsEveryCounterOnce) {
    using Statistic = telemetry::EventsStatistic;
    rows(
        "INSERT INTO processes (processId, clientId, subprocessesCount) VALUES "
        "(1, 42, 10), (2, 42, 10), (3, 42, 10);"
        "INSERT INTO process_statistics (processId, connectionCount, modifiedFilesCount) VALUES "
        "(1, 100, 100), (2, 100, 100), (3, 100, 100);");
    for (std::int64_t id = 1; id <= 3; ++id) {
        telemetry::StatisticsInfo info;
        info.counts[Statistic::kConnections] = 5;
        info.counts[1] = 7;
        info.counts[Statistic::kSubprocesses] = 2;
        worker_->processStatistics[storedProcess(id)] = std::make_unique<Statistic>(info);
    }
    // The process written last is held by another session, so that the first attempt fails
    // after the others' counters were added; the hold ends when the retry loop pauses.
    std::int64_t last = -1;
    for (const auto& [process, statistic] : worker_->processStatistics) {
        last = process->id();
    }
    const std::shared_ptr<dbc::Connection> holder = pool_->getConnection(10);
    server_test::runStatement(*holder, "START TRANSACTION");
    server_test::firstRowOf(
        *holder,
        fmt::format("SELECT processId FROM process_statistics WHERE processId = {} FOR UPDATE",
                    last));
    onPause_ = [&] { server_test::runStatement(*holder, "COMMIT"); };

    worker_->saveProcessStatistics();

    EXPECT_EQ(pauses_, 1) << "the held row failed the first attempt";
    EXPECT_EQ(
        rows("SELECT s.processId, s.connectionCount, s.modifiedFilesCount, "
             "p.subprocessesCount FROM process_statistics s JOIN processes p USING "
             "(processId) ORDER BY 1;"),
        (Rows{{"1", "105", "107", "12"}, {"2", "105", "107", "12"}, {"3", "105", "107", "12"}}));
    EXPECT_TRUE(worker_->processStatistics.empty());
}

// More processes than the row-by-row form takes go through the set form: the rows of
// processes without statistics are made, the others add to theirs, the child counts move only
// where there were children, and an attempt failed by a held row is retried with nothing added
// twice.
TEST_F(ProcessSavingOnMariaDb, ASetOfStatisticsAddsEveryCounterOnce) {
    using Statistic = telemetry::EventsStatistic;
    constexpr std::int64_t kProcesses = 12;
    Rows expected;
    for (std::int64_t id = 1; id <= kProcesses; ++id) {
        rows(fmt::format(
            "INSERT INTO processes (processId, clientId, subprocessesCount) VALUES ({}, 42, 10);",
            id));
        const bool kept = id % 2 == 0;
        if (kept) {
            rows(fmt::format("INSERT INTO process_statistics VALUES ({}, 1, 2, 3, 4, 5, 6);", id));
        }
        telemetry::StatisticsInfo info;
        info.counts[Statistic::kConnections] = 10 + id;
        info.counts[Statistic::kTrafficSize] = 20 + id;
        info.counts[Statistic::kTrafficInterval] = 30 + id;
        info.counts[1] = 40 + id;
        info.counts[2] = 50 + id;
        info.counts[18] = 60 + id;
        info.counts[Statistic::kSubprocesses] = id % 3 == 0 ? 0 : id;
        worker_->processStatistics[storedProcess(id)] = std::make_unique<Statistic>(info);
        std::vector<std::string> row{std::to_string(id)};
        for (std::int64_t counter = 1; counter <= 6; ++counter) {
            row.push_back(std::to_string((kept ? counter : 0) + counter * 10 + id));
        }
        row.push_back(std::to_string(10 + (id % 3 == 0 ? 0 : id)));
        expected.push_back(std::move(row));
    }
    const std::shared_ptr<dbc::Connection> holder = pool_->getConnection(10);
    server_test::runStatement(*holder, "START TRANSACTION");
    server_test::firstRowOf(
        *holder, "SELECT processId FROM process_statistics WHERE processId = 12 FOR UPDATE");
    onPause_ = [&] { server_test::runStatement(*holder, "COMMIT"); };

    worker_->saveProcessStatistics();

    EXPECT_EQ(pauses_, 1) << "the held row failed the first attempt";
    EXPECT_EQ(rows("SELECT s.processId, s.connectionCount, s.outboundSize, s.outboundInterval, "
                   "s.modifiedFilesCount, s.modifiedRegKeysCount, s.executableDrops, "
                   "p.subprocessesCount FROM process_statistics s JOIN processes p USING "
                   "(processId) ORDER BY s.processId;"),
              expected);
    EXPECT_TRUE(worker_->processStatistics.empty());
}

// The counters add to what is stored: when the server committed them but its reply to the
// COMMIT was lost, the retry must find them stored rather than add them again, in the
// row-by-row form and the set form alike.
TEST_F(ProcessSavingOnMariaDb, StatisticsWhoseCommitReplyWasLostAreAddedOnce) {
    using Statistic = telemetry::EventsStatistic;
    for (const std::int64_t processes : {std::int64_t{3}, std::int64_t{12}}) {
        SCOPED_TRACE(processes);
        rows("DELETE FROM processes; DELETE FROM process_statistics;");
        Rows expected;
        for (std::int64_t id = 1; id <= processes; ++id) {
            rows(
                fmt::format("INSERT INTO processes (processId, clientId, subprocessesCount) "
                            "VALUES ({}, 42, 10); INSERT INTO process_statistics "
                            "(processId, connectionCount) VALUES ({}, 100);",
                            id, id));
            telemetry::StatisticsInfo info;
            info.counts[Statistic::kConnections] = 5;
            info.counts[Statistic::kSubprocesses] = 2;
            worker_->processStatistics[storedProcess(id)] = std::make_unique<Statistic>(info);
            expected.push_back({std::to_string(id), "105", "12"});
        }
        // The marker is looked for only after a COMMIT whose outcome is unknown.
        const std::string lookup = "SELECT COUNT(*) FROM writer_commit_markers WHERE marker";
        const std::size_t lookups = faulty_->countOf(lookup);
        faulty_->arm(delayed_test::FaultyConnections::Fault::LoseReply, "COMMIT");
        worker_->saveProcessStatistics();
        EXPECT_EQ(faulty_->countOf(lookup) - lookups, 1u) << "the lost reply was met";
        EXPECT_EQ(rows("SELECT s.processId, s.connectionCount, p.subprocessesCount "
                       "FROM process_statistics s JOIN processes p USING (processId) "
                       "ORDER BY s.processId;"),
                  expected);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM writer_commit_markers;"), (Rows{{"0"}}));
}

// With a second session to be had, a flush adds the processes' counters there while it stores
// its events' side rows. A session lost in the counters' load is loaded again, a refused load
// fails the flush with the counters kept for the next one, and side rows refused after the
// counters were added fail the flush without the next one adding them again: each flush's
// counters are added once, and its rename row stored once.
TEST_F(ProcessSavingOnMariaDb, StatisticsAddedBesideTheSideRowsAreAddedOnceWhateverFails) {
    using Fault = delayed_test::FaultyConnections::Fault;
    using Statistic = telemetry::EventsStatistic;
    constexpr std::int64_t kProcesses = 12;
    std::vector<std::shared_ptr<ProcessReference>> processes;
    for (std::int64_t id = 1; id <= kProcesses; ++id) {
        rows(fmt::format("INSERT INTO processes (processId, clientId) VALUES ({}, 42);", id));
        processes.push_back(storedProcess(id));
    }
    const std::string statisticsLoad = "INTO TABLE process_statistics_temp";
    struct Case {
        Fault fault;
        std::string marker;
        bool flushFails;
    };
    const Case cases[] = {{Fault::None, "", false},
                          {Fault::KillSession, statisticsLoad, false},
                          {Fault::RefuseStatement, statisticsLoad, true},
                          {Fault::RefuseStatement, "INSERT INTO file_rename_events", true}};
    std::int64_t eventId = 1000;
    int flushes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.marker, c.flushFails ? ", failing the flush" : ""));
        // An event stored already, whose side row is still to store.
        const std::int64_t index = addRecord(++eventId, false);
        worker_->fileRenames.push_back(FileRenameRecord{
            static_cast<std::uint64_t>(index), textTarget(1, 3, L"/Users/jo/", L"b.txt", 0)});
        for (const auto& process : processes) {
            telemetry::StatisticsInfo info;
            info.counts[Statistic::kConnections] = 1;
            worker_->processStatistics[process] = std::make_unique<Statistic>(info);
        }
        ++flushes;
        if (c.fault != Fault::None) {
            faulty_->arm(c.fault, c.marker);
        }
        if (c.flushFails) {
            EXPECT_THROW(worker_->flush(), dbc::SQLException);
        }
        worker_->flush();
        EXPECT_TRUE(worker_->processStatistics.empty());
        EXPECT_EQ(
            rows("SELECT MIN(connectionCount), MAX(connectionCount), COUNT(*) FROM "
                 "process_statistics;"),
            (Rows{{std::to_string(flushes), std::to_string(flushes), std::to_string(kProcesses)}}));
        EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM file_rename_events WHERE eventId = {};",
                                   eventId)),
                  (Rows{{"1"}}));
    }
}

TEST_F(ProcessSavingOnMariaDb, EndsScriptsFlagsAndMarksLandOnTheirRows) {
    rows(
        "INSERT INTO processes (processId, clientId, endTime, realStop) VALUES "
        "(10, 42, '2023-01-01 00:00:00', 1), (11, 42, NULL, 0), (12, 42, NULL, 0), "
        "(13, 42, NULL, 0);"
        "INSERT INTO events (eventId, timestamp, client, opcode, process) VALUES "
        "(500, '2023-11-14 22:00:00', 42, 1, 13), (501, '2023-11-14 22:01:00', 42, 1, 13), "
        "(502, '2023-11-14 22:02:00', 7, 1, 13);"
        "INSERT INTO events (eventId, timestamp, client, opcode, process, targetProcess) VALUES "
        "(503, '2023-11-14 22:03:00', 42, 1, 15, 14), (504, '2023-11-14 22:04:00', 42, 1, 15, "
        "99);");
    const auto wronglyEnded = storedProcess(10);
    const auto terminated = storedProcess(11);
    const auto rundown = storedProcess(12);
    const auto marked = storedProcess(13);
    worker_->processEndsToClear.insert(wronglyEnded);
    const utils::TimePoint end = utils::toTimePoint(kStoredTime);
    worker_->runningProcesses.emplace(ProcessSavingWorker::RunningProcessKey{1, std::nullopt},
                                      ProcessSavingWorker::EndedProcess{terminated, end, 1, true});
    worker_->runningProcesses.emplace(ProcessSavingWorker::RunningProcessKey{2, std::nullopt},
                                      ProcessSavingWorker::EndedProcess{rundown, end, 0, true});
    worker_->pendingScripts[terminated] = {marked, L"echo \u00e9t\u00e9"};
    marked->addFlags(ProcessReference::kCompromised);
    worker_->processesWithChangedFlags.insert(marked);
    TriggeredRule rule;
    rule.ruleId = 77;
    worker_->compromisedMarks.push_back(ProcessSavingWorker::CompromisedMark{
        -1, marked,
        std::make_unique<MarkAsCompromisedEvent>(test_support::makeProcess(5), end,
                                                 std::move(rule))});

    // A process with no event of its own: its parent's record of it.
    TriggeredRule childRule;
    childRule.ruleId = 78;
    worker_->compromisedMarks.push_back(ProcessSavingWorker::CompromisedMark{
        -1, storedProcess(14, std::make_shared<ParentProcessReference>(15)),
        std::make_unique<MarkAsCompromisedEvent>(test_support::makeProcess(6), end,
                                                 std::move(childRule))});
    worker_->saveProcessEnds();
    worker_->saveScripts();
    worker_->saveProcessesFlags();
    worker_->saveCompromisedProcesses();
    // A later script entry without text or source keeps what is stored.
    worker_->pendingScripts[terminated] = {nullptr, L""};
    worker_->saveScripts();

    EXPECT_EQ(rows("SELECT processId, COALESCE(endTime, 'NULL'), realStop, flags FROM processes "
                   "ORDER BY 1;"),
              (Rows{{"10", "NULL", "0", "0"},
                    {"11", "2023-11-14 22:13:20", "1", "0"},
                    {"12", "2023-11-14 22:13:20", "0", "0"},
                    {"13", "NULL", "0", "2"}}));
    EXPECT_EQ(rows("SELECT processId, sourceProcessId, scriptText FROM process_scripts;"),
              (Rows{{"11", "13", "echo \u00e9t\u00e9"}}));
    // The newest event of the process on this client in the partition of the mark's time.
    EXPECT_EQ(rows("SELECT processId, eventId, ruleId FROM process_compromise_marks ORDER BY 1;"),
              (Rows{{"13", "501", "77"}, {"14", "503", "78"}}));
}

TEST_F(ProcessSavingOnMariaDb, AccessMasksAreLoadedByTheirStoredEvent) {
    worker_->processAccessRecords.push_back({addRecord(9100, false), kStoredTime, 0x1410});
    worker_->processAccessRecords.push_back({addRecord(9101, true), kStoredTime, 0x10});
    worker_->processAccessRecords.push_back(
        {addRecord(9102, false), kStoredTime + 61'000'000, 0xFFFFFFFFu});
    worker_->saveProcessAccess();
    EXPECT_EQ(rows("SELECT eventId, timestamp, access FROM events_process_access ORDER BY 1;"),
              (Rows{{"9100", "2023-11-14 22:13:20", "5136"},
                    {"9102", "2023-11-14 22:14:21", "4294967295"}}));
    EXPECT_TRUE(worker_->processAccessRecords.empty());
}

TEST_F(ProcessSavingOnMariaDb, ADropMadeByTwoProcessesIsOneDropWithTwoLinks) {
    const auto dropped = writer_state_test::moduleWithId(31);
    const auto image = writer_state_test::moduleWithId(32);
    worker_->moduleDrops.push_back({dropped, image, storedProcess(41)});
    worker_->moduleDrops.push_back({dropped, image, storedProcess(42)});
    worker_->moduleDrops.push_back({dropped, image, unstoredProcess()});
    worker_->saveModuleDrops();
    EXPECT_EQ(rows("SELECT droppingModuleId, droppedModuleId, clientId FROM module_drops;"),
              (Rows{{"32", "31", "42"}}));
    EXPECT_EQ(
        rows("SELECT COUNT(DISTINCT l.dropId), GROUP_CONCAT(l.processId ORDER BY l.processId) FROM "
             "module_drop_processes l JOIN module_drops d ON d.dropId = l.dropId;"),
        (Rows{{"1", "41,42"}}));
}

TEST_F(ProcessSavingOnMariaDb, SuspiciousModulesAreMarkedByEitherHash) {
    const std::string sha1 = writer_worker_test::sha1HexOf(1);
    const std::string sha256 = writer_worker_test::hashHexOf(test_support::sha256Of(2));
    rows(
        fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES (61, 0x{}, NULL), "
                    "(62, NULL, 0x{}), (63, 0x{}, NULL);",
                    sha1, sha256, writer_worker_test::sha1HexOf(3)));
    worker_->suspiciousModules[storedProcess(8)] = {
        UniqueModuleIdentifier(test_support::sha1Of(1), {}),
        UniqueModuleIdentifier({}, test_support::sha256Of(2))};
    worker_->saveProcessSuspiciousModules();
    EXPECT_EQ(rows("SELECT processId, moduleId, suspicious FROM process_module_marks ORDER BY 2;"),
              (Rows{{"8", "61", "1"}, {"8", "62", "1"}}));
}

}  // namespace

// The new-process upload, the last-use days and the loaded modules on a real MariaDB with the
// project's schema: which new processes get a row, parents first, one command-line row for a
// shared text, the columns as the readers see them, the last-use days inserted or loaded, a
// loaded module of a process without a row left out, a load whose session was killed or whose
// commit reply was lost stored once, and a flush whose new processes load on a second session
// beside its events storing each once whatever fails.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/MariaDbSuite.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kUploadDatabase = test_support::MariaDbServer::kSchemaDatabase;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kUploadStart = 1700000000000000;
using Rows = std::vector<std::vector<std::string>>;

class UploadWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::createNewProcessReference;
    using SqlWriterWorker::EndedProcess;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::loadedModules;
    using SqlWriterWorker::modulePaths;
    using SqlWriterWorker::runningProcesses;
    using SqlWriterWorker::RunningProcessKey;
    using SqlWriterWorker::saveLoadedModules;
    using SqlWriterWorker::saveNewProcesses;
    using SqlWriterWorker::saveSeenModules;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::usedProcesses;
};

class ProcessUploadOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kUploadDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript({"processes", "processes_command_lines",
                                             "command_line_digests", "process_loaded_modules",
                                             "modules_seen"}));
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kUploadDatabase,
                                                  bulkDirectory());
        killer_ = pool_->getConnection(10);
        faulty_ = std::make_unique<delayed_test::FaultyConnections>(*pool_, *killer_);
        delayed_ = SqlDelayedWritersFactory(&env_.reporting, &statements_, env_.configuration.get(),
                                            pool_.get(), nullptr)
                       .withLastUsedCmdLinesWriter(100000)
                       .build();
        worker_ = writer_worker_test::makeDatabaseWorker<UploadWorker>(
            env_, faulty_.get(), &statements_, delayed_.get());
    }

    std::shared_ptr<NewProcessReference> newProcess(const std::shared_ptr<ProcessInfo>& info,
                                                    std::shared_ptr<ProcessReference> parent,
                                                    bool used) {
        auto reference =
            std::dynamic_pointer_cast<NewProcessReference>(worker_->createNewProcessReference(
                *info, utils::toTimePoint(kUploadStart), parent, false));
        if (used) {
            reference->markUsed();
        }
        return reference;
    }

    Rows rows(const std::string& query) const { return server_->run(query, kUploadDatabase); }
    // Where the environment's settings put the bulk data files.
    std::string bulkDirectory() const {
        const auto directory = env_.folder.path() / "bulks";
        std::filesystem::create_directories(directory);
        return directory.string();
    }

    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::shared_ptr<dbc::Connection> killer_;
    std::unique_ptr<delayed_test::FaultyConnections> faulty_;
    std::shared_ptr<SqlDelayedWriters> delayed_;
    std::unique_ptr<UploadWorker> worker_;
};

TEST_F(ProcessUploadOnMariaDb, UsedProcessesAreStoredParentsFirstWithOneSharedCommandLine) {
    const auto parentInfo =
        test_support::makeProcess(900, L"/bin/sh", kUploadStart, {}, L"sh -c x");
    const auto childInfo = test_support::makeProcess(100, L"/bin/sh", kUploadStart, {}, L"sh -c x");
    const auto idleInfo = test_support::makeProcess(500, L"/bin/idle", kUploadStart, {}, L"idle");
    const auto parent = newProcess(parentInfo, nullptr, false);
    const auto child = newProcess(childInfo, parent, true);
    const auto idle = newProcess(idleInfo, nullptr, false);
    worker_->usedProcesses[child] = utils::toTimePoint(kUploadStart + 86'400'000'000);

    worker_->saveNewProcesses();

    EXPECT_TRUE(parent->isStored());
    EXPECT_TRUE(child->isStored());
    EXPECT_FALSE(idle->isStored());
    EXPECT_EQ(idle->id(), -1);
    ASSERT_NE(parent->id(), -1);
    EXPECT_LT(parent->id(), child->id());
    EXPECT_EQ(parent->details(), nullptr);
    EXPECT_TRUE(worker_->usedProcesses.empty());
    EXPECT_THAT(env_.reporting.messages(),
                ::testing::Contains("SqlWriter: 1/3 new processes were filtered out"));

    // The readers' columns are filled from the loaded ones; absent values are NULL.
    EXPECT_EQ(
        rows(fmt::format("SELECT processId, parentId, pid, systemPid, startTime, stop, "
                         "endTime, integrityLevel, processUuid, clientId, depth, "
                         "p_last_used FROM processes ORDER BY processId;")),
        (Rows{{std::to_string(parent->id()), "NULL", "900", "900", "2023-11-14 22:13:20", "NULL",
               "NULL", "NULL", "NULL", "42", "0", "2023-11-14"},
              {std::to_string(child->id()), std::to_string(parent->id()), "100", "100",
               "2023-11-14 22:13:20", "NULL", "NULL", "NULL", "NULL", "42", "1", "2023-11-15"}}));
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT cmdLineId) FROM processes;"),
              (Rows{{"2", "1"}}));
    EXPECT_EQ(rows("SELECT c.cmdLineData FROM processes_command_lines c;"), (Rows{{"sh -c x"}}));
}

// A command-line row made without a digest holds the id the next digest would draw: the new
// text gets an id of its own, and the row made elsewhere keeps its text.
TEST_F(ProcessUploadOnMariaDb, ACommandLineRowMadeElsewhereKeepsItsTextAndId) {
    std::vector<std::shared_ptr<NewProcessReference>> kept;
    kept.push_back(newProcess(test_support::makeProcess(1, L"/bin/a", kUploadStart, {}, L"first"),
                              nullptr, true));
    worker_->saveNewProcesses();
    const std::string first = rows("SELECT cmdLineId FROM processes;").at(0).at(0);
    const std::string taken = std::to_string(std::stoll(first) + 1);
    rows(
        fmt::format("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES ({}, "
                    "'made elsewhere');",
                    taken));
    for (const std::uint32_t pid : {2, 3}) {
        kept.push_back(newProcess(
            test_support::makeProcess(pid, L"/bin/b", kUploadStart, {}, L"second"), nullptr, true));
        worker_->saveNewProcesses();
    }
    EXPECT_EQ(rows("SELECT p.pid, c.cmdLineData FROM processes p JOIN processes_command_lines c "
                   "ON c.cmdLineId = p.cmdLineId ORDER BY p.pid;"),
              (Rows{{"1", "first"}, {"2", "second"}, {"3", "second"}}));
    EXPECT_EQ(rows(fmt::format("SELECT cmdLineData FROM processes_command_lines WHERE "
                               "cmdLineId = {};",
                               taken)),
              (Rows{{"made elsewhere"}}));
    // The digests' counter has moved past the moved id: a third text draws a free one.
    kept.push_back(newProcess(test_support::makeProcess(4, L"/bin/c", kUploadStart, {}, L"third"),
                              nullptr, true));
    worker_->saveNewProcesses();
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT cmdLineId) FROM processes;"),
              (Rows{{"4", "3"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM processes_command_lines;"), (Rows{{"4"}}));
}

// A process with no event of its own whose parent carries an alarm is kept, and with it every
// pending ancestor; a process without either is left out.
TEST_F(ProcessUploadOnMariaDb, AChildOfAnAlarmedParentIsStoredWithItsPendingAncestors) {
    const auto grandparent =
        newProcess(test_support::makeProcess(10, L"/sbin/launchd", kUploadStart, {}, L"launchd"),
                   nullptr, false);
    const auto parent = newProcess(
        test_support::makeProcess(20, L"/bin/sh", kUploadStart, {}, L"sh"), grandparent, false);
    parent->setAlarmMark(true);
    const auto child = newProcess(
        test_support::makeProcess(30, L"/bin/cat", kUploadStart, {}, L"cat"), parent, false);
    const auto unrelated = newProcess(
        test_support::makeProcess(40, L"/bin/ls", kUploadStart, {}, L"ls"), grandparent, false);
    worker_->saveNewProcesses();
    EXPECT_TRUE(child->isStored());
    EXPECT_FALSE(unrelated->isStored());
    EXPECT_EQ(rows("SELECT pid, depth FROM processes ORDER BY processId;"),
              (Rows{{"10", "0"}, {"20", "1"}, {"30", "2"}}));
    EXPECT_EQ(rows("SELECT parentId FROM processes WHERE pid = 30;"),
              (Rows{{std::to_string(parent->id())}}));
}

// A reference the cache holds and the batch's ended processes name too gets one row.
TEST_F(ProcessUploadOnMariaDb, AReferenceInTheCacheAndAmongTheRunningProcessesIsStoredOnce) {
    const auto process = newProcess(
        test_support::makeProcess(50, L"/bin/sleep", kUploadStart, {}, L"sleep 1"), nullptr, true);
    worker_->runningProcesses.emplace(
        UploadWorker::RunningProcessKey{50, std::nullopt},
        UploadWorker::EndedProcess{process, utils::toTimePoint(kUploadStart), 1, false});
    worker_->saveNewProcesses();
    EXPECT_TRUE(process->isStored());
    EXPECT_EQ(rows("SELECT processId, pid FROM processes;"),
              (Rows{{std::to_string(process->id()), "50"}}));
}

TEST_F(ProcessUploadOnMariaDb, LongCommandLinesAreCutAtTheirLimit) {
    const std::wstring exact(16384, L'a');
    const std::wstring over = std::wstring(16384, L'b') + L"c";
    const auto first =
        newProcess(test_support::makeProcess(1, L"/bin/a", kUploadStart, {}, exact), nullptr, true);
    const auto second =
        newProcess(test_support::makeProcess(2, L"/bin/b", kUploadStart, {}, over), nullptr, true);
    worker_->saveNewProcesses();
    EXPECT_EQ(rows("SELECT CHAR_LENGTH(cmdLineData), LEFT(cmdLineData, 1), RIGHT(cmdLineData, 1) "
                   "FROM processes_command_lines ORDER BY 2;"),
              (Rows{{"16384", "a", "a"}, {"16384", "b", "b"}}));
    EXPECT_TRUE(first->isStored());
    EXPECT_TRUE(second->isStored());
}

TEST_F(ProcessUploadOnMariaDb, LoadedModulesOfAProcessWithoutARowAreSkipped) {
    const auto stored = newProcess(test_support::makeProcess(1), nullptr, true);
    const auto dropped = newProcess(test_support::makeProcess(2), nullptr, false);
    worker_->saveNewProcesses();
    const auto module = std::make_shared<ExistingModuleReference>(
        77, UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()));
    const auto directory = std::make_shared<ExistingPathTokenReference>(5);
    const auto file = std::make_shared<ExistingPathTokenReference>(6);
    worker_->loadedModules.push_back(LoadedModuleRecord{stored, module, {3, directory, file}});
    worker_->loadedModules.push_back(LoadedModuleRecord{dropped, module, {3, directory, file}});
    worker_->saveLoadedModules();
    EXPECT_EQ(rows("SELECT processId, moduleId, mdId, mfId FROM process_loaded_modules;"),
              (Rows{{std::to_string(stored->id()), "77", "5", "6"}}));
    EXPECT_TRUE(worker_->loadedModules.empty());
}

// The session killed in the load, or right after the server ran its COMMIT (the reply lost):
// the load is made again under the same ids, and a local load passes over the rows it finds
// stored, so each process is stored once either way.
TEST_F(ProcessUploadOnMariaDb, ALoadKilledOnceKeepsTheIdsAndStoresEachProcessOnce) {
    using Fault = delayed_test::FaultyConnections::Fault;
    std::uint32_t pid = 0;
    for (const auto& [fault, marker] : {std::pair(Fault::KillSession, "INTO TABLE processes"),
                                        std::pair(Fault::LoseReply, "COMMIT")}) {
        SCOPED_TRACE(marker);
        rows("DELETE FROM processes;");
        const std::size_t loads = faulty_->countOf("INTO TABLE processes");
        const auto first = newProcess(test_support::makeProcess(++pid), nullptr, true);
        const auto second = newProcess(test_support::makeProcess(++pid), nullptr, true);
        faulty_->arm(fault, marker);
        worker_->saveNewProcesses();
        EXPECT_EQ(faulty_->countOf("INTO TABLE processes"), loads + 2);
        ASSERT_NE(first->id(), -1);
        ASSERT_NE(second->id(), -1);
        EXPECT_EQ(rows("SELECT processId FROM processes ORDER BY processId;"),
                  (Rows{{std::to_string(first->id())}, {std::to_string(second->id())}}));
        // Stored: the next flush uploads nothing again.
        worker_->saveNewProcesses();
        EXPECT_EQ(faulty_->countOf("INTO TABLE processes"), loads + 2);
    }
}

// In a flush, with a second session to be had, the new processes' rows load there while the
// flush goes on to the events, whose copy waits for them; the loaded modules, which name them by
// row, follow the events. A refused load fails the flush with none of its events stored and
// the processes still to store, a session lost in it is loaded again, and a flush failing
// before or at the events' copy keeps the processes it stored marked so: each process ends
// stored once, with its event naming its row.
TEST_F(ProcessUploadOnMariaDb, ProcessesLoadedBesideTheEventsAreStoredOnceWhateverFails) {
    using Fault = delayed_test::FaultyConnections::Fault;
    const std::string load = "INTO TABLE processes ";
    struct Case {
        Fault fault;
        std::string marker;
        bool flushFails;
        // The statements the fault meets, one after the other.
        std::size_t times = 1;
    };
    const Case cases[] = {{Fault::None, "", false},
                          {Fault::RefuseStatement, load, true},
                          {Fault::KillSession, load, false},
                          {Fault::LoseReply, load, false},
                          // Lost on every attempt: the events step must not start over with
                          // processes that have no row.
                          {Fault::KillSession, load, true, SqlWriterRetry::kAttempts},
                          {Fault::RefuseStatement, "INTO TABLE events_temp", true},
                          {Fault::RefuseStatement, "INSERT INTO events (eventId", true}};
    rows("DELETE FROM events;");
    const auto module = std::make_shared<ExistingModuleReference>(
        77, UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()));
    const auto directory = std::make_shared<ExistingPathTokenReference>(5);
    const auto file = std::make_shared<ExistingPathTokenReference>(6);
    std::uint32_t pid = 100;
    Rows expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} {}x{}", c.marker, c.times, c.flushFails ? ", failing the flush" : ""));
        const auto process =
            newProcess(test_support::makeProcess(++pid, L"/bin/tool", kUploadStart, {}, L"tool"),
                       nullptr, true);
        const FileRenameEvent event(nullptr, utils::toTimePoint(kUploadStart));
        worker_->eventRecords.emplace_back(event, 1, textTarget(1, 3, L"/Users/jo/", L"a.txt", 0),
                                           process, emptyProcessReference());
        worker_->loadedModules.push_back(LoadedModuleRecord{process, module, {3, directory, file}});
        const std::size_t loads = faulty_->countOf(load);
        const Rows before = rows("SELECT COUNT(*) FROM events;");
        for (std::size_t i = 0; c.fault != Fault::None && i < c.times; ++i) {
            faulty_->armAlso(c.fault, c.marker);
        }
        if (c.flushFails) {
            EXPECT_THROW(worker_->flush(), dbc::SQLException);
            EXPECT_EQ(rows("SELECT COUNT(*) FROM events;"), before);
            EXPECT_EQ(process->isStored(), c.marker != load);
            EXPECT_EQ(process->id() == -1, c.marker == load);
        }
        const std::size_t textsBefore = faulty_->texts().size();
        worker_->flush();
        // A load that failed is made again; one that succeeded before the flush failed is not.
        EXPECT_EQ(faulty_->countOf(load), loads + (c.marker == load ? c.times + 1 : 1));
        ASSERT_TRUE(process->isStored());
        expected.push_back({std::to_string(pid), std::to_string(process->id()), "1", "1"});
        if (c.fault == Fault::None) {
            // The loaded modules wait for the events' copy, which waits for the processes.
            const std::vector<std::string> texts = faulty_->texts();
            const auto position = [&](const std::string& part) {
                return std::find_if(texts.begin() + static_cast<std::ptrdiff_t>(textsBefore),
                                    texts.end(),
                                    [&](const std::string& text) {
                                        return text.find(part) != std::string::npos;
                                    }) -
                       texts.begin();
            };
            EXPECT_LT(position("INSERT INTO events (eventId"), position("loaded_modules_tmp"));
        }
    }
    EXPECT_EQ(rows("SELECT p.pid, p.processId, (SELECT COUNT(*) FROM events e WHERE e.process = "
                   "p.processId), (SELECT COUNT(*) FROM process_loaded_modules m WHERE "
                   "m.processId = p.processId) FROM processes p ORDER BY p.pid;"),
              expected);
}

TEST_F(ProcessUploadOnMariaDb, LastUseDaysReachTheProcessesAndTheirCommandLines) {
    std::vector<std::shared_ptr<NewProcessReference>> processes;
    for (std::uint32_t pid = 1; pid <= 1001; ++pid) {
        processes.push_back(
            newProcess(test_support::makeProcess(pid, L"/bin/tool", kUploadStart, {}, L"tool"),
                       nullptr, true));
    }
    worker_->saveNewProcesses();
    EXPECT_EQ(faulty_->countOf("insert_cmdline"), 1u);
    // Two references of one row give the later day.
    const auto again =
        std::make_shared<ExistingProcessReference>(processes[0]->id(), 0, 0, nullptr, nullptr);
    for (const auto& process : processes) {
        worker_->usedProcesses[process] = utils::toTimePoint(kUploadStart + 2 * 86'400'000'000);
    }
    worker_->usedProcesses[again] = utils::toTimePoint(kUploadStart + 5 * 86'400'000'000);
    worker_->usedProcesses[emptyProcessReference()] = utils::toTimePoint(kUploadStart);
    worker_->saveNewProcesses();
    EXPECT_EQ(faulty_->countOf("INSERT INTO processesToUpdate_temp"), 2u);
    EXPECT_EQ(rows("SELECT p_last_used, COUNT(*) FROM processes GROUP BY p_last_used ORDER BY 1;"),
              (Rows{{"2023-11-16", "1000"}, {"2023-11-19", "1"}}));
    delayed_->completeAll();
    EXPECT_EQ(rows("SELECT lastUsed FROM processes_command_lines;"), (Rows{{"2023-11-19"}}));
}

// A process stored and used in one flush holds its day from the upload: only a use on a later
// day sends it again, and that day reaches the row and its command line.
TEST_F(ProcessUploadOnMariaDb, ProcessesUsedOnTheDayTheyAreStoredNeedNoLastUseRow) {
    std::vector<std::shared_ptr<NewProcessReference>> processes;
    for (std::uint32_t pid = 1; pid <= 3; ++pid) {
        processes.push_back(
            newProcess(test_support::makeProcess(pid, L"/bin/tool", kUploadStart, {}, L"tool"),
                       nullptr, true));
    }
    worker_->usedProcesses[processes[0]] = utils::toTimePoint(kUploadStart + 3'600'000'000);
    worker_->usedProcesses[processes[1]] = utils::toTimePoint(kUploadStart);
    worker_->usedProcesses[processes[2]] = utils::toTimePoint(kUploadStart + 2 * 86'400'000'000);
    worker_->saveNewProcesses();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        EXPECT_EQ(faulty_->countOf(fmt::format("({},'", processes[i]->id())), i == 2 ? 1u : 0u)
            << i;
    }
    EXPECT_EQ(rows("SELECT p_last_used, COUNT(*) FROM processes GROUP BY p_last_used ORDER BY 1;"),
              (Rows{{"2023-11-14", "2"}, {"2023-11-16", "1"}}));
    delayed_->completeAll();
    EXPECT_EQ(rows("SELECT lastUsed FROM processes_command_lines;"), (Rows{{"2023-11-16"}}));
}

// More last-use days than two INSERT statements take are loaded in one statement instead,
// with the same days reaching the rows and the command lines.
TEST_F(ProcessUploadOnMariaDb, ManyLastUseDaysAreLoaded) {
    constexpr std::int64_t kProcesses = 2'001;
    rows("INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (9, 'tool');");
    rows(
        fmt::format("INSERT INTO processes (processId, clientId, cmdLineId, p_last_used) "
                    "SELECT seq, 42, 9, '2023-11-17' FROM seq_1_to_{};",
                    kProcesses));
    for (std::int64_t id = 1; id <= kProcesses; ++id) {
        // Each stored day but the second row's is later than its new one and stays.
        const std::int64_t days = id == 2 ? 5 : 2;
        worker_->usedProcesses[std::make_shared<ExistingProcessReference>(
            id, 0, 0, nullptr, nullptr)] = utils::toTimePoint(kUploadStart + days * 86'400'000'000);
    }
    worker_->saveNewProcesses();
    EXPECT_EQ(faulty_->countOf("INSERT INTO processesToUpdate_temp"), 0u);
    EXPECT_EQ(faulty_->countOf("INTO TABLE processesToUpdate_temp"), 1u);
    EXPECT_EQ(rows("SELECT p_last_used, COUNT(*) FROM processes GROUP BY p_last_used ORDER BY 1;"),
              (Rows{{"2023-11-17", "2000"}, {"2023-11-19", "1"}}));
    delayed_->completeAll();
    EXPECT_EQ(rows("SELECT lastUsed FROM processes_command_lines;"), (Rows{{"2023-11-19"}}));
}

TEST_F(ProcessUploadOnMariaDb, SeenModulesAreStoredInOneTransaction) {
    // Nothing seen still opens and commits the transaction.
    worker_->saveSeenModules();
    EXPECT_EQ(faulty_->countOf("COMMIT"), 1u);
    rows("INSERT INTO modules (moduleId, sha1) VALUES (77, 0x01);");
    const auto module = std::make_shared<ExistingModuleReference>(
        77, UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()));
    const auto directory = std::make_shared<ExistingPathTokenReference>(5);
    for (std::int32_t file : {6, 7}) {
        worker_->modulePaths.insert(
            {module, {3, directory, std::make_shared<ExistingPathTokenReference>(file)}, false});
    }
    worker_->saveSeenModules();
    EXPECT_EQ(rows("SELECT moduleId, clientId, knownPathId, mdId, mfId FROM modules_seen "
                   "ORDER BY mfId;"),
              (Rows{{"77", "42", "3", "5", "6"}, {"77", "42", "3", "5", "7"}}));
    EXPECT_EQ(faulty_->countOf("COMMIT"), 2u);
    EXPECT_TRUE(worker_->modulePaths.empty());
}

}  // namespace

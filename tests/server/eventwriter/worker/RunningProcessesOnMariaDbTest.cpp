// How the writer's worker finds the reference of a process that is already running, on a real
// MariaDB with the project's schema: the process cache first, then the processes that ended in
// the batch, then the stored rows by UUID and by pid, client, image, start time and depth; and
// the new references it makes for processes the database does not hold.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

using writer_worker_test::numberedUuid;

constexpr const char* kRunningDatabase = test_support::MariaDbServer::kSchemaDatabase;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kStart = 1700000000000000;
constexpr const char* kStartText = "2023-11-14 22:13:20";

class ProcessWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::createNewProcessReference;
    using SqlWriterWorker::EndedProcess;
    using SqlWriterWorker::getRunningProcess;
    using SqlWriterWorker::processEndsToClear;
    using SqlWriterWorker::runningProcesses;
    using SqlWriterWorker::RunningProcessKey;
    using SqlWriterWorker::SqlWriterWorker;
};

std::string hexOf(const boost::uuids::uuid& uuid) {
    std::string text;
    for (const std::uint8_t byte : uuid) {
        text += fmt::format("{:02X}", byte);
    }
    return text;
}

class RunningProcessesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kRunningDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript(
            {"processes", "modules", "modules_directory", "modules_file", "process_owners"}));
        rows(fmt::format("INSERT INTO modules (moduleId, sha1) VALUES (11, 0x{});",
                         writer_worker_test::sha1HexOf(1)));
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kRunningDatabase);
        worker_ =
            writer_worker_test::makeDatabaseWorker<ProcessWorker>(env_, pool_.get(), &statements_);
    }

    // A stored process of client 42 with image module 11 (`extra` names further columns).
    void storeProcess(std::int64_t id, std::uint32_t pid, std::int32_t depth, std::int32_t flags,
                      const std::string& extraColumns = "", const std::string& extraValues = "") {
        rows(fmt::format(
            "INSERT INTO processes (processId, clientId, parentId, moduleId, pid, startTime, "
            "depth, flags{}) VALUES ({}, 42, {}, 11, {}, '{}', {}, {}{});",
            extraColumns, id, id - 100, pid, kStartText, depth, flags, extraValues));
    }

    static std::shared_ptr<ProcessInfo> runningTool(std::uint32_t pid, std::uint8_t image = 1) {
        return test_support::makeProcess(pid, L"/bin/tool", kStart,
                                         UniqueModuleIdentifier(test_support::sha1Of(image), {}),
                                         L"/bin/tool --run");
    }

    std::vector<std::vector<std::string>> rows(const std::string& query) const {
        return server_->run(query, kRunningDatabase);
    }

    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<ProcessWorker> worker_;
};

TEST_F(RunningProcessesOnMariaDb, AStoredRowIsQueriedOnceThenAnsweredByTheCache) {
    storeProcess(500, 100, 0, 2);
    const auto info = runningTool(100);
    const auto found = worker_->getRunningProcess(info.get(), {}, true);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id(), 500);
    EXPECT_EQ(found->depth(), 0);
    EXPECT_FALSE(found->isNew());
    ASSERT_NE(found->parent(), nullptr);
    EXPECT_EQ(found->parent()->id(), 400);
    EXPECT_EQ(found->parent()->depth(), 0);
    EXPECT_EQ(found->imageModule()->getId(), 11);
    EXPECT_EQ(found->cacheKey(), 100);
    // The stored compromise mark reaches the event's process record.
    EXPECT_EQ(info->compromiseState(), 1);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 1u);
    EXPECT_EQ(env_.cacheStats.retrievedFromDb, 1u);

    const auto again = runningTool(100);
    EXPECT_EQ(worker_->getRunningProcess(again.get(), {}, false), found);
    EXPECT_EQ(again->compromiseState(), 1);
    EXPECT_EQ(env_.cacheStats.runningProcessHits, 1u);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 1u);
}

TEST_F(RunningProcessesOnMariaDb, UuidFirstThenPidClientImageStartAndDepth) {
    storeProcess(600, 200, 0, 0, ", processUuid", fmt::format(", 0x{}", hexOf(numberedUuid(6))));
    storeProcess(700, 300, 1, 0);
    storeProcess(710, 310, 0, 0);

    auto byUuid = runningTool(999);
    byUuid->uuid = numberedUuid(6);
    EXPECT_EQ(worker_->getRunningProcess(byUuid.get(), {}, true)->id(), 600);

    // A UUID the database does not hold: the second lookup, at the record's depth minus one.
    auto child = runningTool(300);
    child->uuid = numberedUuid(7);
    child->setParent(runningTool(299), 100);
    EXPECT_EQ(worker_->getRunningProcess(child.get(), {}, true)->id(), 700);

    // Another depth, another start time or another image: no row.
    auto deeper = runningTool(310);
    deeper->setParent(runningTool(309), 100);
    EXPECT_EQ(worker_->getRunningProcess(deeper.get(), {}, true), nullptr);
    auto later = test_support::makeProcess(310, L"/bin/tool", kStart + 1'000'000,
                                           UniqueModuleIdentifier(test_support::sha1Of(1), {}));
    EXPECT_EQ(worker_->getRunningProcess(later.get(), {}, true), nullptr);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 4u);

    // An image without a row: nothing is queried.
    EXPECT_EQ(worker_->getRunningProcess(runningTool(310, 9).get(), {}, true), nullptr);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 4u);
}

TEST_F(RunningProcessesOnMariaDb, EndedRowsAndProcessesEndedInTheBatch) {
    storeProcess(800, 100, 0, 0, ", realStop, endTime", fmt::format(", 1, '{}'", kStartText));
    storeProcess(810, 110, 0, 0, ", endTime", fmt::format(", '{}'", kStartText));
    storeProcess(820, 120, 0, 0);

    // A real end: handed out uncached with acceptEnded, so the next event asks again.
    const auto ended = worker_->getRunningProcess(runningTool(100).get(), {}, true);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->id(), 800);
    EXPECT_EQ(env_.processCache->processCount(), 0u);
    EXPECT_TRUE(worker_->processEndsToClear.empty());
    EXPECT_EQ(worker_->getRunningProcess(runningTool(100).get(), {}, false), nullptr);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 2u);

    // An end a rundown reported: the process goes on, and its stored end is to be cleared.
    const auto resumed = worker_->getRunningProcess(runningTool(110).get(), {}, false);
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->id(), 810);
    EXPECT_EQ(env_.processCache->processCount(), 1u);
    EXPECT_EQ(worker_->processEndsToClear.count(resumed), 1u);

    // The same row terminated in this batch: refused without acceptEnded; with it, the batch's
    // entry answers without a query and without the compromise flag.
    auto terminated = std::make_shared<ExistingProcessReference>(
        820, ProcessReference::kCompromised, 0, nullptr,
        std::make_shared<writer_state_test::TestModule>(
            11, UniqueModuleIdentifier(test_support::sha1Of(1), {})));
    worker_->runningProcesses.emplace(ProcessWorker::RunningProcessKey{120, std::nullopt},
                                      ProcessWorker::EndedProcess{terminated, {}, 1, false});
    EXPECT_EQ(worker_->getRunningProcess(runningTool(120).get(), {}, false), nullptr);
    const std::uint32_t misses = env_.cacheStats.runningProcessMisses;
    const auto info = runningTool(120);
    EXPECT_EQ(worker_->getRunningProcess(info.get(), {}, true), terminated);
    EXPECT_EQ(info->compromiseState(), 0);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, misses);
}

TEST_F(RunningProcessesOnMariaDb, NewReferencesAreCachedWithTheirDetailsAndSequence) {
    const auto info = runningTool(100, 3);
    const auto first =
        worker_->createNewProcessReference(*info, utils::toTimePoint(kStart + 5), nullptr, false);
    const auto* created = dynamic_cast<NewProcessReference*>(first.get());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->sequenceNumber(), 0u);
    EXPECT_EQ(created->depth(), 0);
    EXPECT_EQ(created->cacheKey(), 100);
    // With the default filter, a process earns its row only by a stored event.
    EXPECT_FALSE(created->isUsed());
    ASSERT_NE(created->details(), nullptr);
    EXPECT_EQ(created->details()->pid, 100u);
    EXPECT_EQ(created->details()->lastUsed, static_cast<std::uint64_t>(kStart + 5));
    EXPECT_EQ(&created->details()->commandLine.get(), &info->commandLine.get());
    EXPECT_EQ(created->imageModule()->getId(), -1);
    EXPECT_EQ(env_.processCache->findProcess(*info), first);

    // An image without a row is never queried for; the exec keeps its parent as origin.
    const auto child = runningTool(100, 4);
    child->setParent(info, 100);
    const auto exec = worker_->createNewProcessReference(*child, {}, first, true);
    EXPECT_EQ(dynamic_cast<NewProcessReference&>(*exec).sequenceNumber(), 1u);
    EXPECT_EQ(exec->sameProcessExecOrigin(), first);
    EXPECT_EQ(worker_->getRunningProcess(runningTool(200, 3).get(), {}, true), nullptr);
    EXPECT_EQ(env_.cacheStats.runningProcessMisses, 0u);
}

}  // namespace

// What the writer's worker keeps of a batch beside its rows: the data a new module collects,
// the pending cloud data of modules, the temporary-file test of module names, the event
// statistics per module and process, and what the reference lookups bind.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/TestPaths.h"

namespace {

using test_support::RecordingConnection;
using test_support::sha1Of;
using test_support::sha256Of;

// Runs the writer's worker against a recording connection instead of a database and checks the
// state it keeps between lookups and inserts. The worker tests each build their own
// CollectingSetup, call one inherited worker method made public here, and then compare the
// worker's containers, the cache counters in env, or the statement runs that the pool logged with
// their bound values. The recording connection returns no rows here, so a lookup that succeeds
// ends in nullptr or in a reference whose id is -1. Two tests drive a reference object directly,
// without going through the worker.
class CollectingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::countEventStatistics;
    using SqlWriterWorker::getModuleByHash;
    using SqlWriterWorker::getPathReference;
    using SqlWriterWorker::getUserGroupReference;
    using SqlWriterWorker::getUserReference;
    using SqlWriterWorker::isLikelyTempFile;
    using SqlWriterWorker::modulesStatistics;
    using SqlWriterWorker::pendingCloudData;
    using SqlWriterWorker::processStatistics;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::storePendingCloudData;
};

// Member order matters. The worker's initializer takes addresses and values out of env, pool and
// statements, so these must be declared before it: they are then built first and destroyed last.
struct CollectingSetup {
    writer_worker_test::WorkerEnvironment env;
    writer_worker_test::SharedRecordingPool pool;
    const SqlStatementsHandler statements{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    // The collaborators these tests don't need are passed as nullptr. The long interval is 24
    // hours (86'400'000'000 microseconds), and the sleep function passed last replaces real
    // waiting.
    std::unique_ptr<CollectingWorker> worker = std::make_unique<CollectingWorker>(
        &env.reporting, &pool, nullptr, env.computer, nullptr, env.configuration.get(),
        SqlSyncWriter::kDefaultMode, &statements, nullptr, nullptr, nullptr, nullptr,
        env.dataAccess.get(), env.processCache, &env.cacheStats, nullptr, nullptr, nullptr,
        boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
        std::function<void(const std::unordered_set<int>&)>{},
        std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());

    // Returns the logged runs of one statement in call order. Each run's bindings are indexed from
    // zero, so at(0) is the first placeholder.
    std::vector<RecordingConnection::Bindings> runsOf(ESqlStatement id) const {
        return pool.runsOf(id);
    }
};

// Only the reputation varies between calls, so a test can tell from that one number which of
// several offered data was kept.
cloudutils::CloudData cloudWithReputation(std::uint32_t reputation) {
    return cloudutils::CloudData(1, reputation, cloudutils::CloudDetectionStatus{0}, 10);
}

TEST(NewModuleReference, KeepsTheFirstMetadataAndTheCloudDataOfTheNewestTime) {
    const UniqueModuleIdentifier identifier(sha1Of(1), Sha256Hash());
    NewModuleReference module(identifier, false, false, nullptr);
    ModuleMetadata first(identifier);
    first.originEmailSender = L"first@example.com";
    EXPECT_TRUE(module.setMetadata(first));
    // The second metadata sets no sender. The sender found afterwards therefore shows that the
    // refused call left the first metadata untouched.
    EXPECT_FALSE(module.setMetadata(ModuleMetadata(identifier)));
    EXPECT_EQ(module.metadata->originEmailSender, L"first@example.com");

    struct CloudCase {
        std::int64_t time;
        std::uint32_t offered;
        std::uint32_t held;
    };
    // Newer replaces; older and equal times keep what is held.
    EXPECT_TRUE(module.setCloudData(utils::toTimePoint(100), cloudWithReputation(1)));
    // The cases run in order on the same module, starting from time 100 with reputation 1. Time 50
    // offers 2 and 1 stays, time 100 offers 3 and 1 stays, time 150 offers 4 and 4 is held.
    for (const CloudCase& cloud :
         {CloudCase{50, 2, 1}, CloudCase{100, 3, 1}, CloudCase{150, 4, 4}}) {
        SCOPED_TRACE(cloud.time);
        // The return value is true even when the offered data is dropped, so it can't be used to
        // tell whether the data was replaced.
        EXPECT_TRUE(module.setCloudData(utils::toTimePoint(cloud.time),
                                        cloudWithReputation(cloud.offered)));
        ASSERT_TRUE(module.cloud);
        EXPECT_EQ(module.cloud->cloudData.reputation, cloud.held);
    }
    // The held time moves together with the data, so later offers are measured against 150 and no
    // longer against 100.
    EXPECT_EQ(module.cloud->cloudTime, utils::toTimePoint(150));
}

TEST(PendingCloudData, TheNewestDataWinsAndAClashingSha256IsRefused) {
    CollectingSetup setup;
    // A reference to the worker's own container, so everything stored through the worker below is
    // visible here without fetching it again.
    PendingCloudData& pending = setup.worker->pendingCloudData;
    const UniqueModuleIdentifier sha256Only(Sha1Hash(), sha256Of(2));
    const UniqueModuleIdentifier both(sha1Of(1), sha256Of(2));
    const UniqueModuleIdentifier sha1Only(sha1Of(7), Sha256Hash());
    const auto module = writer_state_test::moduleWithId(5);

    setup.worker->storePendingCloudData(sha256Only, nullptr, 10, cloudWithReputation(1));
    // Same identifier with a later time: time, data and module are all replaced in the one record,
    // and the null module of the first call gives way to the real one.
    setup.worker->storePendingCloudData(sha256Only, module, 20, cloudWithReputation(2));
    ASSERT_EQ(pending.size(), 1u);
    const PendingCloudDataRecord* record = pending.find(sha256Only);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->cloudTime, 20u);
    EXPECT_EQ(record->cloudData.reputation, 2u);
    EXPECT_EQ(record->module, module);

    // Looked up by its SHA-1, not found, and refused by the SHA-256 already held.
    setup.worker->storePendingCloudData(both, nullptr, 30, cloudWithReputation(3));
    EXPECT_EQ(pending.size(), 1u);
    // The refusal holds although time 30 is newer than the held 20: the clash of hashes is decided
    // before age could matter.
    EXPECT_EQ(pending.find(sha256Only)->cloudData.reputation, 2u);
    EXPECT_EQ(pending.find(both), nullptr);

    // A record replaced keeps the identifier it was first stored under.
    setup.worker->storePendingCloudData(sha1Only, nullptr, 1, cloudWithReputation(4));
    // This identifier shares the SHA-1 of the stored record and adds a SHA-256. Time 2 beats time
    // 1, so the reputation becomes 5, but the size stays 2 and the added SHA-256 is not taken
    // over.
    setup.worker->storePendingCloudData(UniqueModuleIdentifier(sha1Of(7), sha256Of(9)), nullptr, 2,
                                        cloudWithReputation(5));
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.find(sha1Only)->identifier, sha1Only);
    EXPECT_EQ(pending.find(sha1Only)->cloudData.reputation, 5u);
    // erase reports whether a record was there, so a repeated call returns false and does no harm.
    EXPECT_TRUE(pending.erase(sha1Only));
    EXPECT_FALSE(pending.erase(sha1Only));
}

TEST(SqlWriterWorkerReferences, LikelyTemporaryFileNames) {
    CollectingSetup setup;
    struct NameCase {
        const wchar_t* name;
        bool temporary;
    };
    // Names ending in dll, exe, sys, mui, cpl or drv are not temporary, whatever their case and
    // even without a dot, as "mydll" and "exe" show. "ab" is shorter than such an ending. The
    // accented capital in the last name does not count as an E, so that name is temporary.
    for (const NameCase& entry :
         {NameCase{L"ab", true}, NameCase{L"a.x", true}, NameCase{L"setup.tmp", true},
          NameCase{L"LIB.DLL", false}, NameCase{L"tool.exe", false}, NameCase{L"disk.Sys", false},
          NameCase{L"text.mui", false}, NameCase{L"x.cpl", false}, NameCase{L"a.drv", false},
          NameCase{L"mydll", false}, NameCase{L"exe", false}, NameCase{L"tool.ex\u00c9", true}}) {
        SCOPED_TRACE(utils::wideToUtf8(entry.name));
        EXPECT_EQ(setup.worker->isLikelyTempFile(Path(64, std::wstring(L"usr/lib/") + entry.name)),
                  entry.temporary);
    }
}

TEST(SqlWriterWorkerReferences, EventsCountPerModuleAndPerProcess) {
    CollectingSetup setup;
    const auto process = event_samples::makeProcessRecord();
    auto event =
        event_samples::makeSample<FileIoCreateEvent>(process, utils::toTimePoint(1'000'000));
    const auto module = writer_state_test::moduleWithId(3);
    const auto processReference = std::make_shared<writer_state_test::TestProcess>(nullptr, 9);
    // A second object with the same row id 9. The process statistics are keyed by the reference
    // object and not by the row, so the two are counted apart.
    const auto sameRow = std::make_shared<writer_state_test::TestProcess>(nullptr, 9);

    // With neither a module nor a process there is nothing to count under, and no empty entry may
    // be left behind.
    setup.worker->countEventStatistics(*event, nullptr, nullptr);
    EXPECT_EQ(setup.worker->modulesStatistics.statisticsCount(), 0u);
    EXPECT_TRUE(setup.worker->processStatistics.empty());

    setup.worker->countEventStatistics(*event, module, processReference);
    setup.worker->countEventStatistics(*event, nullptr, processReference);
    setup.worker->countEventStatistics(*event, nullptr, sameRow);
    EXPECT_EQ(setup.worker->modulesStatistics.moduleStatistic(module).getTotal(), 1u);
    ASSERT_EQ(setup.worker->processStatistics.size(), 2u) << "two references, two keys";
    // On a standard map operator[] would add a missing key with a null value, so the size is
    // asserted before this access. Two of the three calls named this reference, hence the total of
    // 2.
    const telemetry::EventsStatistic& counted = *setup.worker->processStatistics[processReference];
    EXPECT_EQ(counted.getTotal(), 2u);
    EXPECT_EQ(counted.getCount(1), 2u) << "file events";
    EXPECT_EQ(counted.getFrom(), utils::toTimePoint(1'000'000));
}

TEST(SqlWriterWorkerReferences, ModuleLookupsBindAbsentHashesAsNull) {
    CollectingSetup setup;
    const UniqueModuleIdentifier sha1Only(sha1Of(1), Sha256Hash());
    const UniqueModuleIdentifier sha256Only(Sha1Hash(), sha256Of(2));
    EXPECT_EQ(setup.worker->getModuleByHash(sha1Only), nullptr);
    EXPECT_EQ(setup.worker->getModuleByHash(sha256Only), nullptr);
    // Runs are logged in call order: runs[0] belongs to the SHA-1 lookup, runs[1] to the SHA-256
    // lookup.
    const auto runs = setup.runsOf(ESqlStatement::GET_MODULE_BY_HASH);
    ASSERT_EQ(runs.size(), 2u);
    const std::string sha1Hex = "0102030405060708090A0B0C0D0E0F1011121314";
    // The statement takes the SHA-256 first and then the SHA-1 twice. An absent hash has to arrive
    // as NULL in each of its positions, so the second run has two null bindings.
    EXPECT_EQ(runs[0].at(0).setter, "setNullBinary");
    EXPECT_EQ(runs[0].at(1).value, sha1Hex);
    EXPECT_EQ(runs[0].at(2).value, sha1Hex);
    EXPECT_EQ(runs[1].at(0).value.substr(0, 4), "0203");
    EXPECT_EQ(runs[1].at(1).setter, "setNullBinary");
    EXPECT_EQ(runs[1].at(2).setter, "setNullBinary");
}

TEST(SqlWriterWorkerReferences, AnOwnerWithoutAnIdFromTheInsertFails) {
    CollectingSetup setup;
    NewUserReference owner(42, L"S-1-5-21-3", 1, L"", L"", false);
    try {
        // The insert itself runs, as the one logged run below shows. What fails is reading back an
        // id, because the log has no lastInsertId yet.
        owner.save(setup.pool.connection.get(), &setup.statements);
        ADD_FAILURE() << "saved without an id";
    } catch (const SqlWriterError& error) {
        EXPECT_THAT(error.what(),
                    testing::HasSubstr("Failed to retrieve id of inserted process owner"));
    }
    // The id stays at -1 after the failure, which is what lets a later save try the insert again.
    EXPECT_EQ(owner.id, -1);
    const auto runs = setup.runsOf(ESqlStatement::INSERT_PROCESS_OWNER);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at(3).setter, "setNull") << "an empty name is sent as NULL";

    // With its id set, a save runs nothing.
    setup.pool.connection->log->lastInsertId = 12;
    owner.save(setup.pool.connection.get(), &setup.statements);
    owner.save(setup.pool.connection.get(), &setup.statements);
    EXPECT_EQ(owner.id, 12);
    // One run from the failed save and one from the first save after the id was provided. The last
    // save finds id 12 and adds none.
    EXPECT_EQ(setup.runsOf(ESqlStatement::INSERT_PROCESS_OWNER).size(), 2u);
}

TEST(SqlWriterWorkerReferences, AFailedLookupCachesNothing) {
    CollectingSetup setup;
    RecordingConnection::Log& log = *setup.pool.connection->log;
    // A statement that mentions this text throws. Each assignment replaces the one before, so only
    // one of the three lookups is made to fail at a time.
    log.failOn = "modules_file";
    EXPECT_THROW(setup.worker->getPathReference(Path(64, L"usr/bin/tool")), dbc::SQLException);
    log.failOn = "process_owners";
    const UserInfo user{L"jo", L"", L"S-1-5-21-4", 1};
    EXPECT_THROW(setup.worker->getUserReference(user), dbc::SQLException);
    log.failOn = "user_groups";
    EXPECT_THROW(setup.worker->getUserGroupReference(L"S-1-5-32-545", L"Users", 4),
                 dbc::SQLException);
    // The directory was resolved before the file failed; the file and the owner were not.
    EXPECT_EQ(setup.env.cacheStats.pathTokenMisses, 1u);
    // The owner's miss is counted although its query threw. The path count of 1 above is the
    // directory alone, without the file that failed.
    EXPECT_EQ(setup.env.cacheStats.userMisses, 1u);

    log.failOn.clear();
    const PathReference path = setup.worker->getPathReference(Path(64, L"usr/bin/tool"));
    EXPECT_EQ(path.file->getId(), -1);
    EXPECT_EQ(setup.env.cacheStats.pathTokenHits, 1u);
    // The retry finds the directory in the cache, which is the one hit, and misses only the file:
    // 1 + 1 = 2.
    EXPECT_EQ(setup.env.cacheStats.pathTokenMisses, 2u);
    EXPECT_EQ(setup.worker->getUserReference(user)->id, -1);
    EXPECT_EQ(setup.env.cacheStats.userMisses, 2u) << "the owner was queried again";
    EXPECT_EQ(setup.worker->getUserGroupReference(L"S-1-5-32-545", L"Users", 4)->id, -1);
    // The failed run is not logged as a run; the successful one is, so the group was queried
    // again.
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_USER_GROUP_BY_CLIENT_AND_SID).size(), 1u);
}

}  // namespace

// What the visits of the writer's worker call on each event: process and module resolution,
// the record appenders with their arrival decision and promotions, process ends, script marks
// and the side records.

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

using test_support::RecordingConnection;
using test_support::sha1Of;

// Adds no behaviour: the using-declarations make the worker's internal steps and containers
// public, so a test can call one step at a time and look at the state it leaves. Constructors are
// inherited for makeWorker. A member renamed in SqlWriterWorker has to be renamed here as well.
class ResolvingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::addAdditionalModuleEvent;
    using SqlWriterWorker::addDnsReply;
    using SqlWriterWorker::additionalModuleEvents;
    using SqlWriterWorker::addNetworkEventRecord;
    using SqlWriterWorker::addOwnProcessEventRecord;
    using SqlWriterWorker::addPendingScript;
    using SqlWriterWorker::addPlainEventRecord;
    using SqlWriterWorker::addProcessEnd;
    using SqlWriterWorker::addUserEventData;
    using SqlWriterWorker::dnsReplies;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::eventsThreshold;
    using SqlWriterWorker::exclusionHits;
    using SqlWriterWorker::getModuleReferenceForPath;
    using SqlWriterWorker::getPathReference;
    using SqlWriterWorker::getProcessReference;
    using SqlWriterWorker::loadExclusionHitCount;
    using SqlWriterWorker::markScriptExecuted;
    using SqlWriterWorker::moduleIndex;
    using SqlWriterWorker::modulePaths;
    using SqlWriterWorker::modulesStatistics;
    using SqlWriterWorker::NetworkTargetSpec;
    using SqlWriterWorker::PathTargetSpec;
    using SqlWriterWorker::pendingScripts;
    using SqlWriterWorker::processesWithChangedFlags;
    using SqlWriterWorker::runningProcesses;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::usedProcesses;
    using SqlWriterWorker::userEventData;
};

// Owns everything a worker points to, plus one worker ready for use. Settings text goes to the
// environment and the optional thresholds to the first worker only; a later makeWorker call has to
// pass its own.
struct ResolutionSetup {
    explicit ResolutionSetup(
        const std::string& settings = "",
        boost::optional<SqlSyncWriter::TimestampThresholds> thresholds = boost::none)
        : env(settings) {
        worker = makeWorker(thresholds);
    }
    // Builds a worker over the same environment, statements, pool and process cache without
    // touching the worker member. A second call therefore acts as the next worker of the same
    // server, and whatever the previous one left in the cache is visible to it.
    std::unique_ptr<ResolvingWorker> makeWorker(
        boost::optional<SqlSyncWriter::TimestampThresholds> thresholds = boost::none) {
        // The worker receives raw pointers to reporting, pool, configuration, statements and cache
        // statistics, so it must not outlive this setup. The duration near the end is one day in
        // microseconds: 24 * 3600 * 1,000,000.
        return std::make_unique<ResolvingWorker>(
            &env.reporting, &pool, nullptr, env.computer, nullptr, env.configuration.get(),
            SqlSyncWriter::kDefaultMode, &statements, nullptr, nullptr, nullptr, nullptr,
            env.dataAccess.get(), env.processCache, &env.cacheStats, nullptr, nullptr, nullptr,
            thresholds, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }
    std::size_t runsOf(ESqlStatement id) const { return pool.runsOf(id).size(); }

    // Declaration order matters: members are destroyed in reverse, so worker goes first, while the
    // environment, pool and statements it points to still exist. Keep worker last.
    writer_worker_test::WorkerEnvironment env;
    writer_worker_test::SharedRecordingPool pool;
    const SqlStatementsHandler statements{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::unique_ptr<ResolvingWorker> worker;
};

// Event times in these tests are small microsecond counts, so they compare directly with the plain
// integers elsewhere: an event at(200) gives a stop time of 200, and at(1000) sits exactly on a
// threshold of 1000.
utils::TimePoint at(std::int64_t microseconds) {
    return utils::toTimePoint(microseconds);
}

// The hash number alone decides the module identity: equal numbers mean the same module, different
// ones different modules. The creation time is the same for every process made here, so two images
// built with one pid look like an exec within one process unless the test sets further fields.
std::shared_ptr<ProcessInfo> processWithImage(std::uint32_t pid, const std::wstring& image,
                                              int hash) {
    return test_support::makeProcess(pid, image, 1700000000000000,
                                     UniqueModuleIdentifier(sha1Of(hash), {}));
}

// Start, exec under the same pid, a file event, a user logon and the end, one batch; then the
// records the pending processes still need come back in the next worker.
TEST(WriterEntityResolution, AProcessLifeThroughOneBatchAndIntoTheNextWorker) {
    // The steps build on each other, because each appended record takes the next position: start
    // 0, exec 1, file event 2, logon 3, end 4. Adding a record in the middle shifts the positions
    // expected after it.
    ResolutionSetup setup;
    ResolvingWorker& worker = *setup.worker;
    const auto shell = processWithImage(10, L"usr/bin/shell", 1);
    // The last argument is the operation code: 1 for a start, 40 for an exec, 2 for an end. The
    // same code is passed again to getProcessReference and addPlainEventRecord, and the values
    // have to agree.
    const ProcessEvent start(shell, at(100), 1);
    const auto started = worker.getProcessReference(shell.get(), at(100), nullptr, 1);
    ASSERT_TRUE(started->isNew());
    EXPECT_FALSE(started->isUsed());
    EXPECT_EQ(started->parent(), emptyProcessReference());
    EXPECT_EQ(worker.addPlainEventRecord(start, 1, started), 0);
    // The test itself writes the position that addPlainEventRecord just returned into the start
    // record. The static_cast is unchecked and leans on the isNew() assertion above.
    static_cast<NewProcessReference&>(*started).startRecord.batchPosition = 0;
    // A start alone is filtered out while processes without events are.
    EXPECT_TRUE(worker.eventRecords[0].filteredOut);
    EXPECT_FALSE(started->isUsed());

    // The exec replaces the image under the same pid: its parent is the replaced image.
    const auto tool = processWithImage(10, L"usr/bin/tool", 2);
    // The parent is set on the process record and also passed to getProcessReference below. With
    // code 40, that parent argument is what leads to an exec reference instead of a plain new
    // process.
    tool->setParent(shell, 100);
    const ProcessEvent exec(tool, at(200), 40);
    const auto execd = worker.getProcessReference(tool.get(), at(200), shell.get(), 40);
    ASSERT_NE(dynamic_cast<NewPosixExecProcessReference*>(execd.get()), nullptr);
    EXPECT_EQ(execd->parent(), started);
    EXPECT_EQ(execd->sameProcessExecOrigin(), started);
    // Resolving the exec files its time, 200, for the replaced image. This is separate from
    // isUsed(), which tells whether a process has been promoted by a stored event.
    EXPECT_EQ(worker.usedProcesses.at(started), at(200));
    EXPECT_EQ(worker.addPlainEventRecord(exec, 40, execd), 1);
    // The first argument is the position of the ending record, and the stop time comes from that
    // record: record 1 is the exec at 200, so the shell stops at 200. The exec thus serves as the
    // end of the image it replaced, although the pid lives on.
    worker.addProcessEnd(1, started, 2);
    const NewProcessDetails& replaced = *static_cast<NewProcessReference&>(*started).details();
    EXPECT_EQ(replaced.stopTime, 200u);
    EXPECT_TRUE(replaced.realStop);
    EXPECT_EQ(static_cast<NewProcessReference&>(*started).endRecord.batchPosition, 1u);
    EXPECT_TRUE(worker.eventRecords[1].filteredOut);

    // A file event finds the exec'd image through the cache and promotes both images.
    FileIoCreateEvent created(tool, at(300), 0);
    created.path = Path(64, L"tmp/out.txt");
    // No reference is passed: the appender resolves the process from the event itself and must
    // arrive at the exec reference made earlier. As this record is kept, promotion starts at that
    // image and climbs to its parent, the shell, whose own records were filtered out.
    EXPECT_EQ(worker.addOwnProcessEventRecord(created, {7, created.path, 0}), 2);
    const SqlEventRecord& file = worker.eventRecords[2];
    EXPECT_EQ(file.process, execd);
    EXPECT_EQ(file.target, (RecordTarget{7, 64, L"tmp/", L"out.txt", 0}));
    EXPECT_FALSE(file.filteredOut);
    EXPECT_TRUE(execd->isUsed());
    EXPECT_TRUE(started->isUsed());

    UserLogonActivityEvent logon(tool, at(400), 1);
    UserEventData data;
    data.targetUser = emptyUserReference();
    data.doneBy = emptyUserReference();
    data.group = emptyUserGroupReference();
    data.logonType = 2;
    // This call appends an event record as well as the side record. Positions 0 to 2 are taken, so
    // the side record has to point at event 3.
    worker.addUserEventData(logon, data);
    ASSERT_EQ(worker.userEventData.size(), 1u);
    EXPECT_EQ(worker.userEventData[0].eventIndex, 3u);
    EXPECT_EQ(worker.eventRecords[3].process, execd);

    const ProcessEvent end(tool, at(500), 2);
    // An end must resolve to the reference already in the cache. A new one would separate the end
    // at 500 from the start and file event recorded for the same image.
    const auto ending = worker.getProcessReference(tool.get(), at(500), nullptr, 2);
    EXPECT_EQ(ending, execd);
    EXPECT_EQ(worker.addPlainEventRecord(end, 2, ending), 4);
    worker.addProcessEnd(4, ending, 1);
    EXPECT_EQ(static_cast<NewProcessReference&>(*execd).endRecord.batchPosition, 4u);
    EXPECT_EQ(static_cast<NewProcessReference&>(*execd).details()->stopTime, 500u);
    // Both ends are filed under the key of the ending record, latest last.
    const auto ends = worker.runningProcesses.equal_range({10, std::nullopt});
    // Both images ran as pid 10 and so share one key. The count has to be asserted before the
    // second entry is read through std::next.
    ASSERT_EQ(std::distance(ends.first, ends.second), 2);
    EXPECT_EQ(ends.first->second.reference, started);
    EXPECT_EQ(ends.first->second.endKind, 2);
    EXPECT_FALSE(ends.first->second.stored);
    EXPECT_EQ(std::next(ends.first)->second.reference, execd);
    EXPECT_EQ(std::next(ends.first)->second.endTime, at(500));
    // The ended process is still found for a later event of the batch.
    EXPECT_EQ(worker.getProcessReference(tool.get(), at(600), nullptr, 6), execd);

    // The flush stops at the new-process upload (no bulk folder here); the replaced image left
    // the cache with the exec, so only the cached process's end record is carried, and the next
    // worker puts it at the front of its batch.
    EXPECT_ANY_THROW(worker.flush());
    // The old worker is destroyed before the next is built, so the carried record can only come
    // from state that outlives a worker. The local reference named worker dangles from here on;
    // only setup, next and the shared references may be used.
    setup.worker.reset();
    auto next = setup.makeWorker();
    ASSERT_EQ(next->eventRecords.size(), 1u);
    EXPECT_EQ(next->eventRecords[0].operationCode, 2);
    EXPECT_EQ(next->eventRecords[0].process, execd);
    // The end record was at position 4 in the old batch. Carried over, it is the first record of
    // the new one, so the position kept in the reference must be rewritten to 0 or it would point
    // outside the batch.
    EXPECT_EQ(static_cast<NewProcessReference&>(*execd).endRecord.batchPosition, 0u);
}

TEST(WriterEntityResolution, EventsWithoutProcessShareTheEmptyReference) {
    ResolutionSetup setup;
    // A null process yields the one shared empty reference, not a null pointer, so code that reads
    // a record's process needs no null case.
    EXPECT_EQ(setup.worker->getProcessReference(nullptr, at(1), nullptr, 0),
              emptyProcessReference());
    const auto orphan = processWithImage(20, L"usr/bin/orphan", 3);
    // An exec without a parent record is a plain new process.
    const auto plain = setup.worker->getProcessReference(orphan.get(), at(1), nullptr, 40);
    EXPECT_EQ(dynamic_cast<NewPosixExecProcessReference*>(plain.get()), nullptr);
    EXPECT_TRUE(plain->isNew());
}

// The details of a new process are counted under their own name while the reference holds
// them, and counted back when the upload releases them.
TEST(WriterEntityResolution, NewProcessDetailsCountUnderTheirOwnName) {
    // The counter may already hold bytes from other tests in the same run, so the checks below
    // compare differences from before, never absolute values.
    const auto counted = writer_state_test::bytesCountedUnder<NewProcessDetails>;
    ResolutionSetup setup;
    const std::int64_t before = counted();
    // Far past the per-thread threshold of 1024 bytes.
    constexpr std::uint32_t kProcesses = 40;
    // The vector keeps every reference alive to the end of the test. The later drop in the count
    // therefore comes from markStored releasing the details, not from references being destroyed.
    std::vector<std::shared_ptr<ProcessReference>> started;
    for (std::uint32_t pid = 1; pid <= kProcesses; ++pid) {
        const auto process = processWithImage(pid, L"usr/bin/tool", 1);
        started.push_back(setup.worker->getProcessReference(process.get(), at(pid), nullptr, 1));
        ASSERT_NE(static_cast<NewProcessReference&>(*started.back()).details(), nullptr);
    }
    EXPECT_GE(counted() - before,
              static_cast<std::int64_t>(kProcesses * sizeof(NewProcessDetails)));

    for (const auto& reference : started) {
        static_cast<NewProcessReference&>(*reference).markStored(reference->cacheKey());
    }
    // The count is not expected to return exactly to its start: changes below the per-thread
    // threshold may not have been reported yet, so a rest of up to 1024 bytes is accepted.
    EXPECT_LE(counted() - before, 1024);
    EXPECT_TRUE(writer_state_test::allocationCounterListed("NewProcessDetails"));
}

TEST(WriterEntityResolution, EvictingAChainDropsTheImagesAnExecReplacedUnderTheSamePid) {
    ResolutionSetup setup;
    ResolvingWorker& worker = *setup.worker;
    // Three images of pid 80 cached under keys of their own, and an unrelated process.
    const auto first = processWithImage(80, L"usr/bin/a", 12);
    // Separate startKey values keep all three images in the cache at once. With a common key the
    // exec would push the replaced image out, and there would be no chain left to evict.
    first->startKey = 1001;
    const auto second = processWithImage(80, L"usr/bin/b", 13);
    second->setParent(first, 100);
    second->startKey = 1002;
    const auto third = processWithImage(80, L"usr/bin/c", 14);
    third->setParent(second, 100);
    third->startKey = 1003;
    const auto other = processWithImage(81, L"usr/bin/d", 15);
    const auto a = worker.getProcessReference(first.get(), at(1), nullptr, 1);
    const auto b = worker.getProcessReference(second.get(), at(2), first.get(), 40);
    const auto c = worker.getProcessReference(third.get(), at(3), second.get(), 40);
    worker.getProcessReference(other.get(), at(4), nullptr, 1);
    ASSERT_EQ(c->sameProcessExecOrigin(), b);
    ASSERT_EQ(setup.env.processCache->processCount(), 4u);

    // A key that is not in the cache evicts nothing, so the count stays at 4. Key 1003 is the
    // newest image: eviction follows its exec origins from c to b to a, which leaves 4 - 3 = 1,
    // the unrelated pid 81.
    setup.env.processCache->evictChain(4242);
    EXPECT_EQ(setup.env.processCache->processCount(), 4u);
    setup.env.processCache->evictChain(1003);
    EXPECT_EQ(setup.env.processCache->processCount(), 1u);
    EXPECT_NE(setup.env.processCache->findProcess(*other), nullptr);
}

TEST(WriterEntityResolution, TheEndOfAStoredProcessIsOnlyFiledAsEnded) {
    ResolutionSetup setup;
    const auto process = processWithImage(90, L"usr/bin/stored", 16);
    const auto stored = std::make_shared<ExistingProcessReference>(
        77, 0, 1, emptyProcessReference(), writer_state_test::moduleWithId(3));
    setup.worker->addPlainEventRecord(ProcessEvent(process, at(50), 4), 4, stored);
    // An already stored process has no new-process details to fill in, so its end shows up only in
    // runningProcesses, with stored set to true. The time 50 again comes from the record at the
    // given position, 0.
    setup.worker->addProcessEnd(0, stored, 0);
    ASSERT_EQ(setup.worker->runningProcesses.size(), 1u);
    const auto& ended = setup.worker->runningProcesses.begin()->second;
    EXPECT_EQ(ended.reference, stored);
    EXPECT_EQ(ended.endKind, 0);
    EXPECT_TRUE(ended.stored);
    EXPECT_EQ(ended.endTime, at(50));
}

TEST(WriterEntityResolution, AStartOnlyProcessIsPromotedByADescendantsStoredEvent) {
    ResolutionSetup setup;
    ResolvingWorker& worker = *setup.worker;
    const auto parent = processWithImage(30, L"usr/bin/parent", 4);
    const auto child = processWithImage(31, L"usr/bin/child", 5);
    child->setParent(parent, 100);
    const auto parentReference = worker.getProcessReference(parent.get(), at(100), nullptr, 1);
    worker.addPlainEventRecord(ProcessEvent(parent, at(100), 1), 1, parentReference);
    // Unlike an exec, parent and child have different pids here. Resolving the child links it to
    // the parent's reference but promotes neither, and their filtered start records do not either.
    const auto childReference = worker.getProcessReference(child.get(), at(150), parent.get(), 1);
    EXPECT_EQ(childReference->parent(), parentReference);
    worker.addPlainEventRecord(ProcessEvent(child, at(150), 1), 1, childReference);
    EXPECT_FALSE(parentReference->isUsed());
    EXPECT_FALSE(childReference->isUsed());

    FileIoCreateEvent created(child, at(200), 0);
    created.path = Path(64, L"tmp/x");
    // One kept event of the child is enough to promote both. Without the climb to the parent, the
    // child would be stored with a parent that is not.
    worker.addOwnProcessEventRecord(created, {7, created.path, 0});
    EXPECT_TRUE(childReference->isUsed());
    EXPECT_TRUE(parentReference->isUsed());
}

TEST(WriterEntityResolution, OnlyAStoredWmiQueryPromotesItsClient) {
    // Threshold 1000: the query at 500 is filtered out, the one at 1500 is not.
    ResolutionSetup setup("", SqlSyncWriter::TimestampThresholds{1000, 1000});
    ResolvingWorker& worker = *setup.worker;
    const auto service = processWithImage(40, L"usr/bin/service", 6);
    const auto serviceReference = worker.getProcessReference(service.get(), at(1), nullptr, 1);
    // The order of the two times matters, because the service is shared and stays promoted once it
    // has been: with 1500 first, the check for 500 would fail.
    for (const std::int64_t time : {500, 1500}) {
        SCOPED_TRACE(time);
        // The pid depends on the time, giving 541 and 1541, so each pass has a client the cache
        // has not met. addPlainEventRecord resolves this second process itself, even when the
        // query is filtered out; only the promotion depends on the record being kept.
        const auto client =
            processWithImage(static_cast<std::uint32_t>(41 + time), L"usr/bin/client", 7);
        const WmiQueryEvent query(service, at(time), L"select", true, L"", client);
        worker.addPlainEventRecord(query, 66, serviceReference);
        // The client was unknown: resolving it made a new reference in the cache.
        const auto clientReference = setup.env.processCache->findProcess(*client);
        ASSERT_NE(clientReference, nullptr);
        EXPECT_TRUE(clientReference->isNew());
        EXPECT_EQ(clientReference->isUsed(), time > 1000);
        EXPECT_EQ(serviceReference->isUsed(), time > 1000);
    }
}

TEST(WriterEntityResolution, AnEventOneMicrosecondBeforeTheThresholdIsFilteredOut) {
    // No switch filters code 66 with these settings.
    ResolutionSetup setup("FilterProcessesWithoutEvents=false\nFilterRedundantEvents=false\n",
                          SqlSyncWriter::TimestampThresholds{1000, 1000});
    ResolvingWorker& worker = *setup.worker;
    const auto process = processWithImage(50, L"usr/bin/p", 8);
    const auto reference = worker.getProcessReference(process.get(), at(1), nullptr, 1);
    // Start from a known value, since the cases below check how latest grows from one event to the
    // next.
    worker.eventsThreshold.latest = 0;
    struct Case {
        std::int64_t time;
        bool filteredOut;
        std::int64_t latest;
    };
    // The threshold itself is kept: 999 < 1000 is filtered out, 1000 is not. Filtered events still
    // move latest, as 999 shows, but it never goes back: 998 after 1000 leaves 1000. The cases
    // share one worker, so their order is part of the test.
    for (const Case& c : {Case{999, true, 999}, Case{1000, false, 1000}, Case{998, true, 1000}}) {
        const std::int64_t position =
            worker.addPlainEventRecord(CodeInjectionEvent(process, at(c.time), 1), 66, reference);
        EXPECT_EQ(worker.eventRecords[position].filteredOut, c.filteredOut) << c.time;
        EXPECT_EQ(worker.eventsThreshold.latest, c.latest) << c.time;
    }
}

TEST(WriterEntityResolution, ModulePathsAndTheirMainFileFlag) {
    ResolutionSetup setup;
    ResolvingWorker& worker = *setup.worker;
    const UniqueModuleIdentifier known(sha1Of(60), {});
    // Placed in the index beforehand so that the worker treats this module as known. Only a known
    // module can get the main file flag; the first case uses an identifier that is not in the
    // index.
    worker.moduleIndex.insert(known, std::make_shared<writer_state_test::TestModule>(6, known));
    struct Case {
        const char* name;
        UniqueModuleIdentifier identifier;
        std::uint32_t knownPathId;
        const wchar_t* path;
        std::int32_t kind;
        bool isMainFile;
    };
    // The path id decides which name rule applies. Under ids 64 and 256 a .tmp name or one without
    // an extension still counts as a main file, while under id 1 the .tmp name is refused and the
    // .dll accepted. Reference kind 2 gives no flag even for a .dll.
    const std::vector<Case> cases{
        {"a new module never", UniqueModuleIdentifier(sha1Of(61), {}), 64, L"bin/new", 1, false},
        {"slash-separated ids", known, 64, L"tmp/x.tmp", 1, true},
        {"slash-separated linux id", known, 256, L"tmp/ab", 1, true},
        {"a library name", known, 1, L"dir\\lib.dll", 1, true},
        {"a temp-looking name", known, 1, L"dir\\x.tmp", 1, false},
        {"another reference kind", known, 1, L"dir\\other.dll", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Path path(c.knownPathId, c.path);
        const std::size_t before = worker.modulePaths.size();
        const auto module =
            worker.getModuleReferenceForPath(at(10), c.identifier, false, false, path, c.kind);
        ASSERT_EQ(worker.modulePaths.size(), before + 1);
        // The entry is searched by module, path id and file reference, so nothing is assumed about
        // the container's order. It relies on getPathReference returning an equal file reference
        // when asked again for the same path.
        const auto entry = std::find_if(
            worker.modulePaths.begin(), worker.modulePaths.end(), [&](const auto& candidate) {
                return candidate.module == module && candidate.path.knownPathId == c.knownPathId &&
                       candidate.path.file == worker.getPathReference(path).file;
            });
        ASSERT_NE(entry, worker.modulePaths.end());
        EXPECT_EQ(entry->isMainFile, c.isMainFile);
    }
    // The same module and path again adds nothing and keeps the first flag; an empty path
    // files nothing but still moves the module's first sighting back.
    worker.getModuleReferenceForPath(at(10), known, false, false, Path(1, L"dir\\x.tmp"), 2);
    const std::size_t filed = worker.modulePaths.size();
    EXPECT_EQ(filed, cases.size());
    const auto module = worker.getModuleReferenceForPath(at(5), known, false, false, Path(), 1);
    EXPECT_EQ(worker.modulePaths.size(), filed);
    // The earlier calls saw the module at 10, this one at 5. The first sighting must move back
    // even though no path is filed.
    EXPECT_EQ(worker.modulesStatistics.findUse(module)->firstSeen, at(5));
}

TEST(WriterRecordTargets, DetailsSaturateAndPathsSplitAtTheirLastSeparator) {
    struct Case {
        std::int32_t detail;
        std::uint64_t stored;
    };
    const Path path(64, L"usr/local/bin/tool");
    // The detail is capped at 65535, the largest 16-bit value: 70000 becomes 65535, and so does -1
    // rather than 0. A stored 65535 therefore cannot tell an exact value from one that was too
    // large or negative.
    for (const Case& c : {Case{0, 0}, Case{65534, 65534}, Case{65535, 65535}, Case{70000, 65535},
                          Case{-1, 65535}}) {
        const RecordTarget target = pathTarget(std::uint8_t{3}, path, c.detail);
        EXPECT_EQ(target, (RecordTarget{3, 64, L"usr/local/bin/", L"tool", c.stored})) << c.detail;
    }
    // Without a separator the whole text is the file name and the directory stays empty. A network
    // target reuses the same two text fields for its endpoints, with path id 0 and the last number
    // as detail.
    EXPECT_EQ(pathTarget(5u, Path(64, L"tool")), (RecordTarget{5, 64, L"", L"tool", 0}));
    EXPECT_EQ(networkTarget(L"10.0.0.1:80", L"10.0.0.2:443", 6),
              (RecordTarget{2, 0, L"10.0.0.1:80", L"10.0.0.2:443", 6}));

    ResolutionSetup setup;
    const DnsResolveEvent dns(nullptr, at(1));
    EXPECT_EQ(setup.worker->addNetworkEventRecord(dns, 70, {L"a", L"b", 53}, nullptr), 0);
    // The null second process is stored as the shared empty reference, the same rule as for an
    // event without a process.
    EXPECT_EQ(setup.worker->eventRecords[0].secondProcess, emptyProcessReference());
    EXPECT_EQ(setup.worker->eventRecords[0].target, (RecordTarget{2, 0, L"a", L"b", 53}));
}

TEST(WriterSideRecords, DnsRepliesInTheirOrderWithAddressesAsPythonWritesThem) {
    ResolutionSetup setup;
    IpV4DnsReply v4;
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.17", &v4.address), 1);
    IpV6DnsReply v6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:0:0:0:0:0:1", &v6.address), 1);
    // Each kind of reply takes its own way to text and record type. The address replies carry no
    // type, so theirs is derived: 1 for IPv4 and 28 for IPv6. The other two bring their number
    // along, and the unsupported one is kept with empty text so that its position is not lost.
    const std::vector<DnsReplyValue> replies{v4, v6, TxtDnsReply{5, L"alias.example"},
                                             UnsupportedDnsReply{33}};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        setup.worker->addDnsReply(9, replies[i], static_cast<std::uint16_t>(i));
    }
    // Python's ipaddress gives an independent expectation for the text form. It matters most for
    // IPv6, where the zero groups have to collapse: 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1.
    const std::vector<std::string> expected = test_support::runPython(
        "import ipaddress\n"
        "print(ipaddress.ip_address('192.0.2.17'))\n"
        "print(ipaddress.ip_address('2001:db8:0:0:0:0:0:1').compressed)\n",
        "");
    ASSERT_EQ(expected.size(), 2u);
    const auto& records = setup.worker->dnsReplies;
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::pair<std::wstring, std::uint32_t>> stored{
        {test_support::wide(expected[0]), 1},
        {test_support::wide(expected[1]), 28},
        {L"alias.example", 5},
        {L"", 33}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].eventIndex, 9u);
        EXPECT_EQ(records[i].position, i);
        EXPECT_EQ(records[i].text, stored[i].first) << i;
        EXPECT_EQ(records[i].recordType, stored[i].second) << i;
    }
}

TEST(WriterSideRecords, AModuleSeenEarlierKeepsItsLastSightingAndLaterRaisesIt) {
    ResolutionSetup setup;
    const auto module = writer_state_test::moduleWithId(9);
    setup.worker->addAdditionalModuleEvent(2, module, at(100), false);
    struct Case {
        std::int64_t time;
        std::int64_t lastSeen;
    };
    // Each time is applied on top of the previous state: 50 leaves the last sighting at 100, 150
    // raises it, and 120 cannot lower it again. The first sighting stays at 100 even for the event
    // at 50, unlike in getModuleReferenceForPath, which moves it back.
    for (const Case& c : {Case{50, 100}, Case{150, 150}, Case{120, 150}}) {
        setup.worker->addAdditionalModuleEvent(3, module, at(c.time), false);
        const auto* use = setup.worker->modulesStatistics.findUse(module);
        ASSERT_NE(use, nullptr);
        EXPECT_EQ(use->firstSeen, at(100)) << c.time;
        EXPECT_EQ(use->lastSeen, at(c.lastSeen)) << c.time;
    }
    // The statistics merge sightings of one module, but the event list does not: one call before
    // the loop and three inside it give four entries.
    EXPECT_EQ(setup.worker->additionalModuleEvents.size(), 4u);
    EXPECT_EQ(setup.worker->additionalModuleEvents[0].eventIndex, 2u);
}

TEST(WriterSideRecords, TwoScriptsOfOneProcessLeaveOneEntry) {
    ResolutionSetup setup;
    ResolvingWorker& worker = *setup.worker;
    const auto process = processWithImage(70, L"usr/bin/sh", 10);
    // The temporary process lives only until the end of this statement, so the raw pointer is
    // valid just for the call. Only the returned reference is used afterwards.
    const auto other =
        worker.getProcessReference(processWithImage(71, L"usr/bin/o", 11).get(), at(1), nullptr, 1);
    // Without the script mark nothing is remembered.
    const auto reference = worker.getProcessReference(process.get(), at(1), nullptr, 1);
    worker.addPendingScript(reference, other, L"echo");
    EXPECT_TRUE(worker.pendingScripts.empty());

    // Marking finds the cached reference through the event's process, sets its flag and opens a
    // pending entry. The second mark must find both in place, so one pending script and one
    // changed process remain.
    for (const std::int64_t time : {10, 20}) {
        worker.markScriptExecuted(CodeInjectionEvent(process, at(time), 1));
    }
    EXPECT_EQ(reference->flags() & ProcessReference::kRanScript, ProcessReference::kRanScript);
    ASSERT_EQ(worker.pendingScripts.size(), 1u);
    EXPECT_EQ(worker.processesWithChangedFlags.size(), 1u);
    // The first non-empty text and second process stay.
    worker.addPendingScript(reference, nullptr, L"");
    // Text and second process are each taken from the first call that supplies them. The empty
    // call before this one must not claim the slot, and the later "second" must not overwrite
    // "first".
    worker.addPendingScript(reference, other, L"first");
    worker.addPendingScript(reference, nullptr, L"second");
    EXPECT_EQ(worker.pendingScripts.at(reference).text, L"first");
    EXPECT_EQ(worker.pendingScripts.at(reference).secondProcess, other);
}

TEST(WriterSideRecords, AnExclusionsHitCountIsQueriedOncePerWorker) {
    ResolutionSetup setup;
    const std::string text =
        setup.statements.getStatement(ESqlStatement::GET_DISABLED_EXCLUSIONS_HITCOUNT).text;
    // The recorded answer is found by the exact statement text, so it is read from the same
    // statements object the worker uses. The count arrives as the string "12" and has to be filed
    // as the number 12.
    setup.pool.connection->log->preparedAnswers[text] = {{{std::string("12")}}};
    setup.worker->loadExclusionHitCount(5);
    setup.worker->loadExclusionHitCount(5);
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_DISABLED_EXCLUSIONS_HITCOUNT), 1u);
    EXPECT_EQ(setup.pool.lastAttempts, 10);
    ASSERT_TRUE(setup.worker->exclusionHits.contains(5));
    EXPECT_EQ(setup.worker->exclusionHits.at(5).hitCount, 12);

    // No row: nothing is filed, so the visit creates the entry itself.
    setup.pool.connection->log->preparedAnswers[text] = {{}};
    // A different id is needed here: 5 is already filed, so asking for it again would not reach
    // the database and the empty answer would go untested.
    setup.worker->loadExclusionHitCount(6);
    EXPECT_FALSE(setup.worker->exclusionHits.contains(6));
}

}  // namespace

// The writer's process reference kinds, the record queue with its appenders and side records,
// and the carry-over of the records pending processes still need, from one batch of a worker to
// its next batch and to the next worker.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using writer_state_test::TestModule;
using writer_worker_test::makeTestWorker;
using writer_worker_test::WorkerEnvironment;

// Checks how pending processes, the records of a batch and the carry-over between batches fit
// together. addEventRecord appends to eventRecords and returns the position, which a pending
// process keeps in batchPosition for the records it still needs. A flush empties the batch except
// for those records, puts them at the front of the next one and renumbers the positions. When a
// worker is destroyed they wait in the process cache until the next worker is built. The class
// only makes the worker's inner members reachable for the tests.
class RecordWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::addEventRecord;
    using SqlWriterWorker::amsiScriptRecords;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::eventsThreshold;
    using SqlWriterWorker::RecordTargetSpec;
    using SqlWriterWorker::SqlWriterWorker;
};

// Makes a process without a row whose image module has no row either (id -1). It starts out unused
// by default, so a test can tell when something marks it used.
std::shared_ptr<NewProcessReference> pendingProcess(const ProcessInfo& info,
                                                    std::shared_ptr<ProcessReference> parent,
                                                    bool used = false) {
    NewProcessDetailsPtr details = makeNewProcessDetails();
    // Takes over the handle to the interned text, not a copy of its characters; a later test
    // compares the addresses.
    details->commandLine = info.commandLine;
    return std::make_shared<NewProcessReference>(
        info, std::move(parent),
        std::make_shared<TestModule>(-1, UniqueModuleIdentifier(test_support::sha1Of(1), {})),
        std::move(details), used, 0);
}

TEST(WriterProcessReferences, TheSharedEmptyAndParentReferences) {
    const std::shared_ptr<ProcessReference>& empty = emptyProcessReference();
    // Compares the addresses of the returned references, so each call has to hand out the very
    // same object.
    EXPECT_EQ(&empty, &emptyProcessReference());
    EXPECT_EQ(empty->id(), -1);
    // A new process has its parent's depth plus one, so -1 here gives a process without a known
    // parent depth 0.
    EXPECT_EQ(empty->depth(), -1);
    EXPECT_EQ(empty->parent(), nullptr);
    EXPECT_EQ(empty->imageModule(), nullptr);
    // Counts as stored although its id is -1, so isStored() alone does not tell that there is a
    // row to refer to.
    EXPECT_TRUE(empty->isStored());
    EXPECT_FALSE(empty->isNew());

    const ParentProcessReference parent(400);
    EXPECT_EQ(parent.id(), 400);
    EXPECT_EQ(parent.depth(), 0);
    // Null here, whereas a new reference without a parent points to the shared empty reference.
    // Code that walks up the parents meets both.
    EXPECT_EQ(parent.parent(), nullptr);
    EXPECT_EQ(parent.imageModule(), nullptr);
}

TEST(WriterProcessReferences, NewReferencesTakeTheirDepthAndExecOriginFromTheParent) {
    const auto info =
        test_support::makeProcess(10, L"/bin/tool", 1700000000000000, {}, L"/bin/tool --long");
    // Set before the reference is made, which is expected to carry it as a flag from the start.
    info->performanceExcluded = true;
    // No parent found: the shared empty reference, so depth 0.
    const auto root = pendingProcess(*info, nullptr);
    EXPECT_EQ(root->parent(), emptyProcessReference());
    EXPECT_EQ(root->depth(), 0);
    EXPECT_EQ(root->flags(), ProcessReference::kPerformanceExcluded);
    EXPECT_TRUE(root->isNew());
    EXPECT_FALSE(root->isStored());
    EXPECT_EQ(root->execOrigin(), nullptr);

    // An exec under another pid replaces its parent's image but is no image of the same process.
    const auto child = test_support::makeProcess(11);
    child->setParent(info, 100);
    const auto otherPid = std::make_shared<NewPosixExecProcessReference>(
        *child, root, nullptr, makeNewProcessDetails(), true, 1);
    EXPECT_EQ(otherPid->depth(), 1);
    EXPECT_EQ(otherPid->execOrigin(), root);
    // The process has pid 11 and its parent pid 10. execOrigin ignores that difference, while
    // sameProcessExecOrigin needs equal pids, as in the next case where both are 10.
    EXPECT_EQ(otherPid->sameProcessExecOrigin(), nullptr);

    const auto samePid = test_support::makeProcess(10);
    samePid->setParent(info, 100);
    const auto sameImage = std::make_shared<NewPosixExecProcessReference>(
        *samePid, root, nullptr, makeNewProcessDetails(), true, 2);
    EXPECT_EQ(sameImage->sameProcessExecOrigin(), root);

    // Marking the exec used marks the replaced image as well.
    otherPid->markUsed();
    EXPECT_TRUE(root->isUsed());
}

TEST(WriterProcessReferences, HidingTheCommandLineOnlyTouchesPendingDetails) {
    const auto info =
        test_support::makeProcess(10, L"/bin/tool", 1700000000000000, {}, L"/bin/tool --secret");
    const auto pending = pendingProcess(*info, nullptr);
    // The reference shares the interned text of the record.
    EXPECT_EQ(&pending->details()->commandLine.get(), &info->commandLine.get());
    pending->hideCommandLine();
    EXPECT_EQ(pending->details()->commandLine.get().get(), L"");
    // Hiding gives the pending details another text and leaves the shared one alone; changing it
    // in place would also blank the command line of the process info.
    EXPECT_EQ(info->commandLineText(), L"/bin/tool --secret");

    // Marked used first, so that the check of isUsed below shows that markStored takes the mark
    // away again.
    pending->markUsed();
    pending->markStored(77);
    EXPECT_EQ(pending->id(), 77);
    EXPECT_TRUE(pending->isStored());
    EXPECT_FALSE(pending->isUsed());
    EXPECT_EQ(pending->details(), nullptr);
    // The details are gone once the process is stored, so this call has to cope with a null
    // pointer and must not create new details.
    pending->hideCommandLine();
    EXPECT_EQ(pending->details(), nullptr);
}

TEST(WriterProcessReferences, PendingRecordsAreCopiedOnceAndRestored) {
    WorkerEnvironment env;
    const auto info = test_support::makeProcess(10);
    const auto pending = pendingProcess(*info, nullptr);
    SqlEventRecords records;
    for (const wchar_t* name : {L"a", L"b", L"c", L"d"}) {
        records.push_back(writer_state_test::recordNamed(name, pending));
    }
    // Of the records a to d at positions 0 to 3 the process needs only b and d. All four name it
    // as their process, so it is the positions that decide what is kept.
    pending->startRecord.batchPosition = 1;
    pending->endRecord.batchPosition = 3;
    CarryOverRecords carried;
    pending->keepPendingRecords(records, carried);
    // The second call must add nothing: a record that already has a carry-over position is not
    // copied again.
    pending->keepPendingRecords(records, carried);
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].target.secondText, L"b");
    EXPECT_EQ(carried[1].target.secondText, L"d");

    pending->restorePendingRecords();
    // Each carry-over position becomes the new batch position: record b goes from 1 to 0 and d
    // from 3 to 1.
    EXPECT_EQ(pending->startRecord.batchPosition, 0u);
    EXPECT_EQ(pending->endRecord.batchPosition, 1u);
    // A position that was never set stays unset instead of turning into 0, which would point at
    // another record.
    EXPECT_FALSE(pending->parentStartRecord.batchPosition);
    // Cleared on restoring, so that the next flush can carry the record again.
    EXPECT_FALSE(pending->startRecord.carryOverPosition);
}

TEST(WriterEventRecords, PositionsTargetsAndTheSharedEmptySecondProcess) {
    WorkerEnvironment env;
    auto worker = makeTestWorker<RecordWorker>(env);
    const auto info = test_support::makeProcess(10);
    const auto process = pendingProcess(*info, nullptr);
    const auto target = pendingProcess(*info, nullptr);
    const CodeInjectionEvent injection(info, utils::toTimePoint(5), 3);

    EXPECT_EQ(worker->addEventRecord(injection, 40, RecordWorker::RecordTargetSpec{9, 3}, process,
                                     target),
              0);
    RecordTarget pathTarget;
    pathTarget.category = 10;
    pathTarget.knownPathId = 64;
    pathTarget.firstText = L"usr/bin/";
    pathTarget.secondText = L"tool";
    EXPECT_EQ(worker->addEventRecord(injection, 41, pathTarget, process), 1);
    EXPECT_EQ(worker->addEventRecord(injection, 42, RecordWorker::RecordTargetSpec{11, 7}, process),
              2);

    const SqlEventRecord& first = worker->eventRecords[0];
    EXPECT_EQ(first.id, -1);
    EXPECT_EQ(first.operationCode, 40);
    // The short form {9, 3} fills only the category and the last field; the known path is 0 and
    // both texts are empty.
    EXPECT_EQ(first.target, (RecordTarget{9, 0, L"", L"", 3}));
    EXPECT_EQ(first.process, process);
    EXPECT_EQ(first.secondProcess, target);
    // The record holds its own copy of the event, so the caller's object need not live until the
    // flush.
    EXPECT_NE(first.event.get(), &injection);
    EXPECT_EQ(worker->eventRecords[1].target, pathTarget);
    // Without a second process the record gets the shared empty reference instead of null, so its
    // id can be read without a check and gives -1.
    EXPECT_EQ(worker->eventRecords[2].secondProcess, emptyProcessReference());
    EXPECT_EQ(worker->eventRecords[2].secondProcess->id(), -1);
    // Not filtered out: the processes earn their rows.
    EXPECT_FALSE(first.filteredOut);
    EXPECT_TRUE(process->isUsed());
    EXPECT_TRUE(target->isUsed());
}

TEST(WriterEventRecords, ARecordBeforeTheEventThresholdIsFilteredOutButRaisesTheLatestTime) {
    WorkerEnvironment env;
    auto worker = makeTestWorker<RecordWorker>(env, SqlSyncWriter::kDefaultMode,
                                               SqlSyncWriter::TimestampThresholds{100, 100});
    const auto info = test_support::makeProcess(10);
    const auto process = pendingProcess(*info, nullptr);
    worker->addEventRecord(CodeInjectionEvent(info, utils::toTimePoint(50), 1), 40,
                           RecordWorker::RecordTargetSpec{9, 1}, process);
    EXPECT_TRUE(worker->eventRecords[0].filteredOut);
    // The time counts even though 50 is below the threshold of 100 and the record is filtered out.
    // The later record at 150 is kept and raises it again.
    EXPECT_EQ(worker->eventsThreshold.latest, 50);
    // A filtered-out record earns its process no row while processes without events are
    // filtered.
    EXPECT_FALSE(process->isUsed());

    worker->addEventRecord(CodeInjectionEvent(info, utils::toTimePoint(150), 1), 40,
                           RecordWorker::RecordTargetSpec{9, 1}, process);
    EXPECT_FALSE(worker->eventRecords[1].filteredOut);
    EXPECT_EQ(worker->eventsThreshold.latest, 150);
    EXPECT_TRUE(process->isUsed());
}

TEST(WriterEventRecords, TheSixtyFifthRecordLeavesTheFirstBlockInPlace) {
    WorkerEnvironment env;
    auto worker = makeTestWorker<RecordWorker>(env);
    const CodeInjectionEvent injection(nullptr, utils::toTimePoint(5), 1);
    // Holds plain pointers into the record queue. They stay valid only if the queue grows by
    // adding blocks; a vector would move its elements when it grows and leave them dangling.
    std::vector<const SqlEventRecord*> addresses;
    for (int i = 0; i < 64; ++i) {
        worker->addEventRecord(injection, 40, RecordWorker::RecordTargetSpec{9, 1},
                               emptyProcessReference());
        addresses.push_back(&worker->eventRecords.back());
    }
    EXPECT_EQ(worker->addEventRecord(injection, 40, RecordWorker::RecordTargetSpec{9, 1},
                                     emptyProcessReference()),
              64);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(&worker->eventRecords[i], addresses[i]) << i;
    }
}

TEST(WriterEventRecords, ScriptContentIsCutIntoPiecesOfTheColumnsLength) {
    struct Case {
        std::size_t length;
        std::vector<std::uint16_t> pieces;
    };
    // Full pieces of 16000 characters and then the rest: 32001 gives 16000, 16000 and 1. An exact
    // multiple has no empty piece at the end, and an empty text has no piece at all.
    for (const Case& c : std::vector<Case>{{0, {}},
                                           {1, {1}},
                                           {16000, {16000}},
                                           {16001, {16000, 1}},
                                           {32001, {16000, 16000, 1}}}) {
        std::wstring text(c.length, L'x');
        if (!text.empty()) {
            // A different last character lets the check at the end of the loop see that the pieces
            // reach the end of the text.
            text.back() = L'z';
        }
        const AmsiTriggerEvent event(nullptr, utils::toTimePoint(5), L"shell", L"script.ps1",
                                     std::wstring(text), UniqueModuleIdentifier());
        const AmsiScriptRecord record(7, event);
        EXPECT_EQ(record.eventIndex, 7u);
        // The record shares the event's interned text instead of copying it.
        EXPECT_EQ(&record.content.get(), &event.scriptContent.get());
        ASSERT_EQ(record.pieces.size(), c.pieces.size()) << c.length;
        // The pieces point into the shared text, each starting where the one before ended, so they
        // are valid only as long as that text lives.
        const wchar_t* next = record.content.get().get().data();
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(record.pieces[i].first, next) << c.length << " piece " << i;
            EXPECT_EQ(record.pieces[i].length, c.pieces[i]) << c.length << " piece " << i;
            next += record.pieces[i].length;
        }
        // Without a piece next still points at the start, and reading the character before it
        // would leave the text.
        if (!c.pieces.empty()) {
            EXPECT_EQ(*(next - 1), L'z');
        }
    }
}

// A pending process's start record, carried by the flush of one worker: the same worker's next
// batch has it at position 0 again, and so has the next worker of the writer.
TEST(WriterRecordCarryOver, PendingRecordsComeBackAtTheFrontOfEachNextBatch) {
    WorkerEnvironment env;
    // The parent earns its row by its stored records; its command line gets row 7.
    env.pool.preparedAnswers[env.statements.getStatement(ESqlStatement::PROC_INSERT_CMDLINE).text] =
        {{{"7"}}};
    auto worker = makeTestWorker<RecordWorker>(env);
    const auto info = test_support::makeProcess(10);
    const auto parentInfo = test_support::makeProcess(9);
    const auto pending = pendingProcess(*info, nullptr);
    const auto parent = pendingProcess(*parentInfo, nullptr);
    env.processCache->addProcess(*info, pending);
    env.processCache->addProcess(*parentInfo, parent);
    const CodeInjectionEvent event(info, utils::toTimePoint(5), 1);
    const auto add = [&](std::uint8_t code, const std::shared_ptr<ProcessReference>& process) {
        return static_cast<std::size_t>(
            worker->addEventRecord(event, code, RecordWorker::RecordTargetSpec{9, 1}, process));
    };
    // The batch becomes 40, 1, 201, 40 at positions 0 to 3. The pending process refers only to
    // positions 1 and 2, so the two records with code 40 are not carried.
    add(40, parent);
    pending->startRecord.batchPosition = add(1, pending);
    pending->parentStartRecord.batchPosition = add(201, parent);
    add(40, parent);

    worker->flush();
    ASSERT_EQ(worker->eventRecords.size(), 2u);
    EXPECT_EQ(worker->eventRecords[0].operationCode, 1);
    // Belongs to the parent, yet it is carried because the pending process refers to it as its
    // parent's start record.
    EXPECT_EQ(worker->eventRecords[1].operationCode, 201);
    EXPECT_EQ(pending->startRecord.batchPosition, 0u);
    EXPECT_EQ(pending->parentStartRecord.batchPosition, 1u);
    // The worker has already moved the records into its own next batch; leaving them in the cache
    // too would bring them back twice.
    EXPECT_TRUE(env.processCache->carryOverRecords().empty());

    // The next batch of the same worker appends after them and carries them again.
    add(40, parent);
    // Position 3, after the two carried records and the new one with code 40. That one is dropped
    // by the flush, so the end record moves to 2.
    pending->endRecord.batchPosition = add(2, pending);
    worker->flush();
    ASSERT_EQ(worker->eventRecords.size(), 3u);
    EXPECT_EQ(worker->eventRecords[2].operationCode, 2);
    EXPECT_EQ(pending->endRecord.batchPosition, 2u);

    // The worker goes: the cache keeps them, and the next worker puts them in front of its batch.
    worker.reset();
    EXPECT_EQ(env.processCache->carryOverRecords().size(), 3u);
    auto next = makeTestWorker<RecordWorker>(env);
    ASSERT_EQ(next->eventRecords.size(), 3u);
    EXPECT_EQ(next->eventRecords[0].operationCode, 1);
    EXPECT_EQ(next->eventRecords[1].operationCode, 201);
    EXPECT_EQ(next->eventRecords[2].operationCode, 2);
    // The positions held by the process still match the new worker's batch, although it is a
    // different object with a record queue of its own.
    EXPECT_EQ(pending->startRecord.batchPosition, 0u);
    EXPECT_EQ(pending->endRecord.batchPosition, 2u);
}

}  // namespace

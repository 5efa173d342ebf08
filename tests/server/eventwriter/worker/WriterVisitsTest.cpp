// The worker's visits of every event class: the table of gates, parameter kinds and results run
// over a sample of each class, then what the visits of each family put into the batch.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterVisitTable.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/IpTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;
using event_samples::makeTriggeredRule;
using test_support::RecordingConnection;

// Lifts the members of SqlWriterWorker that the tests read into public reach, and inherits its
// constructors, without adding state or behaviour. A using-declaration works for a protected base
// member but not for a private one, so a batch container that a new test wants to inspect must be
// protected in the base and listed here.
class VisitingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::actionsByDetection;
    using SqlWriterWorker::additionalModuleEvents;
    using SqlWriterWorker::alarmsPerProcess;
    using SqlWriterWorker::alarmsThreshold;
    using SqlWriterWorker::alarmsToResolve;
    using SqlWriterWorker::bitsJobFiles;
    using SqlWriterWorker::clearBatch;
    using SqlWriterWorker::compromisedMarks;
    using SqlWriterWorker::detectionsByUuid;
    using SqlWriterWorker::dnsReplies;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::exclusionHits;
    using SqlWriterWorker::exploitAlarms;
    using SqlWriterWorker::fileRenames;
    using SqlWriterWorker::getModuleByHash;
    using SqlWriterWorker::identifiedProtocols;
    using SqlWriterWorker::incidentRulesByDetection;
    using SqlWriterWorker::loadedModules;
    using SqlWriterWorker::malwareAlarms;
    using SqlWriterWorker::moduleDrops;
    using SqlWriterWorker::moduleFileOrigins;
    using SqlWriterWorker::moduleFileOriginTypes;
    using SqlWriterWorker::modulePaths;
    using SqlWriterWorker::modulesMetadata;
    using SqlWriterWorker::modulesStatistics;
    using SqlWriterWorker::originUrls;
    using SqlWriterWorker::pendingCloudData;
    using SqlWriterWorker::pendingDiagnostics;
    using SqlWriterWorker::pendingScripts;
    using SqlWriterWorker::processAccessRecords;
    using SqlWriterWorker::referencedModules;
    using SqlWriterWorker::registryValues;
    using SqlWriterWorker::riskScoreIncreases;
    using SqlWriterWorker::ruleAlarmRecords;
    using SqlWriterWorker::runningProcesses;
    using SqlWriterWorker::sandvexResults;
    using SqlWriterWorker::scheduledTasks;
    using SqlWriterWorker::servicesActivity;
    using SqlWriterWorker::shadowCopyDeletions;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::suspiciousModules;
    using SqlWriterWorker::usbMounts;
    using SqlWriterWorker::userEventData;
    using SqlWriterWorker::wmiExecutions;
    using SqlWriterWorker::wmiPersistence;
    using SqlWriterWorker::wmiQueries;
};

// Answers each flood check with a switch the test controls and counts how often it was asked. The
// count tells two kinds of drop apart: an alarm refused by the flood check raises it, one refused
// earlier in the visit leaves it alone.
class CountingFloodPrevention final : public AlarmsFloodPrevention {
public:
    // The alarm itself is ignored. The counter rises before the answer is given, so suppressed
    // alarms are counted as well as those let through.
    bool check(const AlarmEvent&) override {
        ++checks;
        return suppress;
    }
    void complete(const AlarmIdResolver&) override {}
    // True makes the worker drop the alarm. It starts as false, so tests that never touch it see
    // their alarms queued.
    bool suppress = false;
    int checks = 0;
};

// Counts the incidents that reach the writer and discards their content. A test can thus tell an
// incident the worker filtered itself from one it handed on.
class CountingIncidents final : public IIncidentsWriter {
public:
    void addReportIncident(const ReportIncidentEvent&) override { ++reports; }
    void commit() override {}
    void addAttachAlarmsToIncident(const AttachAlarmsToIncidentEvent&) override { ++attaches; }
    void setAlarmIdResolver(AlarmIdResolver) override {}
    int reports = 0;
    int attaches = 0;
};

// A complete worker over recorded database access, with the collaborators exposed so a test can
// steer them before a visit and inspect them after it. Each setup has its own batch, process cache
// and statement log, which is why a test needing two modes simply builds two setups.
struct VisitSetup {
    // The settings are configuration text of name=value lines, each ended by a newline; an empty
    // string adds no setting. The mode decides whether the worker does event work, module work or,
    // by default, both.
    explicit VisitSetup(const std::string& settings = "",
                        SqlSyncWriter::Mode mode = SqlSyncWriter::kDefaultMode)
        : env(settings) {
        // Members are initialised before the constructor body runs, so the statement texts and the
        // pool's log are ready here. Any rule lookup then finds family 3 with a NULL GUID unless
        // the test gives another answer; without a row the rule alarms would be refused as coming
        // from a nonexistent rule.
        answerRule(3, "");
        // The fifth argument, the module info cache, is null here. The test of system API calls
        // needs one and therefore builds its worker by hand with the same list of arguments.
        worker = std::make_unique<VisitingWorker>(
            &env.reporting, &pool, nullptr, env.computer, nullptr, env.configuration.get(), mode,
            &statements, nullptr, nullptr, nullptr, nullptr, env.dataAccess.get(), env.processCache,
            &env.cacheStats, &flood, &incidents, nullptr, boost::none, SqlSyncWriter::StartTime{},
            std::function<void()>{}, std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }
    // The recording connection finds its prepared answers by statement text, so the answers must
    // be filed under the very text the worker will run. Both take it from the same statements
    // handler.
    std::string textOf(ESqlStatement id) const { return statements.getStatement(id).text; }
    // The rule check's row: the family and the GUID bytes (empty for NULL); no rows with
    // family -1.
    void answerRule(int family, const std::string& guid) {
        // The key is the statement text alone, without the bound rule id, so rules 7 and 9 get the
        // same row. Assigning through the reference replaces the earlier answer, which lets a test
        // switch to an absent rule halfway.
        auto& answers =
            pool.connection->log
                ->preparedAnswers[textOf(ESqlStatement::GET_RULE_FAMILY_AND_GUID_BY_RULE_ID)];
        if (family == -1) {
            answers = {{}};
            return;
        }
        test_support::TableResultSet::Row row{std::to_string(family)};
        row.push_back(guid.empty() ? std::optional<std::string>() : guid);
        answers = {{row}};
    }
    // Counts executions of one statement since the setup was built. Emptying the batch does not
    // reset it, so tests compare running totals.
    std::size_t runsOf(ESqlStatement id) const { return pool.runsOf(id).size(); }
    // Runs one event through the worker and hands back the result of its visit. The event stays
    // with the caller, and several tests pass the same object twice to check how a repeat is
    // treated.
    bool consume(BaseEvent& event) { return worker->consumeEvent(&event); }

    writer_worker_test::WorkerEnvironment env;
    writer_worker_test::SharedRecordingPool pool;
    CountingFloodPrevention flood;
    CountingIncidents incidents;
    // The worker receives the address of this same handler, so texts looked up by the tests and
    // texts run by the worker agree.
    const SqlStatementsHandler& statements = writer_worker_test::projectStatements();
    // Declared last on purpose: members are destroyed in reverse order, so the worker goes first,
    // while the pool, environment and counters it points to still exist. Moving it up would leave
    // it with dangling pointers during destruction.
    std::unique_ptr<VisitingWorker> worker;
};

// The hash byte selects the SHA-1 of the image, so two processes given different bytes run
// different modules. The remaining arguments are constant, so results differ only by pid, image
// and hash. Two calls with the same pid and another image model an exec, as pid 11 does with make
// and then cc.
std::shared_ptr<ProcessInfo> toolProcess(std::uint32_t pid, const std::wstring& image,
                                         std::uint8_t hash) {
    return test_support::makeProcess(pid, image, 1700000000000000,
                                     UniqueModuleIdentifier(test_support::sha1Of(hash), {}));
}

// The sample of a class, with what its visit needs to add its record: a remote address for
// the network events, an HTTP request, a driver's module.
template <typename Event>
std::unique_ptr<Event> visitSample(const std::shared_ptr<ProcessInfo>& process) {
    // The shared sample supplies the general fields; the branches below add what a particular
    // visit needs before it stores a record. They must be if constexpr, because an ordinary if
    // would have to compile endpoint or driverPath for classes that have no such member.
    std::unique_ptr<Event> event = makeSample<Event>(process, kTime);
    // The base-class check covers the whole network family at once. Without an address a network
    // visit stores no record, as the TcpIpEvent with only a host name shows further down, and the
    // table test would then count 0 records instead of 1.
    if constexpr (std::is_base_of_v<NetworkEvent, Event>) {
        event->endpoint.address = test_support::ipv4("192.0.2.7");
        event->endpoint.port = 443;
    }
    if constexpr (std::is_same_v<Event, HttpEvent>) {
        event->requestType = 1;
    }
    // A driver's record takes its target from driverPath, and the module identifier lets the visit
    // name the driver's module.
    if constexpr (std::is_same_v<Event, DriverEvent>) {
        event->umid = event_samples::sampleModuleIdentifier();
        event->driverPath = Path(64, L"/Library/Extensions/a.kext");
    }
    return event;
}

// What remains of one class's run after its worker is gone: plain values, no references into the
// batch. The name points at a string literal made by the macro, so it does not dangle.
struct ClassRun {
    std::string_view className;
    bool result = false;
    std::size_t records = 0;
    // Kept at -1 when no record was stored, so an empty batch cannot be mistaken for a record of
    // category 0.
    std::int64_t firstCategory = -1;
};

// Builds a new worker for the one event, so whatever is in the batch afterwards was put there by
// that class. The process has a parent, which lets a start be stored with both sides filled in.
// The caller sets className, because the template does not know its name as text.
template <typename Event>
ClassRun runSample(SqlSyncWriter::Mode mode) {
    VisitSetup setup("", mode);
    const auto parent = toolProcess(1, L"/bin/launcher", 9);
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    process->setParent(parent, 100);
    std::unique_ptr<Event> event = visitSample<Event>(process);
    ClassRun run;
    run.result = setup.consume(*event);
    run.records = setup.worker->eventRecords.size();
    // front() on an empty container is undefined, so the category is read only when a record
    // exists.
    if (run.records != 0) {
        run.firstCategory = setup.worker->eventRecords.front().target.category;
    }
    return run;
}

// Runs the sample of each listed class in the order of the list. The results carry no other key to
// the visit table than their position, so the list and the table must keep the same order.
std::vector<ClassRun> runEveryClass(SqlSyncWriter::Mode mode) {
    std::vector<ClassRun> runs;
// The included list expands this macro once per event class, and each expansion becomes two
// statements: the run itself, then its name written into the element just added. A class added to
// the list is therefore tested without touching this code, but it also needs its row in the table.
#define NORVS_EVENT_CLASS(Class)            \
    runs.push_back(runSample<Class>(mode)); \
    runs.back().className = #Class;
#include "ETWMonitorCommon/events/EventClasses.def"
    return runs;
}

// A result other than False may depend on the event, and the samples meet those conditions, so it
// counts as true here. Events that fail them, such as a kill without an alarm, have their own test
// below.
bool expectedResult(const SqlWriterVisitEntry& entry) {
    // The samples name an alarm and a process; a ProcessEvent sample is a start.
    return entry.result != SqlWriterVisitResult::False;
}

TEST(WriterVisitTable, EveryClassInEventsAndModulesModeGivesItsRecordAndResult) {
    const std::vector<ClassRun> runs = runEveryClass(SqlSyncWriter::kDefaultMode);
    // Fatal on purpose: the loop indexes both sequences with one counter, and a difference in
    // length would read past the end of the shorter one.
    ASSERT_EQ(runs.size(), sql_writer_visits::kTable.size());
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const SqlWriterVisitEntry& entry = sql_writer_visits::kTable[index];
        SCOPED_TRACE(std::string(entry.className));
        // Comparing the names first shows a shifted order as such, rather than as a series of
        // puzzling result and record mismatches.
        EXPECT_EQ(runs[index].className, entry.className);
        EXPECT_EQ(runs[index].result, expectedResult(entry));
        // For a visit that stores nothing the table holds NoRecord in the same column that
        // otherwise holds the record's category. The two cases must be told apart before the
        // column is compared with a category.
        if (entry.parameterKind == sql_writer_visits::NoRecord) {
            EXPECT_EQ(runs[index].records, 0u);
        } else {
            // A start is stored twice: from the parent's side and from the child's.
            EXPECT_EQ(runs[index].records, entry.visit == SqlWriterVisit::ProcessEvent ? 2u : 1u);
            // Only the first record's category is compared. For a process start that is the record
            // from the parent's side.
            EXPECT_EQ(runs[index].firstCategory, entry.parameterKind);
        }
    }
}

// Runs the same samples through a worker set to module work. No class may leave an event record
// there, whatever its gate.
TEST(WriterVisitTable, ModulesOnlyModeStoresNoEventRecord) {
    const std::vector<ClassRun> runs = runEveryClass(SqlSyncWriter::kModuleWork);
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const SqlWriterVisitEntry& entry = sql_writer_visits::kTable[index];
        SCOPED_TRACE(std::string(entry.className));
        EXPECT_EQ(runs[index].records, 0u);
        // Visits gated to event work are skipped in this mode and must still answer true. For the
        // other gates just the absence of records is checked, since their visits do run and may
        // answer either way.
        if (entry.gate == SqlWriterVisitGate::Events) {
            EXPECT_TRUE(runs[index].result);
        }
    }
}

TEST(WriterVisitTable, DerivedStartsAndActionsWithoutAlarmAnswerFalse) {
    VisitSetup setup;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    // These two start types are refused outright, even though the event has a valid process.
    for (const std::uint32_t type : {5u, 6u}) {
        ProcessEvent derived(process, kTime, type);
        EXPECT_FALSE(setup.consume(derived)) << type;
    }
    TriggeredRule rule = makeTriggeredRule(process);
    // Clearing the uuid leaves a rule that fired without an alarm, so its actions have no
    // detection to be filed under.
    rule.alarmUuid.reset();
    // Passing a fresh copy of the rule keeps the local one intact for the events that follow.
    KillProcessEvent kill(process, kTime, TriggeredRule(rule), false, false);
    EXPECT_FALSE(setup.consume(kill));
    RiskScoreIncreasedEvent risk(process, kTime, TriggeredRule(rule), false, 5, 50);
    EXPECT_FALSE(setup.consume(risk));
    // This event lacks the process as well as the alarm, and the visit has to cope with the null
    // pointer.
    RuleMarkedSuspiciousModuleEvent withoutProcess(nullptr, kTime, TriggeredRule(rule), {});
    EXPECT_FALSE(setup.consume(withoutProcess));
    // Refusal has to leave the batch untouched: neither an action entry nor a record may remain
    // from the five events.
    EXPECT_TRUE(setup.worker->actionsByDetection.empty());
    EXPECT_TRUE(setup.worker->eventRecords.empty());
}

TEST(WriterVisitTable, ActionFlagsAreTheTwentyThreeDistinctBits) {
    std::uint32_t all = 0;
    for (const auto& flag : sql_writer_visits::kActionFlags) {
        // Clearing the lowest set bit leaves zero exactly when at most one bit was set. For
        // example 0x18 & 0x17 gives 0x10 and would fail, while 0x10 & 0x0f gives 0 and passes.
        EXPECT_EQ(flag.bit & (flag.bit - 1), 0u) << flag.name;
        // Tested before the bit joins the mask; afterwards every flag would appear to collide with
        // itself.
        EXPECT_EQ(all & flag.bit, 0u) << flag.name;
        all |= flag.bit;
    }
    EXPECT_EQ(sql_writer_visits::kActionFlags.size(), 23u);
    // This mask has 23 bits set. Since 23 entries each hold at most one bit and none overlap, the
    // equality also proves that no entry is zero. Adding a flag means changing both the count and
    // the mask.
    EXPECT_EQ(all, 0x3fdfed78u);
}

// Process events: the start stored from both sides, the exec, the end.
TEST(WriterProcessVisits, StartCreatedExecAndEndRecords) {
    VisitSetup setup("FilterProcessesWithoutEvents=false\n");
    VisitingWorker& worker = *setup.worker;
    const auto shell = toolProcess(10, L"/bin/zsh", 1);
    const auto child = toolProcess(11, L"/usr/bin/make", 2);
    child->setParent(shell, 100);
    ProcessEvent start(child, kTime, 1);
    ASSERT_TRUE(setup.consume(start));
    // One start gives two records, first the parent's side with operation 1, then the child's with
    // 201. Each takes the image path of the other process as its target and points to the other as
    // its second process.
    ASSERT_EQ(worker.eventRecords.size(), 2u);
    const SqlEventRecord& fromParent = worker.eventRecords[0];
    const SqlEventRecord& fromChild = worker.eventRecords[1];
    EXPECT_EQ(fromParent.operationCode, 1);
    EXPECT_EQ(fromParent.target, pathTarget(4, child->imagePath));
    EXPECT_EQ(fromChild.operationCode, 201);
    EXPECT_EQ(fromChild.target, pathTarget(4, shell->imagePath));
    EXPECT_EQ(fromParent.secondProcess, fromChild.process);
    EXPECT_EQ(fromChild.secondProcess, fromParent.process);
    // The cast to a reference throws when the type is different, so it also checks that the
    // process counts as new in this batch. The positions are indexes into eventRecords: 0 for the
    // record on the parent's side and 1 for the one on the child's.
    auto& pending = dynamic_cast<NewProcessReference&>(*fromChild.process);
    EXPECT_EQ(pending.startRecord.batchPosition, 0u);
    EXPECT_EQ(pending.parentStartRecord.batchPosition, 1u);
    // The new process counts as an execution of its image.
    const auto* imageUse = worker.modulesStatistics.findUse(fromChild.process->imageModule());
    ASSERT_NE(imageUse, nullptr);
    ASSERT_TRUE(imageUse->execution);
    EXPECT_EQ(imageUse->execution->process, fromChild.process);
    EXPECT_EQ(imageUse->execution->firstExecuted, kTime);

    // A rundown start without a parent: the created record (203) has no parameter.
    const auto orphan = toolProcess(12, L"/sbin/launchd", 3);
    // A start without a parent still takes two records. The one on the parent's side holds the
    // shared empty reference instead of a null pointer, and the child's code follows the pattern
    // of the ordinary start: 1 became 201, 3 becomes 203.
    ProcessEvent seen(orphan, kTime, 3);
    ASSERT_TRUE(setup.consume(seen));
    EXPECT_EQ(worker.eventRecords[2].process, emptyProcessReference());
    EXPECT_EQ(worker.eventRecords[3].operationCode, 203);
    EXPECT_EQ(worker.eventRecords[3].target, RecordTarget{});

    // An exec under the same pid ends the replaced image.
    const auto tool = toolProcess(11, L"/usr/bin/cc", 4);
    // The new image has pid 11, the same as the make process started above; that match is what
    // makes the next event a replacement.
    tool->setParent(child, 100);
    ProcessEvent exec(tool, kTime + std::chrono::seconds(1), 40);
    ASSERT_TRUE(setup.consume(exec));
    // The exec adds a single record, not the pair a start adds: four before, five now. It belongs
    // to the replaced image, with operation 6.
    ASSERT_EQ(worker.eventRecords.size(), 5u);
    EXPECT_EQ(worker.eventRecords[4].operationCode, 6);
    EXPECT_EQ(worker.eventRecords[4].process, fromChild.process);
    // Go by the content here rather than the name: the starts of pids 11 and 12 added no entry,
    // and the one present describes the image that has just ended.
    ASSERT_EQ(worker.runningProcesses.size(), 1u);
    EXPECT_EQ(worker.runningProcesses.begin()->second.endKind, 2);
    EXPECT_EQ(worker.runningProcesses.begin()->second.reference, fromChild.process);

    // An exec under another pid ends nothing; a termination leaves the process cache.
    const auto other = toolProcess(30, L"/usr/bin/ld", 5);
    // Pid 30 differs from the parent's pid 11, so this exec does not replace anything and the map
    // stays at one entry.
    other->setParent(tool, 100);
    ProcessEvent otherExec(other, kTime + std::chrono::seconds(2), 40);
    ASSERT_TRUE(setup.consume(otherExec));
    EXPECT_EQ(worker.runningProcesses.size(), 1u);
    ProcessEvent end(other, kTime + std::chrono::seconds(3), 2);
    ASSERT_TRUE(setup.consume(end));
    EXPECT_EQ(worker.eventRecords.back().operationCode, 2);
    // The termination adds the second entry, after the image replaced by the exec.
    EXPECT_EQ(worker.runningProcesses.size(), 2u);
    EXPECT_EQ(setup.env.processCache->findProcess(*other), nullptr);

    // A zombie stores nothing.
    ProcessEvent zombie(other, kTime, 39);
    // Taken after all earlier visits, so the comparison isolates the zombie event. That event is
    // accepted with true although nothing is stored.
    const std::size_t before = worker.eventRecords.size();
    EXPECT_TRUE(setup.consume(zombie));
    EXPECT_EQ(worker.eventRecords.size(), before);
}

TEST(WriterProcessVisits, ModulesOnlyModeFilesTheImagesOfProcessAndParent) {
    VisitSetup setup("", SqlSyncWriter::kModuleWork);
    const auto shell = toolProcess(10, L"/bin/zsh", 1);
    const auto child = toolProcess(11, L"/usr/bin/make", 2);
    child->setParent(shell, 100);
    ProcessEvent start(child, kTime, 1);
    EXPECT_TRUE(setup.consume(start));
    EXPECT_TRUE(setup.worker->eventRecords.empty());
    // Without event work the visit does not enter the process into the cache, so nothing here can
    // be looked up later by process.
    EXPECT_EQ(setup.env.processCache->processCount(), 0u);
    // One path for the started image and one for its parent's. Both modules are filed although no
    // record refers to them.
    EXPECT_EQ(setup.worker->modulePaths.size(), 2u);
}

// Records of the file, registry and network kinds with their parameter blocks and side records.
TEST(WriterActivityVisits, ParameterBlocksCutsAndSideRecords) {
    // The indexes below run through the whole test. Each stored event adds one record: the files
    // take 0 and 1, the registry events 2 and 3, the injection 4, the protocol 5, the request 6,
    // the rename 7, the open 8, the attributes 9 and DNS 10. An event inserted in the middle
    // shifts all later numbers.
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);

    // A mac path splits at '/', a Windows one at '\'.
    FileIoCreateEvent macFile(process, kTime, 64);
    macFile.path = Path(64, L"/Users/a/notes.txt");
    FileIoCreateEvent windowsFile(process, kTime, 64);
    windowsFile.path = Path(0, L"C:\\Users\\a\\notes.txt");
    setup.consume(macFile);
    setup.consume(windowsFile);
    EXPECT_EQ(worker.eventRecords[0].target.firstText, macFile.path.directoryPrefixW());
    EXPECT_EQ(worker.eventRecords[0].target.secondText, L"notes.txt");
    EXPECT_EQ(worker.eventRecords[1].target.secondText, L"notes.txt");
    EXPECT_EQ(worker.eventRecords[1].target.knownPathId, 0u);

    // A set-value of 100,000 bytes: number capped, whole value queued.
    RegistryEvent setValue(process, kTime, 36);
    setValue.keyPath = Path(0, L"HKLM\\Software\\Key\\Value");
    setValue.value = RegistryValue{100000, std::vector<std::uint8_t>(100000, 1)};
    setup.consume(setValue);
    EXPECT_EQ(worker.eventRecords[2].target.category, 1u);
    // The length is capped at the largest 16-bit number, not wrapped; plain truncation would give
    // 100000 - 65536 = 34464. The side record keeps all 100,000 bytes, so the cap loses no data.
    EXPECT_EQ(worker.eventRecords[2].target.detail, 65535u);
    ASSERT_EQ(worker.registryValues.size(), 1u);
    EXPECT_EQ(worker.registryValues[0].eventIndex, 2u);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(worker.registryValues[0].value.data).size(),
              100000u);
    RegistryEvent deleteKey(process, kTime, 34);
    setup.consume(deleteKey);
    // Deleting a key carries no value, so the detail is 0 and the queue still holds just the
    // earlier entry.
    EXPECT_EQ(worker.eventRecords[3].target.detail, 0u);
    EXPECT_EQ(worker.registryValues.size(), 1u);

    // A code injection of the unknown type.
    CodeInjectionEvent injection(process, kTime, -1);
    // No start of pid 900 was ever visited. The target still gets a reference of its own rather
    // than the shared empty one.
    injection.targetProcess = toolProcess(900, L"/usr/bin/victim", 6);
    setup.consume(injection);
    EXPECT_EQ(worker.eventRecords[4].target, (RecordTarget{9, 0, L"", L"", 65535}));
    EXPECT_NE(worker.eventRecords[4].secondProcess, emptyProcessReference());

    // No address text, no record; an IPv6 address text within 260 characters.
    TcpIpEvent noAddress(process, kTime, 12, utils::ciwstring(L"example.com"));
    setup.consume(noAddress);
    EXPECT_EQ(worker.eventRecords.size(), 5u);
    TcpIpProtocolIdentifiedEvent protocol(process, kTime, utils::ciwstring(L"example.com"),
                                          utils::ciwstring(L"tls"), true);
    protocol.endpoint.address = test_support::ipv6("2001:db8::1");
    protocol.endpoint.port = 8443;
    setup.consume(protocol);
    // The block holds host name, address text and port. The identified protocol does not fit there
    // and travels in a side record together with the direction.
    EXPECT_EQ(worker.eventRecords[5].target,
              (RecordTarget{2, 0, L"example.com", L"2001:db8::1", 8443}));
    ASSERT_EQ(worker.identifiedProtocols.size(), 1u);
    EXPECT_EQ(worker.identifiedProtocols[0].protocol, L"tls");
    EXPECT_TRUE(worker.identifiedProtocols[0].directionKnown);
    EXPECT_TRUE(worker.identifiedProtocols[0].inbound);

    // HTTPS: category 7 with the status and the URL.
    HttpEvent request(process, kTime, L"https://example.com/a", 2, 404);
    request.endpoint.address = test_support::ipv4("192.0.2.1");
    request.endpoint.port = 443;
    setup.consume(request);
    // The HTTP block uses its second field for the status, a field that is 0 in the other blocks
    // of this test, and the last one for the port. The URL takes the place of the host name.
    EXPECT_EQ(worker.eventRecords[6].target,
              (RecordTarget{7, 404, L"https://example.com/a", L"192.0.2.1", 443}));

    // A rename queues the new path; open-process the access rights.
    FileRenameEvent rename(process, kTime);
    rename.path = Path(64, L"/tmp/a.txt");
    rename.newPath = Path(64, L"/tmp/b.txt");
    setup.consume(rename);
    ASSERT_EQ(worker.fileRenames.size(), 1u);
    // Side records refer to their event by its index in the batch, so 7 must be the position of
    // the rename's own record.
    EXPECT_EQ(worker.fileRenames[0].eventIndex, 7u);
    EXPECT_EQ(worker.fileRenames[0].newPath, pathTarget(0, rename.newPath));
    OpenProcessEvent open(process, kTime, 0x1410);
    // Reusing the injection's target gives the open a second process that the batch has already
    // met.
    open.targetProcess = injection.targetProcess;
    setup.consume(open);
    EXPECT_EQ(worker.eventRecords[8].operationCode, 15);
    ASSERT_EQ(worker.processAccessRecords.size(), 1u);
    EXPECT_EQ(worker.processAccessRecords[0].eventIndex, 8);
    // The access rights are stored in full in a side record.
    EXPECT_EQ(worker.processAccessRecords[0].accessRights, 0x1410u);

    // File attributes keep the low 16 bits of the mode.
    FileAttributeEvent attributes(process, kTime);
    attributes.path = Path(64, L"/tmp/b.txt");
    attributes.mode = 0x12345;
    setup.consume(attributes);
    EXPECT_EQ(worker.eventRecords[9].target.category, 10u);
    // Masked, unlike the registry length above: 0x12345 & 0xffff leaves 0x2345, where a cap would
    // have given 0xffff.
    EXPECT_EQ(worker.eventRecords[9].target.detail, 0x2345u);

    // Two DNS answers, in order.
    DnsResolveEvent dns(process, kTime);
    dns.query = utils::ciwstring(L"example.com");
    dns.replyCode = 3;
    dns.replies.push_back(makeDnsReply(1));
    dns.replies.push_back(makeDnsReply(28));
    setup.consume(dns);
    // The query goes into the second text and the reply code into the detail. The answers are
    // queued apart, numbered from 0 within the event, so their order survives.
    EXPECT_EQ(worker.eventRecords[10].target, (RecordTarget{8, 0, L"", L"example.com", 3}));
    ASSERT_EQ(worker.dnsReplies.size(), 2u);
    EXPECT_EQ(worker.dnsReplies[1].position, 1u);
    EXPECT_EQ(worker.dnsReplies[1].recordType, 28u);
}

TEST(WriterActivityVisits, ARemoteLogonStoresHostAddressAndPort) {
    VisitSetup setup;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    UserRemoteLogonActivityEvent logon(process, kTime, 1);
    logon.logonType = 10;
    logon.hostName = L"remote";
    logon.address = IpEndpoint{test_support::ipv4("192.0.2.9"), 3389};
    setup.consume(logon);
    ASSERT_EQ(setup.worker->eventRecords.size(), 1u);
    // A remote logon uses the same block as a network event: category 2 with host, address and
    // port. The logon type has no room there and goes to the user data queued beside the record.
    EXPECT_EQ(setup.worker->eventRecords[0].target,
              (RecordTarget{2, 0, L"remote", L"192.0.2.9", 3389}));
    ASSERT_EQ(setup.worker->userEventData.size(), 1u);
    EXPECT_EQ(setup.worker->userEventData[0].data.logonType, 10);
}

// The API-call record is filtered out for a signed or reputable image unless the process ran a
// script or was marked compromised.
class ApiCallModules final : public DummyIModuleInfoCache {
public:
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier&) override {
        return metadata;
    }
    // The output pointer is left unwritten, so a caller sees whatever value it had put there.
    std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(const UniqueModuleIdentifier&,
                                                                 std::int64_t*) override {
        return cloud;
    }
    std::shared_ptr<ModuleMetadata> metadata;
    std::shared_ptr<cloudutils::CloudData> cloud;
};

TEST(WriterActivityVisits, SystemApiCallsOfTrustedImagesAreFilteredOutUnlessFlagged) {
    struct Case {
        const char* name;
        bool signedImage;
        std::optional<std::uint32_t> rating;
        std::uint32_t flags;
        bool filteredOut;
    };
    // A signature or a rating of 2 is enough to filter the record out, whereas a rating of 5 is
    // not, so a lower number means a better reputation here. Each of the two process flags
    // overrides the signature. No case lies between 2 and 5, so the table does not pin down the
    // limit itself.
    const Case cases[] = {
        {"unknown image", false, std::nullopt, 0, false},
        {"signed image", true, std::nullopt, 0, true},
        {"reputable image", false, 2, 0, true},
        {"image below the reputation", false, 5, 0, false},
        {"signed, ran a script", true, std::nullopt, ProcessReference::kRanScript, false},
        {"signed, compromised", true, std::nullopt, ProcessReference::kCompromised, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Everything is built anew for each case, so neither module information nor process flags
        // can carry over. The objects come before the worker because it keeps pointers to them and
        // must be destroyed first.
        writer_worker_test::WorkerEnvironment env;
        writer_worker_test::SharedRecordingPool pool;
        ApiCallModules modules;
        if (entry.signedImage) {
            modules.metadata = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
            modules.metadata->whitelistType = hv::AndvarWhitelistType::Certificate;
        }
        if (entry.rating) {
            modules.cloud = std::make_shared<cloudutils::CloudData>(
                0, *entry.rating, cloudutils::CloudDetectionStatus{0}, 1);
        }
        const SqlStatementsHandler statements{EDbmsType::MySql,
                                              test_support::sourcePath("server/sql")};
        VisitingWorker worker(
            &env.reporting, &pool, nullptr, env.computer, &modules, env.configuration.get(),
            SqlSyncWriter::kDefaultMode, &statements, nullptr, nullptr, nullptr, nullptr,
            env.dataAccess.get(), env.processCache, &env.cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
        const auto process = toolProcess(812, L"/usr/bin/bash", 8);
        // The start comes first so that the batch holds a reference for the process. Record 1 is
        // the child's side, and its process is the one the API call will be attributed to.
        ProcessEvent start(process, kTime, 1);
        worker.consumeEvent(&start);
        // The flags have to be set before the call is visited, since the filter decision is made
        // during the visit. For the cases with flags 0 this changes nothing.
        worker.eventRecords[1].process->addFlags(entry.flags);
        SystemApiCallEvent call(process, kTime);
        call.type = 4;
        // Filtering is not refusal: the visit answers true and the record is in the batch in all
        // six cases, merely marked as filtered out or not.
        EXPECT_TRUE(worker.consumeEvent(&call));
        ASSERT_EQ(worker.eventRecords.size(), 3u);
        EXPECT_EQ(worker.eventRecords[2].target.category, 11u);
        EXPECT_EQ(worker.eventRecords[2].target.detail, 4u);
        EXPECT_EQ(worker.eventRecords[2].filteredOut, entry.filteredOut);
    }
}

// Builds a rule alarm with a new alarm uuid on each call, so repeated alarms of one rule are
// separate detections. The flag for several alarms per process is off by default, which is what
// makes a repeated alarm keep no further record.
std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarmOn(const std::shared_ptr<ProcessInfo>& process,
                                                     std::int32_t ruleId = 7,
                                                     bool allowMultiple = false) {
    TriggeredRule rule = makeTriggeredRule(process);
    rule.ruleId = ruleId;
    rule.allowMultipleAlarmsPerProcess = allowMultiple;
    return std::make_unique<RuleActivatedAlarmEvent>(process, kTime, std::move(rule),
                                                     TriggeredAlarmContext(utils::generateUuid()));
}

// Adds one plain record for the process, giving a following alarm, store or drop something to act
// on.
void fileEventOf(VisitSetup& setup, const std::shared_ptr<ProcessInfo>& process) {
    FileIoCreateEvent event(process, kTime, 64);
    event.path = Path(64, L"/tmp/a.txt");
    setup.consume(event);
}

// Records of new processes are filtered out until an event of theirs is stored; an alarm pulls
// its triggering record in, once per rule and process for the worker's life.
TEST(WriterDetectionVisits, OnlyTheFirstAlarmOfARuleOnAProcessKeepsItsRecord) {
    VisitSetup setup("filterOutDatabaseEvents=1\n");
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    fileEventOf(setup, process);
    ASSERT_EQ(worker.eventRecords.size(), 1u);
    // The starting point matters: the record must be out before the alarm, or the next check would
    // prove nothing.
    ASSERT_TRUE(worker.eventRecords[0].filteredOut);
    auto first = ruleAlarmOn(process);
    EXPECT_TRUE(setup.consume(*first));
    // The alarm brings the record back, notes on it that an alarm needs it, and marks the process
    // both as alarmed and as used. The note is what later protects it from a drop.
    EXPECT_FALSE(worker.eventRecords[0].filteredOut);
    EXPECT_TRUE(worker.eventRecords[0].keptForAlarm);
    EXPECT_TRUE(worker.eventRecords[0].process->alarmMark());
    EXPECT_TRUE(worker.eventRecords[0].process->isUsed());

    fileEventOf(setup, process);
    auto second = ruleAlarmOn(process);
    setup.consume(*second);
    // The repeated alarm does not rescue its record, yet the alarm itself is queued and still
    // names that record, at position 1.
    EXPECT_TRUE(worker.eventRecords[1].filteredOut);
    ASSERT_EQ(worker.ruleAlarmRecords.size(), 2u);
    EXPECT_EQ(worker.ruleAlarmRecords[1].triggerPosition, 1);
    EXPECT_EQ(worker.ruleAlarmRecords[1].ruleFamily, 3);
    ASSERT_EQ(worker.detectionsByUuid.size(), 2u);
    EXPECT_EQ(worker.detectionsByUuid.at(second->TriggeredAlarmContext::alarmUuid).alarmType, 1u);
    // A process without a row is never looked up.
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_UNIQUE_PER_PROCESS_RULE_ALARM), 0u);

    // In the next batch the rule's alarm on the process still keeps nothing; another rule
    // does, and so does a rule that allows several alarms per process.
    // What the flush empties at the end of a batch.
    worker.clearBatch();
    fileEventOf(setup, process);
    auto third = ruleAlarmOn(process);
    setup.consume(*third);
    // The batch was emptied in between, so the memory of which rule has already fired on which
    // process must live outside the batch containers.
    EXPECT_TRUE(worker.eventRecords.back().filteredOut);
    // Rule 9 acts on the same record that the third alarm has just left filtered out, so the
    // change can come from nothing but the different rule.
    auto otherRule = ruleAlarmOn(process, 9);
    setup.consume(*otherRule);
    EXPECT_FALSE(worker.eventRecords.back().filteredOut);
    fileEventOf(setup, process);
    // Same rule 7 and same process again, but allowed several alarms, so the earlier ones no
    // longer count against it.
    auto multiple = ruleAlarmOn(process, 7, true);
    setup.consume(*multiple);
    EXPECT_FALSE(worker.eventRecords.back().filteredOut);
}

// A rule's row is read once a batch, and so is its absence: each alarm of a rule not found is
// refused with its Error line.
TEST(WriterDetectionVisits, ARuleIsReadOnceABatch) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    const auto consumeAlarm = [&](std::int32_t ruleId) {
        auto alarm = ruleAlarmOn(process, ruleId, true);
        setup.consume(*alarm);
    };
    consumeAlarm(7);
    consumeAlarm(7);
    consumeAlarm(9);
    consumeAlarm(7);
    // Four alarms for rules 7, 7, 9 and 7 need two reads, one per distinct rule.
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_RULE_FAMILY_AND_GUID_BY_RULE_ID), 2u);
    ASSERT_EQ(worker.ruleAlarmRecords.size(), 4u);
    EXPECT_EQ(worker.ruleAlarmRecords[3].ruleFamily, 3);

    worker.clearBatch();
    consumeAlarm(7);
    // An emptied batch forgets the rows, so rule 7 is read again and the total rises from 2 to 3.
    // A rule changed in the database is thus noticed in the next batch.
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_RULE_FAMILY_AND_GUID_BY_RULE_ID), 3u);
    setup.answerRule(-1, "");
    consumeAlarm(11);
    consumeAlarm(11);
    // Both alarms of rule 11 share one read, from 3 to 4: the empty answer is remembered too. If
    // just found rows were kept, an absent rule would cost a query for each alarm.
    EXPECT_EQ(setup.runsOf(ESqlStatement::GET_RULE_FAMILY_AND_GUID_BY_RULE_ID), 4u);
    // The one entry is the alarm of rule 7 after the batch was emptied. The refused alarms queue
    // nothing.
    EXPECT_EQ(worker.ruleAlarmRecords.size(), 1u);
    const auto errors = setup.env.reporting.messagesAt(ReportingLevelError);
    EXPECT_EQ(
        std::count(errors.begin(), errors.end(), "Alarm was triggered by nonexistent rule (id 11)"),
        2);
}

TEST(WriterDetectionVisits, TheTriggeringRecordIsFoundThroughAnExec) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto shell = toolProcess(10, L"/bin/zsh", 1);
    const auto tool = toolProcess(10, L"/usr/bin/tool", 2);
    tool->setParent(shell, 100);
    ProcessEvent start(shell, kTime, 1);
    setup.consume(start);
    ProcessEvent exec(tool, kTime, 40);
    setup.consume(exec);
    // Two records come from the start of the shell and one from the exec, because both processes
    // have pid 10.
    ASSERT_EQ(worker.eventRecords.size(), 3u);
    auto alarm = ruleAlarmOn(tool);
    setup.consume(*alarm);
    // Position 2 is the exec's record, which is filed under the image that was replaced. An alarm
    // on the new image must therefore follow the exec to find it; matching just records owned by
    // the new image would miss it.
    EXPECT_EQ(worker.ruleAlarmRecords.back().triggerPosition, 2);
    EXPECT_TRUE(worker.eventRecords[2].keptForAlarm);

    // Without any record of the process: queued with position -1.
    auto lonely = ruleAlarmOn(toolProcess(77, L"/usr/bin/other", 3));
    setup.consume(*lonely);
    EXPECT_EQ(worker.ruleAlarmRecords.back().triggerPosition, -1);
    EXPECT_EQ(worker.ruleAlarmRecords.size(), 2u);
}

TEST(WriterDetectionVisits, FloodPreventionAndTheAlarmThresholdDropAlarms) {
    VisitSetup setup;
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    setup.flood.suppress = true;
    auto alarm = ruleAlarmOn(process);
    // A suppressed alarm still answers true, so the caller cannot tell it from a queued one by the
    // result.
    EXPECT_TRUE(setup.consume(*alarm));
    FirewallDetectionAlarmEvent firewall(process, kTime, 1, 6, 0,
                                         TriggeredAlarmContext(utils::generateUuid()), L"x");
    EXPECT_TRUE(setup.consume(firewall));
    EXPECT_EQ(setup.flood.checks, 2);
    EXPECT_TRUE(setup.worker->ruleAlarmRecords.empty());
    EXPECT_TRUE(setup.worker->detectionsByUuid.empty());

    setup.flood.suppress = false;
    // The limit is set one tick after the time of the events, so the alarm lies just before it and
    // is dropped.
    setup.worker->alarmsThreshold = {true, kTime.time_since_epoch().count() + 1, 0};
    EXPECT_TRUE(setup.consume(firewall));
    // The count stays at 2: the threshold is tested before the flood check, so an alarm dropped by
    // it does not weigh on the flood counters.
    EXPECT_EQ(setup.flood.checks, 2);
    // Even a dropped alarm moves the latest time on, here from 0 to the time of the event.
    EXPECT_EQ(setup.worker->alarmsThreshold.latest, kTime.time_since_epoch().count());
    EXPECT_TRUE(setup.worker->detectionsByUuid.empty());
}

TEST(WriterDetectionVisits, DropAndStoreOfTheNewestRecordFollowTheFilterMask) {
    struct Case {
        const char* mask;
        bool dropApplies;
        bool storeApplies;
    };
    // With mask 0 a drop works and a store is ignored, with 32767 it is the other way round, and
    // with 1 both work.
    const Case cases[] = {{"0", true, false}, {"32767", false, true}, {"1", true, true}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.mask);
        VisitSetup setup(std::string("filterOutDatabaseEvents=") + entry.mask +
                         "\nFilterProcessesWithoutEvents=false\n");
        VisitingWorker& worker = *setup.worker;
        const auto process = toolProcess(20, L"/usr/bin/tool", 2);
        DropEvent drop(process, kTime, makeTriggeredRule(process));
        StoreEvent store(process, kTime, makeTriggeredRule(process));
        // Both actions come first on an empty batch, where there is no newest record to change.
        // They must answer true without touching anything.
        EXPECT_TRUE(setup.consume(drop));
        EXPECT_TRUE(setup.consume(store));

        CodeInjectionEvent injection(process, kTime, 1);
        setup.consume(injection);
        // The record's state before the drop, because a drop that does not apply must leave it
        // exactly as it was.
        const bool before = worker.eventRecords.back().filteredOut;
        setup.consume(drop);
        EXPECT_EQ(worker.eventRecords.back().filteredOut, entry.dropApplies || before);
        setup.consume(store);
        // The store acts on what the drop left. With mask 0 the drop filters the record out and
        // the ignored store leaves it so; with 32767 the drop is ignored and the store keeps the
        // record; with 1 the store undoes the drop.
        EXPECT_EQ(worker.eventRecords.back().filteredOut,
                  !entry.storeApplies && (entry.dropApplies || before));
    }
}

TEST(WriterDetectionVisits, StoreOfAnOperationEvaluatedFalseOnlyForStartsAndExecs) {
    VisitSetup setup("filterOutDatabaseEvents=1\n");
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    TriggeredRule rule = makeTriggeredRule(process);
    rule.isOperationEvaluated = false;
    StoreEvent store(process, kTime, std::move(rule));
    fileEventOf(setup, process);
    setup.consume(store);
    // The newest record is a file event, so a store whose operation was not evaluated passes it
    // by.
    EXPECT_TRUE(worker.eventRecords.back().filteredOut);
    const auto shell = toolProcess(10, L"/bin/zsh", 1);
    process->setParent(shell, 100);
    ProcessEvent start(process, kTime, 1);
    setup.consume(start);
    ASSERT_EQ(worker.eventRecords.back().operationCode, 201);
    // Without this check the next expectation could succeed although the store did nothing.
    ASSERT_TRUE(worker.eventRecords.back().filteredOut);
    setup.consume(store);
    EXPECT_FALSE(worker.eventRecords.back().filteredOut);
}

TEST(WriterDetectionVisits, ADropLeavesARecordAnAlarmKept) {
    VisitSetup setup("filterOutDatabaseEvents=1\n");
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    fileEventOf(setup, process);
    auto alarm = ruleAlarmOn(process);
    setup.consume(*alarm);
    DropEvent drop(process, kTime, makeTriggeredRule(process));
    setup.consume(drop);
    // The action looks at the newest record, which the alarm has already claimed. A drop that
    // arrives later must not remove the evidence the alarm points to.
    EXPECT_FALSE(setup.worker->eventRecords.back().filteredOut);
}

TEST(WriterDetectionVisits, EachRuleActionSetsItsFlag) {
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    // A new rule for each action. They need alarm uuids of their own, since flags are collected
    // per uuid and would otherwise add up across the cases.
    const auto rule = [&] { return makeTriggeredRule(process); };
    struct Case {
        const char* name;
        std::unique_ptr<BaseEvent> event;
        std::uint32_t flag;
    };
    // Filled by push_back because a case owns its event through a unique_ptr. The elements of an
    // initializer list are const and cannot be moved out, so a braced list of cases would not
    // compile.
    std::vector<Case> cases;
    // The two booleans are clean and parent, in that order. Each combination has a bit of its own,
    // 0x8, 0x10, 0x20 or 0x40, instead of one bit per property.
    cases.push_back(
        {"block",
         std::make_unique<BlockProcessExecutableEvent>(process, kTime, rule(), false, false), 0x8});
    cases.push_back(
        {"block, clean",
         std::make_unique<BlockProcessExecutableEvent>(process, kTime, rule(), true, false), 0x10});
    cases.push_back(
        {"block parent",
         std::make_unique<BlockProcessExecutableEvent>(process, kTime, rule(), false, true), 0x20});
    cases.push_back(
        {"block parent, clean",
         std::make_unique<BlockProcessExecutableEvent>(process, kTime, rule(), true, true), 0x40});
    cases.push_back(
        {"isolate", std::make_unique<IsolationByRuleEvent>(process, kTime, rule()), 0x100});
    // Here the order is parent, then risk. A kill for risk uses 0x10000000 or 0x20000000 in place
    // of the ordinary bits, not in addition to them.
    cases.push_back(
        {"kill", std::make_unique<KillProcessEvent>(process, kTime, rule(), false, false), 0x400});
    cases.push_back({"kill parent",
                     std::make_unique<KillProcessEvent>(process, kTime, rule(), true, false),
                     0x800});
    cases.push_back({"shutdown", std::make_unique<ShutdownEvent>(process, kTime, rule()), 0x2000});
    cases.push_back({"reboot", std::make_unique<RebootEvent>(process, kTime, rule()), 0x4000});
    // The variants do not have neighbouring bits: 0 gives 0x8000, 1 gives 0x10000, and 2, further
    // down, gives 0x1000000. They need a mapping, not a shift.
    cases.push_back({"sandbox 0",
                     std::make_unique<SubmitToSandvexEvent>(process, kTime, rule(), 0,
                                                            UniqueModuleIdentifier()),
                     0x8000});
    cases.push_back({"sandbox 1",
                     std::make_unique<SubmitToSandvexEvent>(process, kTime, rule(), 1,
                                                            UniqueModuleIdentifier()),
                     0x10000});
    // A variant without a flag still creates an entry for its alarm, with the value 0. The loop
    // below relies on that, because it demands that the entry exists.
    cases.push_back({"sandbox 3",
                     std::make_unique<SubmitToSandvexEvent>(process, kTime, rule(), 3,
                                                            UniqueModuleIdentifier()),
                     0});
    cases.push_back({"log out", std::make_unique<LogOutEvent>(process, kTime, rule()), 0x20000});
    cases.push_back({"block module",
                     std::make_unique<BlockModuleEvent>(UniqueModuleIdentifier(), process, kTime,
                                                        rule(), false),
                     0x80000});
    cases.push_back(
        {"block module, clean",
         std::make_unique<BlockModuleEvent>(UniqueModuleIdentifier(), process, kTime, rule(), true),
         0x100000});
    cases.push_back({"suspicious modules",
                     std::make_unique<BlockProcessSuspiciousModulesEvent>(
                         process, kTime, rule(), std::vector<UniqueModuleIdentifier>{}, false),
                     0x400000});
    cases.push_back({"suspicious modules, clean",
                     std::make_unique<BlockProcessSuspiciousModulesEvent>(
                         process, kTime, rule(), std::vector<UniqueModuleIdentifier>{}, true),
                     0x800000});
    cases.push_back({"sandbox 2",
                     std::make_unique<SubmitToSandvexEvent>(process, kTime, rule(), 2,
                                                            UniqueModuleIdentifier()),
                     0x1000000});
    cases.push_back({"resolve",
                     std::make_unique<MarkAsResolvedEvent>(rule(), utils::generateUuid()),
                     0x2000000});
    cases.push_back(
        {"risk score",
         std::make_unique<RiskScoreIncreasedEvent>(process, kTime, rule(), false, 5, 50),
         0x4000000});
    cases.push_back({"parent risk score",
                     std::make_unique<RiskScoreIncreasedEvent>(process, kTime, rule(), true, 5, 50),
                     0x8000000});
    cases.push_back({"kill for risk",
                     std::make_unique<KillProcessEvent>(process, kTime, rule(), false, true),
                     0x10000000});
    cases.push_back({"kill parent for risk",
                     std::make_unique<KillProcessEvent>(process, kTime, rule(), true, true),
                     0x20000000});
    // Every mode: the module-only writer records the flags too.
    VisitSetup setup("", SqlSyncWriter::kModuleWork);
    for (Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The uuid is read through the common base of the rule actions; the cast throws if a case
        // holds an event of another family. The reference remains valid because the case still
        // owns the event.
        const auto& uuid = dynamic_cast<RuleActionEvent&>(*entry.event).alarmUuid;
        EXPECT_TRUE(setup.worker->consumeEvent(entry.event.get()));
        const auto found = setup.worker->actionsByDetection.find(*uuid);
        ASSERT_NE(found, setup.worker->actionsByDetection.end());
        EXPECT_EQ(found->second, entry.flag);
    }
    // Flags of one alarm add up; a resolved alarm is queued once.
    MarkAsResolvedEvent resolve(rule(), utils::generateUuid());
    // The shutdown borrows the uuid of the resolve action, so both write to the same entry.
    ShutdownEvent shutdown(process, kTime, rule());
    shutdown.alarmUuid = resolve.alarmUuid;
    setup.consume(resolve);
    setup.consume(shutdown);
    setup.consume(resolve);
    // The bits are combined with OR: 0x2000000 | 0x2000 = 0x2002000. Adding them instead would
    // turn the second resolve into 0x4002000, which is a different set of flags.
    EXPECT_EQ(setup.worker->actionsByDetection.at(*resolve.alarmUuid), 0x2002000u);
    EXPECT_FALSE(setup.worker->alarmsToResolve.at(resolve.alarmToResolveUuid));
    // The two come from the cases for the process's own and its parent's risk score. The kills for
    // risk set a flag but queue no increase.
    ASSERT_EQ(setup.worker->riskScoreIncreases.size(), 2u);
}

TEST(WriterDetectionVisits, CompromisedIncidentsDiagnosticsAndSandboxOutcomes) {
    VisitSetup setup("FilterProcessesWithoutEvents=false\n");
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(20, L"/usr/bin/tool", 2);
    // Two records are stored so that the mark's position can show which one it took: the newest,
    // at 1, not the first.
    fileEventOf(setup, process);
    fileEventOf(setup, process);
    MarkAsCompromisedEvent compromised(process, kTime, makeTriggeredRule(process));
    setup.consume(compromised);
    setup.consume(compromised);
    // The second identical event adds no mark; a process is marked once in the batch.
    ASSERT_EQ(worker.compromisedMarks.size(), 1u);
    EXPECT_EQ(worker.compromisedMarks[0].position, 1);
    EXPECT_NE(worker.compromisedMarks[0].process->flags() & ProcessReference::kCompromised, 0u);
    ASSERT_NE(worker.compromisedMarks[0].event, nullptr);
    EXPECT_EQ(worker.compromisedMarks[0].event->ruleId, 7);

    // Every module marked in a process is kept, not only the first mark's.
    const UniqueModuleIdentifier first(test_support::sha1Of(1), {});
    const UniqueModuleIdentifier second(test_support::sha1Of(2), {});
    // The first module comes round again at the end. A set per process absorbs the repeat, and the
    // second module must still be in it.
    for (const UniqueModuleIdentifier& module : {first, second, first}) {
        RuleMarkedSuspiciousModuleEvent suspicious(process, kTime, makeTriggeredRule(process),
                                                   module);
        setup.consume(suspicious);
    }
    ASSERT_EQ(worker.suspiciousModules.size(), 1u);
    EXPECT_EQ(worker.suspiciousModules.begin()->second,
              (std::unordered_set<UniqueModuleIdentifier>{first, second}));

    // An incident without alarms is ignored; with one it reaches the incidents writer.
    TriggeredRule rule = makeTriggeredRule(process);
    // The copy keeps the alarm uuid, so both incident events and the lookups below refer to the
    // same detection.
    ReportIncidentEvent empty(std::nullopt, process, kTime, TriggeredRule(rule), L"r", {},
                              std::nullopt);
    setup.consume(empty);
    EXPECT_EQ(setup.incidents.reports, 0);
    ReportIncidentEvent report(std::nullopt, process, kTime, TriggeredRule(rule), L"r",
                               {TriggeredAlarmContext(utils::generateUuid())}, std::nullopt);
    setup.consume(report);
    EXPECT_EQ(setup.incidents.reports, 1);
    EXPECT_EQ(worker.incidentRulesByDetection.at(*rule.alarmUuid), std::vector<std::int32_t>{7});
    // This is the flag for reporting an incident, the one of the 23 that the test of single
    // actions does not run.
    EXPECT_EQ(worker.actionsByDetection.at(*rule.alarmUuid), 0x40000u);

    DiagnosticEvent diagnostic(process, kTime, makeTriggeredRule(process), std::string("report"),
                               DiagnosticTask{12, true});
    setup.consume(diagnostic);
    // Diagnostics are filed under the task's number, here 12, not under the alarm.
    ASSERT_EQ(worker.pendingDiagnostics.count(12), 1u);
    EXPECT_EQ(worker.pendingDiagnostics.find(12)->second.report, "report");

    std::array<std::uint8_t, 32> key{};
    key[0] = 0xab;
    ActionTakenEvent submitted(kTime, 55, 1, SandboxSubmissionAction{key}, 0);
    ActionTakenEvent other(kTime, 56, 1, NoActionDetails{}, 0);
    setup.consume(submitted);
    setup.consume(other);
    // An action without submission details is queued as well. What differs is the state, 1 with
    // details and 0 without, and the hash key, which is copied from the details.
    ASSERT_EQ(worker.sandvexResults.size(), 2u);
    EXPECT_EQ(worker.sandvexResults[0].moduleId, 55);
    EXPECT_EQ(worker.sandvexResults[0].state, 1);
    EXPECT_EQ(worker.sandvexResults[0].hashKey, key);
    EXPECT_EQ(worker.sandvexResults[1].state, 0);
}

TEST(WriterActivityVisits, UsersOfLogonsAndGroupsLookedUpOncePerScope) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    UserLogonActivityEvent logon(process, kTime, 1);
    logon.targetUser = UserInfo{L"alice", L"", L"S-1-5-21-1", 1};
    logon.logonType = 2;
    logon.authPackageName = L"Negotiate";
    logon.elevatedToken = true;
    setup.consume(logon);
    ASSERT_EQ(worker.userEventData.size(), 1u);
    const UserEventData& logonData = worker.userEventData[0].data;
    // A user or group the event does not name becomes the shared empty reference, never a null
    // pointer, so later steps can use it without a check.
    EXPECT_EQ(logonData.doneBy, emptyUserReference());
    EXPECT_NE(logonData.targetUser, emptyUserReference());
    EXPECT_EQ(logonData.group, emptyUserGroupReference());
    EXPECT_EQ(logonData.logonType, 2);
    EXPECT_EQ(logonData.authenticationPackage, L"Negotiate");
    EXPECT_EQ(logonData.elevatedToken, 1);

    UserManagementActivityEvent management(process, kTime, 7);
    management.targetUser = logon.targetUser;
    management.doneByUser = UserInfo{L"admin", L"", L"S-1-5-21-2", 1};
    setup.consume(management);
    // Account management has no logon type, and -1 keeps that apart from a real type.
    EXPECT_EQ(worker.userEventData[1].data.logonType, -1);
    // The same user described in two events gives the same reference, so it is handled once in the
    // batch.
    EXPECT_EQ(worker.userEventData[1].data.targetUser, logonData.targetUser);
    EXPECT_NE(worker.userEventData[1].data.doneBy, emptyUserReference());

    // One local group twice, then a domain group (kind 3) under scope -1.
    for (const std::uint32_t kind : {4u, 4u, 3u}) {
        UserInGroupManagementActivityEvent membership(process, kTime, 5);
        membership.groupSid = kind == 3 ? L"S-1-5-21-9-513" : L"S-1-5-32-544";
        membership.groupName = L"group";
        membership.groupSidNameUse = kind;
        setup.consume(membership);
    }
    const auto lookups = setup.pool.runsOf(ESqlStatement::GET_USER_GROUP_BY_CLIENT_AND_SID);
    // Three memberships cause two lookups, as the repeated local group is served from memory. The
    // first bound value is the scope: 42 for the group of kind 4, -1 for the domain group of kind
    // 3, which belongs to no single computer.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].at(0).value, "42");
    EXPECT_EQ(lookups[1].at(0).value, "-1");
    ASSERT_EQ(worker.userEventData.size(), 5u);
    EXPECT_EQ(worker.userEventData[2].data.group, worker.userEventData[3].data.group);
    EXPECT_NE(worker.userEventData[4].data.group, worker.userEventData[3].data.group);
    EXPECT_EQ(worker.userEventData[4].eventIndex, 4u);
}

TEST(WriterActivityVisits, ScriptMarksAndHiddenCommandLines) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto shell = toolProcess(10, L"/bin/zsh", 1);
    ProcessEvent shellStart(shell, kTime, 1);
    setup.consume(shellStart);
    ScriptExecutedEvent script(shell, kTime, makeTriggeredRule(shell));
    setup.consume(script);
    // The script event marks the process and adds no record; both records belong to the start.
    EXPECT_TRUE(worker.eventRecords.size() == 2u);
    const auto shellReference = worker.eventRecords[1].process;
    EXPECT_NE(shellReference->flags() & ProcessReference::kRanScript, 0u);
    for (const std::uint32_t pid : {20u, 21u}) {
        const auto child = toolProcess(pid, L"/usr/bin/curl", 2);
        child->setParent(shell, 100);
        ProcessEvent start(child, kTime, 1);
        setup.consume(start);
    }
    ASSERT_TRUE(worker.pendingScripts.contains(shellReference));
    // The first child to start after the script is the one noted. Its own record is at index 3;
    // the second child's start, at 4 and 5, does not overwrite the note.
    EXPECT_EQ(worker.pendingScripts.at(shellReference).secondProcess,
              worker.eventRecords[3].process);

    auto& pending = dynamic_cast<NewProcessReference&>(*shellReference);
    ASSERT_NE(pending.details(), nullptr);
    // The start has already been visited, so hiding must reach back into the details waiting in
    // the batch. Otherwise the command line would still be written with the process.
    HideCommandLineEvent hide(shell, kTime, makeTriggeredRule(shell));
    setup.consume(hide);
    EXPECT_TRUE(pending.details()->commandLine.get().get().empty());
    // An event without a process marks nothing: the shared empty reference takes no flags.
    ScriptExecutedEvent orphan(nullptr, kTime, makeTriggeredRule(shell));
    setup.consume(orphan);
    // That reference is shared by all events without a process, so a flag set on it would appear
    // on every one of them.
    EXPECT_EQ(emptyProcessReference()->flags(), 0u);
}

TEST(WriterActivityVisits, WmiTransferShadowCopyAndUsbSideRecords) {
    VisitSetup setup("FilterProcessesWithoutEvents=false\n");
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    const auto client = toolProcess(900, L"/usr/bin/client", 6);
    const auto target = toolProcess(901, L"/usr/bin/target", 7);

    WmiPersistenceEvent persistence(process, kTime);
    persistence.eventFilterName = L"filter";
    persistence.query = L"SELECT 1";
    setup.consume(persistence);
    // The same event is visited again with a user added. The entry already queued keeps its empty
    // user, so it does not follow later changes to the event.
    persistence.triggeringUser = UserInfo{L"bob", L"", L"S-1-5-21-3", 1};
    setup.consume(persistence);
    ASSERT_EQ(worker.wmiPersistence.size(), 2u);
    EXPECT_EQ(worker.wmiPersistence[0].triggeringUser, emptyUserReference());
    EXPECT_NE(worker.wmiPersistence[1].triggeringUser, emptyUserReference());
    EXPECT_EQ(worker.wmiPersistence[1].eventIndex, 1u);
    EXPECT_EQ(worker.wmiPersistence[1].query, L"SELECT 1");

    WmiExecutionEvent execution(process, kTime, L"Win32_Process", L"Create", L"calc.exe", false,
                                L"host.example", client, target);
    setup.consume(execution);
    ASSERT_EQ(worker.wmiExecutions.size(), 1u);
    EXPECT_EQ(worker.wmiExecutions[0].eventIndex, 2u);
    EXPECT_EQ(worker.wmiExecutions[0].methodName, L"Create");
    EXPECT_EQ(worker.wmiExecutions[0].clientMachineName, L"host.example");
    // The target process goes into the event record, while the client is held just in the side
    // record. The two must not be confused.
    EXPECT_NE(worker.eventRecords[2].secondProcess, worker.wmiExecutions[0].clientProcess);
    // No event record refers to the client, so its use has to be marked by the visit itself.
    EXPECT_TRUE(worker.wmiExecutions[0].clientProcess->isUsed());
    WmiQueryEvent query(process, kTime, L"SELECT * FROM Win32_Process", true, L"", client);
    setup.consume(query);
    ASSERT_EQ(worker.wmiQueries.size(), 1u);
    EXPECT_EQ(worker.wmiQueries[0].clientProcess, worker.wmiExecutions[0].clientProcess);
    EXPECT_TRUE(worker.wmiQueries[0].isLocal);

    // The title is built with an explicit length of 8 so that the embedded null and the four
    // characters after it are really part of the string. The stored title ends at the null: "job".
    BitsJobAddFileEvent transfer(process, kTime, UserInfo{L"bob", L"", L"S-1-5-21-3", 1},
                                 std::wstring(L"job\0tail", 8), 2, Path(64, L"/Users/bob/file.bin"),
                                 Path(0, L"\\server\\share\\file.bin"));
    setup.consume(transfer);
    // The record's target is the local file. The remote path is kept in the side record as a
    // target of category 2.
    EXPECT_EQ(worker.eventRecords[4].target, pathTarget(4, transfer.localPath));
    ASSERT_EQ(worker.bitsJobFiles.size(), 1u);
    EXPECT_EQ(worker.bitsJobFiles[0].jobTitle, L"job");
    EXPECT_EQ(worker.bitsJobFiles[0].fileCount, 2u);
    EXPECT_EQ(worker.bitsJobFiles[0].remotePath, pathTarget(2, transfer.remotePath));
    // The job owner is described by the same user data as the WMI trigger above and resolves to
    // the same reference, even across event kinds.
    EXPECT_EQ(worker.bitsJobFiles[0].jobOwner, worker.wmiPersistence[1].triggeringUser);

    VolumeShadowCopyInfo shadow;
    shadow.shadowId.data[0] = 9;
    shadow.originalVolumeName = L"C:";
    shadow.providerName = L"provider";
    VolumeShadowCopyDeleteEvent deletion(process, kTime, shadow);
    setup.consume(deletion);
    ASSERT_EQ(worker.shadowCopyDeletions.size(), 1u);
    EXPECT_EQ(worker.shadowCopyDeletions[0].eventIndex, 5u);
    EXPECT_EQ(worker.shadowCopyDeletions[0].shadowId, shadow.shadowId);
    EXPECT_EQ(worker.shadowCopyDeletions[0].providerName, L"provider");

    USBDeviceInfo device;
    device.deviceName = L"stick";
    device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x0781, 0x5567};
    device.interfaces = {{L"mass storage", L"/dev/disk4"}};
    USBMountEvent mount(process, kTime, 1, device);
    setup.consume(mount);
    USBMountEvent bare(process, kTime, 1, USBDeviceInfo{});
    setup.consume(bare);
    ASSERT_EQ(worker.usbMounts.size(), 2u);
    // Vendor and product share one 64-bit number, the vendor in the upper 32 bits: 0x0781 shifted
    // left by 32, plus 0x5567, gives 0x0000078100005567.
    EXPECT_EQ(worker.usbMounts[0].vendorAndProduct, 0x0000078100005567u);
    EXPECT_EQ(worker.usbMounts[0].interfaces, device.interfaces);
    // A device without these numbers leaves the value unset, so it cannot be taken for vendor 0
    // and product 0. The mount is stored all the same.
    EXPECT_FALSE(worker.usbMounts[1].vendorAndProduct);
    EXPECT_EQ(worker.usbMounts[1].eventIndex, 7u);
}

TEST(WriterActivityVisits, ServicesAndScheduledTasksNameTheirModules) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    const auto service = toolProcess(700, L"/usr/sbin/daemon", 5);
    WinServicesActivityEvent change(process, kTime, 1, L"svc", 16, 2,
                                    Path(0, L"C:\\Windows\\svc.exe"),
                                    event_samples::sampleModuleIdentifier(), service);
    setup.consume(change);
    ASSERT_EQ(worker.servicesActivity.size(), 1u);
    EXPECT_EQ(worker.servicesActivity[0].serviceName, L"svc");
    EXPECT_EQ(worker.servicesActivity[0].serviceType, 16);
    EXPECT_EQ(worker.servicesActivity[0].serviceLoadType, 2);
    // The record's target is the service's executable, and the service's process becomes its
    // second process. Name, type and load type travel beside it.
    EXPECT_EQ(worker.eventRecords[0].target, pathTarget(4, change.modulePath));
    EXPECT_NE(worker.eventRecords[0].secondProcess, emptyProcessReference());

    ScheduledTaskExecAction exec;
    exec.modulePath = Path(64, L"/usr/local/bin/job");
    exec.umid = UniqueModuleIdentifier(test_support::sha1Of(4), {});
    // The argument is UTF-8 and is converted on the way: the bytes c3 a9 must come out as the
    // single character U+00E9.
    exec.argument = "--r\xc3\xa9sum\xc3\xa9";
    exec.workingDirectory = Path(64, L"/tmp");
    WinScheduledTaskEvent task(process, kTime, 1, L"nightly", L"\\", true,
                               kTime + std::chrono::hours(1), exec);
    setup.consume(task);
    boost::uuids::uuid handler{};
    handler.data[3] = 7;
    // A task with a COM handler has no executable, so its record gets an empty target and its
    // arguments stay unset instead of becoming an empty text.
    WinScheduledTaskEvent comTask(process, kTime, 1, L"com", L"\\", false, std::nullopt, handler);
    setup.consume(comTask);
    ASSERT_EQ(worker.scheduledTasks.size(), 2u);
    EXPECT_EQ(worker.eventRecords[1].target, pathTarget(4, exec.modulePath));
    EXPECT_EQ(worker.scheduledTasks[0].arguments, L"--r\u00e9sum\u00e9");
    EXPECT_EQ(worker.scheduledTasks[0].workingDirectory, exec.workingDirectory.toString(false));
    EXPECT_EQ(worker.scheduledTasks[0].isEnabled, 1);
    EXPECT_EQ(worker.scheduledTasks[0].boundary,
              (kTime + std::chrono::hours(1)).time_since_epoch().count());
    EXPECT_FALSE(worker.scheduledTasks[0].comHandler);
    EXPECT_EQ(worker.eventRecords[2].target, RecordTarget{});
    EXPECT_EQ(worker.scheduledTasks[1].comHandler, handler);
    EXPECT_FALSE(worker.scheduledTasks[1].arguments);
    EXPECT_EQ(worker.scheduledTasks[1].eventIndex, 2u);
    // The service's and the executable action's modules, beside their records.
    ASSERT_EQ(worker.additionalModuleEvents.size(), 2u);
    EXPECT_EQ(worker.additionalModuleEvents[0].eventIndex, 0u);
    EXPECT_EQ(worker.additionalModuleEvents[1].eventIndex, 1u);
    EXPECT_EQ(worker.additionalModuleEvents[1].module->identifier(), exec.umid);
}

TEST(WriterModuleVisits, LoadsDropsDriversAndReferencedModules) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    DllLoadEvent load(process, kTime, 3, Path(64, L"/usr/lib/libz.dylib"),
                      UniqueModuleIdentifier(test_support::sha1Of(30), {}), false);
    setup.consume(load);
    ASSERT_EQ(worker.loadedModules.size(), 1u);
    const auto library = worker.loadedModules[0].module;
    // The load is tied to the same process reference as its record, so both will refer to one
    // process.
    EXPECT_EQ(worker.loadedModules[0].process, worker.eventRecords[0].process);
    const auto* use = worker.modulesStatistics.findUse(library);
    ASSERT_NE(use, nullptr);
    // Loading a library counts as an execution of that module, not merely as a sighting.
    ASSERT_TRUE(use->execution);
    EXPECT_EQ(use->lastSeen, kTime);

    // A drop without a process or without a module stores nothing.
    ModuleDropEvent orphanDrop(nullptr, kTime,
                               UniqueModuleIdentifier(test_support::sha1Of(31), {}));
    setup.consume(orphanDrop);
    ModuleDropEvent noModule(process, kTime, UniqueModuleIdentifier());
    setup.consume(noModule);
    // Still the single record of the load; neither incomplete drop left one behind.
    EXPECT_EQ(worker.eventRecords.size(), 1u);
    ModuleDropEvent drop(process, kTime, UniqueModuleIdentifier(test_support::sha1Of(31), {}));
    drop.path = Path(64, L"/tmp/dropped.bin");
    setup.consume(drop);
    EXPECT_EQ(worker.eventRecords[1].operationCode, 50);
    EXPECT_EQ(worker.eventRecords[1].target, pathTarget(0, drop.path));
    ASSERT_EQ(worker.moduleDrops.size(), 1u);
    // The drop also notes the image of the process that wrote the file, which links the new module
    // to the one it came from.
    EXPECT_EQ(worker.moduleDrops[0].processImage, worker.eventRecords[1].process->imageModule());

    DriverEvent driver(process, kTime);
    driver.umid = UniqueModuleIdentifier(test_support::sha1Of(32), {});
    driver.driverPath = Path(64, L"/Library/Extensions/a.kext");
    setup.consume(driver);
    EXPECT_EQ(worker.eventRecords[2].target, pathTarget(4, driver.driverPath));
    ASSERT_EQ(worker.moduleDrops.size(), 2u);
    // A driver goes into the drops as well, but it is also counted as executed.
    EXPECT_TRUE(worker.modulesStatistics.findUse(worker.moduleDrops[1].module)->execution);
    EXPECT_EQ(worker.additionalModuleEvents.size(), 3u);

    ReferencedModuleEvent referenced(process, kTime,
                                     UniqueModuleIdentifier(test_support::sha1Of(33), {}));
    setup.consume(referenced);
    // With event and module work together a referenced module is not queued; the same event is
    // queued by the modules-only worker below.
    EXPECT_TRUE(worker.referencedModules.empty());
    VisitSetup modulesOnly("", SqlSyncWriter::kModuleWork);
    modulesOnly.consume(referenced);
    EXPECT_EQ(modulesOnly.worker->referencedModules.size(), 1u);
    modulesOnly.consume(load);
    EXPECT_TRUE(modulesOnly.worker->eventRecords.empty());
    // One path, that of the loaded library: the module reference carries no path, and the load
    // files its own even though its event record is not stored.
    EXPECT_EQ(modulesOnly.worker->modulePaths.size(), 1u);
}

TEST(WriterModuleVisits, MetadataVotesOriginsAndQueuedCopies) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const UniqueModuleIdentifier identifier(test_support::sha1Of(40), {});
    // Both versions of the metadata describe the same module, differing in the signature type and,
    // for the second, in the origin set afterwards.
    const auto metadataOf = [&](std::uint32_t signType) {
        auto metadata = std::make_shared<ModuleMetadata>(identifier);
        metadata->processSignType = static_cast<ModuleSignType>(signType);
        metadata->originEmailSender = L"sender@example.com";
        metadata->fileOrigin = static_cast<ModuleOrigin>(2);
        metadata->originParent = UniqueModuleIdentifier(test_support::sha1Of(41), {});
        return metadata;
    };
    MetadataEvent first(kTime, metadataOf(75), Path(64, L"/tmp/a"), PathSourceField::PathAttribute);
    setup.consume(first);
    const auto module = worker.moduleFileOrigins[0].module;
    // 75 without a signer votes only for a Mach-O module.
    EXPECT_FALSE(worker.modulesStatistics.findUse(module)->signatureVote);
    // The first metadata of a module new in the batch does not enter the queue. The second one
    // does, because the module already has its data by then.
    EXPECT_TRUE(worker.modulesMetadata.empty());
    auto second = metadataOf(70);
    second->fileOrigin = static_cast<ModuleOrigin>(3);
    MetadataEvent again(kTime, std::move(second), Path(64, L"/tmp/a"),
                        PathSourceField::PathAttribute);
    setup.consume(again);
    // A type of 70 votes without further conditions, unlike the 75 before it.
    EXPECT_EQ(worker.modulesStatistics.findUse(module)->signatureVote, 70);
    ASSERT_EQ(worker.modulesMetadata.size(), 1u);
    // The first origin type seen, 2, is kept although the second event says 3. The list of
    // origins, by contrast, takes an entry from both.
    EXPECT_EQ(worker.moduleFileOriginTypes.at(module), 2);
    EXPECT_EQ(worker.moduleFileOrigins.size(), 2u);
    EXPECT_EQ(worker.moduleFileOrigins[0].originParent->identifier(),
              UniqueModuleIdentifier(test_support::sha1Of(41), {}));

    // The same 75 of a Mach-O module is its vote.
    const UniqueModuleIdentifier machoIdentifier(test_support::sha1Of(42), {});
    auto macho = std::make_shared<ModuleMetadata>(machoIdentifier);
    macho->processSignType = static_cast<ModuleSignType>(75);
    // The flag is the one relevant difference from the first event: the same 75, which gave no
    // vote there, is accepted here.
    macho->moduleFlags = hv::kModuleMacho;
    MetadataEvent machoEvent(kTime, std::move(macho), Path(64, L"/tmp/b"),
                             PathSourceField::PathAttribute);
    setup.consume(machoEvent);
    const auto machoModule = worker.getModuleByHash(machoIdentifier);
    ASSERT_NE(machoModule, nullptr);
    EXPECT_EQ(worker.modulesStatistics.findUse(machoModule)->signatureVote, 75);

    // The same event given to a worker limited to event work queues no origin, so this visit
    // belongs to module work.
    VisitSetup eventsOnly("", SqlSyncWriter::kEventWork);
    eventsOnly.consume(first);
    EXPECT_TRUE(eventsOnly.worker->moduleFileOrigins.empty());
}

TEST(WriterDetectionVisits, AlarmsOfAttackedProcessesModulesAndFalseNegatives) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto attacker = toolProcess(20, L"/usr/bin/tool", 2);
    const auto victim = toolProcess(21, L"/usr/bin/victim", 3);
    ExploitDetectedAlarmEvent exploit(attacker, kTime, victim,
                                      TriggeredAlarmContext(utils::generateUuid()));
    setup.consume(exploit);
    ASSERT_EQ(worker.exploitAlarms.size(), 1u);
    const auto& queued = worker.exploitAlarms[0];
    // Both ends of the exploit are marked, so neither process is treated as one without alarms.
    EXPECT_TRUE(queued.process->alarmMark());
    EXPECT_TRUE(queued.target->alarmMark());
    EXPECT_NE(queued.process, queued.target);
    // The attacked process stands for the alarm under its uuid.
    EXPECT_EQ(worker.detectionsByUuid.at(exploit.alarmUuid).process, queued.target);
    // A second alarm of the uuid changes nothing there.
    FirewallDetectionAlarmEvent firewall(attacker, kTime, 1, 6, 0,
                                         TriggeredAlarmContext(exploit.alarmUuid), L"x");
    setup.consume(firewall);
    // The first entry of a uuid wins. The firewall event names the other process, so overwriting
    // would show up here.
    EXPECT_EQ(worker.detectionsByUuid.at(exploit.alarmUuid).process, queued.target);

    MalwareDetection detection(TriggeredAlarmContext(utils::generateUuid()));
    detection.isActiveModule = true;
    detection.umid = UniqueModuleIdentifier(test_support::sha1Of(50), {});
    detection.imagePath = Path(64, L"/tmp/bad.bin");
    MalwareAlarmEvent malware(attacker, kTime, 2, 0, 0, detection);
    setup.consume(malware);
    ASSERT_EQ(worker.malwareAlarms.size(), 1u);
    // The module is checked before it is used, since a failed lookup would otherwise crash the
    // test instead of failing it.
    ASSERT_NE(worker.malwareAlarms[0].module, nullptr);
    EXPECT_EQ(worker.malwareAlarms[0].module->identifier(), detection.umid);

    ExclusionFalseNegativeEvent falseNegative(attacker, kTime, makeTriggeredRule(attacker));
    // The computer id in the expected line comes from this field of the event, and the exclusion
    // id 7 is the rule id of the sample rule.
    falseNegative.databaseClientId = 42;
    setup.consume(falseNegative);
    const auto lines = setup.env.reporting.messagesAt(ReportingLevelDebug);
    const std::string expected = fmt::format(
        "Potential exclusion false negative, computerId: 42, imagePath: {}, exclusionId: 7, "
        "alarmUuid: {}",
        utils::wideToUtf8(attacker->imagePath.toString(false)),
        boost::uuids::to_string(*falseNegative.alarmUuid));
    // Compares whole lines and demands exactly one, so a changed wording or a repeated message
    // fails alike.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1);
}

TEST(WriterModuleVisits, CloudDataAndOriginUrlsOfKnownAndUnknownModules) {
    VisitSetup setup;
    VisitingWorker& worker = *setup.worker;
    const auto process = toolProcess(812, L"/usr/bin/bash", 8);
    const UniqueModuleIdentifier loaded(test_support::sha1Of(60), {});
    DllLoadEvent load(process, kTime, 3, Path(64, L"/usr/lib/libq.dylib"), loaded, false);
    setup.consume(load);
    const auto cloudOf = [](std::uint32_t rating) {
        return std::make_shared<cloudutils::CloudData>(1, rating,
                                                       cloudutils::CloudDetectionStatus{0}, 10);
    };
    // A module new in the batch keeps the data itself; an unknown one waits in the queue.
    NimbraEvent known(kTime, loaded, cloudOf(2));
    setup.consume(known);
    EXPECT_TRUE(worker.pendingCloudData.empty());
    const UniqueModuleIdentifier unknown(test_support::sha1Of(61), {});
    NimbraEvent other(kTime, unknown, cloudOf(3));
    setup.consume(other);
    ASSERT_NE(worker.pendingCloudData.find(unknown), nullptr);
    // The waiting entry is found by identifier and has no module, because no event of the batch
    // introduced one.
    EXPECT_EQ(worker.pendingCloudData.find(unknown)->module, nullptr);

    OriginUrlEvent url(loaded, kTime, L"https://example.com/q.pkg");
    setup.consume(url);
    OriginUrlEvent lost(unknown, kTime, L"https://example.com/r.pkg");
    setup.consume(lost);
    // Unlike cloud data, a URL for an unknown module is not kept for later: of the two events,
    // just the one for the loaded library is queued.
    ASSERT_EQ(worker.originUrls.size(), 1u);
    EXPECT_EQ(worker.originUrls[0].url, L"https://example.com/q.pkg");
    EXPECT_EQ(worker.originUrls[0].module->identifier(), loaded);
}

}  // namespace

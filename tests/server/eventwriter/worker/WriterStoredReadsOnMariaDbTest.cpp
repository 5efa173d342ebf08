// What the console and the server's services read back, on a real MariaDB with the project's
// schema, after the system itself stored it: the two batches of one computer
// (tests/data/pbEvents/rule-alarm.txtpb and rule-alarm-next.txtpb, parsed by protobuf's own
// text parser) go through the whole event writer (server/tools/ComputerEventWriter.h), and the
// rules, their localized names, the computer's uuid, an incident, a search task, targets,
// notifications and marks go in through the data-access operations that store them. Each table
// below names a read and compares what it returned with what was stored: a read that takes a
// table no operation fills returns a default instead.

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "pbEvents/pbEvents.pb.h"
#include "rules/engine/RuleLanguage.h"
#include "server/IDataAccess.h"
#include "server/NoisyClientRecords.h"
#include "server/NotificationRecords.h"
#include "server/RuleLocalizationRecords.h"
#include "server/TelemetryRecords.h"
#include "server/access/AuditContext.h"
#include "server/eventwriter/worker/ComputerWriterTestSupport.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/modules/ModuleRecords.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/records/AlarmReadRecords.h"
#include "server/records/AlarmRecords.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/records/BackgroundTaskRecords.h"
#include "server/records/ConnectDetectionRecords.h"
#include "server/records/IncidentActivityRecords.h"
#include "server/records/IncidentContextRecords.h"
#include "server/records/IncidentRecords.h"
#include "server/records/MachineRecords.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/OperationCode.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/FileTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

// Stores known data in a real MariaDB through the event writer and the data-access operations,
// then checks that the reads return it. Before each test, SetUp opens a writer, stores two rules,
// writes two batches and gives the computer its uuid, in that order, because the first batch
// refers to rule 1 by its id. The tests share alarmId_, toolProcess_ and access_, add what their
// own reads need, and pass rows of read, result and expectation to expectReads. Many expected
// values are the constants below, so these must stay in step with the fixture files.
constexpr const char* kStoredReadsDatabase = test_support::MariaDbServer::kSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

// What the system was told, as the batches and the operations below carry it.
constexpr const char* kComputerName = "replayed-computer";
constexpr const char* kComputerUuid = "c0c0c0c0-0000-4000-8000-000000000001";
// The same sixteen bytes as the escapes in kReportIncident, which is how the incident record
// points at this alarm. Change both together with the fixture that raises the alarm.
constexpr const char* kAlarmUuid = "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a";
constexpr const char* kRuleGuid = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kFilterGuid = "a1a1a1a1-0000-4000-8000-000000000002";
// Differs from the translated name below, so a read that falls back to the stored name of rule 1
// fails its comparison.
constexpr const char* kRuleName = "Tool opened notes";
// The rule's name as the rules module translates it (a text of kind 4).
constexpr const char* kLocalizedRuleName = "The tool opened the notes";
constexpr const char* kFilterName = "Drop the tool's reads";
constexpr const char* kExclusionName = "Notes are fine";
constexpr const char* kSearchName = "Notes search";
// The comparison is made on decimal text: 0x1410 is 5136.
constexpr std::int32_t kOpenAccess = 0x1410;
// A raw string, so the backslash escapes reach protobuf's text parser unchanged and are turned
// into bytes there. The ruleId of 1 is the id that storeRule asserts for the first rule.
constexpr const char* kReportIncident =
    R"(events { reportIncidentRecord { alarmTriggeredEventRecord { ruleId: 1 alarmUuid: )"
    R"("\x5a\x5a\x5a\x5a\x5a\x5a\x4a\x5a\x9a\x5a\x5a\x5a\x5a\x5a\x5a\x5a" } ruleNameId: 7 } })";

// The Boost generator throws on text that is not a uuid, so a mistyped constant ends the test at
// once and can't pass as some other value.
boost::uuids::uuid uuidOf(const char* text) {
    return boost::uuids::string_generator()(text);
}

std::string textOf(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

std::string textOf(const std::wstring& text) {
    return utils::wideToUtf8(text);
}

// One read, what it returned and what the system stored for it.
struct Read {
    // Names the statement, and the case where one statement is checked more than once. It is
    // printed when the comparison fails, so it should identify the row by itself.
    std::string read;
    std::string got;
    std::string stored;
};

// Uses EXPECT, so one wrong read does not hide the others. The caller's list is complete before
// the first comparison: every read written inside it has already run by then, in the order listed.
void expectReads(const std::vector<Read>& reads) {
    for (const Read& read : reads) {
        EXPECT_EQ(read.got, read.stored) << read.read;
    }
}

// What the reader built of the open-process events and the library loads.
class KeptEvents final : public IEventsConsumer {
public:
    // Copies what it needs, because only a raw pointer to the event is passed in. It returns true
    // for every event, including the kinds it ignores.
    bool consume(BaseEvent* event) override {
        if (auto* open = dynamic_cast<OpenProcessEvent*>(event)) {
            openAccess.push_back(open->processAccessRights);
        }
        if (auto* load = dynamic_cast<DllLoadEvent*>(event)) {
            loads.push_back(*load);
        }
        return true;
    }
    std::vector<std::int32_t> openAccess;
    std::vector<DllLoadEvent> loads;
};

// Gives each test a database that already holds the rules, the two batches and the computer's
// uuid, and offers helpers that query it afresh on each call.
class WriterStoredReadsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kStoredReadsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server the rest of SetUp can't run. TearDown still works after this early
        // return, since resetting empty pointers does nothing.
        if (!server_) {
            return;
        }
        // Asked for again before each test. The ids asserted in storeRule and the single alarm
        // counted below both depend on finding no rows of an earlier test.
        server_ = test_support::MariaDbServer::withSchema(kStoredReadsDatabase);
        writer_ = writer_worker_test::openComputerWriter(*server_, kStoredReadsDatabase,
                                                         folder_.path(), &reporting_);
        access_ = writer_->dataAccess();

        // The rules as a server stores them: rule 1 raised the alarm of the first batch, rule 2
        // drops events (an event filter); the rules module translates rule 1's name.
        storeRule(1, kRuleGuid, kRuleName, rules::action::TriggerDetection);
        storeRule(2, kFilterGuid, kFilterName, rules::action::DropEvent);
        // Only rule 1 gets a translation. Rule 2 stays without one, which lets the audit record
        // test see both the translated and the stored name.
        ASSERT_TRUE(access_->updateRuleLocalizationBatch({da::RuleLocalization{
            uuidOf(kRuleGuid), 4, 0, utils::utf8ToWide(kLocalizedRuleName)}}));

        // In the batch of its alarm, rule 1 also reports an incident for it.
        write("pbEvents/rule-alarm.txtpb", kReportIncident, false);
        // Moved to the last minute, so that reads limited to the last day, such as the noisy
        // clients' one, find events. They would depend on the fixture's age otherwise.
        write("pbEvents/rule-alarm-next.txtpb", "", true);
        // The tests take the first element of many results as the alarm, which is only right while
        // there is exactly one. On failure, the messages reported by the writer are printed.
        ASSERT_EQ(rows("SELECT COUNT(*) FROM alarms;"), (Rows{{"1"}}))
            << testing::PrintToString(reporting_.messages());
        alarmId_ = std::stoi(rows("SELECT alarmId FROM alarms;")[0][0]);
        // The process with pid 600 is the tool in the fixture. Its row id is what the process
        // reads of the tests are given.
        toolProcess_ = std::stoll(rows("SELECT processId FROM processes WHERE pid = 600;")[0][0]);
        // The groups manager learns the computer's uuid from the agent.
        MachineInfo computer;
        computer.name = utils::utf8ToWide(kComputerName);
        computer.uuid = MachineInfo::Uuid(uuidOf(kComputerUuid));
        // The uuid arrives only after both batches are stored, so the reads that expect it must
        // also find it for processes and alarms written earlier.
        ASSERT_TRUE(access_->updateGroupFqdnUuid(writer_->computerId(), computer));
    }

    // The data access came from the writer, so it is released first. The id counters are cleared
    // through a free function and so outlive the writer: left alone, they would carry the ids of
    // this test's database into the next test.
    void TearDown() override {
        access_.reset();
        writer_.reset();
        sql_writer_ids::clearIdCounters();
    }

    // Stores one rule and checks the id it was given. The id is assigned by the store and not
    // passed to it, so the calls have to come in the order of the ids they expect.
    void storeRule(int id, const char* guid, const char* name, rules::RuleActionTypes actions) {
        da::Rule rule;
        rule.guid = uuidOf(guid);
        rule.name = name;
        rule.enabled = true;
        rule.actions = actions;
        // The name is put into the XML as it is, so it must not contain an ampersand or an opening
        // angle bracket. The apostrophe in kFilterName is fine in element text.
        rule.xml = fmt::format(
            "<rule><description><name>{}</name></description><definition><process><condition "
            "component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
            "value=\"tool\"/></process></definition></rule>",
            name);
        int stored = 0;
        ASSERT_TRUE(access_->newRule(&stored, rule, rule.xml, true, &audit_, 0, {}, {},
                                     std::nullopt, std::nullopt));
        // An ASSERT returns only from this helper and not from SetUp, so the steps after a failed
        // call still run and may report failures that follow from it.
        ASSERT_EQ(stored, id);
    }

    // One batch through the writer, with `more` records (text format) after the fixture's;
    // `lastMinute` moves its times to the minute before now.
    void write(const char* fixture, const char* more, bool lastMinute) {
        // The batch goes from text to a message, is adjusted there, and is then serialized and
        // parsed again by PBEParser, so the writer receives events from the parser and not from
        // the test.
        pbEvents::EventLog log;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
            test_support::readFile(test_support::dataPath(fixture)), &log));
        // Merging appends to the repeated events, so the added records come after those of the
        // fixture. An empty text adds nothing.
        ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(more, &log));
        if (lastMinute) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            std::int64_t offset = 0;
            for (auto& event : *log.mutable_events()) {
                // Events without a time of their own are left as they are and take no part in
                // finding the offset.
                if (event.has_timestamp()) {
                    auto* seconds = event.mutable_timestamp()->mutable_timestamp();
                    // An offset of 0 means not computed yet. The first event with a time sets it,
                    // and the same offset then moves the rest, which keeps the gaps between them.
                    // With now at 1000 and events at 400 and 405, the offset is 540 and they move
                    // to 940 and 945.
                    if (offset == 0) {
                        offset = now - 60 - seconds->seconds();
                    }
                    seconds->set_seconds(seconds->seconds() + offset);
                }
            }
        }
        std::istringstream bytes(log.SerializeAsString());
        PBEParser parser(&reporting_, &writer_->writer(), 16);
        ASSERT_TRUE(parser.load(bytes));
        // The queries that follow a write expect the batch in the tables, so the writer is flushed
        // before returning.
        writer_->flush();
    }

    Rows rows(const std::string& query) const { return server_->run(query, kStoredReadsDatabase); }

    // The first row's values; a query the schema refuses reads as its error.
    std::string row(const std::string& query) const {
        // Turns an exception into text, so a refused query shows up as a readable mismatch in its
        // own row of the table and the other reads are still compared. Several columns are joined
        // by spaces.
        try {
            const Rows found = rows(query);
            return found.empty() ? "(no row)" : fmt::format("{}", fmt::join(found[0], " "));
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Reads the alarm again on each call, so a test can compare its state before and after a
    // change. It checks with EXPECT because ASSERT can't be used in a function that returns a
    // value.
    da::Alarm alarm() {
        da::Alarm read;
        EXPECT_TRUE(access_->getAlarm(&read, alarmId_));
        return read;
    }

    // Both variants fill the same record type, and the flag chooses the query. The size check does
    // not stop the test: a caller that uses at(0) on an empty batch gets an exception, while one
    // that goes through firstOr gets "(none)".
    std::vector<da::AlarmReportingInfo> reportingBatch(bool extended) {
        std::vector<da::AlarmReportingInfo> batch;
        int last = 0;
        EXPECT_TRUE(extended ? access_->getExtendedAlarmsBatchForReporting(10, 0, &batch, &last)
                             : access_->getAlarmsBatchForReporting(10, 0, &batch, &last));
        EXPECT_EQ(batch.size(), 1U);
        return batch;
    }

    // With false, the node lists only alarms marked as global. The writer stores alarms unmarked,
    // so a test that wants the alarm without marking it has to pass true.
    da::ProcessTreeNodeInfo treeNode(bool includeNonGlobal) {
        da::ProcessTreeNodeInfo node;
        EXPECT_TRUE(access_->getProcessTreeNodeInfo(&node, toolProcess_, includeNonGlobal, 0, 10));
        return node;
    }

    // Reads with no filter, so the events of both batches come back together. The reader only
    // borrows the connection, which is therefore declared before it and outlives it.
    KeptEvents storedEvents() {
        const auto connection = server_->connect(kStoredReadsDatabase);
        SqlReader reader(&reporting_, nullptr, connection.get(), &statements_, nullptr);
        KeptEvents kept;
        unsigned long count = 0;
        EXPECT_TRUE(reader.getEvents(&kept, &count, {}, "", 0))
            << testing::PrintToString(reporting_.messages());
        return kept;
    }

    // Each call stores another task under the same name. Its id is needed by the searches, and its
    // mere presence makes the name count as taken.
    int newSearchTask() {
        da::SearchTaskInfo task;
        task.name = kSearchName;
        task.groupId = 1;
        task.query = "tool";
        int id = 0;
        EXPECT_TRUE(access_->newBackgroundTask(task, &id, &audit_, 0));
        return id;
    }

    RecordingReporting reporting_;
    test_support::TempDir folder_;
    audit_log::NullAuditContext audit_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<server_tools::ComputerEventWriter> writer_;
    std::shared_ptr<da::IDataAccess> access_;
    int alarmId_ = 0;
    long long toolProcess_ = 0;
};

// Groups the reads that return the name or uuid of a computer. An incident holding the computer
// and a target of rule 1 are stored first, because the incident and target reads would come back
// empty without them.
TEST_F(WriterStoredReadsOnMariaDb, ReadsOfAComputerTakeItsGroupsNameAndUuid) {
    const int computer = writer_->computerId();
    int incident = 0;
    ASSERT_TRUE(access_->insertNewIncident("notes", "", {}, {}, {}, {}, false, boost::none,
                                           boost::none, &incident, &audit_, 0, {}, nullptr));
    // Puts the computer itself into the incident. The graph, the machine list and the activity
    // read below all get their entry from this object.
    ASSERT_TRUE(access_->insertIncidentObject(
        incident, computer, DatabaseObjectType::Computer,
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()), true,
        &audit_));
    int family = 0;
    ASSERT_TRUE(access_->updateTargetsForRule(1, {computer}, &family, &audit_));

    da::Process basics;
    ASSERT_TRUE(access_->getProcessBasics(&basics, toolProcess_));
    const auto connect = access_->getProcessInfoForNorvConnect(toolProcess_);
    ASSERT_TRUE(connect);
    const auto identity = access_->getProcessKyrUuidById(toolProcess_);
    ASSERT_TRUE(identity);
    // The uuid is set from the constant and not taken from the read before it. The two reverse
    // lookups are thus tested against what was stored, even if the forward read returned something
    // else.
    kyr::ProcessIdentifier onTheComputer = *identity;
    onTheComputer.computerUuid = uuidOf(kComputerUuid);
    da::ProcessIdentifiersById identities;
    ASSERT_TRUE(access_->getProcessKyrUuidsByIds({toolProcess_}, &identities));
    da::IncidentGraph graph;
    ASSERT_TRUE(access_->getIncidentGraph(incident, &graph));
    std::vector<da::NodeUuid> machines;
    ASSERT_TRUE(access_->getIncidentMachines(incident, &machines));
    std::vector<da::IncidentActivity> activities;
    access_->getIncidentActivities(incident, &activities);
    std::string activityComputer = "(none)";
    for (const auto& activity : activities) {
        // An activity's change is a variant, and so is the object inside it. Only an object change
        // that carries a uuid counts; if there are several the last one wins, and if there is none
        // the text stays "(none)".
        if (const auto* change = std::get_if<da::IncidentObjectChange>(&activity.change)) {
            if (const auto* uuid = std::get_if<boost::uuids::uuid>(&change->object)) {
                activityComputer = textOf(*uuid);
            }
        }
    }
    std::vector<da::IncidentGraphPublicNode> publicNodes;
    ASSERT_TRUE(access_->getIncidentGraphPublicNodes(incident, &publicNodes));
    std::vector<da::Target> targets;
    ASSERT_TRUE(access_->getTargetsDetailsForRule(1, &targets));
    AutomaticEventFilterConfiguration noisy;
    da::NoisyClientsEventData noisyProcesses;
    access_->getLastDayNoisyClientsProcessesData(noisy, &noisyProcesses);
    const auto indicators = access_->getIndicatorsForIncidentContext({uuidOf(kAlarmUuid)});
    const auto contextProcesses = access_->getProcessesForIncidentContext({toolProcess_});
    std::vector<da::AlarmRelatedObjectsInfo> objects;
    ASSERT_TRUE(access_->getAlarmObjectsInfo({alarmId_}, &objects));
    std::vector<da::ModuleCachedData> seenThere;
    // Forty '1' digits are twenty bytes of 0x11, the SHA-1 of a module the fixture must contain.
    // Asking for it on this computer's uuid has to give exactly one entry.
    ASSERT_TRUE(access_->getModuleCachedDataWithStatistics(
        &seenThere,
        {da::ModuleAndDevices{UniqueModuleIdentifier::fromHexText(std::string(40, '1').c_str(), 40),
                              {uuidOf(kComputerUuid)}}}));

    // Stands in for front(), which must not be called on an empty list. A read that returns
    // nothing becomes "(none)" and fails in its own row.
    const auto firstOr = [](const auto& list, auto field) {
        return list.empty() ? std::string("(none)") : field(list.front());
    };
    expectReads({
        {"GET_PROCESS_BASICS", basics.computerName, kComputerName},
        {"GET_PROCESS_INFO_FOR_NORV_CONNECT", textOf(connect->computerName), kComputerName},
        {"GET_PROCESS_KYR_UUID_BY_ID", textOf(identity->computerUuid), kComputerUuid},
        {"GET_PROCESS_ID_BY_KYR_UUID",
         std::to_string(access_->getProcessIdByKyrUuid(onTheComputer)),
         std::to_string(toolProcess_)},
        {"GET_PROCESS_IDS_BY_KYR_UUIDS",
         fmt::format("{}", fmt::join(access_->getProcessIdsByKyrUuids({onTheComputer}), ",")),
         std::to_string(toolProcess_)},
        {"GET_PROCESSES_KYR_UUID_BY_ID",
         identities.count(toolProcess_) == 0 ? "(none)"
                                             : textOf(identities.at(toolProcess_).computerUuid),
         kComputerUuid},
        {"GET_INCIDENT_GRAPH", firstOr(graph.nodes, [](const auto& n) { return n.label; }),
         kComputerName},
        {"GET_INCIDENT_GRAPH_NODES", firstOr(publicNodes, [](const auto& n) { return n.label; }),
         kComputerUuid},
        {"GET_INCIDENT_MACHINES",
         firstOr(machines, [](const auto& m) { return textOf(m.value()); }), kComputerUuid},
        {"GET_INCIDENT_ACTIVITIES", activityComputer, kComputerUuid},
        {"GET_TARGETS_DETAILS_FOR_OBJECT",
         firstOr(targets,
                 [](const auto& t) {
                     // The computer's name is expected twice, as name and as fqdn. fmt writes a
                     // bool as a word, hence the "false" at the end of the expected text.
                     return fmt::format("{} {} {} {}", t.name, t.fqdn,
                                        t.uuid ? textOf(*t.uuid) : "(no uuid)", t.isTreeGroup);
                 }),
         fmt::format("{0} {0} {1} false", kComputerName, kComputerUuid)},
        {"LAST_DAY_NOISY_CLIENTS_MODULES_AND_EVENTS_STATS",
         firstOr(noisyProcesses, [](const auto& p) { return textOf(p.name); }), kComputerName},
        {"GET_ALARMS_FOR_KYR_INCIDENT_CONTEXT",
         firstOr(indicators,
                 [](const auto& i) {
                     return fmt::format("{} {}", i.computerName, textOf(i.computerUuid.value()));
                 }),
         fmt::format("{} {}", kComputerName, kComputerUuid)},
        {"GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT",
         firstOr(contextProcesses,
                 [](const auto& p) {
                     return fmt::format("{} {}", p.computerName, textOf(p.computerUuid));
                 }),
         fmt::format("{} {}", kComputerName, kComputerUuid)},
        {"GET_ALARM_RELATED_OBJECTS_INFO",
         firstOr(objects, [](const auto& o) { return o.computerName; }), kComputerName},
        {"GET_MODULE_CACHED_DATA_WITH_STATISTICS", std::to_string(seenThere.size()), "1"},
    });
}

// Collects the reads that return a detection's name. Each of them has to give the translated name
// of rule 1, whichever record type and column carries it.
TEST_F(WriterStoredReadsOnMariaDb, DetectionsAreNamedByTheirRule) {
    // An audit record of the alarm; the rules' own came with their creation.
    ASSERT_TRUE(access_->updateAlarmWithPriority({alarmId_}, 2, &audit_));
    std::vector<ah::ActionHistoryView> history;
    ASSERT_TRUE(access_->getActionHistoryBatchToExport(100, 0, &history));
    std::string alarmRecordName = "(none)";
    std::vector<std::string> ruleRecordNames;
    for (const auto& view : history) {
        // The column that holds the name depends on the kind of object: text3 for the alarm's
        // records, text2 for the rules' records below. With several alarm records the last one is
        // compared.
        if (view.objectType == 1) {
            alarmRecordName = view.text3;
        }
        if (view.objectType == 5) {
            // All rule records are kept in the order returned. The comparison expects exactly two,
            // rule 1 before rule 2, so another audited change to a rule in this test would alter
            // the expected text.
            ruleRecordNames.push_back(view.text2);
        }
    }

    norv_connect::Detection detection;
    ASSERT_TRUE(access_->getDetectionForNorvConnect(uuidOf(kAlarmUuid), &detection));
    std::vector<norv_connect::Detection> list;
    unsigned long total = 0;
    norv_connect::DetectionsRequestData request;
    request.firstNumber = 10;
    ASSERT_TRUE(access_->getDetectionListForNORVConnect({writer_->computerId()}, request, &list,
                                                        &total, false));
    std::vector<norv_connect::v2::Detection> batch;
    ASSERT_TRUE(access_->getDetectionV2BatchForNORVConnect({writer_->computerId()},
                                                           {uuidOf(kAlarmUuid)}, &batch));
    std::vector<norv_connect::v2::Detection> delta;
    ASSERT_TRUE(
        access_->getDetectionDeltaV2ListForNORVConnect({writer_->computerId()}, {10, 0}, &delta));
    std::vector<std::string> names;
    ASSERT_TRUE(access_->selectAlarmName({alarmId_}, &names));
    std::vector<da::AlarmSourceInfo> sources;
    ASSERT_TRUE(access_->getAlarmSourceInfo({alarmId_}, &sources));
    // Takes alarms that are not global as well, since this test never marks the alarm.
    const auto tree = treeNode(true);

    const auto firstOr = [](const auto& list, auto field) {
        return list.empty() ? std::string("(none)") : field(list.front());
    };
    expectReads({
        {"GET_ALARM", alarm().ruleName, kLocalizedRuleName},
        {"GET_ALARM_REPORTING_BATCH",
         firstOr(reportingBatch(false), [](const auto& r) { return r.column3; }),
         kLocalizedRuleName},
        {"GET_EXTENDED_ALARM_REPORTING_BATCH",
         firstOr(reportingBatch(true), [](const auto& r) { return r.column3; }),
         kLocalizedRuleName},
        {"NORV_CONNECT_GET_ALARM_INFO", detection.column18, kLocalizedRuleName},
        {"NORV_CONNECT_GET_ALARMS", firstOr(list, [](const auto& d) { return d.column18; }),
         kLocalizedRuleName},
        {"GET_DETECTION_V2_ALARM_BATCH", firstOr(batch, [](const auto& d) { return d.column6; }),
         kLocalizedRuleName},
        {"GET_DETECTION_V2_ALARMS", firstOr(delta, [](const auto& d) { return d.column6; }),
         kLocalizedRuleName},
        {"GET_ALARMS_NAMES", firstOr(names, [](const auto& n) { return n; }), kLocalizedRuleName},
        {"GET_ALARMS_SOURCE_INFO", firstOr(sources, [](const auto& s) { return std::get<0>(s); }),
         kLocalizedRuleName},
        {"GET_PROCESS_TREE_ALARM_INFO",
         firstOr(tree.alarms, [](const auto& a) { return a.ruleFamilyName; }), kLocalizedRuleName},
        {"GET_ACTION_HISTORY_BATCH, an alarm's record", alarmRecordName, kLocalizedRuleName},
        // A rule without a translated name is named as it was stored.
        {"GET_ACTION_HISTORY_BATCH, the rules' records",
         fmt::format("{}", fmt::join(ruleRecordNames, ", ")),
         fmt::format("{}, {}", kLocalizedRuleName, kFilterName)},
    });
}

// Checks which reads depend on the global mark, by running the same ones before and after the
// alarm is marked.
TEST_F(WriterStoredReadsOnMariaDb, TheProcessTreeShowsTheAlarmsRowAndItsGlobalMark) {
    // The severity and the threat name have no constant here, so the expectation takes them from
    // this read. The id and the uuid come from the set-up, and the url is expected to be empty.
    const da::Alarm stored = alarm();
    const auto shown = [](const da::ProcessTreeNodeInfo& node) {
        if (node.alarms.empty()) {
            return std::string("(no alarm)");
        }
        const auto& a = node.alarms.front();
        return fmt::format("{} {} score {} threat '{}' url '{}'", a.id, textOf(a.uuid),
                           a.severityScore, a.threatName, a.blockedUrl);
    };
    const std::string asStored = fmt::format("{} {} score {} threat '{}' url ''", alarmId_,
                                             kAlarmUuid, stored.severityScore, stored.threatName);
    // Queries again on each call. A process missing from the tree gives "(no node)", which keeps
    // it apart from a node that has no alarms and gives "0".
    const auto counted = [this] {
        da::ProcessTreeNodes nodes;
        EXPECT_TRUE(access_->getProcessTreeNodes(&nodes, toolProcess_, 0, 0, 10, boost::none));
        return nodes.nodes.count(toolProcess_) == 0
                   ? std::string("(no node)")
                   : std::to_string(nodes.nodes.at(toolProcess_).alarmsCount);
    };
    // The writer stores an alarm unmarked: only the reads that take every alarm show it.
    const std::string unmarkedNode = shown(treeNode(false));
    // The values from before the mark have to be kept in variables. The list for expectReads is
    // built after the mark, so a call written there would already see the new state.
    const std::string unmarkedCount = counted();
    // std::to_string takes the bool as an int, so the comparisons below expect "0" and "1".
    const bool unmarkedGlobal = stored.isGlobal;
    ASSERT_TRUE(access_->markAlarmsAsGlobal({alarmId_}));

    expectReads({
        {"GET_PROCESS_TREE_ALARM_INFO, every alarm", shown(treeNode(true)), asStored},
        {"GET_PROCESS_TREE_ALARM_INFO, global ones, before the mark", unmarkedNode, "(no alarm)"},
        {"GET_PROCESS_TREE_ALARM_COUNT, before the mark", unmarkedCount, "0"},
        {"GET_ALARM isGlobal, before the mark", std::to_string(unmarkedGlobal), "0"},
        {"GET_PROCESS_TREE_ALARM_INFO, global ones, after the mark", shown(treeNode(false)),
         asStored},
        {"GET_PROCESS_TREE_ALARM_COUNT, after the mark", counted(), "1"},
        {"GET_ALARM isGlobal, after the mark", std::to_string(alarm().isGlobal), "1"},
    });
}

// Notifications and audit records refer to their objects by id. The test checks that the text read
// back holds the name of the rule or the exclusion instead.
TEST_F(WriterStoredReadsOnMariaDb, NotificationsAndAuditRecordsNameTheirObject) {
    int exclusion = 0;
    da::Exclusion stored;
    stored.definition.name = kExclusionName;
    ASSERT_TRUE(access_->newExclusion(stored, "<exclusion/>", {}, &exclusion, &audit_));
    // An exclusion made for rule family 1, and one that would silence its detections.
    ASSERT_TRUE(access_->newNotification(NotificationType::AutomaticExclusionCreated, exclusion, 1,
                                         0, L"Learning Mode", boost::none));
    ASSERT_TRUE(access_->newNotification(NotificationType::EnableExclusionSuggestion, exclusion,
                                         alarmId_, 0, L"", boost::none));
    const auto description = [this](NotificationType type) {
        // Line breaks are replaced by '|' so that the description compares as one line: an empty
        // line between two paragraphs shows as "||". Only the description in language 0 is read.
        return row(
            fmt::format("SELECT REPLACE(d.text, CHAR(10), '|') FROM notifications n JOIN "
                        "notification_descriptions d ON d.id = "
                        "n.description_id AND d.language = 0 WHERE n.type = {};",
                        static_cast<int>(type)));
    };
    std::vector<ah::ActionHistoryView> history;
    ASSERT_TRUE(access_->getActionHistoryBatchToExport(100, 0, &history));
    std::string exclusionRecordName = "(none)";
    for (const auto& view : history) {
        // In the records of exclusions the name is in text2, as it is for rules.
        if (view.objectType == 6) {
            exclusionRecordName = view.text2;
        }
    }

    expectReads({
        {"GET_NOTIFICATION_ADDITIONAL_DATA, an automatic exclusion",
         description(NotificationType::AutomaticExclusionCreated),
         fmt::format("Learning mode created an automatic exclusion for the following rule:||{}.||"
                     "Review the created exclusion and verify if it works as expected.",
                     kLocalizedRuleName)},
        {"GET_NOTIFICATION_ADDITIONAL_DATA, an exclusion to enable",
         description(NotificationType::EnableExclusionSuggestion),
         fmt::format("Some detections could be automatically silenced by an exclusion that is "
                     "currently disabled:||{}||Consider whether the exclusion should be enabled.",
                     kExclusionName)},
        {"GET_ACTION_HISTORY_BATCH, an exclusion's record", exclusionRecordName, kExclusionName},
    });
}

// Reads all stored events back through SqlReader and checks values that are expected from rows
// beside the event itself: the access rights of an opened process and the flags of a loaded
// library.
TEST_F(WriterStoredReadsOnMariaDb, StoredEventsReadBackWithWhatTheirSideRowsHold) {
    const KeptEvents events = storedEvents();
    const auto load = [&] {
        // Any number of loads other than one is returned as text. This keeps the index below in
        // range and makes the mismatch say how many there were.
        if (events.loads.size() != 1) {
            return fmt::format("{} library loads", events.loads.size());
        }
        return fmt::format("fake hash {}, origin flags {}", events.loads[0].fakeHash,
                           events.loads[0].moduleOriginFlags);
    };
    expectReads({
        {"GET_PROCESS_ACCESS", fmt::format("{}", fmt::join(events.openAccess, ",")),
         std::to_string(kOpenAccess)},
        // The library came from a URL (origin flag 1); its hashes are placeholders.
        {"GET_ADDITIONAL_MODULE_AND_FLAGS_EVENTS_DATA", load(), "fake hash true, origin flags 1"},
    });
}

TEST_F(WriterStoredReadsOnMariaDb, CountsAndNamesComeFromTheRulesAndTasksStored) {
    const auto eventFilters = [this] {
        telemetry::HVMetrics metrics;
        EXPECT_TRUE(access_->getHvTelemetryStatistics(&metrics));
        return std::to_string(metrics.eventFilters);
    };
    const std::string enabled = eventFilters();
    // Rule 2 is the one that drops events. Turning it off takes the count from 1 to 0 although
    // rule 1 stays enabled, so ordinary rules are not counted.
    ASSERT_TRUE(access_->markRuleWithEnabled(2, false, &audit_));
    const std::string disabled = eventFilters();
    newSearchTask();
    std::string offered = "(none)";
    // The task stored just before already has this name. The call returns false and offers the
    // name with " (2)" added.
    const bool none = access_->getNewAdvancedSearchQueryName(kSearchName, &offered);

    expectReads({
        {"GET_NUMBER_OF_ENABLED_EVENT_FILTERS, the filter enabled", enabled, "1"},
        {"GET_NUMBER_OF_ENABLED_EVENT_FILTERS, the filter disabled", disabled, "0"},
        {"GET_NEW_ADVANCED_SEARCH_QUERY_NAME", fmt::format("{} {}", none, offered),
         fmt::format("false {} (2)", kSearchName)},
    });
}

// Checks that a path comes back with the folder its known-path id stands for, both in reads that
// return a path and in searches that take one apart.
TEST_F(WriterStoredReadsOnMariaDb, PathsKeepTheirKnownFolder) {
    // The tool's image and working folder lie below the users' folder (known path 100).
    const std::string folder = utils::wideToUtf8(Path(100, L"users/ann/").toString(true));
    const std::string image = utils::wideToUtf8(Path(100, L"users/ann/tool").toString(true));
    std::string workingDirectory = "(none)";
    ASSERT_TRUE(access_->getProcessWorkingDirectory(toolProcess_, &workingDirectory));
    std::vector<da::AlarmExclusionProperties> properties;
    // The alarm keeps the time of its fixture, so the period has to reach back that far:
    // 100'000'000 seconds are about 1157 days.
    ASSERT_TRUE(access_->getAlarmExclusionPropertiesForGivenDurationAndGroups(
        rules::WriteFile, 1, std::chrono::seconds(100'000'000), 100, {}, &properties));
    // The search task may read the computer's events; the file event is the only one below
    // the users' folder whose file is the notes.
    const int search = newSearchTask();
    // Runs one search and returns the ids it left in search_buffer, in ascending order. The buffer
    // is emptied first, or the second search would also show the rows of the first. The parameter
    // hides the task id of the same name only inside this lambda; the searches passed in use the
    // id.
    const auto found = [&](const std::function<bool()>& search) {
        rows("DELETE FROM search_buffer;");
        EXPECT_TRUE(search());
        return row("SELECT GROUP_CONCAT(objectId ORDER BY objectId) FROM search_buffer;");
    };
    constexpr int kFileCreate = static_cast<int>(EOperationCode::FileIoCreate);
    // The searches take the path in pieces: the token of known path 100 with a slash, then the
    // directory, then the file name in the first search only.
    const std::string tokenPattern = utils::wideToUtf8(std::wstring(knownPathToken(100))) + "/";
    const auto withFile = found([&] {
        // The range from 0 to the largest 64-bit value leaves out no event of either batch by its
        // time.
        return access_->searchActionsByJoinedMountPointDirectoryFile(
            search, kFileCreate, 0, std::numeric_limits<std::int64_t>::max(), tokenPattern,
            "users/ann/", "notes.txt", 100);
    });
    const auto withDirectory = found([&] {
        return access_->searchActionsByJoinedMountPointDirectory(
            search, kFileCreate, 0, std::numeric_limits<std::int64_t>::max(), tokenPattern,
            "users/ann/", 100);
    });

    expectReads({
        {"GET_PROCESS_WORKING_DIRECTORY", workingDirectory, folder},
        {"GET_EXTENDED_ALARM_REPORTING_BATCH", reportingBatch(true).at(0).module.column13, image},
        {"GET_ALARM_REPORTING_BATCH", reportingBatch(false).at(0).module.column13, image},
        {"GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD",
         properties.empty() ? "(none)" : properties[0].common.text2, image},
        {"SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY_FILE", withFile,
         std::to_string(toolProcess_)},
        {"SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY", withDirectory,
         std::to_string(toolProcess_)},
    });
}

// Compares the mount_points table of the schema with the known-path table in the code, in both
// directions: a row missing or added on either side fails.
TEST_F(WriterStoredReadsOnMariaDb, TheSchemasMountPointsAreTheKnownFolders) {
    // One row per known-path id, named as a path of that folder begins.
    std::vector<std::string> expected;
    for (const KnownPathToken& entry : knownPathTable()) {
        // The id appears twice because mountpointId and knownPathId are expected to be equal in
        // each row.
        const std::string line = fmt::format("{} {} {}", entry.id, entry.id,
                                             utils::wideToUtf8(Path(entry.id, L"").toString(true)));
        if (std::find(expected.begin(), expected.end(), line) == expected.end() &&
            std::none_of(expected.begin(), expected.end(), [&](const std::string& seen) {
                // Of several entries with the same id only the first is kept. The space after the
                // number makes the whole id match: without it, id 1 would be taken as seen once
                // "10 10 ..." is in the list.
                return seen.starts_with(std::to_string(entry.id) + " ");
            })) {
            expected.push_back(line);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> stored;
    for (const auto& found :
         rows("SELECT mountpointId, knownPathId, mountpointname FROM mount_points;")) {
        stored.push_back(fmt::format("{}", fmt::join(found, " ")));
    }
    // The query has no ORDER BY, so both lists are sorted. They are sorted as text, which puts 10
    // before 2, but in the same way on both sides.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
}

TEST_F(WriterStoredReadsOnMariaDb, MarksAssignmentsAndLocationsReadAsStored) {
    // Read before the mark is set, so the comparison shows that the update changed the value and
    // that it did not start out as 1.
    const std::string safeBefore =
        row(fmt::format("SELECT safe FROM process_scripts WHERE processId = {};", toolProcess_));
    ASSERT_TRUE(access_->updateScriptWithSafe(toolProcess_, true, &audit_));
    const std::string safeAfter =
        row(fmt::format("SELECT safe FROM process_scripts WHERE processId = {};", toolProcess_));

    const auto reported = reportingBatch(true);
    std::string incidentRules = "(no extension)";
    // The extension is optional and its absence gets a text of its own. The uuids are joined
    // without a separator, so only a single rule can equal the expected guid.
    if (!reported.empty() && reported[0].extension) {
        incidentRules.clear();
        for (const auto& rule : reported[0].extension->incidentRules) {
            incidentRules += textOf(rule.uuid);
        }
    }

    // The library is loaded by the tool and runs in no process of its own.
    const std::int64_t library =
        std::stoll(row("SELECT moduleId FROM modules WHERE sha1 = UNHEX(REPEAT('33', 20));"));
    da::ModuleLocationsByClient locations;
    ASSERT_TRUE(access_->getModuleLocationsByClient(library, &locations));
    std::string located = "(none)";
    // The result is keyed by computer id, and at() throws for a missing key, so the entry is
    // checked first. "(none)" remains if the library has no location on this computer.
    if (locations.count(writer_->computerId()) != 0) {
        located.clear();
        for (const auto& [knownPath, path] : locations.at(writer_->computerId())) {
            // The locations are appended one after another, so the expected text matches only if
            // the library was seen in exactly one place.
            located += fmt::format("{} {}", knownPath, path);
        }
    }

    expectReads({
        {"UPDATE_SCRIPTS_SAFE, before", safeBefore, "0"},
        {"UPDATE_SCRIPTS_SAFE, after", safeAfter, "1"},
        {"GET_INCIDENT_RULES_FOR_DETECTIONS", incidentRules, kRuleGuid},
        {"GET_MODULE_LOCATIONS_FOR_ALL_CLIENTS", located, "100 users/ann/libnotes.dylib"},
        {"module_events.hashFlags", row("SELECT hashFlags FROM module_events;"), "4"},
    });
}

}  // namespace

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/remediation_action.pb.h"
#include "ecs/v8/destination.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/rule.pb.h"
#include "ecs/v8/source.pb.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "tests/ecs_management/adapters/EcsRepeatedTexts.h"
#include "tests/ecs_management/adapters/EcsTelemetryOutsideReaders.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ecs_management::EcsLocalStatisticsCounter;
using ::testing::ElementsAre;
using ::testing::NiceMock;

using ecs_test_support::textsOf;

class IndicatorRecords : public ::testing::Test {
public:
    IndicatorRecords() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
        ctx.localStatistics = &statistics;
    }

    std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarm(std::int32_t score,
                                                       std::shared_ptr<const BaseEvent> trigger) {
        TriggeredRule rule = event_samples::makeTriggeredRule(process);
        rule.description = makeRuleDescription(L"Suspicious connection", 3, L"Network",
                                               L"A shell connected out", ruleGuid);
        rule.triggeringEvent = std::move(trigger);
        const boost::uuids::uuid alarmUuid = *rule.alarmUuid;
        return std::make_unique<RuleActivatedAlarmEvent>(process, event_samples::kTime,
                                                         std::move(rule),
                                                         TriggeredAlarmContext(score, alarmUuid));
    }

    std::shared_ptr<TcpIpEvent> connectEvent() {
        auto event = event_samples::makeSample<TcpIpEvent>(process, event_samples::kTime);
        event->type = 12;
        event->endpoint = ipEndpointFromText(L"192.0.2.7:443").value();
        return std::shared_ptr<TcpIpEvent>(std::move(event));
    }

    // A response action of `alarm`'s rule, as the pipeline counts it before the record is built.
    template <typename Action, typename... Extra>
    boost::uuids::uuid takeAction(const RuleActivatedAlarmEvent& alarm, Extra... extra) {
        TriggeredRule rule(alarm);
        Action action(process, event_samples::kTime, std::move(rule), extra...);
        EXPECT_TRUE(statistics.consume(&action));
        return action.actionUuid;
    }

    const boost::uuids::uuid ruleGuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x02,
                                       0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EcsLocalStatisticsCounter statistics;
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

TEST_F(IndicatorRecords, RuleAlarmOnAConnectionWithTwoKillsAndAReboot) {
    const auto alarm = ruleAlarm(85, connectEvent());
    const auto kill1 = takeAction<KillProcessEvent>(*alarm, false, false);
    const auto reboot = takeAction<RebootEvent>(*alarm);
    const auto kill2 = takeAction<KillProcessEvent>(*alarm, false, false);

    const auto record = norvIncidentIndicatorLogFrom(alarm.get(), ctx);
    const std::string alarmId = boost::uuids::to_string(alarm->TriggeredAlarmContext::alarmUuid);
    const auto& event = record.event();
    EXPECT_EQ(event.action(), "rule-triggered");
    ASSERT_GE(event.category_size(), 1);
    EXPECT_EQ(event.category(event.category_size() - 1), "intrusion_detection");
    EXPECT_EQ(event.dataset(), "norv.rule");
    EXPECT_EQ(event.provider(), "EDR rule engine");
    EXPECT_THAT(textsOf(event.type()), ElementsAre("info"));
    EXPECT_FALSE(event.has_reason());
    EXPECT_EQ(event.severity(), 3);
    EXPECT_EQ(event.risk_score(), 85.0F);
    EXPECT_EQ(event.id(), alarmId);

    ASSERT_TRUE(record.has_destination());
    EXPECT_EQ(record.destination().ip(), "192.0.2.7");
    EXPECT_EQ(record.destination().port(), 443u);

    const auto& rule = record.rule();
    EXPECT_THAT(textsOf(rule.author()), ElementsAre("NORV"));
    EXPECT_EQ(rule.license(), "NORV_EULA");
    EXPECT_EQ(rule.uuid(), "12345678-9abc-def0-0102-030405060708");
    EXPECT_EQ(rule.name(), "Suspicious connection");
    EXPECT_EQ(rule.category(), "Network");
    EXPECT_EQ(rule.description(), "A shell connected out");
    EXPECT_EQ(rule.id(), alarmId);

    ASSERT_TRUE(record.has_norv());
    EXPECT_FALSE(record.norv().test_only());
    EXPECT_TRUE(record.norv().has_test_only());
    EXPECT_TRUE(record.norv().has_triggering_event());
    const auto& actions = record.norv().remediation_action();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0].name(), "Reboot");
    EXPECT_EQ(actions[0].id(), boost::uuids::to_string(reboot));
    EXPECT_FALSE(actions[0].has_outcome());
    EXPECT_EQ(actions[1].name(), "KillProcess");
    EXPECT_EQ(actions[1].id(), boost::uuids::to_string(kill1));
    EXPECT_EQ(actions[1].outcome(), "true");
    EXPECT_EQ(actions[2].id(), boost::uuids::to_string(kill2));
    EXPECT_EQ(actions[2].outcome(), "true");
    EXPECT_TRUE(actions[2].has_created());
    EXPECT_TRUE(record.has_timestamp());
    EXPECT_EQ(record.ecs().version(), "8.17");
}

TEST_F(IndicatorRecords, RuleAlarmWithoutGuidTriggerOrActions) {
    auto alarm = ruleAlarm(55, nullptr);
    auto description = std::make_shared<rules::RuleDescription>(*alarm->description);
    description->guid = boost::uuids::uuid{};
    description->isSilent = true;
    alarm->description = description;

    const auto record = norvIncidentIndicatorLogFrom(alarm.get(), ctx);
    EXPECT_EQ(record.rule().author_size(), 0);
    EXPECT_FALSE(record.rule().has_license());
    EXPECT_FALSE(record.rule().has_uuid());
    EXPECT_TRUE(record.rule().has_id());
    EXPECT_EQ(record.rule().name(), "Suspicious connection");
    // Without categories of a triggering event the default is carried once.
    EXPECT_THAT(textsOf(record.event().category()), ElementsAre("intrusion_detection"));
    for (const bool present : {record.has_destination(), record.has_dll(), record.has_file(),
                               record.has_network(), record.has_registry(), record.has_source(),
                               record.has_url(), record.norv().has_triggering_event()}) {
        EXPECT_FALSE(present);
    }
    EXPECT_TRUE(record.norv().test_only());
    EXPECT_EQ(record.norv().remediation_action_size(), 0);
}

TEST_F(IndicatorRecords, ScoreGivesSeverityAndRiskScore) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> rows{
        {0, 0}, {39, 1}, {40, 2}, {70, 3}, {101, 0}};
    for (const auto& [score, severity] : rows) {
        SCOPED_TRACE(score);
        const auto record = norvIncidentIndicatorLogFrom(ruleAlarm(score, nullptr).get(), ctx);
        EXPECT_EQ(record.event().severity(), severity);
        EXPECT_EQ(record.event().risk_score(), static_cast<float>(score));
    }
}

TEST_F(IndicatorRecords, ExploitAndCryptoBlockerCarryFixedValues) {
    const ExploitDetectedAlarmEvent exploit(process, event_samples::kTime, nullptr,
                                            TriggeredAlarmContext(70, utils::generateUuid()));
    const auto record = norvIncidentIndicatorLogFrom(&exploit, ctx);
    EXPECT_EQ(record.event().action(), "exploit-blocked");
    EXPECT_THAT(textsOf(record.event().category()), ElementsAre("intrusion_detection"));
    EXPECT_EQ(record.event().dataset(), "norv.hips");
    EXPECT_EQ(record.event().reason(), "detection");
    EXPECT_FALSE(record.event().has_provider());
    EXPECT_THAT(textsOf(record.event().type()), ElementsAre("info"));
    EXPECT_EQ(record.rule().name(), "Attempt to run a suspicious application");
    EXPECT_EQ(record.rule().ByteSizeLong(), record.rule().name().size() + 2);
    EXPECT_FALSE(record.has_destination() || record.has_source() || record.has_url());

    const CryptoBlockerDetectionAlarmEvent crypto(process, event_samples::kTime, nullptr,
                                                  L"Filecoder.\u00e9",
                                                  TriggeredAlarmContext(utils::generateUuid()));
    const auto blocked = norvIncidentIndicatorLogFrom(&crypto, ctx);
    EXPECT_EQ(blocked.event().action(), "ransomware-blocked");
    EXPECT_EQ(blocked.event().provider(), "Anti-Ransomware scanner");
    EXPECT_EQ(blocked.event().reason(), "Filecoder.\xc3\xa9");
    EXPECT_EQ(blocked.rule().name(), "Filecoder.\xc3\xa9");
    EXPECT_FALSE(blocked.has_file() || blocked.has_source() || blocked.has_destination());
}

TEST_F(IndicatorRecords, FirewallThreatNameFlagsAndEndpoints) {
    struct Row {
        std::optional<std::wstring> threat;
        std::uint32_t flags;
        std::string reason;
        std::optional<std::string> rule;
        std::string type;
    };
    const std::vector<Row> rows{
        {std::nullopt, 0, "detection", std::nullopt, "allowed"},
        {L"", 1, "detection", "", "allowed"},
        {L"Port scan", 2, "Port scan", "Port scan", "denied"},
        {L"Port scan", 3, "Port scan", "Port scan", "denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        FirewallDetectionAlarmEvent event(process, event_samples::kTime, 1, 6, row.flags,
                                          TriggeredAlarmContext(utils::generateUuid()), L"");
        event.threatName = row.threat;
        event.source.port = 5000;
        event.destination.port = 80;
        const auto record = norvIncidentIndicatorLogFrom(&event, ctx);
        EXPECT_EQ(record.event().action(), "connection-terminated");
        EXPECT_THAT(textsOf(record.event().category()),
                    ElementsAre("network", "intrusion_detection"));
        EXPECT_EQ(record.event().provider(), "Firewall");
        EXPECT_EQ(record.event().reason(), row.reason);
        EXPECT_THAT(textsOf(record.event().type()), ElementsAre(row.type));
        EXPECT_EQ(record.has_rule(), row.rule.has_value());
        if (row.rule) {
            EXPECT_EQ(record.rule().name(), *row.rule);
        }
        // Endpoints without an address still give their ports.
        EXPECT_EQ(record.destination().port(), 80u);
        EXPECT_EQ(record.source().port(), 5000u);
        EXPECT_FALSE(record.destination().has_ip());
        EXPECT_FALSE(record.source().has_ip());
    }
}

TEST_F(IndicatorRecords, FirewallWritesAnEui64Address) {
    FirewallDetectionAlarmEvent event(process, event_samples::kTime, 1, 6, 2,
                                      TriggeredAlarmContext(utils::generateUuid()), L"x");
    event.source = ipEndpointFromText(L"198.51.100.4:5000").value();
    event.sourceMac = machine_data::MacAddress{0x0211223344556677ULL, true};
    const auto record = norvIncidentIndicatorLogFrom(&event, ctx);
    EXPECT_EQ(record.source().mac(), "02-11-22-33-44-55-66-77");
    EXPECT_EQ(record.source().ip(), "198.51.100.4");
    EXPECT_THAT(textsOf(record.related().ip()), ElementsAre("198.51.100.4"));
}

TEST_F(IndicatorRecords, BlockedAddressRuleNameTypeAndUrl) {
    struct Row {
        std::uint32_t status;
        std::wstring url;
        std::string rule;
        std::string type;
        std::string shownUrl;  // as the event keeps it; the text itself when empty
    };
    const std::vector<Row> rows{
        // Neither the user nor the password of a URL reaches the record.
        {300, L"HTTP://CarolUser:Hunter2Pw@Bad.Example/X", "http://bad.example/X", "denied",
         "http://bad.example/X"},
        {257, L"http://bad.example/x", "Blocked by PUA blacklist: http://bad.example/x", "denied",
         ""},
        {1, L"http://bad.example/x", "http://bad.example/x", "allowed", ""},
        {300, L"http://bad.example/x", "http://bad.example/x", "denied", ""},
        {512, L"", "Blocked by user's blacklist: ", "denied", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        BlockedAddressAlarmEvent event(process, event_samples::kTime, row.status, row.url, L"",
                                       TriggeredAlarmContext(utils::generateUuid()));
        const std::string shown = row.shownUrl.empty() ? utils::wideToUtf8(row.url) : row.shownUrl;
        event.address = ipEndpointFromText(L"203.0.113.9:8080").value();
        const auto record = norvIncidentIndicatorLogFrom(&event, ctx);
        EXPECT_EQ(record.event().action(), "connection-terminated");
        EXPECT_THAT(textsOf(record.event().category()), ElementsAre("web", "intrusion_detection"));
        EXPECT_EQ(record.event().dataset(), "norv.blockedurl");
        EXPECT_EQ(record.event().provider(), "HTTP filter");
        EXPECT_TRUE(record.event().has_reason());
        EXPECT_EQ(record.event().reason(), shown);
        EXPECT_THAT(textsOf(record.event().type()), ElementsAre(row.type));
        EXPECT_EQ(record.rule().name(), row.rule);
        EXPECT_EQ(record.destination().ip(), "203.0.113.9");
        EXPECT_FALSE(record.has_source());
        EXPECT_EQ(record.has_url(), !row.url.empty());
        if (record.has_url()) {
            // The URL names no port: the endpoint's stands in.
            EXPECT_EQ(record.url().port(), 8080u);
            EXPECT_EQ(record.url().domain(), "bad.example");
            EXPECT_EQ(record.url().full(), shown);
            EXPECT_FALSE(record.url().has_username() || record.url().has_password());
        }
        const std::string bytes = utils::toLower(record.SerializeAsString());
        EXPECT_EQ(bytes.find("caroluser"), std::string::npos);
        EXPECT_EQ(bytes.find("hunter2pw"), std::string::npos);
    }
}

class MalwareIndicator : public IndicatorRecords {
public:
    std::unique_ptr<MalwareAlarmEvent> malware(std::int32_t type, std::int32_t action) {
        MalwareDetection detection(TriggeredAlarmContext(utils::generateUuid()));
        detection.malwareType = type;
        detection.malwareName = L"Win32/Agent.X";
        detection.scannerId = 0x1010100;
        detection.uri = L"https://dl.example/payload.bin";
        detection.imagePath = Path(64, L"/Users/ann/Downloads/payload.bin");
        detection.umid = event_samples::sampleModuleIdentifier();
        return std::make_unique<MalwareAlarmEvent>(process, event_samples::kTime, 2, 0, action,
                                                   std::move(detection));
    }
};

TEST_F(MalwareIndicator, ActionAndTypeByDetectionTypeAndScannerAction) {
    struct Row {
        std::int32_t type;
        std::int32_t action;
        std::string eventAction;
        std::string eventType;
    };
    const std::vector<Row> rows{
        {5, 0, "file-blocked", "denied"},
        {6, 3, "file-blocked", "denied"},
        {1, 0, "retained", "allowed"},
        {1, 1, "file-cleaned", "deletion"},
        {1, 2, "file-deleted", "deletion"},
        {1, 3, "connection-terminated", "denied"},
        {1, 4, "file-cleaned", "deletion"},
        {1, 5, "file-deleted", "deletion"},
        {4, 6, "file-marked-for-deletion", "deletion"},
        {1, 7, "retained", "allowed"},
        {1, -1, "retained", "allowed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.type << "/" << row.action);
        const auto record = norvIncidentIndicatorLogFrom(malware(row.type, row.action).get(), ctx);
        EXPECT_EQ(record.event().action(), row.eventAction);
        EXPECT_THAT(textsOf(record.event().type()), ElementsAre(row.eventType));
        const bool byHash = row.type == 5 || row.type == 6;
        const std::vector<std::string> categories =
            byHash ? std::vector<std::string>{"malware", "file"}
                   : std::vector<std::string>{"malware"};
        EXPECT_EQ(textsOf(record.event().category()), categories);
        EXPECT_EQ(record.event().dataset(), byHash ? "norv.blockedfile" : "norv.antivirus");
    }
}

TEST_F(MalwareIndicator, ProviderRuleAndObjectFieldSets) {
    auto event = malware(3, 2);
    auto record = norvIncidentIndicatorLogFrom(event.get(), ctx);
    EXPECT_EQ(record.event().provider(), "On-demand scanner");
    EXPECT_EQ(record.event().reason(), "Win32/Agent.X");
    EXPECT_EQ(record.rule().name(), "Win32/Agent.X");
    EXPECT_EQ(record.rule().category(), "Potentially unwanted application");
    EXPECT_EQ(record.url().domain(), "dl.example");
    EXPECT_TRUE(record.has_destination());
    EXPECT_TRUE(record.has_source());
    ASSERT_TRUE(record.has_file());
    EXPECT_TRUE(record.file().has_path());
    EXPECT_THAT(textsOf(record.related().hash()),
                ElementsAre("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"));

    for (const std::int32_t id : {0, 0x1010105, -1}) {
        event->scannerId = id;
        EXPECT_EQ(norvIncidentIndicatorLogFrom(event.get(), ctx).event().provider(),
                  std::to_string(static_cast<std::uint32_t>(id)));
    }

    event->malwareType = 7;
    event->umid = UniqueModuleIdentifier();
    event->malwareName.clear();
    record = norvIncidentIndicatorLogFrom(event.get(), ctx);
    EXPECT_EQ(record.rule().category(), "Potentially unsafe application");
    EXPECT_FALSE(record.has_file());
    EXPECT_TRUE(record.event().has_reason());
    EXPECT_EQ(record.event().reason(), "");
    EXPECT_TRUE(record.rule().has_name());

    event->malwareType = 1;
    record = norvIncidentIndicatorLogFrom(event.get(), ctx);
    EXPECT_FALSE(record.rule().has_category());
    EXPECT_TRUE(record.rule().has_name());
}

// Every kind through outside readers: protoc decodes the bytes against the schema files, and
// python's jsonschema checks the JSON against the values indicators may carry.
TEST_F(MalwareIndicator, OutsideReadersAcceptEveryKind) {
    std::vector<std::pair<std::string, ecs::norv::v1::IncidentIndicatorLog>> records;
    const auto rule = ruleAlarm(85, connectEvent());
    takeAction<KillProcessEvent>(*rule, false, false);
    takeAction<RebootEvent>(*rule);
    records.emplace_back("rule", norvIncidentIndicatorLogFrom(rule.get(), ctx));
    records.emplace_back("rule without trigger",
                         norvIncidentIndicatorLogFrom(ruleAlarm(20, nullptr).get(), ctx));
    for (const std::int32_t type : {1, 3, 6}) {
        records.emplace_back("malware " + std::to_string(type),
                             norvIncidentIndicatorLogFrom(malware(type, 2).get(), ctx));
    }
    const ExploitDetectedAlarmEvent exploit(process, event_samples::kTime, nullptr,
                                            TriggeredAlarmContext(utils::generateUuid()));
    records.emplace_back("exploit", norvIncidentIndicatorLogFrom(&exploit, ctx));
    const CryptoBlockerDetectionAlarmEvent crypto(process, event_samples::kTime, nullptr, L"R",
                                                  TriggeredAlarmContext(utils::generateUuid()));
    records.emplace_back("crypto-blocker", norvIncidentIndicatorLogFrom(&crypto, ctx));
    FirewallDetectionAlarmEvent firewall(process, event_samples::kTime, 1, 6, 2,
                                         TriggeredAlarmContext(utils::generateUuid()), L"Scan");
    firewall.source = ipEndpointFromText(L"198.51.100.4:5000").value();
    firewall.destinationMac = machine_data::MacAddress{0x001122334455ULL, false};
    records.emplace_back("firewall", norvIncidentIndicatorLogFrom(&firewall, ctx));
    BlockedAddressAlarmEvent blocked(process, event_samples::kTime, 769, L"https://u@bad.example/",
                                     L"", TriggeredAlarmContext(utils::generateUuid()));
    records.emplace_back("blocked address", norvIncidentIndicatorLogFrom(&blocked, ctx));

    EXPECT_EQ(
        ecs_test_support::recordsOutsideReadersVerdict(
            records, "ecs/norv/v1/incident_indicator_log.proto", "ecs.norv.v1.IncidentIndicatorLog",
            "schema = json.load(open('" +
                test_support::dataPath("ecs/incident_indicator_records.schema.json") + "'))\n"),
        "valid\n");
}

}  // namespace

/*
 * Checks the rule properties read from detection alarms: threat name, severity, kind of detection
 * and of threat, handling and scanner. Small builders make one alarm each, the provider is bound
 * to it, and the printed lines are compared with a fixed list in property id order, 0 for
 * ThreatName to 6 for ScannerObjectType. As the first bound alarm keeps answering, a reset has to
 * come between two alarms. The last tests leave events aside and check the symbolic names a rule
 * may use for the numeric properties, including the whole scanner table.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/EndpointScanners.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using EndpointLines = std::vector<std::string>;

// The score is the input for Severity; the identifier is an arbitrary fixed value with 7 in its
// first byte.
TriggeredAlarmContext endpointAlarm(std::int32_t score) {
    return TriggeredAlarmContext(score, boost::uuids::uuid{{7}});
}

// The default score of 75 falls in severity class 3. The scanner id 16843009 is 0x01010101, the
// value that the symbolic names WinComponent01 and wc01 stand for in a later test.
std::unique_ptr<MalwareAlarmEvent> malwareAlarm(std::wstring name, std::int32_t score = 75) {
    MalwareDetection detection(endpointAlarm(score));
    detection.malwareName = std::move(name);
    detection.malwareType = 3;
    detection.scannerObjectType = 1;
    detection.scannerId = 16843009;
    return std::make_unique<MalwareAlarmEvent>(
        test_support::makeProcess(60), BaseEvent::Timestamp{}, 2u, 0, 0, std::move(detection));
}

// The score is fixed at 50, which gives severity 2, so the rows differ only by flags and name. A
// missing name is passed as nullopt and is expected to read as an empty ThreatName, not as an
// absent one.
std::unique_ptr<FirewallDetectionAlarmEvent> firewallAlarm(std::uint32_t flags,
                                                           std::optional<std::wstring> name) {
    auto event = std::make_unique<FirewallDetectionAlarmEvent>(
        test_support::makeProcess(61), BaseEvent::Timestamp{}, 9u, std::uint16_t{6}, flags,
        endpointAlarm(50), L"");
    event->threatName = std::move(name);
    return event;
}

// The score is the only input that varies, which makes this alarm suitable for probing the
// severity limits.
std::unique_ptr<BlockedAddressAlarmEvent> blockedAlarm(std::int32_t score) {
    return std::make_unique<BlockedAddressAlarmEvent>(
        test_support::makeProcess(62), BaseEvent::Timestamp{}, 1u, L"http://blocked.test/", L"",
        endpointAlarm(score));
}

TEST(EndpointProvider, OneRowPerAlarmClass) {
    TriggeredRule rule;
    rule.description = makeRuleDescriptionFromName(L"Rule Name", 3);
    const auto process = test_support::makeProcess(63);
    // The rows are added one at a time because they own their events through unique_ptr, which
    // cannot be copied out of an initializer list. In the expected lines "absent" means that the
    // property gives no value for that class, which differs from an empty string or false.
    std::vector<std::pair<std::unique_ptr<BaseEvent>, EndpointLines>> cases;
    // Threat names are read in lower case, whatever case the alarm carries.
    cases.emplace_back(malwareAlarm(L"Troj/Mixed-Case"),
                       EndpointLines{"ThreatName: \"troj/mixed-case\"", "Severity: 3",
                                     "DetectionType: 2", "ThreatType: 3", "ThreatHandled: false",
                                     "Scanner: 16843009", "ScannerObjectType: 1"});
    // A rule's detection names no threat.
    cases.emplace_back(
        std::make_unique<RuleActivatedAlarmEvent>(process, BaseEvent::Timestamp{}, std::move(rule),
                                                  endpointAlarm(20)),
        EndpointLines{"ThreatName: \"\"", "Severity: 1", "DetectionType: 1", "ThreatType: absent",
                      "ThreatHandled: false", "Scanner: absent", "ScannerObjectType: absent"});
    cases.emplace_back(
        std::make_unique<ExploitDetectedAlarmEvent>(process, BaseEvent::Timestamp{}, nullptr,
                                                    endpointAlarm(85)),
        EndpointLines{"ThreatName: \"\"", "Severity: 3", "DetectionType: 4", "ThreatType: 4",
                      "ThreatHandled: true", "Scanner: absent", "ScannerObjectType: absent"});
    // Flags 4 sets bit 2 and reads as handled, while flags 3 in the next row sets bits 0 and 1 and
    // does not. Bit 2 therefore decides ThreatHandled.
    cases.emplace_back(firewallAlarm(4, L"Port Scan"),
                       EndpointLines{"ThreatName: \"port scan\"", "Severity: 2", "DetectionType: 5",
                                     "ThreatType: 9", "ThreatHandled: true", "Scanner: absent",
                                     "ScannerObjectType: absent"});
    // Bit 0 is the direction, not the handling.
    cases.emplace_back(
        firewallAlarm(3, std::nullopt),
        EndpointLines{"ThreatName: \"\"", "Severity: 2", "DetectionType: 5", "ThreatType: 9",
                      "ThreatHandled: false", "Scanner: absent", "ScannerObjectType: absent"});
    cases.emplace_back(
        blockedAlarm(40),
        EndpointLines{"ThreatName: \"\"", "Severity: 2", "DetectionType: 7", "ThreatType: absent",
                      "ThreatHandled: false", "Scanner: absent", "ScannerObjectType: absent"});
    cases.emplace_back(
        std::make_unique<CryptoBlockerDetectionAlarmEvent>(process, BaseEvent::Timestamp{}, nullptr,
                                                           L"Ransom/X", endpointAlarm(100)),
        EndpointLines{"ThreatName: \"ransom/x\"", "Severity: 3", "DetectionType: 8",
                      "ThreatType: 1", "ThreatHandled: true", "Scanner: absent",
                      "ScannerObjectType: absent"});
    // An event that is not an alarm gives no lines at all, not a list of absent values.
    cases.emplace_back(std::make_unique<SystemApiCallEvent>(process, BaseEvent::Timestamp{}),
                       EndpointLines{});

    const auto provider = createEndpointProvider();
    for (const auto& [event, expected] : cases) {
        EXPECT_EQ(rules_test::boundProperties(*provider, *event), expected) << expected.size();
        // The reset makes the process scope pass read the event afresh instead of repeating the
        // values already bound.
        provider->resetContext();
        // The group applies at process scope too.
        EXPECT_EQ(rules_test::boundProperties(*provider, *event, true), expected);
        provider->resetContext();
    }
}

TEST(EndpointProvider, SeverityClassesAtTheScoreEdges) {
    // Both sides of each limit are listed: 1 to 39 gives class 1, 40 to 69 class 2 and 70 to 100
    // class 3. Scores of 0 and 101 lie outside these ranges and give 0.
    const std::map<std::int32_t, std::string> severities{
        {0, "Severity: 0"},  {1, "Severity: 1"},  {39, "Severity: 1"},  {40, "Severity: 2"},
        {69, "Severity: 2"}, {70, "Severity: 3"}, {100, "Severity: 3"}, {101, "Severity: 0"}};
    const auto provider = createEndpointProvider();
    for (const auto& [score, expected] : severities) {
        EXPECT_EQ(rules_test::boundProperties(*provider, *blockedAlarm(score))[1], expected);
        // The binding has to be dropped before the next score, or the previous alarm's severity
        // would be read again.
        provider->resetContext();
    }
}

TEST(EndpointProvider, ThreatNameOfTheEventBoundNow) {
    const auto provider = createEndpointProvider();
    const auto first = malwareAlarm(L"First/A");
    const auto second = malwareAlarm(L"Second/B");
    EXPECT_EQ(rules_test::boundProperties(*provider, *first)[0], "ThreatName: \"first/a\"");
    // Bound, the first detection answers until reset.
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[0], "ThreatName: \"first/a\"");
    provider->resetContext();
    EXPECT_EQ(rules_test::boundProperties(*provider, *second)[0], "ThreatName: \"second/b\"");
    // The clone is not bound again, so it must carry the name of the second detection itself.
    EXPECT_EQ(rules_test::printedProperties(*provider->clone())[0], "ThreatName: \"second/b\"");
}

TEST(EndpointProvider, SymbolicValues) {
    const auto provider = createEndpointProvider();
    using rules_test::expectEnumValues;
    // A name has to match in full but in any case: WARNING is accepted and the shortened Warn is
    // not. nullopt marks a text that must be refused.
    expectEnumValues(*provider, 1, {{L"WARNING", 2}, {L"Warn", std::nullopt}, {L"information", 1}});
    expectEnumValues(*provider, 2, {{L"cryptoblockerdetection", 8}, {L"MalwareFoundOnDisk", 2}});
    // The number 6 written as text is refused, so only names are parsed here.
    expectEnumValues(*provider, 3, {{L"pua", 3}, {L"UnsafeApp", 7}, {L"6", std::nullopt}});
    // A descriptive name and its short code stand for one component.
    expectEnumValues(*provider, 5,
                     {{L"WinComponent01", 0x01010101},
                      {L"wc01", 0x01010101},
                      {L"WinComponent01 ", std::nullopt}});
    expectEnumValues(*provider, 6, {{L"url", 5}, {L"None", 0}});
    // The threat name, the handled flag and the id past the end have no symbolic values, so even a
    // word valid for Severity is refused.
    for (const std::uint32_t id : {0u, 4u, 7u}) {
        expectEnumValues(*provider, id, {{L"Warning", std::nullopt}, {L"true", std::nullopt}});
    }
}

TEST(EndpointProvider, ScannerTableShape) {
    const EnumNameTable table = scannerNameTable();
    // Fatal on purpose: the loop below reads up to index 139 and would run past a shorter table.
    ASSERT_EQ(table.size(), 140u);
    std::set<std::uint32_t> ids;
    int sameNames = 0;
    for (std::size_t row = 0; row < 70; ++row) {
        const EnumNameEntry& named = table[row];
        // The table holds 70 descriptive names followed by 70 short codes in the same order, so
        // row 3 and row 73 describe one scanner.
        const EnumNameEntry& code = table[row + 70];
        EXPECT_EQ(named.value, code.value) << row;
        ids.insert(static_cast<std::uint32_t>(named.value));
        for (const char c : code.name) {
            EXPECT_FALSE(c >= 'a' && c <= 'z') << code.name;
        }
        sameNames += named.name == code.name ? 1 : 0;
    }
    // The set drops repeats, so a size of 70 proves that no two scanners share an id. In nine rows
    // the name and the code are the same text.
    EXPECT_EQ(ids.size(), 70u);
    EXPECT_EQ(sameNames, 9);
    std::map<std::uint32_t, int> byHighByte;
    for (const std::uint32_t id : ids) {
        // The top byte groups the ids: 0x01010101 >> 24 is 1 and 0x11000 >> 24 is 0. The counts 2,
        // 42 and 26 add up to the 70 ids, and the two ids with a zero top byte are those checked
        // next.
        ++byHighByte[id >> 24];
    }
    EXPECT_EQ(byHighByte, (std::map<std::uint32_t, int>{{0, 2}, {1, 42}, {2, 26}}));
    EXPECT_TRUE(ids.contains(0x11000));
    EXPECT_TRUE(ids.contains(0x11200));

    // Every name, in any case, gives its own row's id.
    const auto provider = createEndpointProvider();
    // A name used for two different ids would fail here, as one of its rows would get the other's
    // value.
    for (const EnumNameEntry& row : table) {
        std::int64_t value = -1;
        const std::wstring lowered = utils::toLower(utils::utf8ToWide(std::string(row.name)));
        ASSERT_TRUE(provider->typed<PT_Integer>().parseEnumValue(5, lowered, value)) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
    }
}

}  // namespace
}  // namespace rules

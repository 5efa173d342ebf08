#include "ETWMonitorCommon/events/AlarmEvents.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "support/ProcessTestSupport.h"

namespace {

using event_samples::cloneAs;

using event_samples::kTime;

std::string_view alarmName(const AlarmEvent& alarm) {
    return findEnumNameOrEmpty(alarmTypeNames(), static_cast<std::int32_t>(alarm.alarmType));
}

}  // namespace

TEST(AlarmEvents, EachClassFixesItsAlarmType) {
    const auto process = test_support::makeProcess(1);
    const TriggeredAlarmContext context =
        TriggeredAlarmContext::fromSeverity(2, utils::generateUuid());
    TriggeredRule rule;
    rule.ruleId = 4;
    EXPECT_EQ(alarmName(RuleActivatedAlarmEvent(process, kTime, std::move(rule), context)),
              "RuleActivated");
    EXPECT_EQ(alarmName(MalwareAlarmEvent(process, kTime, 2, 0, 0, MalwareDetection(context))),
              "MalwareFoundOnDisk");
    EXPECT_EQ(alarmName(MalwareAlarmEvent(process, kTime, 3, 0, 0, MalwareDetection(context))),
              "MalwareFoundInMemory");
    EXPECT_EQ(alarmName(ExploitDetectedAlarmEvent(process, kTime, nullptr, context)),
              "ExploitDetected");
    EXPECT_EQ(alarmName(FirewallDetectionAlarmEvent(process, kTime, 1, 6, 0, context, L"")),
              "FirewallDetection");
    EXPECT_EQ(alarmName(BlockedAddressAlarmEvent(process, kTime, 1, L"u", L"", context)),
              "BlockedAddress");
    EXPECT_EQ(alarmName(CryptoBlockerDetectionAlarmEvent(process, kTime, nullptr, L"t", context)),
              "CryptoBlockerDetection");
}

TEST(AlarmEvents, RuleActivatedAlarmTakesOverTheRule) {
    const auto process = test_support::makeProcess(1);
    TriggeredRule rule;
    rule.ruleId = 31;
    rule.description = makeRuleDescriptionFromName(L"rule", 3);
    rule.matchedProcess = process;
    rule.processSignerName = L"Signer";
    rule.alarmUuid = utils::generateUuid();
    const TriggeredAlarmContext context(20, *rule.alarmUuid);
    const RuleActivatedAlarmEvent alarm(process, kTime, std::move(rule), context);
    EXPECT_EQ(alarm.ruleId, 31);
    EXPECT_EQ(alarm.matchedProcess, process);
    EXPECT_EQ(alarm.processSignerName, L"Signer");
    EXPECT_EQ(alarm.severityScore, 20);
    EXPECT_EQ(alarm.TriggeredAlarmContext::alarmUuid, *alarm.TriggeredRuleContext::alarmUuid);
    EXPECT_FALSE(rule.matchedProcess);
    EXPECT_FALSE(rule.description);
}

TEST(AlarmEvents, MalwareAlarmCopiesTheDetection) {
    MalwareDetection detection(TriggeredAlarmContext(utils::generateUuid()));
    detection.actionDeferred = true;
    detection.malwareType = 5;
    detection.scannerObjectType = 2;
    detection.malwareName = L"Test.Virus";
    detection.scannerId = 9;
    detection.uri = L"https://example.test/x";
    detection.imagePath = Path(64, L"tmp/x");
    detection.isActiveModule = true;
    detection.pathSourceField = 3;
    const MalwareAlarmEvent alarm(nullptr, kTime, 2, 11, 12, detection);
    auto copy = cloneAs(alarm);
    EXPECT_EQ(copy->trigger, 11);
    EXPECT_EQ(copy->action, 12);
    EXPECT_TRUE(copy->actionDeferred);
    EXPECT_EQ(copy->malwareType, 5);
    EXPECT_EQ(copy->scannerObjectType, 2);
    EXPECT_EQ(copy->malwareName, L"Test.Virus");
    EXPECT_EQ(copy->scannerId, 9);
    EXPECT_EQ(copy->uri, L"https://example.test/x");
    EXPECT_TRUE(copy->imagePath.equals(detection.imagePath));
    EXPECT_TRUE(copy->isActiveModule);
    EXPECT_EQ(copy->pathSourceField, 3);
    EXPECT_EQ(copy->alarmUuid, detection.context.alarmUuid);
    EXPECT_EQ(copy->severityScore, 85);
}

TEST(AlarmEvents, MalwareTypes5And6) {
    EXPECT_TRUE(isMalwareType5Or6(5));
    EXPECT_TRUE(isMalwareType5Or6(6));
    for (const std::int32_t type : {0, 4, 7, -5}) {
        EXPECT_FALSE(isMalwareType5Or6(type)) << type;
    }
}

TEST(AlarmEvents, FirewallDetectionHasAThreatNameEvenWhenEmpty) {
    FirewallDetectionAlarmEvent alarm(nullptr, kTime, 77, 17, 0x10,
                                      TriggeredAlarmContext(utils::generateUuid()), L"");
    ASSERT_TRUE(alarm.threatName);
    EXPECT_TRUE(alarm.threatName->empty());
    EXPECT_FALSE(hasIpAddress(alarm.source));
    EXPECT_EQ(alarm.destination.port, 0);
    EXPECT_FALSE(alarm.sourceMac || alarm.destinationMac || alarm.arpMac);

    alarm.source = *ipEndpointFromText(L"10.0.0.1:53");
    alarm.arpMac = machine_data::MacAddress{0x001A2B3C4D5E, false};
    auto copy = cloneAs(alarm);
    EXPECT_EQ(ipEndpointToString(copy->source, true), "10.0.0.1:53");
    EXPECT_EQ(copy->arpMac, alarm.arpMac);
    EXPECT_FALSE(copy->sourceMac);
    EXPECT_EQ(copy->protocol, 17);
    EXPECT_EQ(copy->flags, 0x10u);
}

TEST(AlarmEvents, ProcessReferencesMayBeEmptyAndAreShared) {
    const auto victim = test_support::makeProcess(5);
    const CryptoBlockerDetectionAlarmEvent without(nullptr, kTime, nullptr, L"Ransom",
                                                   TriggeredAlarmContext(utils::generateUuid()));
    EXPECT_FALSE(cloneAs(without)->victimProcess);
    const CryptoBlockerDetectionAlarmEvent with(nullptr, kTime, victim, L"Ransom",
                                                TriggeredAlarmContext(utils::generateUuid()));
    auto copy = cloneAs(with);
    EXPECT_EQ(copy->victimProcess, victim);
    EXPECT_EQ(copy->threatName, L"Ransom");

    const ExploitDetectedAlarmEvent exploit(nullptr, kTime, victim,
                                            TriggeredAlarmContext(utils::generateUuid()));
    EXPECT_EQ(cloneAs(exploit)->targetProcess, victim);
}

// Both URLs as events keep them: scheme and host in lower case, the path as it came, no
// user information.
TEST(AlarmEvents, BlockedAddressKeepsItsTexts) {
    BlockedAddressAlarmEvent alarm(nullptr, kTime, 4, L"HTTP://Eve:Pw@Bad.TEST/Path?Q=A",
                                   L"http://Ref.Test/From",
                                   TriggeredAlarmContext(utils::generateUuid()));
    alarm.address = *ipEndpointFromText(L"192.0.2.7:80");
    auto copy = cloneAs(alarm);
    EXPECT_EQ(copy->status, 4u);
    EXPECT_EQ(copy->url, L"http://bad.test/Path?Q=A");
    EXPECT_EQ(copy->referer, L"http://ref.test/From");
    EXPECT_EQ(ipEndpointToString(copy->address, false), "192.0.2.7");
}

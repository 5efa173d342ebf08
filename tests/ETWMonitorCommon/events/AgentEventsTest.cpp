#include "ETWMonitorCommon/events/AgentEvents.h"

#include <list>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "support/ProcessTestSupport.h"

namespace {

using event_samples::cloneAs;

using event_samples::kTime;

MachineOsData osData(const char* version, std::size_t interfaceCount) {
    std::list<machine_data::InterfaceData> interfaces(interfaceCount);
    std::uint64_t mac = 0x001A2B3C4D5E;
    for (auto& item : interfaces) {
        item.macAddress.value = mac++;
    }
    return MachineOsData(machine_data::OsVersion(version), 1, 1, std::string("macOS"), false,
                         interfaces);
}

MachineDataEvent fullMachineData() {
    MachineDataEvent event(kTime);
    event.osData = osData("14.2.1 23C71", 2);
    event.pluginVersion = {11, 2, 3, 4};
    event.hipsVersionUser = 7;
    event.hipsVersionKernel = 8;
    event.scannerVersion = 9;
    event.hipsFirstSeen = utils::toTimePoint(42);
    return event;
}

}  // namespace

TEST(MachineDataEvent, StartsEmptyAndWithoutProcess) {
    const MachineDataEvent event(kTime);
    EXPECT_FALSE(event.process);
    EXPECT_FALSE(event.osData);
    EXPECT_EQ(event.pluginVersion, utils::NorvProductVersion{});
    EXPECT_EQ(event.hipsVersionUser, 0u);
    EXPECT_EQ(event.hipsFirstSeen, BaseEvent::Timestamp{});
}

TEST(MachineDataEvent, OsDataCopiesItsInterfacesFromAnyRange) {
    const MachineOsData data = osData("13.0 22A380", 3);
    ASSERT_EQ(data.interfaces.size(), 3u);
    EXPECT_EQ(data.interfaces[2].macAddress.value, 0x001A2B3C4D60u);
    EXPECT_EQ(data.osVersion.major(), 13u);
    EXPECT_EQ(data.osName, "macOS");
}

TEST(MachineDataEvent, MergeTakesOnlyWhatTheOtherKnows) {
    MachineDataEvent target = fullMachineData();
    MachineDataEvent other(kTime);
    other.hipsVersionKernel = 5;  // without a user-mode version the group is not taken
    other.hipsFirstSeen = utils::toTimePoint(99);
    other.pluginVersion = {0, 9, 9, 9};  // major 0: unknown
    target.merge(other);
    EXPECT_EQ(target.hipsVersionUser, 7u);
    EXPECT_EQ(target.hipsVersionKernel, 8u);
    EXPECT_EQ(target.hipsFirstSeen, utils::toTimePoint(42));
    EXPECT_EQ(target.pluginVersion, (utils::NorvProductVersion{11, 2, 3, 4}));
    EXPECT_EQ(target.scannerVersion, 9u);
    ASSERT_TRUE(target.osData);
    EXPECT_EQ(target.osData->osVersion.text(), "14.2.1 23C71");
}

TEST(MachineDataEvent, MergeReplacesKnownParts) {
    MachineDataEvent target(kTime);
    const MachineDataEvent other = fullMachineData();
    target.merge(other);
    ASSERT_TRUE(target.osData);
    EXPECT_EQ(target.osData->interfaces.size(), 2u);
    EXPECT_EQ(target.pluginVersion, other.pluginVersion);
    EXPECT_EQ(target.hipsVersionUser, 7u);
    EXPECT_EQ(target.hipsVersionKernel, 8u);
    EXPECT_EQ(target.hipsFirstSeen, utils::toTimePoint(42));
    EXPECT_EQ(target.scannerVersion, 9u);

    MachineDataEvent newer(kTime);
    newer.osData = osData("14.3 23D56", 0);
    newer.hipsVersionUser = 10;  // the whole group follows, kernel version 0 included
    target.merge(newer);
    EXPECT_EQ(target.osData->osVersion.text(), "14.3 23D56");
    EXPECT_TRUE(target.osData->interfaces.empty());
    EXPECT_EQ(target.hipsVersionUser, 10u);
    EXPECT_EQ(target.hipsVersionKernel, 0u);
    EXPECT_EQ(target.hipsFirstSeen, BaseEvent::Timestamp{});
    EXPECT_EQ(target.scannerVersion, 9u);
}

TEST(RuleHitCountKey, AllThreeMembersMakeTheKey) {
    const RuleHitCountKey key(12, false, true);
    EXPECT_EQ(key, RuleHitCountKey(12, false, true));
    EXPECT_EQ(hash_value(key), hash_value(RuleHitCountKey(12, false, true)));
    EXPECT_FALSE(key == RuleHitCountKey(12, false, false));
    EXPECT_FALSE(key == RuleHitCountKey(12, true, true));
    EXPECT_FALSE(key == RuleHitCountKey(13, false, true));
    // The flags are combined in a fixed order, so swapping them gives another hash.
    EXPECT_NE(hash_value(RuleHitCountKey(12, true, false)),
              hash_value(RuleHitCountKey(12, false, true)));

    std::unordered_set<RuleHitCountKey> keys{key, RuleHitCountKey(12, false, false), key};
    EXPECT_EQ(keys.size(), 2u);
}

TEST(AgentEvents, ProcessingStateAndZombiesHaveTimestampZero) {
    const ProcessingStateEvent state(EventsEvaluatedWith{3, 4, 5, 6});
    EXPECT_EQ(state.timestamp, BaseEvent::Timestamp{});
    EXPECT_EQ(state.eventsEvaluatedWith, (EventsEvaluatedWith{3, 4, 5, 6}));
    EXPECT_FALSE(ProcessingStateEvent(std::nullopt).eventsEvaluatedWith);

    const ZombiesDisposedEvent zombies({});
    EXPECT_EQ(zombies.timestamp, BaseEvent::Timestamp{});
    EXPECT_FALSE(zombies.process);
}

TEST(AgentEvents, ZombiesDisposedKeepsItsRecordsAliveUntilDestroyed) {
    auto first = test_support::makeProcess(10);
    auto second = test_support::makeProcess(11);
    const std::weak_ptr<ProcessInfo> watchFirst = first;
    const std::weak_ptr<ProcessInfo> watchSecond = second;
    auto event = std::make_unique<ZombiesDisposedEvent>(
        std::vector<std::shared_ptr<ProcessInfo>>{std::move(first), std::move(second)});
    auto copy = event->clone();
    event.reset();
    EXPECT_FALSE(watchFirst.expired());
    copy.reset();
    EXPECT_TRUE(watchFirst.expired());
    EXPECT_TRUE(watchSecond.expired());
}

TEST(AgentEvents, ActionTakenWithASubmissionWithoutKeyIsValid) {
    const ActionTakenEvent event(kTime, 77, 2, SandboxSubmissionAction{}, 1);
    const auto copy = cloneAs(event);
    const ActionTakenEvent& taken = *copy;
    ASSERT_EQ(taken.actionType.index(), 1u);
    EXPECT_FALSE(std::get<SandboxSubmissionAction>(taken.actionType).submissionHashKey);
    EXPECT_EQ(taken.subjectId, 77);
    EXPECT_FALSE(taken.process);
}

TEST(AgentEvents, RuleMatchEventsCarryTheirDescriptions) {
    SequenceStepInfo step;
    step.ruleId = 5;
    step.alarmUuid.data[0] = 0xAB;
    step.aggregateHash[19] = 0xCD;
    step.triggerTime = utils::toTimePoint(123);
    step.sequenceStepCount = 4;
    step.currentStep = 2;
    const RuleMatchedSequenceStepEvent sequence(kTime, step);
    const auto copy = cloneAs(sequence);
    const RuleMatchedSequenceStepEvent& steps = *copy;
    EXPECT_EQ(steps.ruleId, 5);
    EXPECT_EQ(steps.alarmUuid.data[0], 0xAB);
    EXPECT_EQ(steps.aggregateHash[19], 0xCD);
    EXPECT_EQ(steps.triggerTime, utils::toTimePoint(123));
    EXPECT_EQ(steps.currentStep, 2u);

    const RuleMatchedThresholdHitEvent hit(kTime, step);
    EXPECT_EQ(hit.ruleId, 5);
    EXPECT_EQ(hit.timestamp, kTime);
}

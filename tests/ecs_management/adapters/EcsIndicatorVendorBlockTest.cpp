#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/nimbra_findings.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/triggering_event.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

class NorvIndicatorExtension : public ::testing::Test {
public:
    NorvIndicatorExtension() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
        ON_CALL(cache, getMetadata(image))
            .WillByDefault(Return(std::make_shared<ModuleMetadata>(image)));
        ON_CALL(cache, getModuleNimbra(image, _))
            .WillByDefault(Return(std::make_shared<cloudutils::CloudData>(
                30, 7, cloudutils::CloudDetectionStatus{1}, 10000)));
    }

    std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarm(std::int32_t score) {
        return std::make_unique<RuleActivatedAlarmEvent>(
            process, event_samples::kTime, event_samples::makeTriggeredRule(process),
            TriggeredAlarmContext(score, utils::generateUuid()));
    }

    ecs::norv::v1::IncidentIndicatorLog_NorvExtension blockOf(
        const AlarmEvent& alarm, const std::shared_ptr<ProcessInfo>& of,
        const std::optional<cloudutils::CloudData>& cloudData = std::nullopt) {
        auto block = norvIndicatorExtensionFrom(alarm, of, cloudData, ctx);
        EXPECT_TRUE(block);
        return block.value_or(ecs::norv::v1::IncidentIndicatorLog_NorvExtension());
    }

    const UniqueModuleIdentifier image = event_samples::sampleModuleIdentifier();
    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> process =
        test_support::makeProcess(812, L"/usr/bin/bash", 1700000000000000, image);
};

TEST_F(NorvIndicatorExtension, SeverityTextOfTheScoresLevel) {
    const std::vector<std::pair<std::int32_t, std::optional<std::string>>> rows{
        {0, std::nullopt},   {1, "Informational"}, {39, "Informational"}, {40, "Warning"},
        {55, "Warning"},     {69, "Warning"},      {70, "Threat"},        {100, "Threat"},
        {101, std::nullopt}, {-5, std::nullopt},
    };
    for (const auto& [score, text] : rows) {
        SCOPED_TRACE(score);
        const auto block = blockOf(*ruleAlarm(score), process);
        EXPECT_EQ(block.has_severity(), text.has_value());
        if (text) {
            EXPECT_EQ(block.severity(), *text);
        }
    }
}

TEST_F(NorvIndicatorExtension, HostAlwaysAndProcessBlocksOnlyWithAProcess) {
    const auto alarm = ruleAlarm(55);
    const auto with = blockOf(*alarm, process);
    EXPECT_EQ(with.host().id(), "ab000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(with.has_executable());
    EXPECT_EQ(with.executable().name(), "bash");
    ASSERT_TRUE(with.has_process());
    EXPECT_TRUE(with.process().has_executable());

    const auto without = blockOf(*alarm, nullptr);
    EXPECT_TRUE(without.has_host());
    EXPECT_FALSE(without.has_executable());
    EXPECT_FALSE(without.has_process());
}

TEST_F(NorvIndicatorExtension, AnImageIdentityNotToBeUsedGivesAnEmptyExecutable) {
    process->fakeHash = true;
    const auto block = blockOf(*ruleAlarm(55), process);
    ASSERT_TRUE(block.has_executable());
    EXPECT_EQ(block.executable().ByteSizeLong(), 0u);
    ASSERT_TRUE(block.has_process());
    EXPECT_FALSE(block.process().has_executable());
    EXPECT_FALSE(block.process().has_nimbra_findings());
}

TEST_F(NorvIndicatorExtension, TheRulesCloudDataReplacesTheCachesInTheExecutableOnly) {
    const auto block = blockOf(*ruleAlarm(55), process, cloudutils::CloudData(3, {}, {}, {}));
    EXPECT_EQ(block.executable().nimbra_findings().age_days(), 3u);
    EXPECT_FALSE(block.executable().nimbra_findings().has_popularity());
    EXPECT_EQ(block.process().nimbra_findings().age_days(), 30u);

    const auto cached = blockOf(*ruleAlarm(55), process);
    EXPECT_EQ(cached.executable().nimbra_findings().age_days(), 30u);
}

TEST_F(NorvIndicatorExtension, TriggeringEventOfARuleAlarmOnly) {
    auto connect = event_samples::makeSample<TcpIpEvent>(process, event_samples::kTime);
    connect->type = 16;
    auto alarm = ruleAlarm(85);
    alarm->triggeringEvent = std::shared_ptr<const BaseEvent>(std::move(connect));
    const auto block = blockOf(*alarm, process);
    ASSERT_TRUE(block.has_triggering_event());
    EXPECT_EQ(block.triggering_event().type(), "TcpIpConnected");
    EXPECT_EQ(block.triggering_event().id(), boost::uuids::to_string(alarm->triggeringEvent->uuid));

    EXPECT_FALSE(blockOf(*ruleAlarm(85), process).has_triggering_event());
    const auto malware =
        event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    EXPECT_FALSE(blockOf(*malware, process).has_triggering_event());
}

}  // namespace

#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecs_management/EcsEventClassSamples.h"

namespace {

using ecs_management::AlarmActionKind;
using ecs_management::EcsLocalStatisticsCounter;
using ecs_management::ProcessStatistics;
using event_samples::kTime;
using event_samples::makeSample;

class EcsStatisticsCounting : public ::testing::Test {
protected:
    bool consume(BaseEvent& event) { return counter.consume(&event); }
    bool consume(BaseEvent&& event) { return counter.consume(&event); }

    const ProcessStatistics& statisticsOf(const std::shared_ptr<ProcessInfo>& of) {
        const auto* statistics = counter.processStatistics(of);
        if (statistics == nullptr) {
            ADD_FAILURE() << "no statistics";
            static const ProcessStatistics kNone;
            return kNone;
        }
        return *statistics;
    }

    RuleActivatedAlarmEvent alarm(std::int32_t ruleId,
                                  std::shared_ptr<ProcessInfo> of = nullptr) const {
        if (!of) {
            of = process;
        }
        auto rule = event_samples::makeTriggeredRule(of);
        rule.ruleId = ruleId;
        return RuleActivatedAlarmEvent(of, kTime, std::move(rule),
                                       event_samples::makeAlarmContext());
    }

    EcsLocalStatisticsCounter counter;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

struct StatisticsCounterRow {
    const char* name;
    std::function<std::unique_ptr<BaseEvent>(const std::shared_ptr<ProcessInfo>&)> make;
    std::uint32_t ProcessStatistics::*counter;
};

template <typename Class>
StatisticsCounterRow statisticsCounterRow(const char* name,
                                          std::uint32_t ProcessStatistics::*counter) {
    return {name,
            [](const std::shared_ptr<ProcessInfo>& process) -> std::unique_ptr<BaseEvent> {
                return makeSample<Class>(process, kTime);
            },
            counter};
}

const std::vector<StatisticsCounterRow>& statisticsCounterRows() {
    static const std::vector<StatisticsCounterRow> rows{
        statisticsCounterRow<RegistryEvent>("registry", &ProcessStatistics::registryCount),
        statisticsCounterRow<ModuleDropEvent>("dropped executables",
                                              &ProcessStatistics::droppedExecutableCount),
        statisticsCounterRow<HttpEvent>("HTTP requests", &ProcessStatistics::httpRequestCount),
        statisticsCounterRow<DnsResolveEvent>("DNS queries", &ProcessStatistics::dnsQueryCount),
        statisticsCounterRow<OutboundTrafficEvent>("outbound connections",
                                                   &ProcessStatistics::outboundConnectionCount),
    };
    return rows;
}

constexpr std::uint32_t ProcessStatistics::*kProcessStatisticsCounters[] = {
    &ProcessStatistics::registryCount,     &ProcessStatistics::droppedExecutableCount,
    &ProcessStatistics::childProcessCount, &ProcessStatistics::httpRequestCount,
    &ProcessStatistics::dnsQueryCount,     &ProcessStatistics::outboundConnectionCount,
};

TEST_F(EcsStatisticsCounting, EachClassCountsOnlyItsOwnCounterOfItsOwnProcess) {
    for (const auto& row : statisticsCounterRows()) {
        SCOPED_TRACE(row.name);
        EcsLocalStatisticsCounter fresh;
        const auto other = test_support::makeProcess(900);
        for (int i = 0; i < 3; ++i) {
            auto event = row.make(process);
            EXPECT_TRUE(fresh.consume(event.get()));
        }
        const auto* statistics = fresh.processStatistics(process);
        ASSERT_NE(statistics, nullptr);
        for (auto member : kProcessStatisticsCounters) {
            EXPECT_EQ(statistics->*member, member == row.counter ? 3u : 0u);
        }
        EXPECT_EQ(fresh.processStatistics(other), nullptr);
    }
}

TEST_F(EcsStatisticsCounting, EventsWithoutAProcessChangeNothingAndAreStillUsed) {
    for (const auto& row : statisticsCounterRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(consume(*row.make(nullptr)));
    }
    EXPECT_TRUE(consume(ProcessEvent(nullptr, kTime, 1)));
    EXPECT_TRUE(consume(*makeSample<DllLoadEvent>(nullptr, kTime)));
    EXPECT_TRUE(consume(RuleActivatedAlarmEvent(nullptr, kTime, TriggeredRule{},
                                                event_samples::makeAlarmContext())));
    EXPECT_EQ(counter.processStatistics(process), nullptr);
}

TEST_F(EcsStatisticsCounting, ProcessEventsCountAsChildrenOfTheParent) {
    const auto child = test_support::makeProcess(901);
    child->setParent(process, 16);
    EXPECT_TRUE(consume(ProcessEvent(child, kTime, 1)));
    EXPECT_TRUE(consume(ProcessEvent(child, kTime, 2)));
    EXPECT_EQ(statisticsOf(process).childProcessCount, 2u);
    EXPECT_EQ(counter.processStatistics(child), nullptr);

    // A process without a parent counts nowhere.
    EXPECT_TRUE(consume(ProcessEvent(process, kTime, 1)));
    EXPECT_EQ(statisticsOf(process).childProcessCount, 2u);
}

TEST_F(EcsStatisticsCounting, LoadedModulesMergeAcrossEventsOfOneProcess) {
    const auto sha1Only = event_samples::sampleModuleIdentifier();
    const Sha256Hash sha256(StaticBufferHash<32>(std::array<std::uint8_t, 32>{7}));
    const UniqueModuleIdentifier sha256Only(Sha1Hash(), sha256);
    const UniqueModuleIdentifier both(sha1Only.sha1(), sha256);

    const auto load = [&](const UniqueModuleIdentifier& id) {
        return consume(
            DllLoadEvent(process, kTime, 3, Path(64, L"/usr/lib/libz.dylib"), id, false));
    };
    EXPECT_TRUE(load(sha1Only));
    EXPECT_TRUE(load(sha256Only));
    EXPECT_EQ(statisticsOf(process).loadedModules.size(), 2u);
    EXPECT_TRUE(load(both));
    EXPECT_EQ(statisticsOf(process).loadedModules.size(), 1u);
    EXPECT_TRUE(load(UniqueModuleIdentifier()));
    EXPECT_TRUE(load(UniqueModuleIdentifier()));
    EXPECT_EQ(statisticsOf(process).loadedModules.size(), 2u);
}

TEST_F(EcsStatisticsCounting, OnlyTheSecondAlarmOfARuleForAProcessIsRepeated) {
    const auto other = test_support::makeProcess(902);
    EXPECT_FALSE(counter.isRepeatedAlarm(process, 7));

    EXPECT_TRUE(consume(alarm(7)));
    EXPECT_FALSE(counter.isRepeatedAlarm(process, 7));
    EXPECT_TRUE(consume(alarm(7)));
    EXPECT_TRUE(counter.isRepeatedAlarm(process, 7));
    EXPECT_TRUE(consume(alarm(8)));
    EXPECT_FALSE(counter.isRepeatedAlarm(process, 8));

    EXPECT_FALSE(counter.isRepeatedAlarm(other, 7));
    EXPECT_EQ(statisticsOf(process).alarmCounts.at(7), 2);
}

TEST_F(EcsStatisticsCounting, ZombiesDisposedEventStartsTheProcessAgainFromZero) {
    const auto child = test_support::makeProcess(903);
    child->setParent(process, 16);
    const auto other = makeSample<HttpEvent>(test_support::makeProcess(904), kTime);
    consume(*other);
    for (int i = 0; i < 2; ++i) {
        consume(*makeSample<RegistryEvent>(process, kTime));
        consume(ProcessEvent(child, kTime, 1));
        consume(alarm(7));
        consume(*makeSample<DllLoadEvent>(process, kTime));
    }
    ASSERT_TRUE(counter.isRepeatedAlarm(process, 7));

    EXPECT_TRUE(
        consume(ZombiesDisposedEvent(std::vector<std::shared_ptr<ProcessInfo>>{process, nullptr})));
    EXPECT_EQ(counter.processStatistics(process), nullptr);
    EXPECT_NE(counter.processStatistics(other->process), nullptr);

    consume(*makeSample<RegistryEvent>(process, kTime));
    consume(alarm(7));
    const auto& restarted = statisticsOf(process);
    EXPECT_EQ(restarted.registryCount, 1u);
    EXPECT_EQ(restarted.childProcessCount, 0u);
    EXPECT_TRUE(restarted.loadedModules.empty());
    EXPECT_FALSE(counter.isRepeatedAlarm(process, 7));
}

TEST_F(EcsStatisticsCounting, ReadingsOfProcessesInTurnEachFindTheirOwnEntry) {
    const auto other = test_support::makeProcess(906);
    const auto uncounted = test_support::makeProcess(907);
    consume(*makeSample<RegistryEvent>(process, kTime));
    consume(*makeSample<HttpEvent>(other, kTime));
    consume(*makeSample<HttpEvent>(other, kTime));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(statisticsOf(process).registryCount, 1u);
        EXPECT_EQ(statisticsOf(process).httpRequestCount, 0u);
        EXPECT_EQ(counter.processStatistics(uncounted), nullptr);
        EXPECT_EQ(statisticsOf(other).httpRequestCount, 2u);
        EXPECT_EQ(statisticsOf(other).registryCount, 0u);
    }
    // Counted after its entry was last read: the reading sees the new count.
    consume(*makeSample<HttpEvent>(other, kTime));
    EXPECT_EQ(statisticsOf(other).httpRequestCount, 3u);
    consume(*makeSample<HttpEvent>(uncounted, kTime));
    EXPECT_EQ(statisticsOf(uncounted).httpRequestCount, 1u);
}

TEST_F(EcsStatisticsCounting, EventsOfProcessesInTurnEachCountInTheirOwnEntry) {
    const auto other = test_support::makeProcess(908);
    // A copy of the pointer owns the same process: it counts in the same entry.
    const std::shared_ptr<ProcessInfo> sameProcess = process;
    for (int round = 0; round < 3; ++round) {
        consume(*makeSample<RegistryEvent>(process, kTime));
        consume(*makeSample<HttpEvent>(other, kTime));
        consume(*makeSample<HttpEvent>(other, kTime));
        consume(*makeSample<DnsResolveEvent>(sameProcess, kTime));
    }
    EXPECT_EQ(statisticsOf(process).registryCount, 3u);
    EXPECT_EQ(statisticsOf(process).dnsQueryCount, 3u);
    EXPECT_EQ(statisticsOf(process).httpRequestCount, 0u);
    EXPECT_EQ(statisticsOf(other).httpRequestCount, 6u);
    EXPECT_EQ(statisticsOf(other).registryCount, 0u);

    // The entry last counted in, disposed of: the process counts from zero in a new one.
    consume(*makeSample<HttpEvent>(other, kTime));
    consume(ZombiesDisposedEvent(std::vector<std::shared_ptr<ProcessInfo>>{other}));
    consume(*makeSample<HttpEvent>(other, kTime));
    EXPECT_EQ(statisticsOf(other).httpRequestCount, 1u);
    EXPECT_EQ(statisticsOf(process).registryCount, 3u);
}

TEST_F(EcsStatisticsCounting, AnEntryWhoseProcessIsGoneReadsAsMissing) {
    auto gone = test_support::makeProcess(905);
    consume(*makeSample<RegistryEvent>(gone, kTime));
    consume(alarm(7, gone));
    consume(alarm(7, gone));
    const std::weak_ptr<ProcessInfo> weak = gone;
    ASSERT_NE(counter.processStatistics(weak), nullptr);
    ASSERT_TRUE(counter.isRepeatedAlarm(weak, 7));
    gone.reset();
    EXPECT_EQ(counter.processStatistics(weak), nullptr);
    EXPECT_FALSE(counter.isRepeatedAlarm(weak, 7));
}

// A record held apart from its count block frees its memory while an entry still names it; a
// later record built in the same memory is another process and must not read the old counts.
TEST_F(EcsStatisticsCounting, ARecordAtTheAddressOfOneGoneStartsFromZero) {
    alignas(ProcessInfo) unsigned char place[sizeof(ProcessInfo)];
    const auto recordAt = [&place](std::uint32_t pid) {
        auto* record =
            new (place) ProcessInfo(pid, UniqueModuleIdentifier{}, false, false, false,
                                    UserInfo{L"user", L"", L"S-1-5-21", 1}, Path(64, L"/bin/tool"),
                                    Path(), L"", 1700000000000000, std::nullopt, 0, Path(), false);
        return std::shared_ptr<ProcessInfo>(record,
                                            [](ProcessInfo* record) { record->~ProcessInfo(); });
    };
    auto gone = recordAt(910);
    const std::weak_ptr<ProcessInfo> goneWeak = gone;
    consume(*makeSample<RegistryEvent>(gone, kTime));
    consume(*makeSample<RegistryEvent>(gone, kTime));
    consume(alarm(7, gone));
    consume(alarm(7, gone));
    gone.reset();
    EXPECT_EQ(counter.processStatistics(goneWeak), nullptr);

    const auto reborn = recordAt(911);
    ASSERT_EQ(reborn.get(), static_cast<void*>(place));
    EXPECT_EQ(counter.processStatistics(reborn), nullptr) << "read before it counted";
    EXPECT_TRUE(consume(alarm(7, reborn)));
    EXPECT_FALSE(counter.isRepeatedAlarm(reborn, 7));
    consume(*makeSample<HttpEvent>(reborn, kTime));
    EXPECT_EQ(statisticsOf(reborn).registryCount, 0u);
    EXPECT_EQ(statisticsOf(reborn).httpRequestCount, 1u);
    EXPECT_EQ(counter.processStatistics(goneWeak), nullptr);
}

struct AlarmActionRow {
    const char* name;
    AlarmActionKind kind;
    std::unique_ptr<BaseEvent> (*make)(const std::shared_ptr<ProcessInfo>&);
};

template <typename Class>
std::unique_ptr<BaseEvent> makeRuleActionSample(const std::shared_ptr<ProcessInfo>& process) {
    return makeSample<Class>(process, kTime);
}

const AlarmActionRow kAlarmActionRows[] = {
    {"Shutdown", AlarmActionKind::Shutdown, &makeRuleActionSample<ShutdownEvent>},
    {"Reboot", AlarmActionKind::Reboot, &makeRuleActionSample<RebootEvent>},
    {"LogOutUser", AlarmActionKind::LogOutUser, &makeRuleActionSample<LogOutEvent>},
    {"IsolateFromNetwork", AlarmActionKind::IsolateFromNetwork,
     &makeRuleActionSample<IsolationByRuleEvent>},
    {"BlockProcessExecutable", AlarmActionKind::BlockProcessExecutable,
     &makeRuleActionSample<BlockProcessExecutableEvent>},
    {"BlockModule", AlarmActionKind::BlockModule, &makeRuleActionSample<BlockModuleEvent>},
    {"BlockProcessSuspiciousModules", AlarmActionKind::BlockProcessSuspiciousModules,
     &makeRuleActionSample<BlockProcessSuspiciousModulesEvent>},
    {"KillProcess", AlarmActionKind::KillProcess, &makeRuleActionSample<KillProcessEvent>},
};

TEST_F(EcsStatisticsCounting, EachRuleActionLandsInTheListOfItsKindUnderItsAlarm) {
    for (const auto& row : kAlarmActionRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ecs_management::alarmActionName(row.kind), row.name);
        auto event = row.make(process);
        const auto& action = dynamic_cast<const RuleActionEvent&>(*event);
        ASSERT_TRUE(action.alarmUuid.has_value());
        EXPECT_TRUE(counter.consume(event.get()));

        const auto* actions = counter.alarmActions(*action.alarmUuid);
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(EcsLocalStatisticsCounter::actionCount(*actions), 1u);
        ASSERT_EQ(actions->of(row.kind).size(), 1u);
        EXPECT_EQ(actions->of(row.kind)[0].actionUuid, action.actionUuid);
        EXPECT_EQ(actions->of(row.kind)[0].time, kTime);
    }
}

TEST_F(EcsStatisticsCounting, ActionsOfOneAlarmKeepArrivalOrderAndActionsWithoutAlarmAreIgnored) {
    auto rule = event_samples::makeTriggeredRule(process);
    const auto alarmUuid = *rule.alarmUuid;
    const auto later = kTime + std::chrono::seconds(5);
    ShutdownEvent first(process, kTime, TriggeredRule(rule));
    ShutdownEvent second(process, later, TriggeredRule(rule));
    EXPECT_TRUE(counter.consume(&first));
    EXPECT_TRUE(counter.consume(&second));

    auto withoutAlarm = rule;
    withoutAlarm.alarmUuid.reset();
    KillProcessEvent kill(process, kTime, std::move(withoutAlarm), false, false);
    EXPECT_TRUE(counter.consume(&kill));

    const auto* actions = counter.alarmActions(alarmUuid);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(EcsLocalStatisticsCounter::actionCount(*actions), 2u);
    const auto& shutdowns = actions->of(AlarmActionKind::Shutdown);
    ASSERT_EQ(shutdowns.size(), 2u);
    EXPECT_EQ(shutdowns[0].actionUuid, first.actionUuid);
    EXPECT_EQ(shutdowns[1].actionUuid, second.actionUuid);
    EXPECT_EQ(shutdowns[1].time, later);
    EXPECT_TRUE(actions->of(AlarmActionKind::KillProcess).empty());
    EXPECT_EQ(counter.alarmActions(event_samples::makeAlarmContext().alarmUuid), nullptr);
}

// consume says whether the counter reads the class: the seventeen it visits, and no other.
class EcsStatisticsOfEveryClass
    : public ::testing::TestWithParam<ecs_test_support::EcsEventClassRow> {};

TEST_P(EcsStatisticsOfEveryClass, ConsumeIsTrueExactlyForTheClassesItReads) {
    static const std::set<std::string, std::less<>> kRead{
        "RuleActivatedAlarmEvent",
        "RegistryEvent",
        "HttpEvent",
        "OutboundTrafficEvent",
        "DnsResolveEvent",
        "ProcessEvent",
        "ModuleDropEvent",
        "DllLoadEvent",
        "ZombiesDisposedEvent",
        "IsolationByRuleEvent",
        "RebootEvent",
        "ShutdownEvent",
        "LogOutEvent",
        "BlockProcessExecutableEvent",
        "BlockModuleEvent",
        "BlockProcessSuspiciousModulesEvent",
        "KillProcessEvent",
    };
    EcsLocalStatisticsCounter counter;
    auto event = GetParam().make(event_samples::makeProcessRecord());
    EXPECT_EQ(counter.consume(event.get()), kRead.contains(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Each, EcsStatisticsOfEveryClass,
                         ::testing::ValuesIn(ecs_test_support::everyEcsEventClass()),
                         ecs_test_support::ecsEventClassRowName);

}  // namespace

#include "rules/host/LocalRemediationWrapper.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr std::int64_t kRemediationMinute = 60000000;
const utils::TimePoint kRemediationStart = utils::toTimePoint(1700000000000000);

class RecordingConsumer : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        events.push_back(event);
        return answer;
    }
    std::vector<BaseEvent*> events;
    bool answer = false;
};

// Stands in for the local rule actions handler: records what reaches it and hands out a
// generated kill once when given one.
class RecordingActionsHandler : public ILocalRuleActionsHandler {
public:
    bool consume(BaseEvent* event) override {
        events->push_back(event);
        return false;
    }
    std::unique_ptr<KillProcessEvent> takeGeneratedEvent() override { return std::move(generated); }
    std::vector<BaseEvent*>* events;
    std::unique_ptr<KillProcessEvent> generated;
};

TriggeredRule ruleNumber(std::int32_t ruleId) {
    TriggeredRule rule;
    rule.ruleId = ruleId;
    return rule;
}

std::unique_ptr<KillProcessEvent> killOf(const std::shared_ptr<ProcessInfo>& process,
                                         std::int32_t ruleId) {
    return std::make_unique<KillProcessEvent>(process, kRemediationStart, ruleNumber(ruleId), false,
                                              false);
}

class LocalRemediationWrapperTest : public testing::Test {
protected:
    LocalRemediationWrapperTest() {
        auto actionsHandler = std::make_unique<RecordingActionsHandler>();
        actionsHandler->events = &handled;
        handler = actionsHandler.get();
        wrapper = std::make_unique<LocalRemediationWrapper>(
            &reporting, &downstream, std::move(actionsHandler), rules::defaultActionsExpirations(),
            [this] { return now; });
    }

    // Whether the event got past the filter.
    bool letThrough(BaseEvent& event) {
        const std::size_t before = handled.size();
        wrapper->consume(&event);
        return handled.size() > before;
    }

    RecordingReporting reporting;
    RecordingConsumer downstream;
    std::vector<BaseEvent*> handled;
    RecordingActionsHandler* handler;
    utils::TimePoint now = kRemediationStart;
    std::unique_ptr<LocalRemediationWrapper> wrapper;
};

TEST_F(LocalRemediationWrapperTest, RepeatedKillIsSuppressedUntilItsTimeIsUp) {
    const auto process = test_support::makeProcess(10);
    auto first = killOf(process, 1);
    auto again = killOf(process, 1);

    EXPECT_FALSE(wrapper->consume(first.get()));
    now += std::chrono::minutes(30);
    EXPECT_TRUE(wrapper->consume(again.get()));

    EXPECT_THAT(handled, ElementsAre(first.get()));
    EXPECT_THAT(downstream.events, ElementsAre(first.get()));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("Filtering out action KillProcess, action timer not expired. Action "
                            "target: Pid: 10, ruleId: 1"));

    // Past the expiration it passes and the timer starts again from there.
    now += std::chrono::microseconds(1);
    EXPECT_TRUE(letThrough(*again));
    now += std::chrono::minutes(29);
    EXPECT_FALSE(letThrough(*again));
    now += std::chrono::minutes(2);
    EXPECT_TRUE(letThrough(*again));
}

TEST_F(LocalRemediationWrapperTest, DistinctTargetsAreTimedApart) {
    const auto process = test_support::makeProcess(10);
    // A new process that took over pid 10: another target.
    auto reusedPid = test_support::makeProcess(10, L"/bin/other", 1700000000000001);
    reusedPid->startKey = process->startKey + 1;
    const auto otherPid = test_support::makeProcess(11);

    auto kill = killOf(process, 1);
    auto killByOtherRule = killOf(process, 2);
    auto killOfOtherPid = killOf(otherPid, 1);
    auto killOfReusedPid = killOf(reusedPid, 1);
    RebootEvent reboot(process, kRemediationStart, ruleNumber(1));
    ShutdownEvent shutdown(process, kRemediationStart, ruleNumber(1));
    RuleActivatedAlarmEvent alarm(process, kRemediationStart, ruleNumber(1),
                                  TriggeredAlarmContext(boost::uuids::uuid{}));

    for (BaseEvent* event :
         std::vector<BaseEvent*>{kill.get(), killByOtherRule.get(), killOfOtherPid.get(),
                                 killOfReusedPid.get(), &reboot, &shutdown, &alarm, &alarm}) {
        EXPECT_TRUE(letThrough(*event));
    }
    EXPECT_FALSE(letThrough(*kill));
    EXPECT_FALSE(letThrough(reboot));
}

TEST_F(LocalRemediationWrapperTest, ActionsWithoutProcessNameNoPid) {
    IsolationByRuleEvent isolation(nullptr, kRemediationStart, ruleNumber(3));
    BlockProcessExecutableEvent blockWithoutProcess(nullptr, kRemediationStart, ruleNumber(4),
                                                    false, false);
    BlockProcessExecutableEvent otherBlockWithoutProcess(nullptr, kRemediationStart, ruleNumber(5),
                                                         false, false);

    EXPECT_TRUE(letThrough(isolation));
    EXPECT_FALSE(letThrough(isolation));
    EXPECT_TRUE(letThrough(blockWithoutProcess));
    EXPECT_FALSE(letThrough(otherBlockWithoutProcess));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("Filtering out action IsolateFromNetwork, action timer not expired. "
                            "Action target: Pid: 4294967295, ruleId: 3",
                            "Filtering out action BlockProcessExecutable, action timer not "
                            "expired. Action target: -"));
}

TEST_F(LocalRemediationWrapperTest, SubmissionIsKeyedByItsDigest) {
    std::array<std::uint8_t, 20> sha1{};
    for (std::size_t i = 0; i < sha1.size(); ++i) {
        sha1[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const auto umid = UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(sha1));
    SubmitToSandvexEvent submission(test_support::makeProcess(10), kRemediationStart, ruleNumber(1),
                                    SubmitToSandvexEvent::kTargetWithoutCommandLine, umid);
    const std::string expected = test_support::runPython(
        "import hashlib\n"
        "sha1 = bytes(i * 7 + 1 for i in range(20))\n"
        "print(hashlib.sha256(b'\\x01' + sha1 + b'\\x00' + b'\\x00').hexdigest().upper(), "
        "end='')\n");

    EXPECT_TRUE(letThrough(submission));
    EXPECT_FALSE(letThrough(submission));
    EXPECT_THAT(reporting.messages(),
                ElementsAre("Filtering out action SubmitToSandvex, action timer not expired. "
                            "Action target: Hash Key: " +
                            expected));
}

TEST_F(LocalRemediationWrapperTest, GeneratedKillTakesTheSamePath) {
    const auto process = test_support::makeProcess(10);
    RuleActivatedAlarmEvent alarm(process, kRemediationStart, ruleNumber(1),
                                  TriggeredAlarmContext(boost::uuids::uuid{}));
    auto earlierKill = killOf(process, 1);
    ASSERT_TRUE(letThrough(*earlierKill));
    downstream.answer = true;

    handler->generated = killOf(process, 1);
    // The generated kill repeats the earlier one: it is suppressed, and both count as taken.
    EXPECT_TRUE(wrapper->consume(&alarm));
    EXPECT_EQ(downstream.events.size(), 2u);

    handler->generated = killOf(test_support::makeProcess(12), 1);
    downstream.answer = false;
    EXPECT_FALSE(wrapper->consume(&alarm));
    EXPECT_EQ(downstream.events.size(), 4u);
}

TEST_F(LocalRemediationWrapperTest, TrimKeepsTheNewerHalfAboveOneHundredEntries) {
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    for (std::uint32_t pid = 1; pid <= 101; ++pid) {
        processes.push_back(test_support::makeProcess(pid));
        now = kRemediationStart + std::chrono::microseconds(pid);
        auto kill = killOf(processes.back(), 1);
        wrapper->consume(kill.get());
        if (pid == 100) {
            wrapper->trimActionHistory();
            EXPECT_EQ(wrapper->actionHistory().size(), 100u);
        }
    }
    wrapper->trimActionHistory();

    ASSERT_EQ(wrapper->actionHistory().size(), 51u);
    for (const auto& [entry, time] : wrapper->actionHistory()) {
        EXPECT_GE(time, kRemediationStart + std::chrono::microseconds(51));
    }
}

}  // namespace

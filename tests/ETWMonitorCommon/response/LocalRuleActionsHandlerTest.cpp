// The local rule actions: risk scores with their per-rule history and the kills they order,
// kills decided by reputation, and suspicious-module marks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/response/LocalRuleActionsHandler.h"
#include "ETWMonitorCommon/response/RiskScoreIncreaseHistory.h"
#include "support/FakeEnvironment.h"
#include "support/MockEndpoint.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using cloudutils::CloudData;
using cloudutils::CloudDetectionStatus;
using ::testing::_;
using ::testing::Contains;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using KillResult = IEndpointClient::KillProcessResult;

// The LL suffix makes the product 64-bit: 6 * 3600 * 1000 * 1000 is 21,600,000,000, which a 32-bit
// int cannot hold.
constexpr std::int64_t kSixHours = 6LL * 3600 * 1000 * 1000;
constexpr std::int64_t kStart = 1700000000000000;  // microseconds

// The processes of these tests share this one identity, so a cache answer set for it serves
// whichever pid a test picks.
const UniqueModuleIdentifier kHandlerImage(test_support::sha1Of(0x31),
                                           test_support::sha256Of(0x51));

// The last part of the path, "tool", is the process name that the kill log line quotes. With
// fakeHash set the process still carries kHandlerImage, but the handler must not pass that hash on
// to the endpoint client.
std::shared_ptr<ProcessInfo> handlerProcess(std::uint32_t pid, bool fakeHash = false) {
    return std::make_shared<ProcessInfo>(pid, kHandlerImage, fakeHash, false, false, UserInfo{},
                                         Path(64, L"/usr/local/bin/tool"), Path(), L"", kStart,
                                         std::nullopt, 0, Path(), false);
}

class LocalRuleActionsHandlerTest : public ::testing::Test {
protected:
    // The handler gets plain pointers to the fixture's members, so it has to be destroyed before
    // them; a local in the test body is. Handlers made within one test share the same history.
    std::unique_ptr<LocalRuleActionsHandler> makeHandler(
        std::uint32_t threshold = 500, ModuleReputationProperties::Settings settings = {}) {
        return std::make_unique<LocalRuleActionsHandler>(&log, &client, &cache, std::move(settings),
                                                         &history, threshold, kSixHours);
    }

    // An increase of the process's own score; `alarm` and `at` (microseconds) may be absent.
    static std::unique_ptr<RiskScoreIncreasedEvent> riskEvent(
        const std::shared_ptr<ProcessInfo>& process, std::int32_t rule, std::int32_t increase,
        std::optional<boost::uuids::uuid> alarm, std::optional<std::int64_t> at,
        bool allowMultiple = false) {
        TriggeredRule triggered;
        triggered.ruleId = rule;
        triggered.alarmUuid = alarm;
        triggered.matchedProcess = process;
        triggered.allowMultipleAlarmsPerProcess = allowMultiple;
        // The event's ordinary timestamp stays at kStart whatever `at` is, so a test that varies
        // `at` shows that the reset interval is measured on internalTimestamp. `triggered` is
        // moved from here and must not be read afterwards.
        auto event = std::make_unique<RiskScoreIncreasedEvent>(
            process, utils::toTimePoint(kStart), std::move(triggered), false, increase, 0);
        if (at) {
            event->internalTimestamp = utils::toTimePoint(*at);
        }
        // The process that is scored and the one that matched the rule are the same here. A null
        // process therefore leaves the event with nothing to score, which
        // IncompleteRiskEventsChangeNothing relies on.
        event->relatedProcess = process;
        return event;
    }

    // Sets no alarm, since a kill ordered by a rule is decided by reputation and not by the alarm
    // history. The rule id comes back in the log line.
    static std::unique_ptr<KillProcessEvent> killEvent(const std::shared_ptr<ProcessInfo>& process,
                                                       std::int32_t rule) {
        TriggeredRule triggered;
        triggered.ruleId = rule;
        triggered.matchedProcess = process;
        return std::make_unique<KillProcessEvent>(process, utils::toTimePoint(kStart),
                                                  std::move(triggered), false, false);
    }

    // An absent value becomes a null pointer, which is how the cache says it has no cloud data. A
    // later ON_CALL takes precedence over an earlier one, so a loop can call this once per case.
    void setCloud(const std::optional<CloudData>& data) {
        ON_CALL(cache, getModuleNimbra(kHandlerImage, _))
            .WillByDefault(Return(data ? std::make_shared<const CloudData>(*data) : nullptr));
    }

    RecordingReporting log;
    // Strict, so a killProcess call that no test announced fails the test. The risk score tests
    // announce none and so also prove that consuming a risk event does not kill directly: the kill
    // is handed over by takeGeneratedEvent.
    StrictMock<MockEndpointClient> client;
    // Nice, so lookups that a test did not set up return a null pointer without a warning.
    NiceMock<MockModuleInfoCache> cache;
    // Holds shared ownership of the processes it has seen, so their records live on after the
    // test's events are gone.
    RiskScoreIncreaseHistory history;
    // Two different alarms, random in each run; the tests depend on whether alarms are equal and
    // not on their values.
    const boost::uuids::uuid alarmA = utils::generateUuid();
    const boost::uuids::uuid alarmB = utils::generateUuid();
};

TEST_F(LocalRuleActionsHandlerTest, TwoRulesReachTheThresholdAndOrderOneKill) {
    auto handler = makeHandler(500);
    const auto process = handlerProcess(41);

    // 300 is below the threshold of 500, so the score is written into the event and no kill is
    // waiting.
    auto first = riskEvent(process, 1, 300, alarmA, kStart);
    EXPECT_FALSE(handler->consume(first.get()));
    EXPECT_EQ(first->riskScore, 300);
    EXPECT_EQ(handler->takeGeneratedEvent(), nullptr);

    // A different rule adds to the same process score: 300 + 300 = 600, which passes 500. The kill
    // must take its details from this event and not from the first one.
    auto second = riskEvent(process, 2, 300, alarmA, kStart + 10);
    second->isParentProcess = true;
    EXPECT_FALSE(handler->consume(second.get()));
    EXPECT_EQ(second->riskScore, 600);
    EXPECT_EQ(process->riskScore(), 600u);

    const auto kill = handler->takeGeneratedEvent();
    // Fatal on failure, because the lines below dereference the pointer.
    ASSERT_NE(kill, nullptr);
    EXPECT_EQ(kill->process, process);
    EXPECT_TRUE(kill->isKilledDueToHighRiskScore);
    EXPECT_TRUE(kill->isParentProcess);
    EXPECT_EQ(kill->ruleId, 2);
    EXPECT_EQ(kill->alarmUuid, alarmA);
    // riskEvent did set matchedProcess on the source event, so a null here shows that the kill
    // takes over the rule id and alarm but not the whole triggered rule.
    EXPECT_EQ(kill->description, nullptr);
    EXPECT_EQ(kill->matchedProcess, nullptr);
    EXPECT_EQ(kill->timestamp, second->timestamp);
    EXPECT_EQ(kill->internalTimestamp, second->internalTimestamp);
    // The kill is an event of its own with a fresh uuid, although it copies both timestamps.
    EXPECT_NE(kill->uuid, second->uuid);
    EXPECT_EQ(handler->takeGeneratedEvent(), nullptr) << "taken once";
}

TEST_F(LocalRuleActionsHandlerTest, FullScoreIsSwallowedButStillOrdersAKill) {
    auto handler = makeHandler(500);
    const auto process = handlerProcess(42);
    auto full = riskEvent(process, 1, 5000, alarmA, kStart);
    EXPECT_FALSE(handler->consume(full.get()));
    EXPECT_EQ(full->riskScore, 1000) << "capped";
    EXPECT_NE(handler->takeGeneratedEvent(), nullptr);

    // One microsecond before the reset would apply, so the score is still 1000 and adding 100
    // changes nothing. That makes consume return true, meaning the event is swallowed.
    auto more = riskEvent(process, 2, 100, alarmA, kStart + kSixHours - 1);
    EXPECT_TRUE(handler->consume(more.get()));
    EXPECT_EQ(more->riskScore, 0) << "not written when nothing increased";
    EXPECT_EQ(process->riskScore(), 1000u);
    // The unchanged 1000 is still above 500. A caller must therefore ask for the generated event
    // even when consume has swallowed the one it passed in.
    EXPECT_NE(handler->takeGeneratedEvent(), nullptr);
}

// The default interval is six hours of the microsecond timestamps: an increase six hours after
// the last one starts again from its own increment.
TEST_F(LocalRuleActionsHandlerTest, ScoreRestartsOnceTheResetIntervalHasPassed) {
    struct Case {
        std::int64_t after;
        std::int32_t expected;
    };
    // One microsecond short of the interval the scores add up, 300 + 200 = 500. At exactly six
    // hours the old 300 is dropped and 200 remains, so the boundary belongs to the reset.
    const Case cases[] = {{kSixHours - 1, 500}, {kSixHours, 200}, {10 * kSixHours, 200}};
    // High enough that the largest score here, 500, orders no kill.
    auto handler = makeHandler(900);
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        // A new process for each case, so no score or rule history carries over from the previous
        // one.
        const auto process = handlerProcess(pid++);
        auto first = riskEvent(process, 1, 300, alarmA, kStart);
        handler->consume(first.get());
        auto later = riskEvent(process, 2, 200, alarmA, kStart + c.after);
        EXPECT_FALSE(handler->consume(later.get()));
        EXPECT_EQ(later->riskScore, c.expected) << c.after;
    }
}

TEST_F(LocalRuleActionsHandlerTest, OneRuleRaisesAProcessOncePerAlarmUnlessAllowedMore) {
    struct Step {
        const char* what;
        bool sameAlarm;
        bool allowMultiple;
        bool increases;
    };
    // The score runs 10, 10, 20, 30, 30. The last step shows that an increase let through by the
    // flag does not make its alarm the accepted one: the second alarm raised the score a step
    // earlier and is refused again once the flag is clear.
    const Step steps[] = {
        {"first alarm", true, false, true},
        {"another alarm of the same rule", false, false, false},
        {"the first alarm again", true, false, true},
        {"another alarm, several allowed", false, true, true},
        {"another alarm, flag clear again", false, false, false},
    };
    auto handler = makeHandler(1000);
    const auto process = handlerProcess(43);
    std::uint32_t expected = 0;
    std::int64_t at = kStart;
    for (const auto& step : steps) {
        // Timestamps one microsecond apart keep the steps far inside the reset interval, so a
        // refusal can come from the alarm check alone.
        auto event =
            riskEvent(process, 7, 10, step.sameAlarm ? alarmA : alarmB, at++, step.allowMultiple);
        EXPECT_EQ(handler->consume(event.get()), !step.increases) << step.what;
        expected += step.increases ? 10 : 0;
        EXPECT_EQ(process->riskScore(), expected) << step.what;
    }
    // Another rule has a history of its own.
    auto other = riskEvent(process, 8, 10, alarmB, at);
    EXPECT_FALSE(handler->consume(other.get()));
}

TEST_F(LocalRuleActionsHandlerTest, ThresholdZeroOrdersAKillForEveryScoredEvent) {
    auto handler = makeHandler(0);
    const auto process = handlerProcess(44);
    // An increase of 0 leaves the score at 0, which already meets a threshold of 0. It still ties
    // rule 1 to the first alarm, which is why the next event is refused.
    auto first = riskEvent(process, 1, 0, alarmA, kStart);
    handler->consume(first.get());
    EXPECT_NE(handler->takeGeneratedEvent(), nullptr);
    auto refused = riskEvent(process, 1, 50, alarmB, kStart + 1);
    EXPECT_TRUE(handler->consume(refused.get())) << "another alarm of the rule raises nothing";
    // The threshold is checked even after a refused increase, so the swallowed event orders a kill
    // too.
    EXPECT_NE(handler->takeGeneratedEvent(), nullptr);
}

TEST_F(LocalRuleActionsHandlerTest, IncompleteRiskEventsChangeNothing) {
    // With a threshold of 0 an event that got as far as the threshold check would order a kill.
    // The null result at the end therefore shows that all three events were dropped before it.
    auto handler = makeHandler(0);
    const auto process = handlerProcess(45);

    auto untimed = riskEvent(process, 1, 300, alarmA, std::nullopt);
    EXPECT_TRUE(handler->consume(untimed.get()));
    EXPECT_THAT(log.messages(),
                Contains("Internal timestamp is not set. The IncreaseRiskScore action could not be "
                         "performed."));
    // The refusal is logged as an error and is the newest line at this point, so this check has to
    // come before the next event is consumed.
    EXPECT_EQ(log.lines.back().first, ReportingLevelError);

    auto noAlarm = riskEvent(process, 1, 300, std::nullopt, kStart);
    EXPECT_TRUE(handler->consume(noAlarm.get()));

    auto noProcess = riskEvent(nullptr, 1, 300, alarmA, kStart);
    EXPECT_TRUE(handler->consume(noProcess.get()));

    EXPECT_EQ(process->riskScore(), 0u);
    EXPECT_EQ(handler->takeGeneratedEvent(), nullptr);
    EXPECT_EQ(history.size(), 0u);
}

TEST_F(LocalRuleActionsHandlerTest, ForgettingAProcessReleasesItsRecord) {
    auto handler = makeHandler();
    auto process = handlerProcess(46);
    // Watches the record without owning it, so it can tell when the last owner lets go.
    const std::weak_ptr<ProcessInfo> watch = process;
    {
        // The event itself holds shared pointers to the process. The inner scope destroys it, so
        // that afterwards the history is the one remaining owner.
        auto event = riskEvent(process, 1, 10, alarmA, kStart);
        handler->consume(event.get());
    }
    // Taken before the reset, because forgetProcess looks the record up by address. The address
    // stays valid until that call, since the history keeps the object alive, and must not be
    // dereferenced after it.
    ProcessInfo* const address = process.get();
    process.reset();
    EXPECT_FALSE(watch.expired()) << "the history keeps the record alive";
    EXPECT_EQ(history.size(), 1u);

    history.forgetProcess(address);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(history.size(), 0u);
}

TEST_F(LocalRuleActionsHandlerTest, KillFollowsReputation) {
    struct Case {
        const char* name;
        std::optional<CloudData> cloud;
        std::optional<ModuleSignType> signType;  // with an exception below Valid
        bool fakeHash;
        std::optional<KillResult> result;  // absent: no kill
        bool swallowed;                    // the event does not travel on
    };
    const CloudData untrusted(30, 7, CloudDetectionStatus{0}, 1);  // reputation 3
    const CloudData trusted(30, 1, CloudDetectionStatus{0}, 1);    // reputation 9
    // Differs from `untrusted` in the first argument alone, 0 in place of 30. The handler treats
    // such a module as one to kill, unlike a module with no cloud data.
    const CloudData unknownToCloud(0, 7, CloudDetectionStatus{0}, 1);
    const Case cases[] = {
        {"untrusted, killed", untrusted, std::nullopt, false, KillResult::Killed, false},
        {"untrusted, kill failed", untrusted, std::nullopt, false, KillResult::GenericError, true},
        {"unknown to the cloud", unknownToCloud, std::nullopt, false, KillResult::Killed, false},
        {"made-up hash, by pid alone", untrusted, std::nullopt, true, KillResult::Killed, false},
        {"trusted with an exception", trusted, ModuleSignType::None, false, KillResult::Killed,
         false},
        {"trusted", trusted, std::nullopt, false, std::nullopt, true},
        {"trusted, signed well enough", trusted, ModuleSignType::Trusted, false, std::nullopt,
         true},
        {"no cloud data", std::nullopt, std::nullopt, false, std::nullopt, true},
    };
    std::uint32_t pid = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setCloud(c.cloud);
        ModuleReputationProperties::Settings settings;
        // Asks for a signature of at least Valid. A trusted module marked None falls short and is
        // killed, while one marked Trusted is spared; with no metadata there is no exception and
        // reputation alone decides.
        settings.signatureType = static_cast<std::int32_t>(ModuleSignType::Valid);
        std::shared_ptr<const ModuleMetadata> metadata;
        if (c.signType) {
            auto record = std::make_shared<ModuleMetadata>(kHandlerImage);
            record->processSignType = c.signType;
            metadata = record;
        }
        // Set anew on each pass, also with a null pointer, so that the metadata of an earlier case
        // does not leak into the next.
        ON_CALL(cache, getMetadata(kHandlerImage)).WillByDefault(Return(metadata));
        auto handler = makeHandler(500, settings);
        const auto process = handlerProcess(pid, c.fakeHash);
        // The line announces the decision and not the outcome: the case whose kill fails still
        // logs "WILL be killed."
        const std::string line = fmt::format("Process \"tool\", PID {} {} Triggering rule: 9", pid,
                                             c.result ? "WILL be killed."
                                                      : "WILL NOT be killed. It is either trusted "
                                                        "or Nimbra data is missing.");
        if (c.result) {
            // A made-up hash would match no real file, so the client is given an empty identity
            // and the pid alone.
            const UniqueModuleIdentifier expectedId =
                c.fakeHash ? UniqueModuleIdentifier() : kHandlerImage;
            // Cases without a result set no expectation, and the strict mock then fails on a kill.
            // Expectations are verified and cleared at the end of each pass, so a missing kill is
            // reported under its own case name.
            EXPECT_CALL(client, killProcess(pid, expectedId)).WillOnce(Return(*c.result));
        }
        auto event = killEvent(process, 9);
        // The event travels on after a successful kill alone; a failed kill and a spared process
        // both swallow it.
        EXPECT_EQ(handler->consume(event.get()), c.swallowed);
        EXPECT_THAT(log.messages(), Contains(line));
        ::testing::Mock::VerifyAndClearExpectations(&client);
        ++pid;
    }
}

TEST_F(LocalRuleActionsHandlerTest, KillWithoutProcessIsSwallowed) {
    auto handler = makeHandler();
    auto event = killEvent(nullptr, 9);
    EXPECT_TRUE(handler->consume(event.get()));
    // With no process there is nothing to decide about, so neither of the two decision lines is
    // written.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(LocalRuleActionsHandlerTest, SuspiciousModulesAreMarkedOnTheProcess) {
    auto handler = makeHandler();
    const auto process = handlerProcess(47);
    // A module known by its SHA-1 alone, with the SHA-256 left empty, is enough to be marked.
    const UniqueModuleIdentifier module =
        UniqueModuleIdentifier(test_support::sha1Of(9), Sha256Hash());
    TriggeredRule rule;
    rule.ruleId = 3;
    RuleMarkedSuspiciousModuleEvent marked(process, utils::toTimePoint(kStart), std::move(rule),
                                           module);
    EXPECT_FALSE(handler->consume(&marked));
    EXPECT_FALSE(handler->consume(&marked)) << "marking twice changes nothing";
    // The marks form a set, so two events for one module leave a single entry.
    EXPECT_EQ(process->suspiciousModules(), std::unordered_set<UniqueModuleIdentifier>{module});

    RuleMarkedSuspiciousModuleEvent orphan(nullptr, utils::toTimePoint(kStart), TriggeredRule{},
                                           module);
    EXPECT_TRUE(handler->consume(&orphan));
}

TEST_F(LocalRuleActionsHandlerTest, OtherEventsPassOnUntouched) {
    // Threshold 0 would order a kill for a scored event, so finding none shows that a block event
    // does not reach the scoring at all.
    auto handler = makeHandler(0);
    BlockModuleEvent block(kHandlerImage, handlerProcess(48), utils::toTimePoint(kStart),
                           TriggeredRule{}, false);
    EXPECT_FALSE(handler->consume(&block));
    EXPECT_EQ(handler->takeGeneratedEvent(), nullptr);
}

// Settings as a real settings file gives them. The interval is a duration read in
// microseconds, the unit of the timestamps it is compared with.
TEST(RiskScoreSettingsReading, FromTheSettingsFile) {
    struct Case {
        std::string ini;
        std::uint32_t threshold;
        std::uint64_t interval;
    };
    // An absent key keeps its default independently of the other: the last case changes the
    // interval and still has the threshold 500. 90m is 90 * 60 * 1,000,000 = 5,400,000,000
    // microseconds, too large for 32 bits.
    const Case cases[] = {
        {"", 500, 21600000000},
        {"[Agent]\nReputationRiskScoreThreshold=300\nReputationRiskScoreResetInterval=90m\n", 300,
         5400000000},
        {"[Agent]\nReputationRiskScoreResetInterval=2s\n", 500, 2000000},
    };
    for (const auto& c : cases) {
        // Each case gets a directory of its own, and policy.ini is not written there, so the
        // values come from main.ini or the defaults.
        const test_support::TempDir dir;
        const auto mainFile = dir.path() / "main.ini";
        test_support::writeFile(mainFile, c.ini);
        FakeEnvironment environment;
        const ConfigurationManager configuration(nullptr, ApplicationKind::Agent, mainFile.string(),
                                                 (dir.path() / "policy.ini").string(),
                                                 &environment);
        const RiskScoreSettings settings = readRiskScoreSettings(&configuration);
        EXPECT_EQ(settings.threshold, c.threshold) << c.ini;
        EXPECT_EQ(settings.resetInterval, c.interval) << c.ini;
    }
}

}  // namespace

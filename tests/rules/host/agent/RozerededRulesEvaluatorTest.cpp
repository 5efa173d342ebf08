/*
 * Drives the agent's rules host from stored rules to the batches its next stage receives. A test
 * stores rules and exclusions, calls start, which creates the host and its first rebuild, then
 * hands events to run and compares one text line per event. Stored items come into force through a
 * rebuild, so they must be stored before start or before reloadEngine, while the event mask can
 * change between batches. The tests at the end check the property groups, the event filter, the
 * process-end lookup and the write-out decision without a host.
 */
#include "rules/host/agent/RozerededRulesEvaluator.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AsyncEventsQueue.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/engine/IConditionEvaluationCtx.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesHostTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"
#include "support/ProcessTestSupport.h"
#include "support/SmallStack.h"
#include "tests/ETWMonitorCommon/control/ControlTestSupport.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

using rules_host_test::dnsRequestTo;
using rules_host_test::hostBatchOf;
using rules_host_test::hostDnsFrom;
using rules_host_test::hostEventLine;
using rules_host_test::HostRecordingStage;
using rules_host_test::hostRule;
using test_support::makeProcess;

constexpr std::uint32_t kHostProcessStart = 1;
constexpr std::uint32_t kHostProcessTerminate = 2;
constexpr std::uint32_t kHostProcessEnumeratedEnd = 4;
constexpr std::uint32_t kHostProcessPosixExec = 40;
// The mask bit for DNS events: a mask of 16 filters them out, and one with every other low bit set
// does not.
constexpr std::uint32_t kHostDnsBit = 16;

// Fixed versions make the state lines predictable: "3/0/5/6" is rules version 3, exclusions
// version 0 and then these two.
class HostModuleCache : public DummyIModuleInfoCache {
public:
    int safeFlagVersion() override { return 5; }
    int modulesTagsVersion() override { return 6; }
};

// A property group whose binding throws for processes with pid 666: an evaluation that fails
// in the middle of a batch.
class HostThrowingProvider : public rules::IPropertiesProvider {
public:
    static constexpr std::uint32_t kTrapPid = 666;

    // The provider holds no state, so a new one is as good as a copy.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<HostThrowingProvider>();
    }
    // The id is written even when the name is unknown; only the return value says whether it means
    // anything.
    bool findProperty(std::wstring_view name, std::uint32_t& id) const override {
        id = 0;
        return name == L"Trip";
    }
    rules::EPropertyType getPropertyType(std::uint32_t, std::uint32_t) const override {
        return rules::PT_Bool;
    }
    const wchar_t* getPropertyName(std::uint32_t id) const override {
        return id == 0 ? L"Trip" : nullptr;
    }
    std::uint32_t getPropertiesCount() const override { return 1; }
    std::wstring_view getName() const override { return L"Trap"; }
    std::span<const std::uint8_t> getSupportedOperations() const override { return {}; }
    // True for every process that binds, so a rule on Trip matches each event of its operation
    // type. For the trap's pid the binding throws instead.
    bool getProperty(std::uint32_t, bool& value) override {
        value = true;
        return true;
    }

protected:
    bool setContextImpl(rules::IConditionEvaluationCtx& context) override {
        const BaseEvent* event = context.getEvent();
        // An event or its process can be null, so both are checked before the pid is read.
        if (event != nullptr && event->process && event->process->pid == kTrapPid) {
            throw std::runtime_error("trap sprung");
        }
        return true;
    }
};

// An unknown name throws, so a misspelt group fails the test at once instead of leaving its
// conditions without a provider.
rules::ProviderFactory hostFactoryOf(std::wstring_view group) {
    for (const rules::ProviderFactory& factory : rules::providerFactories()) {
        if (factory.group == group) {
            return factory;
        }
    }
    throw std::logic_error("no such group");
}

// The rules built in these tests name only these three components, so two real groups and the trap
// are enough.
ProviderFactoryList hostTestProviders() {
    return {hostFactoryOf(L"ProcessInfo"), hostFactoryOf(L"DnsInfo"),
            rules::ProviderFactory{
                L"Trap",
                [](const rules::ProviderServices&) -> std::unique_ptr<rules::IPropertiesProvider> {
                    return std::make_unique<HostThrowingProvider>();
                },
                false}};
}

// Counts the detections of processes whose command line holds "tool".
std::string thresholdOverDetections() {
    // Needs two detections within a minute. The action stands as an attribute outside any actions
    // list, a form hostRule cannot produce.
    return "<rule><description><name>Burst</name><category>Cat</category></description>"
           "<action name=\"ReportIncident\"/><definition><threshold count=\"2\" interval=\"1m\">"
           "<detection><definition><operations><operation type=\"Detection\"><condition "
           "component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"tool\"/></operation></operations></definition></detection></threshold>"
           "</definition></rule>";
}

// The storage decodes bodies when it replays them, so the XML has to be encoded on the way in.
std::string maskedBody(const std::string& xml) {
    return utils::encodeBase64WithXor(xml.data(), xml.size(), false);
}

class RozerededRulesEvaluatorTest : public testing::Test {
protected:
    RozerededRulesEvaluatorTest()
        : storage(std::make_unique<RulesEvaluationDataStorage>(&reporting, folder.path())) {}

    // A host keeps a plain pointer to the configuration, so this must not be called while one is
    // in use.
    void configure(const std::string& agentSection) {
        configuration = settings.make("[Agent]\n" + agentSection, &reporting);
    }
    // The family is ten times the id, so a failure of rule 2 is logged as 2/20 and an exclusion
    // for rule 1 names family 10. Each call adds its rule to those of other families and sets the
    // version of the whole store; after versions 3, 4, 5 and 6 the host reports 6.
    void storeRule(std::int32_t id, const std::string& xml, std::int32_t version = 3) {
        storage->storeRules(
            {version,
             {da::ChangedRule{id, id * 10, maskedBody(xml), true, std::nullopt, std::nullopt}}});
    }
    void storeExclusion(std::int32_t id, const std::string& xml, std::vector<int> families) {
        storage->storeExclusions(
            {4, {da::ChangedExclusion{id, maskedBody(xml), true, std::move(families)}}});
    }
    // Builds the host (with its first rebuild); false when that threw.
    void start(ProviderFactoryList providers = hostTestProviders()) {
        // A test that has not configured anything gets evaluation switched on by this setting.
        // With an empty Agent section the host passes batches on unevaluated.
        if (!configuration) {
            configure("EvaluateDetectionsOnServer=false\n");
        }
        auto recording = std::make_unique<HostRecordingStage>();
        // The host takes ownership of the stage below; this pointer lets the tests read it for as
        // long as the host lives.
        stage = recording.get();
        host = createRozerededRulesEvaluator(
            &reporting, configuration.get(), &modules, &endpoint, nullptr, &telemetry,
            storage.get(), std::move(recording), nullptr, false, std::move(providers));
    }
    // Hands the events to the host as one batch and returns what the next stage received.
    std::vector<std::string> run(std::vector<std::unique_ptr<BaseEvent>> events) {
        IOwnedBatchEventsConsumer::Batch batch = std::move(events);
        // Reads the recorded batches without the stage's lock, so this helper suits only tests
        // where no other thread feeds or rebuilds the host.
        const std::size_t before = stage->batches.size();
        EXPECT_TRUE(host->consumeBatch(batch));
        // Every batch, even an empty one, must give exactly one batch downstream. Otherwise back()
        // below would return an earlier result.
        EXPECT_EQ(stage->batches.size(), before + 1);
        return stage->batches.back();
    }
    // Picks the lines of one level in the order they were logged, so expected errors are not mixed
    // with debug output.
    std::vector<std::string> logged(int level) const {
        std::vector<std::string> lines;
        for (const auto& [lineLevel, text] : reporting.lines) {
            if (lineLevel == level) {
                lines.push_back(text);
            }
        }
        return lines;
    }

    RecordingReporting reporting;
    test_support::TempFolder folder;
    control_test::SettingsFiles settings;
    std::unique_ptr<ConfigurationManager> configuration;
    HostModuleCache modules;
    testing::NiceMock<MockEndpointClient> endpoint;
    testing::NiceMock<MockTelemetryClient> telemetry;
    std::unique_ptr<RulesEvaluationDataStorage> storage;
    HostRecordingStage* stage = nullptr;
    // Declared last so that it is destroyed first: it was given plain pointers to the storage,
    // configuration, mocks and reporting above.
    std::unique_ptr<RozerededRulesEvaluator> host;
};

// Takes an existing process, so several events can belong to the same one; hostDnsFrom makes a new
// process for each event.
std::unique_ptr<BaseEvent> hostDnsOf(const std::shared_ptr<ProcessInfo>& process,
                                     const std::wstring& query) {
    auto event = std::make_unique<DnsResolveEvent>(process, BaseEvent::Timestamp{});
    event->query = utils::ciwstring(query);
    // Risk scores are raised at the event's arrival time.
    event->internalTimestamp = BaseEvent::Timestamp{} + std::chrono::hours(1);
    return event;
}
std::unique_ptr<BaseEvent> hostStartOf(std::uint32_t pid) {
    return std::make_unique<ProcessEvent>(makeProcess(pid), BaseEvent::Timestamp{},
                                          kHostProcessStart);
}

TEST_F(RozerededRulesEvaluatorTest, WithEvaluationOffBatchesPassUnchanged) {
    configure("");
    // This rule would match the first event below, so a batch without an alarm line shows that
    // nothing was evaluated.
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    start();
    // A rebuild reports a state without versions and builds nothing.
    EXPECT_THAT(stage->batches, ElementsAre(ElementsAre("ProcessingStateEvent")));
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(1, L"alarm.test"), hostStartOf(2))),
                ElementsAre("DnsResolveEvent alarm.test", "ProcessEvent"));
    EXPECT_THAT(run({}), IsEmpty());
    EXPECT_EQ(stage->finishes, 0);
    // A policy change brings another rebuild, which reports its state even while evaluation is
    // off.
    host->onPolicyChanged();
    EXPECT_THAT(stage->batches.back(), ElementsAre("ProcessingStateEvent"));
}

// One event per outcome: no rule, drop alone, detection alone, both together, and store. The pids
// differ, so no event shares a process with another.
TEST_F(RozerededRulesEvaluatorTest, EventsStayOrGoAsTheMaskAndTheRulesSay) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    storeRule(2, hostRule("Both", dnsRequestTo("both.test"), {"TriggerDetection", "DropEvent"}), 4);
    storeRule(3, hostRule("Drop", dnsRequestTo("drop.test"), {"DropEvent"}), 5);
    storeRule(4, hostRule("Store", dnsRequestTo("store.test"), {"StoreEvent"}), 6);
    start();
    EXPECT_THAT(stage->batches, ElementsAre(ElementsAre("ProcessingStateEvent 6/0/5/6")));

    // The host receives the batch by reference and may empty or rearrange it, so each run builds a
    // fresh set.
    const auto everyCase = [] {
        return hostBatchOf(hostStartOf(9), hostDnsFrom(10, L"plain.test"),
                           hostDnsFrom(11, L"drop.test"), hostDnsFrom(12, L"alarm.test"),
                           hostDnsFrom(13, L"both.test"), hostDnsFrom(14, L"store.test"));
    };
    // Kept kinds: an event goes only on a drop request without a detection or store request.
    EXPECT_THAT(
        run(everyCase()),
        ElementsAre("ProcessEvent", "DnsResolveEvent plain.test",
                    // dropped: replaced by what its rules produced, without the drop
                    "RuleHitCount rule=3", "DnsResolveEvent alarm.test",
                    "RuleActivatedAlarmEvent rule=1", "RuleHitCount rule=1",
                    // a detection outweighs the drop, which travels on
                    "DnsResolveEvent both.test", "DropEvent rule=2",
                    "RuleActivatedAlarmEvent rule=2", "RuleHitCount rule=2",
                    "DnsResolveEvent store.test", "StoreEvent rule=4", "RuleHitCount rule=4"));

    // Masked kinds travel only when a rule asks to store them.
    configuration->setPolicyValue(L"Agent.FilterOutDatabaseEvents", kHostDnsBit);
    // The mask applies from the next batch, with no rebuild in between. Compared with the run
    // above only plain.test disappears: the detections and the stored event stay, the dropped one
    // was gone already, and process events do not carry the DNS bit.
    EXPECT_THAT(
        run(everyCase()),
        ElementsAre("ProcessEvent", "RuleHitCount rule=3", "DnsResolveEvent alarm.test",
                    "RuleActivatedAlarmEvent rule=1", "RuleHitCount rule=1",
                    "DnsResolveEvent both.test", "DropEvent rule=2",
                    "RuleActivatedAlarmEvent rule=2", "RuleHitCount rule=2",
                    "DnsResolveEvent store.test", "StoreEvent rule=4", "RuleHitCount rule=4"));
}

TEST_F(RozerededRulesEvaluatorTest, AnInvalidMaskIsLoggedOnceAndFiltersNothing) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    start();
    configuration->setPolicyValue(L"Agent.FilterOutDatabaseEvents", std::uint32_t{0x8000});
    // Two batches under the same bad mask show that the error is logged once and not for each
    // batch, and that DNS events still get through.
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"plain.test"))),
                    ElementsAre("DnsResolveEvent plain.test"));
    }
    EXPECT_THAT(logged(ReportingLevelError),
                ElementsAre("RozerededRulesEvaluator: Agent.FilterOutDatabaseEvents 32768 is not a "
                            "valid event filter mask; no event kind is filtered out"));
}

// Events from hostDnsFrom have the command line "tool" by default, which is what lets the
// detection of rule 1 match both rules over detections. Only rule 2 may answer, so no output line
// may name rule 3.
TEST_F(RozerededRulesEvaluatorTest, DetectionsPassTheExtendedIncidentRulesOnceMore) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    storeRule(2, thresholdOverDetections(), 4);
    // An ordinary rule over detections stays out of the second pass.
    storeRule(3,
              hostRule("Plain over detections",
                       "<definition><operations><operation type=\"Detection\"><condition "
                       "component=\"ProcessInfo\" property=\"CommandLine\" "
                       "condition=\"contains\" value=\"tool\"/></operation></operations>"
                       "</definition>",
                       {"TriggerDetection"}),
              5);
    start();
    // The threshold rule sees detections only, after the batch's own results.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"), hostDnsFrom(11, L"plain.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "DnsResolveEvent plain.test",
                            "RuleMatchedThresholdHitEvent rule=2"));
    // Every rule applies again to the next batch; an empty batch has nothing to count.
    EXPECT_THAT(run({}), IsEmpty());
    // A single detection already gives a threshold line although the rule asks for two, so this
    // line marks a detection that was counted, not a threshold that was reached.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(12, L"alarm.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "RuleMatchedThresholdHitEvent rule=2"));
}

TEST_F(RozerededRulesEvaluatorTest, AFailedEvaluationPassesTheRestOnUnevaluated) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    storeRule(2,
              hostRule("Trap",
                       "<definition><operations><operation type=\"DnsRequest\"><condition "
                       "component=\"Trap\" property=\"Trip\" condition=\"is\" value=\"true\"/>"
                       "</operation></operations></definition>",
                       {"DropEvent"}),
              4);
    start();
    // With DNS events masked, an evaluated event without a detection would disappear. That the
    // last two come through shows they skipped the filter as well as the rules.
    configuration->setPolicyValue(L"Agent.FilterOutDatabaseEvents", kHostDnsBit);
    // The first event matches both rules and stays because a detection outweighs a drop. The
    // second throws while binding, and the third, though its query matches rule 1, is no longer
    // evaluated: two events passed on, as the log says.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"),
                                hostDnsFrom(HostThrowingProvider::kTrapPid, L"x"),
                                hostDnsFrom(12, L"alarm.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "DropEvent rule=2", "RuleHitCount rule=2",
                            // the failed one and the rest, masked kind or not
                            "DnsResolveEvent x", "DnsResolveEvent alarm.test"));
    EXPECT_THAT(logged(ReportingLevelError),
                ElementsAre("RozerededRulesEvaluator: evaluating an event failed (trap sprung); 2 "
                            "events of the batch passed on unevaluated"));
    // The host goes on evaluating.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(12, L"alarm.test"), hostDnsFrom(13, L"plain.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "DropEvent rule=2", "RuleHitCount rule=2",
                            "RuleHitCount rule=2"));
}

// What passes on unevaluated after a failure still makes the next stage write out.
TEST_F(RozerededRulesEvaluatorTest, AfterAFailureWhatPassesOnStillMakesTheNextStageWriteOut) {
    // Trip is true for every DNS request, so this rule is evaluated on the first event of each
    // batch below and throws for the trap's pid.
    const std::string trapOnDnsRequests =
        "<definition><operations><operation type=\"DnsRequest\"><condition component=\"Trap\" "
        "property=\"Trip\" condition=\"is\" value=\"true\"/></operation></operations>"
        "</definition>";
    storeRule(1, hostRule("Trap", trapOnDnsRequests, {"DropEvent"}));
    start();
    // Neither remaining event calls for a write-out, so the failure alone must not cause one.
    run(hostBatchOf(hostDnsFrom(HostThrowingProvider::kTrapPid, L"x"),
                    hostDnsFrom(11, L"plain.test")));
    EXPECT_EQ(stage->finishes, 0);
    // The trap comes first, so the kill event behind it is never evaluated. The one finish shows
    // that events passed on after a failure still count for the write-out.
    run(hostBatchOf(hostDnsFrom(HostThrowingProvider::kTrapPid, L"x"),
                    std::make_unique<KillProcessEvent>(makeProcess(13), BaseEvent::Timestamp{},
                                                       TriggeredRule{}, false, false)));
    EXPECT_EQ(stage->finishes, 1);
}

TEST_F(RozerededRulesEvaluatorTest, AFailedSecondPassStillRestoresEveryRule) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    // Only the detections reach the trap, in the second pass.
    storeRule(2,
              "<rule><description><name>Trapped burst</name><category>Cat</category>"
              "</description><action name=\"ReportIncident\"/><definition><threshold "
              "count=\"2\" interval=\"1m\"><detection><definition><operations><operation "
              "type=\"Detection\"><condition component=\"Trap\" property=\"Trip\" "
              "condition=\"is\" value=\"true\"/></operation></operations></definition>"
              "</detection></threshold></definition></rule>",
              4);
    start();
    // The trap's pid gets through the first pass because no rule over DNS requests reads Trip. The
    // batch keeps its own results, and only the threshold line is lost.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(HostThrowingProvider::kTrapPid, L"alarm.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1"));
    EXPECT_THAT(logged(ReportingLevelError),
                ElementsAre("RozerededRulesEvaluator: the extended incident rules failed on 1 "
                            "detections. trap sprung"));
    // Rule 1 firing shows that the ordinary rules are back in force after a second pass that
    // threw, and rule 2 firing shows that the threshold rule still works.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(12, L"alarm.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "RuleMatchedThresholdHitEvent rule=2"));
}

TEST_F(RozerededRulesEvaluatorTest, SevereDetectionsAndMachineActionsMakeTheNextStageWriteOut) {
    // The two severities lie on either side of the default limit of 70, which itself counts as
    // severe.
    storeRule(1, hostRule("Low", dnsRequestTo("low.test"), {"TriggerDetection"}, "69"));
    storeRule(2, hostRule("High", dnsRequestTo("high.test"), {"TriggerDetection"}, "70"), 4);
    start();
    run(hostBatchOf(hostDnsFrom(10, L"low.test")));
    EXPECT_EQ(stage->finishes, 0);
    run(hostBatchOf(hostDnsFrom(11, L"high.test")));
    EXPECT_EQ(stage->finishes, 1);
    // A kill anywhere in a batch, whatever the evaluation.
    run(hostBatchOf(hostDnsFrom(12, L"plain.test"),
                    std::make_unique<KillProcessEvent>(makeProcess(13), BaseEvent::Timestamp{},
                                                       TriggeredRule{}, false, false),
                    hostDnsFrom(14, L"plain.test")));
    // Finishes add up over the whole test, so this is one more than after the severe detection.
    EXPECT_EQ(stage->finishes, 2);
}

// Names are accepted in any letter case, and a number only if it equals one of the named scores:
// 40 and 1 are taken, while 55 falls back to 70. An unknown name and a number followed by other
// text fall back the same way.
TEST_F(RozerededRulesEvaluatorTest, FlushThresholdSetting) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"", 70},
        {"FlushAlarmsFromSeverity=MinWarningScore\n", 40},
        {"FlushAlarmsFromSeverity=minwarningSCORE\n", 40},
        {"FlushAlarmsFromSeverity=MININFOSCOREONE\n", 1},
        {"FlushAlarmsFromSeverity=MinThreatScore\n", 70},
        {"FlushAlarmsFromSeverity=40\n", 40},
        {"FlushAlarmsFromSeverity=1\n", 1},
        {"FlushAlarmsFromSeverity=55\n", 70},
        {"FlushAlarmsFromSeverity=Warning\n", 70},
        {"FlushAlarmsFromSeverity=40x\n", 70},
    };
    for (const auto& [text, expected] : cases) {
        configure(text);
        // Lives for one turn of the loop, so it is gone before the next configure replaces the
        // configuration it points to. It gets no property groups because only the setting is read.
        const RozerededRulesEvaluator evaluator(
            &reporting, configuration.get(), &modules, &endpoint, nullptr, &telemetry,
            storage.get(), std::make_unique<HostRecordingStage>(), nullptr, false, {});
        EXPECT_EQ(evaluator.flushAlarmsFromSeverity(), expected) << text;
    }
}

TEST_F(RozerededRulesEvaluatorTest, StoredRulesAndExclusionsAreReplayedAsFarAsTheyLoad) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    // Cut off in the middle of a tag, so the rule cannot be parsed and family 20 ends up without a
    // loaded rule.
    storeRule(2, "<rule><broken", 4);
    // Families 10 (rule 1), 20 (rule 2, which failed) and 99 (no rule).
    storeExclusion(7, hostRule("Not this one", dnsRequestTo("alarm.test"), {}), {99, 20});
    // Lifts rule 1 for processes whose command line is exactly "excluded". Of the two alarm.test
    // events below, the first raises the alarm, and the second passes with a hit count for
    // exclusion 8 in its place.
    storeExclusion(8,
                   hostRule("Only pid 11",
                            "<definition><process><condition component=\"ProcessInfo\" "
                            "property=\"CommandLine\" condition=\"is\" "
                            "value=\"excluded\"/></process></definition>",
                            {}),
                   {10});
    start();
    EXPECT_THAT(logged(ReportingLevelError), ElementsAre("Failed parsing stored rule 2/20"));
    const std::vector<std::string> debug = logged(ReportingLevelDebug);
    // Neither family of exclusion 7 has a loaded rule, so it is logged and left out of the count
    // of loaded exclusions checked next.
    EXPECT_THAT(debug, testing::Contains("Failed adding exclusion with id 7 to rule. Couldn't find "
                                         "rule with familyId 99"));
    EXPECT_THAT(debug, testing::Contains(testing::MatchesRegex(
                           "1 rules \\([0-9]+/[0-9]+ conditions\\) and 1 exclusions loaded in "
                           "[0-9]+ms\\. ")));
    EXPECT_THAT(
        run(hostBatchOf(hostDnsFrom(10, L"alarm.test"),
                        hostDnsFrom(11, L"alarm.test", L"excluded"))),
        ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                    "RuleHitCount rule=1", "DnsResolveEvent alarm.test", "RuleHitCount rule=8"));
}

using test_support::runOnSmallStack;

// Wraps one condition in the given number of "and" operators, closing as many as it opens. With
// zero operators the text equals that of dnsRequestTo.
std::string dnsRequestNestedIn(std::size_t operators, const std::string& query) {
    std::string xml = "<definition><operations><operation type=\"DnsRequest\">";
    for (std::size_t i = 0; i < operators; ++i) {
        xml += "<operator type=\"and\">";
    }
    xml += "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"" +
           query + "\"/>";
    for (std::size_t i = 0; i < operators; ++i) {
        xml += "</operator>";
    }
    return xml + "</operation></operations></definition>";
}

// A rule nested deeper than the engine allows is one bad rule, not a crash at every start:
// the others load, also on a thread with a small stack.
TEST_F(RozerededRulesEvaluatorTest, DeeplyNestedStoredRulesAreRefusedAndTheOthersLoad) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    // 20000 and 300 levels are both refused and 64 still loads, so the test covers an extreme
    // depth, one moderately past the limit and one that is allowed.
    storeRule(2, hostRule("Deep", dnsRequestNestedIn(20000, "deep.test"), {"TriggerDetection"}));
    storeRule(3, hostRule("Deeper", dnsRequestNestedIn(300, "deep.test"), {"TriggerDetection"}));
    storeRule(
        4, hostRule("Deepest allowed", dnsRequestNestedIn(64, "edge.test"), {"TriggerDetection"}));
    // Recursion over 20000 levels could not fit in 256 KiB, so the start survives only if the
    // depth is checked before the parser goes that deep.
    runOnSmallStack(256 * 1024, [this] { start(); });
    // Stops here if the host was never created, since the run below would otherwise use a null
    // pointer.
    ASSERT_NE(host, nullptr);
    EXPECT_THAT(logged(ReportingLevelError),
                ElementsAre("Failed parsing stored rule 2/20", "Failed parsing stored rule 3/30"));
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"), hostDnsFrom(10, L"edge.test"),
                                hostDnsFrom(10, L"deep.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "DnsResolveEvent edge.test",
                            "RuleActivatedAlarmEvent rule=4", "RuleHitCount rule=4",
                            "DnsResolveEvent deep.test"));
}

TEST_F(RozerededRulesEvaluatorTest, WithoutLoadedRulesNoExclusionIsRead) {
    storeRule(2, "not xml at all");
    storeExclusion(7, hostRule("X", dnsRequestTo("a"), {}), {99});
    start();
    const std::vector<std::string> debug = logged(ReportingLevelDebug);
    EXPECT_THAT(debug, testing::Contains("No rules were loaded"));
    // Had the exclusion been read, family 99 would have produced the same "couldn't find rule"
    // message as in the replay test.
    EXPECT_THAT(debug, testing::Not(testing::Contains(HasSubstr("exclusion with id 7"))));
}

TEST_F(RozerededRulesEvaluatorTest, AFailedRebuildKeepsThePreviousRulesInForce) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    // Static, so the factory's lambda can read it without a capture. It outlives the test, which
    // is why it is set again before the first start.
    static bool failNext = false;
    ProviderFactoryList providers = hostTestProviders();
    providers.push_back(rules::ProviderFactory{
        L"Failing",
        [](const rules::ProviderServices&) -> std::unique_ptr<rules::IPropertiesProvider> {
            if (failNext) {
                throw std::runtime_error("no provider");
            }
            return std::make_unique<HostThrowingProvider>();
        },
        false});
    failNext = false;
    start(std::move(providers));
    // Uses the same id and so the same family, which makes this revision replace the stored alarm
    // rule. The running engine still holds the old one.
    storeRule(1, hostRule("Other", dnsRequestTo("other.test"), {"TriggerDetection"}), 4);
    failNext = true;
    // The failure reaches the caller instead of being swallowed, and only for the rebuild in which
    // the provider cannot be made.
    EXPECT_THROW(host->reloadEngine(), std::runtime_error);
    failNext = false;
    // Each rebuild reported its state, the failed one too.
    EXPECT_THAT(stage->batches, ElementsAre(ElementsAre("ProcessingStateEvent 3/0/5/6"),
                                            ElementsAre("ProcessingStateEvent 4/0/5/6")));
    // The old revision still answers: alarm.test raises the alarm and other.test does not,
    // although the store already holds version 4.
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"), hostDnsFrom(11, L"other.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1", "DnsResolveEvent other.test"));
    // Nothing is stored again; a rebuild with working providers is enough to bring the waiting
    // revision into force, and the two queries swap roles.
    host->reloadEngine();
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"), hostDnsFrom(11, L"other.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "DnsResolveEvent other.test",
                            "RuleActivatedAlarmEvent rule=1", "RuleHitCount rule=1"));
}

TEST_F(RozerededRulesEvaluatorTest, AProcessEndLetsItsRiskScoreRiseAgain) {
    // A process rule: a repeatable operation would raise the score at every match.
    storeRule(1, hostRule("Risk",
                          "<definition><process><condition component=\"ProcessInfo\" "
                          "property=\"CommandLine\" condition=\"contains\" value=\"risky\"/>"
                          "</process></definition>",
                          {"TriggerDetection", "<action value=\"5\">IncreaseRiskScore</action>"}));
    start();
    const auto process = makeProcess(50, L"/bin/tool", 1, {}, L"risky");
    const auto otherPidExec = makeProcess(51);
    // Puts pid 51 under pid 50, so the exec event used below belongs to a child and not to a new
    // image of the risky process.
    otherPidExec->setParent(process, ~std::uint32_t{0});
    // Places the given process event, if there is one, ahead of a DNS event of the risky process
    // in a single batch, and counts the score increases that come out. The order matters: an end
    // must be seen before the event that may raise the score again.
    const auto increasesIn = [&](std::unique_ptr<BaseEvent> first) {
        std::vector<std::unique_ptr<BaseEvent>> batch;
        if (first) {
            batch.push_back(std::move(first));
        }
        batch.push_back(hostDnsOf(process, L"risk.test"));
        const std::vector<std::string> lines = run(std::move(batch));
        return std::count(lines.begin(), lines.end(), "RiskScoreIncreasedEvent rule=1");
    };
    const auto processEvent = [](const std::shared_ptr<ProcessInfo>& of, std::uint32_t type) {
        return std::make_unique<ProcessEvent>(of, BaseEvent::Timestamp{}, type);
    };
    // A rule raises a process's score once, until the process is seen to end; the exec of a
    // child with a pid of its own ends nothing.
    EXPECT_EQ(increasesIn(nullptr), 1);
    EXPECT_EQ(increasesIn(nullptr), 0);
    EXPECT_EQ(increasesIn(processEvent(otherPidExec, kHostProcessPosixExec)), 0);
    // The end of the process itself clears what was remembered, so the DNS event later in the same
    // batch raises the score once more.
    EXPECT_EQ(increasesIn(processEvent(process, kHostProcessTerminate)), 1);
}

// One thread sends events through the queue while another rebuilds the engine. Each event must
// come out exactly once, and each matching event must raise its alarm whichever engine evaluates
// it.
TEST_F(RozerededRulesEvaluatorTest, RebuildsWhileBatchesFlowLoseNothing) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    start();
    // Taken before the host is moved into the queue, and usable only while the queue lives. The
    // rebuilding thread is joined before the queue goes out of scope.
    IRozerededRulesEvaluator* rulesHost = host.get();
    // The queue owns the host from here on.
    AsyncEventsQueue queue(std::move(host), &reporting);
    std::thread rebuilds([rulesHost] {
        for (int i = 0; i < 10; ++i) {
            rulesHost->reloadEngine();
        }
    });
    constexpr int kEvents = 200;
    for (int i = 0; i < kEvents; ++i) {
        // The temporary event is destroyed at the end of this statement, so the queue cannot go on
        // using the pointer after the call. Every tenth query matches the rule.
        queue.consume(hostDnsFrom(100 + i, i % 10 == 0 ? L"alarm.test" : L"plain.test").get());
    }
    // Joining first and flushing second means no rebuild is running and no event is waiting when
    // the totals are taken.
    rebuilds.join();
    queue.flush();
    std::lock_guard lock(stage->mutex);
    int dns = 0;
    int alarms = 0;
    int states = 0;
    for (const auto& batch : stage->batches) {
        for (const std::string& line : batch) {
            dns += line.starts_with("DnsResolveEvent") ? 1 : 0;
            alarms += line.starts_with("RuleActivatedAlarmEvent") ? 1 : 0;
            states += line.starts_with("ProcessingStateEvent") ? 1 : 0;
        }
    }
    EXPECT_EQ(dns, kEvents);
    EXPECT_EQ(alarms, kEvents / 10);
    // One state for the first rebuild in start and one for each of the ten reloads.
    EXPECT_EQ(states, 11);
}

TEST_F(RozerededRulesEvaluatorTest, ARestartReplaysTheStoredRules) {
    storeRule(1, hostRule("Alarm", dnsRequestTo("alarm.test"), {"TriggerDetection"}));
    // Closes the files before the next line opens them. Assigning straight away would build the
    // second storage while the first still held the folder.
    storage.reset();
    storage = std::make_unique<RulesEvaluationDataStorage>(&reporting, folder.path());
    // With the agent's own property groups.
    start(agentProviderFactories());
    EXPECT_THAT(run(hostBatchOf(hostDnsFrom(10, L"alarm.test"))),
                ElementsAre("DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=1",
                            "RuleHitCount rule=1"));
}

// Every known group must be in the agent's list. The order is sampled at both ends and at index
// 16, so moving a group across one of these places fails here.
TEST(RozerededRulesEvaluatorProviders, EveryGroupInTheAgentsOrder) {
    const ProviderFactoryList agent = agentProviderFactories();
    std::vector<std::wstring_view> groups;
    for (const rules::ProviderFactory& factory : agent) {
        groups.push_back(factory.group);
    }
    // A misspelt name would leave its group out unnoticed.
    for (const rules::ProviderFactory& factory : rules::providerFactories()) {
        EXPECT_THAT(groups, testing::Contains(factory.group))
            << std::string(factory.group.begin(), factory.group.end());
    }
    ASSERT_EQ(groups.size(), 38u);
    EXPECT_EQ(groups.front(), L"FileItem");
    EXPECT_EQ(groups[16], L"SystemInfo");
    EXPECT_EQ(groups.back(), L"PnPDeviceInfo");
}

TEST(RozerededEventFilters, MaskBitsPerEventKind) {
    const auto process = makeProcess(5);
    const DnsResolveEvent dns(process, BaseEvent::Timestamp{});
    const SystemApiCallEvent apiCall(process, BaseEvent::Timestamp{});
    const ProcessEvent start(process, BaseEvent::Timestamp{}, kHostProcessStart);
    struct MaskCase {
        const BaseEvent* event;
        std::uint32_t mask;
        bool filtered;
    };
    // Clearing only the DNS bit from 0x7fff lets a DNS event through, and setting every bit
    // filters it out. A system API call goes by the 8192 bit and not by 0x4000, and a process
    // start is kept under any of these bits.
    for (const MaskCase& c : std::vector<MaskCase>{{&dns, 0, false},
                                                   {&dns, 16, true},
                                                   {&dns, 0x7fff & ~16u, false},
                                                   {&dns, 0xffffffff, true},
                                                   {&apiCall, 8192, true},
                                                   {&apiCall, 0x4000, false},
                                                   {&start, 0xffffffff, false}}) {
        EventFilter filter{EventFilterFlags(c.mask)};
        // Accepting the filter returns its verdict, where true means the event is filtered out.
        EXPECT_EQ(c.event->accept(filter), c.filtered) << hostEventLine(*c.event) << " " << c.mask;
    }
}

// A process, a record of the same pid above it (what an exec leaves) and a child of it.
struct ProcessFamily {
    std::shared_ptr<ProcessInfo> parent;
    std::shared_ptr<ProcessInfo> sameImage;
    std::shared_ptr<ProcessInfo> child;
};

// Both other records hang directly below the parent. With 30 and 31, parent and sameImage share
// pid 30, and the child has pid 31.
ProcessFamily familyOf(std::uint32_t pid, std::uint32_t childPid) {
    ProcessFamily family{makeProcess(pid), makeProcess(pid), makeProcess(childPid)};
    family.sameImage->setParent(family.parent, ~std::uint32_t{0});
    family.child->setParent(family.parent, ~std::uint32_t{0});
    return family;
}

TEST(RozerededEventFilters, TerminatedProcesses) {
    const auto [parent, sameImage, child] = familyOf(30, 31);
    const auto endOf = [](const std::shared_ptr<ProcessInfo>& process, std::uint32_t type) {
        return ProcessEvent(process, BaseEvent::Timestamp{}, type);
    };
    EXPECT_EQ(tryGetTerminatedProcess(
                  std::make_unique<ProcessEvent>(endOf(child, kHostProcessTerminate)).get()),
              child);
    // An end found by enumerating processes counts like a termination that was seen to happen.
    const ProcessEvent enumeratedEnd = endOf(child, kHostProcessEnumeratedEnd);
    EXPECT_EQ(tryGetTerminatedProcess(&enumeratedEnd), child);
    // An exec replaces the image of the record with the same pid above it.
    const ProcessEvent exec = endOf(sameImage, kHostProcessPosixExec);
    EXPECT_EQ(tryGetTerminatedProcess(&exec), parent);
    const ProcessEvent execOfChild = endOf(child, kHostProcessPosixExec);
    // Here the record above has a different pid, 30 against 31, so the exec replaces nothing and
    // no process is reported as ended.
    EXPECT_EQ(tryGetTerminatedProcess(&execOfChild), nullptr);
    const ProcessEvent start = endOf(child, kHostProcessStart);
    EXPECT_EQ(tryGetTerminatedProcess(&start), nullptr);
    const DnsResolveEvent dns(child, BaseEvent::Timestamp{});
    EXPECT_EQ(tryGetTerminatedProcess(&dns), nullptr);
}

// The host's one visit per event: the filter's answer, and what the event ends, which a later
// event's visit must not keep.
TEST(RozerededEventFilters, OneVisitAnswersTheMaskAndTheProcessEnd) {
    const auto [parent, sameImage, child] = familyOf(40, 41);
    const ProcessEvent end(child, BaseEvent::Timestamp{}, kHostProcessTerminate);
    const ProcessEvent exec(sameImage, BaseEvent::Timestamp{}, kHostProcessPosixExec);
    const ProcessEvent start(child, BaseEvent::Timestamp{}, kHostProcessStart);
    // An end event without a process record has nothing to hand back, so it must be answered like
    // an event that ends nothing.
    const ProcessEvent endWithoutRecord(nullptr, BaseEvent::Timestamp{}, kHostProcessTerminate);
    const DnsResolveEvent dns(child, BaseEvent::Timestamp{});
    struct VisitCase {
        const BaseEvent* event;
        bool filtered;
        // Null when the event ends no process; otherwise the address of the expected record.
        const std::shared_ptr<ProcessInfo>* ended;
    };
    // The order is part of the test, since one visitor sees them all. A DNS event follows the
    // first end, and an end without a record follows the last one, so an answer kept from the
    // visit before would show in both places.
    const std::vector<VisitCase> cases{{&end, false, &child},   {&dns, true, nullptr},
                                       {&exec, false, &parent}, {&start, false, nullptr},
                                       {&end, false, &child},   {&endWithoutRecord, false, nullptr},
                                       {&dns, true, nullptr}};
    EventFilter::AndProcessEnd visit{EventFilterFlags(16)};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const VisitCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << "visit " << i << ": " << hostEventLine(*c.event));
        EXPECT_EQ(visit.filteredOut(*c.event), c.filtered);
        EXPECT_EQ(visit.ended() == nullptr, c.ended == nullptr);
        // A mismatch has been reported by the check above. This guard only keeps the comparison
        // from reading through a null pointer.
        if (visit.ended() != nullptr && c.ended != nullptr) {
            EXPECT_EQ(*visit.ended(), *c.ended);
        }
    }
}

TEST(RozerededEventFilters, WhatMakesTheNextStageWriteOut) {
    const auto process = makeProcess(5);
    const auto alarmOf = [&](std::int32_t score) {
        return RuleActivatedAlarmEvent(process, BaseEvent::Timestamp{}, TriggeredRule{},
                                       TriggeredAlarmContext(score, boost::uuids::uuid{}));
    };
    // The limit is inclusive: an alarm with score 69 does not call for a write-out, and one with
    // 70 does. A shutdown calls for it without any score, while a store request does not.
    FlushRequired flush(70);
    EXPECT_FALSE(alarmOf(69).accept(flush));
    EXPECT_TRUE(alarmOf(70).accept(flush));
    EXPECT_TRUE(ShutdownEvent(process, BaseEvent::Timestamp{}, TriggeredRule{}).accept(flush));
    EXPECT_FALSE(StoreEvent(process, BaseEvent::Timestamp{}, TriggeredRule{}).accept(flush));
}

}  // namespace

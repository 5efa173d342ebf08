/*
 * Drives the rule evaluator from rule XML to emitted events and compares the result as lines of
 * text. The fixture parses XML into an engine, creates an evaluator from it and feeds events to
 * that evaluator, whose output lands in a recording consumer shared by the evaluators of a test.
 * Rules and exclusions are added, and exclusions attached, before the evaluator is created.
 * Process rules remember what already fired for a process, so the tests depend on event order and
 * on using a fresh process where a rule must fire again. Some expected hashes and UUID checks come
 * from a Python script run during the test.
 */
#include "rules/engine/RuleEvaluator.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/core/demangle.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/providers/PropertyProviders.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace rules {
namespace {

using test_support::makeProcess;

// startOf and endOf pass these to ProcessEvent. An evaluator acts on the first, while its consume
// returns false for the second and emits nothing.
constexpr std::uint32_t kStartType = 1;
constexpr std::uint32_t kEndType = 2;
constexpr machine_data::OsFamily kOsx = 1;
// An evaluator created with this value tries Windows rules, OSX rules and rules without an os
// element. With kOsx the Windows rules drop out and the other two kinds stay.
constexpr machine_data::OsFamily kAnyOs = 3;

// The text goes into the attribute unescaped, so it must not hold quotes, ampersands or angle
// brackets. "contains" matches a part of the command line: "tool" is found in "tool --run".
std::string commandLineContains(const std::string& text) {
    return "<condition component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"" +
           text + "\"/>";
}
// The property has a value on a DNS request. Placed in a process definition and tried on another
// kind of event, the condition is neither true nor false, which ExclusionOutcomes uses for its
// undetermined case.
std::string dnsQueryIs(const std::string& text) {
    return "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"" +
           text + "\"/>";
}
std::string evalProcessDefinition(const std::string& conditions) {
    return "<definition><process>" + conditions + "</process></definition>";
}
// The type selects the events on which the conditions are tried: "DnsRequest" for a DNS lookup,
// "CreateProcess" for the start of a child process.
std::string evalOperationDefinition(const std::string& type, const std::string& conditions) {
    return "<definition><operations><operation type=\"" + type + "\">" + conditions +
           "</operation></operations></definition>";
}
std::string actionsXml(const std::vector<std::string>& names) {
    std::string xml = "<actions>";
    for (const std::string& name : names) {
        // A name that begins with '<' is taken as finished XML, so an action with attributes, such
        // as IncreaseRiskScore with its value, can stand in the same list as plain names. front()
        // needs a character to read, so a name must not be empty.
        xml += name.front() == '<' ? name : "<action>" + name + "</action>";
    }
    // An empty list still gives an empty actions element, which is what the exclusions here are
    // built with.
    return xml + "</actions>";
}
// The last argument is raw XML placed inside the description element after the category. Tests
// pass an os or a guid element through it.
std::string evalRuleXml(const std::string& name, const std::string& definition,
                        const std::vector<std::string>& actions,
                        const std::string& description = "") {
    return "<rule><description><name>" + name + "</name><category>Cat</category>" + description +
           "</description>" + definition + actionsXml(actions) + "</rule>";
}

// One line per event: its class and what a reader of the output checks.
std::string describeEvent(const BaseEvent& event) {
    // typeid on a reference to a polymorphic object gives the class of the object itself, so the
    // line starts with the emitted class and not with BaseEvent. The expected strings depend on
    // the demangled form of that name.
    std::string line = boost::core::demangle(typeid(event).name());
    // Hit counts are finished here, so their lines carry neither a pid nor a hash, whatever else
    // the event holds.
    if (const auto* hit = dynamic_cast<const RuleHitCount*>(&event)) {
        return line + fmt::format(" rule={} exclusion={} enabled={}", hit->key.ruleId,
                                  hit->key.isExclusion, hit->key.isEnabled);
    }
    if (const auto* triggered = dynamic_cast<const TriggeredRule*>(&event)) {
        line += fmt::format(" rule={}", triggered->ruleId);
    }
    if (const auto* hit = dynamic_cast<const RuleMatchInfo*>(&event)) {
        line += fmt::format(" rule={}", hit->ruleId);
        // Steps are looked for inside the match branch so that the step number falls between rule
        // and hash, as in "rule=7 step=0/2 hash=...". A threshold hit fails this cast and goes
        // straight on to its hash.
        if (const auto* step = dynamic_cast<const SequenceStepInfo*>(&event)) {
            line += fmt::format(" step={}/{}", step->currentStep, step->sequenceStepCount);
        }
        line += fmt::format(
            " hash={} alarm={} at={}",
            utils::toHex(hit->aggregateHash.data(), hit->aggregateHash.size(), false, '\0'),
            boost::uuids::to_string(hit->alarmUuid), hit->triggerTime.time_since_epoch().count());
        // A trigger time that differs from the event's own timestamp adds this suffix. No expected
        // line contains it, so each compared match line also asserts that the two times are equal.
        if (hit->triggerTime != event.timestamp) {
            line += " (event stamped otherwise)";
        }
    }
    // An event without a process gets no pid, which is why the expected line for
    // MarkAsResolvedEvent ends after its rule.
    if (event.process) {
        line += fmt::format(" pid={}", event.process->pid);
    }
    if (const auto* block = dynamic_cast<const BlockProcessExecutableEvent*>(&event)) {
        line += fmt::format(" clean={} parent={}", block->shouldClean, block->blockParentProcess);
    }
    // The pid printed above is that of the process to be killed, and the flag tells why it was
    // chosen: "pid=30 parent=true" is the kill of process 31's parent.
    if (const auto* kill = dynamic_cast<const KillProcessEvent*>(&event)) {
        line += fmt::format(" parent={}", kill->isParentProcess);
    }
    return line;
}

// Keeps two parallel lists, so events[i] is the object that lines[i] describes. Tests compare the
// lines first and then cast the object at the same index to check its fields.
class RecordingConsumer : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        lines.push_back(describeEvent(*event));
        // consume gets a bare pointer and takes no ownership, so a clone is stored. That lets a
        // test inspect the event after the evaluator has returned.
        events.push_back(event->clone());
        return true;
    }
    // Hands over the lines and empties both lists together, which keeps their indexes aligned for
    // the next batch. References into events are dead after this call, so copy what is still
    // needed before it.
    std::vector<std::string> take() {
        events.clear();
        return std::exchange(lines, {});
    }

    std::vector<std::string> lines;
    std::vector<std::unique_ptr<BaseEvent>> events;
};

class RuleEvaluatorTest : public ::testing::Test {
protected:
    RuleEvaluatorTest() { resetEngine(); }

    // Replaces the engine with one that has no rules and knows just the process and DNS
    // properties. Reported lines, recorded output and parsed documents are left alone, so a test
    // that calls this in a loop clears the report lines itself when it checks them.
    void resetEngine() {
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        providers.push_back(createProcessInfoProvider());
        providers.push_back(createDnsInfoProvider());
        engine = createRulesEngine(&reporting, nullptr, &telemetry, nullptr, std::move(providers));
    }

    // Returns void because gtest's ASSERT macros leave the enclosing function with a plain return.
    // A rule that fails to load therefore ends this helper and marks the test as failed, but the
    // test body goes on. The same number is passed for both id arguments.
    void addRule(std::int32_t id, const std::string& xml,
                 const std::optional<DiagnosticTask>& diagnostic = std::nullopt) {
        RuleMetadata metadata;
        utils::ErrorInfo error;
        ASSERT_TRUE(engine->addRuleFromXml(metadata, parse(xml), id, id, RuleGuidSet(), error, true,
                                           std::nullopt, diagnostic))
            << error.message.defaultText();
    }
    // Loading an exclusion does not yet tie it to a rule; attachExclusions does that by id. With
    // enabled set to false the exclusion is still tried and its hit is counted, but the rule fires
    // all the same.
    void addExclusion(std::int32_t id, const std::string& xml, bool enabled = true) {
        RuleMetadata metadata;
        utils::ErrorInfo error;
        ASSERT_TRUE(engine->addExclusionFromXml(metadata, parse(xml), id, error, enabled))
            << error.message.defaultText();
    }
    // A pugixml node is a handle into its document, so the document is stored in the fixture
    // before the node is returned; otherwise the node would dangle. The vector holds pointers, so
    // its growth does not move the documents themselves.
    pugi::xml_node parse(const std::string& xml) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        return documents.back()->document_element();
    }
    // Evaluators made here write to the fixture's one output, so lines of two evaluators would mix
    // unless the output is taken in between. The node may stay empty unless an aggregate hash has
    // to cover the computer.
    std::unique_ptr<IRuleEvaluator> evaluator(machine_data::OsFamily os = kOsx,
                                              std::shared_ptr<INode> node = {}) {
        return engine->createEvaluator(std::move(node), os, &output);
    }
    // Feeds the events and returns what came out, one group per event.
    std::vector<std::string> run(IRuleEvaluator& rules,
                                 const std::vector<std::shared_ptr<BaseEvent>>& stream) {
        for (const auto& event : stream) {
            rules.consume(event.get());
        }
        // Taking the output also destroys the cloned events. A test that needs their fields calls
        // consume itself and reads output.events before draining it.
        return output.take();
    }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& [level, text] : reporting.lines) {
            // Level 2 is the one under which the tests find the messages of actions that could not
            // be performed. The evaluation trace of an explained rule arrives under level 0 and is
            // left out here.
            if (level == 2) {
                lines.push_back(text);
            }
        }
        return lines;
    }

    // Members are destroyed in reverse order of declaration. The engine comes last, so it goes
    // first, while the reporting and telemetry objects whose addresses it was given still exist.
    // Keep it below them when adding members.
    RecordingReporting reporting;
    MockTelemetryClient telemetry;
    RecordingConsumer output;
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    std::unique_ptr<IEngine> engine;
};

// The timestamp is the epoch. A test that depends on time stamps its events afterwards or builds
// them itself.
std::shared_ptr<BaseEvent> startOf(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, kStartType);
}
std::shared_ptr<BaseEvent> endOf(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, kEndType);
}
std::shared_ptr<BaseEvent> dnsOf(const std::shared_ptr<ProcessInfo>& process,
                                 const std::wstring& query) {
    auto event = std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
    event->query = utils::ciwstring(query);
    return event;
}
// No operation rule in these tests matches this event, while process rules are still tried on it.
// That makes it the plain event for checking process rules alone.
std::shared_ptr<BaseEvent> apiCallOf(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_shared<SystemApiCallEvent>(process, BaseEvent::Timestamp{});
}

// Three kinds of rule see the same five events. Rule 1 fires once for the process, rule 2 fires at
// both lookups of evil.test, and rule 3, whose action is StoreEvent, fires at all five. That makes
// 1 + 2 + 5 = 8 firings and, with a hit count after each, the 16 lines expected below.
TEST_F(RuleEvaluatorTest, OncePerProcessUnlessTheOperationRepeatsOrTheEventIsStored) {
    addRule(1, evalRuleXml("Once", evalProcessDefinition(commandLineContains("tool")),
                           {"TriggerDetection"}));
    addRule(2, evalRuleXml("Dns", evalOperationDefinition("DnsRequest", dnsQueryIs("evil.test")),
                           {"TriggerDetection"}));
    addRule(3, evalRuleXml("Store", evalProcessDefinition(commandLineContains("tool")),
                           {"StoreEvent"}));
    const auto rules = evaluator();
    const auto p = makeProcess(10, L"/bin/tool", 1, {}, L"tool --run");
    EXPECT_EQ(run(*rules, {startOf(p), dnsOf(p, L"evil.test"), dnsOf(p, L"evil.test"),
                           dnsOf(p, L"good.test"), apiCallOf(p)}),
              (std::vector<std::string>{
                  // the process start
                  "RuleActivatedAlarmEvent rule=1 pid=10",
                  "RuleHitCount rule=1 exclusion=false enabled=true",
                  "StoreEvent rule=3 pid=10",
                  "RuleHitCount rule=3 exclusion=false enabled=true",
                  // each matching DNS request
                  "RuleActivatedAlarmEvent rule=2 pid=10",
                  "RuleHitCount rule=2 exclusion=false enabled=true",
                  "StoreEvent rule=3 pid=10",
                  "RuleHitCount rule=3 exclusion=false enabled=true",
                  "RuleActivatedAlarmEvent rule=2 pid=10",
                  "RuleHitCount rule=2 exclusion=false enabled=true",
                  "StoreEvent rule=3 pid=10",
                  "RuleHitCount rule=3 exclusion=false enabled=true",
                  // another request and an unclassified call: only the stored rule
                  "StoreEvent rule=3 pid=10",
                  "RuleHitCount rule=3 exclusion=false enabled=true",
                  "StoreEvent rule=3 pid=10",
                  "RuleHitCount rule=3 exclusion=false enabled=true",
              }));

    // Rules without a GUID are not counted for telemetry.
    EXPECT_TRUE(telemetry.metrics.empty());

    // A process end is refused and nothing is tried.
    EXPECT_FALSE(rules->consume(endOf(p).get()));
    // The run above has already drained the output, so a line found here could come only from the
    // process end.
    EXPECT_TRUE(output.take().empty());

    // Every provider that the events bound has forgotten them.
    const auto& providers = dynamic_cast<RuleEvaluator&>(*rules).setup().providers;
    // The size is asserted first because the loop below would pass without checking anything if
    // the map were empty.
    ASSERT_EQ(providers.size(), 2U);
    for (const auto& [name, provider] : providers) {
        EXPECT_FALSE(provider->isContextTouched());
    }
}

// A process rule on a value of the event (its hour, the detection of an alarm) that is False
// at one event of the process fires at its later event that meets it: such results are not
// kept for the process.
TEST_F(RuleEvaluatorTest, ProcessRulesOnValuesOfTheEventAreEvaluatedAtEveryEvent) {
    // Pins the zone until the test ends, so that the hour taken from the timestamp of `night` is
    // 23 on whatever machine the test runs.
    const test_support::ScopedTimeZone zone("UTC");
    // 2023-11-14 10:00 and 23:00 UTC.
    const BaseEvent::Timestamp morning{std::chrono::seconds(1'699'956'000)};
    // Divided by the 86400 seconds of a day, this leaves 82800, which is 23 hours. The morning
    // value leaves 36000, which is 10 hours, and both fall on the same day, so the hour is what
    // sets them apart.
    const BaseEvent::Timestamp night{std::chrono::seconds(1'700'002'800)};
    const auto condition = [](const std::string& component, const std::string& property,
                              const std::string& value) {
        return "<condition component=\"" + component + "\" property=\"" + property +
               "\" condition=\"is\" value=\"" + value + "\"/>";
    };
    using MakeEvent =
        std::function<std::shared_ptr<BaseEvent>(const std::shared_ptr<ProcessInfo>&, bool meets)>;
    // The event function builds the same kind of event in both variants. Its flag decides whether
    // the one value named by the condition matches, so a different outcome can be due to that
    // value alone.
    struct Case {
        const char* name;
        std::string condition;
        MakeEvent event;
    };
    const Case cases[] = {
        {"Hour", condition("DateTime", "Hour", "23"),
         [&](const std::shared_ptr<ProcessInfo>& process, bool meets) {
             auto event = std::make_shared<DnsResolveEvent>(process, meets ? night : morning);
             event->query = utils::ciwstring(L"example.test");
             return event;
         }},
        {"EndpointThreat", condition("Endpoint", "ThreatName", "eicar"),
         [](const std::shared_ptr<ProcessInfo>& process, bool meets) {
             MalwareDetection detection(TriggeredAlarmContext(75, boost::uuids::uuid{{7}}));
             // The rule asks for "eicar" and the event says "EICAR", so the case also needs the
             // comparison to ignore letter case. "Watched" against "watched" does the same for the
             // detection rule below.
             detection.malwareName = meets ? L"EICAR" : L"Other";
             return std::make_shared<MalwareAlarmEvent>(process, BaseEvent::Timestamp{}, 2u, 0, 0,
                                                        std::move(detection));
         }},
        {"OwnDetection", condition("TarvikDetection", "RuleName", "watched"),
         [](const std::shared_ptr<ProcessInfo>& process, bool meets) {
             TriggeredRule rule;
             rule.description = makeRuleDescriptionFromName(meets ? L"Watched" : L"Other", 2);
             return std::make_shared<RuleActivatedAlarmEvent>(
                 process, BaseEvent::Timestamp{}, std::move(rule),
                 TriggeredAlarmContext(50, boost::uuids::uuid{{1}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // resetEngine supplies two providers, which is not enough for conditions on DateTime,
        // Endpoint and TarvikDetection. The engine is built here with the three others added, and
        // anew for each case so that rule id 1 is free again.
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        providers.push_back(createProcessInfoProvider());
        providers.push_back(createDnsInfoProvider());
        providers.push_back(createDateTimeProvider());
        providers.push_back(createEndpointProvider());
        providers.push_back(createTarvikProvider());
        engine = createRulesEngine(&reporting, nullptr, &telemetry, nullptr, std::move(providers));
        // The command line part is true at every event of this process. Under AND the outcome
        // therefore hangs on the event's value, and the rule still counts as a process rule.
        addRule(1, evalRuleXml(c.name,
                               evalProcessDefinition("<operator type=\"AND\">" +
                                                     commandLineContains("tool") + c.condition +
                                                     "</operator>"),
                               {"TriggerDetection"}));
        const auto rules = evaluator();
        const auto p = makeProcess(30, L"/bin/tool", 1, {}, L"tool --run");
        // The start event is stamped with the epoch, so its hour is 0, and it carries no
        // detection; the second event has the wrong value. Both leave the rule False for this
        // process, which is the result that must not be kept.
        EXPECT_EQ(run(*rules, {startOf(p), c.event(p, false)}), std::vector<std::string>{});
        const std::vector<std::string> fired = run(*rules, {c.event(p, true)});
        // Looks for the alarm alone instead of comparing the whole output, because a hit count
        // accompanies it.
        EXPECT_THAT(fired, ::testing::Contains("RuleActivatedAlarmEvent rule=1 pid=30"));
    }
}

// The operation's condition reads the child's command line, yet the alarm names the creator: the
// parent runs "shell", which does not contain "child", and the expected pid is 20. The exclusion
// is a process definition that fits just the child, so it has to be tried on the child as well to
// stop rule 2.
TEST_F(RuleEvaluatorTest, ProcessCreationRulesMatchOnTheCreatorAndChildExclusionsStillExclude) {
    const std::string definition =
        evalOperationDefinition("CreateProcess", commandLineContains("child"));
    addRule(1, evalRuleXml("Spawn", definition, {"TriggerDetection"}));
    addRule(2, evalRuleXml("Spawn excluded", definition, {"TriggerDetection"}));
    addExclusion(
        50, evalRuleXml("Only the child", evalProcessDefinition(commandLineContains("child")), {}));
    // Rule 1 has the same definition but no exclusion. Its alarm shows that the definition
    // matched, so the silence of rule 2 can be put down to the exclusion.
    ASSERT_TRUE(engine->attachExclusions(2, {50}));
    const auto rules = evaluator();
    const auto parent = makeProcess(20, L"/bin/shell", 1, {}, L"shell");
    const auto child = makeProcess(21, L"/bin/child", 2, {}, L"child --x");
    child->setParent(parent, ~std::uint32_t{0});

    EXPECT_EQ(run(*rules, {startOf(child)}), (std::vector<std::string>{
                                                 "RuleActivatedAlarmEvent rule=1 pid=20",
                                                 "RuleHitCount rule=1 exclusion=false enabled=true",
                                                 "RuleHitCount rule=50 exclusion=true enabled=true",
                                             }));
    EXPECT_EQ(reporting.messages().back(),
              "Rule \"Spawn excluded\"(2) matching was excluded by \"Only the child\"(50) on "
              "Unknown(47)");
}

// At a process start, a creation rule walks the creator's ancestors and any other rule those
// of the child: at the same depth of the walk the two stand on different processes, and only
// the creator has the marked process among its 4 nearest ancestors. Each rule alone gives the
// answer that both together must give, in either order.
TEST_F(RuleEvaluatorTest, DeepAncestorResultsBelongToTheProcessTheyWereFoundOn) {
    // Counted from the creator, pid 105, the ancestors are 104, 103, 102 and 100, so the marker is
    // the fourth and within reach. Counted from the child, pid 106, they are 105, 104, 103 and
    // 102, and the marker would be the fifth.
    const std::string nearMarker =
        "<ancestor distance=\"4\">" + commandLineContains("marker") + "</ancestor>";
    const std::string creatorRule =
        evalRuleXml("Creator",
                    "<definition>" + nearMarker + "<operations><operation type=\"CreateProcess\">" +
                        commandLineContains("child") + "</operation></operations></definition>",
                    {"TriggerDetection"});
    // Without an operation the rule is judged on the started process itself, so its walk begins
    // one process lower than that of the creator rule.
    const std::string childRule =
        evalRuleXml("Child", "<definition>" + nearMarker + "</definition>", {"TriggerDetection"});
    const std::vector<std::string> creatorFired = {
        "RuleActivatedAlarmEvent rule=1 pid=105",
        "RuleHitCount rule=1 exclusion=false enabled=true"};

    // marked <- a3 <- a2 <- a1 <- creator <- child
    std::shared_ptr<ProcessInfo> chain = makeProcess(100, L"/bin/tool", 1, {}, L"tool marker");
    // Puts five processes below pid 100: 102 to 105 run "tool" and 106 runs "child". Changing the
    // number of rounds changes the marker's distance, and with it the answer of both rules.
    for (std::uint32_t pid = 102; pid <= 106; ++pid) {
        auto next = makeProcess(pid, L"/bin/tool", pid, {}, pid == 106 ? L"child" : L"tool");
        next->setParent(chain, ~std::uint32_t{0});
        chain = std::move(next);
    }
    const auto child = chain;

    const auto outputOf = [&](const std::vector<std::pair<std::int32_t, std::string>>& rules) {
        // A new engine and a new evaluator for each call keep results found for one set of rules
        // from reaching the next, although the process objects are shared.
        resetEngine();
        for (const auto& [id, xml] : rules) {
            addRule(id, xml);
        }
        const auto evaluator = this->evaluator();
        return run(*evaluator, {startOf(child)});
    };
    EXPECT_EQ(outputOf({{1, creatorRule}}), creatorFired);
    EXPECT_TRUE(outputOf({{2, childRule}}).empty());
    // Four steps up, the creator's walk stands on 100 and the child's on 102. If a result were
    // kept by depth alone, whichever rule ran first would decide for the other, so both orders are
    // tried.
    EXPECT_EQ(outputOf({{1, creatorRule}, {2, childRule}}), creatorFired);
    EXPECT_EQ(outputOf({{2, childRule}, {1, creatorRule}}), creatorFired);
}

// One rule with a list of exclusions, which get ids from 100 upwards in list order. An empty
// lastLog means that the log is not checked for that case.
struct ExclusionCase {
    const char* label;
    std::vector<std::pair<std::string, bool>> exclusions;  // definition, enabled
    std::vector<std::string> expected;
    std::string lastLog;
};

TEST_F(RuleEvaluatorTest, ExclusionOutcomes) {
    const std::string matching = evalProcessDefinition(commandLineContains("tool"));
    const std::string other = evalProcessDefinition(commandLineContains("nothing"));
    // A DNS property on the process stage cannot be determined.
    const std::string undetermined = evalProcessDefinition(dnsQueryIs("x"));
    // An undetermined exclusion lets the alarm through and adds an event that names the exclusion,
    // while one that is plainly false leaves no trace. A disabled match is counted, and the alarm
    // still fires. With two enabled matches just the first, 101, is reported, and the rule gets
    // neither an alarm nor a hit count.
    const std::vector<ExclusionCase> cases = {
        {"undetermined",
         {{undetermined, true}, {other, true}},
         {"RuleActivatedAlarmEvent rule=1 pid=10", "ExclusionFalseNegativeEvent rule=100 pid=10",
          "RuleHitCount rule=1 exclusion=false enabled=true"},
         ""},
        {"disabled match",
         {{matching, false}},
         {"RuleHitCount rule=100 exclusion=true enabled=false",
          "RuleActivatedAlarmEvent rule=1 pid=10",
          "RuleHitCount rule=1 exclusion=false enabled=true"},
         ""},
        {"two enabled matches",
         {{other, true}, {matching, true}, {matching, true}},
         {"RuleHitCount rule=101 exclusion=true enabled=true"},
         "Rule \"R\"(1) matching was excluded by \"X101\"(101) on SystemApiCall(35)"},
    };
    for (const ExclusionCase& c : cases) {
        SCOPED_TRACE(c.label);
        resetEngine();
        addRule(1, evalRuleXml("R", matching, {"TriggerDetection"}));
        std::vector<std::int32_t> ids;
        for (std::size_t i = 0; i < c.exclusions.size(); ++i) {
            // The id follows from the position: index 0 becomes 100 and index 1 becomes 101. The
            // expected lines refer to these ids, so reordering a case's exclusions changes them.
            const auto id = static_cast<std::int32_t>(100 + i);
            addExclusion(id, evalRuleXml("X" + std::to_string(id), c.exclusions[i].first, {}),
                         c.exclusions[i].second);
            ids.push_back(id);
        }
        ASSERT_TRUE(engine->attachExclusions(1, ids));
        const auto rules = evaluator();
        // Drops what was reported while the rules were loaded, so the last line checked below
        // belongs to the event.
        reporting.lines.clear();
        EXPECT_EQ(run(*rules, {apiCallOf(makeProcess(10, L"/bin/tool", 1, {}, L"tool"))}),
                  c.expected);
        if (!c.lastLog.empty()) {
            ASSERT_FALSE(reporting.lines.empty());
            EXPECT_EQ(reporting.lines.back().second, c.lastLog);
        }
    }
}

// The actions are listed in the rule in a different order from the one in which they must come
// out, so the order is the evaluator's own. Nine actions give eight events here, because
// CleanAndBlockModule yields nothing for this API call; the hit count makes nine lines.
TEST_F(RuleEvaluatorTest, ActionsComeInTheirOrderWithTheAlarmLast) {
    const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    addRule(1, evalRuleXml("Acts", evalProcessDefinition(commandLineContains("tool")),
                           {"KillParentProcess", "TriggerDetection", "DropEvent", "MarkAsScript",
                            "<action value=\"5\">IncreaseRiskScore</action>", "MarkAsResolved",
                            "BlockProcessExecutable", "CleanAndBlockModule", "KillProcess"},
                           "<guid>" + guid + "</guid>"));
    const auto rules = evaluator();
    const auto parent = makeProcess(30, L"/bin/shell", 1, {}, L"shell");
    const auto child = makeProcess(31, L"/bin/tool", 2, {}, L"tool");
    child->setParent(parent, ~std::uint32_t{0});
    auto call = apiCallOf(child);
    // IncreaseRiskScore needs this timestamp. The second half of the test leaves it unset and gets
    // an error message instead of the event.
    call->internalTimestamp = BaseEvent::Timestamp{} + std::chrono::seconds(5);
    call->databaseEventId = 77;
    call->databaseClientId = 9;
    // Calls consume directly because run() would destroy the recorded events that are cast and
    // inspected below.
    rules->consume(call.get());
    EXPECT_EQ(output.lines, (std::vector<std::string>{
                                "MarkAsResolvedEvent rule=1",
                                "ScriptExecutedEvent rule=1 pid=31",
                                "BlockProcessExecutableEvent rule=1 pid=31 clean=true parent=false",
                                "KillProcessEvent rule=1 pid=31 parent=false",
                                "KillProcessEvent rule=1 pid=30 parent=true",
                                "DropEvent rule=1 pid=31",
                                "RiskScoreIncreasedEvent rule=1 pid=31",
                                "RuleActivatedAlarmEvent rule=1 pid=31",
                                "RuleHitCount rule=1 exclusion=false enabled=true",
                            }));
    // The indexes 0, 6 and 7 used next rely on this count and on the order checked above. The
    // casts are to references, so an unexpected class throws instead of giving a null pointer.
    ASSERT_EQ(output.events.size(), 9U);
    const auto& resolved = dynamic_cast<const MarkAsResolvedEvent&>(*output.events[0]);
    const auto& risk = dynamic_cast<const RiskScoreIncreasedEvent&>(*output.events[6]);
    const auto& alarm = dynamic_cast<const RuleActivatedAlarmEvent&>(*output.events[7]);
    // The rule resolves the very detection it raises.
    EXPECT_EQ(resolved.alarmToResolveUuid, alarm.TriggeredAlarmContext::alarmUuid);
    // The alarm inherits an alarmUuid from two bases, so the name must be qualified. Both copies
    // have to agree, or consumers that read different bases would see different alarms.
    EXPECT_EQ(alarm.TriggeredRuleContext::alarmUuid, alarm.TriggeredAlarmContext::alarmUuid);
    EXPECT_EQ(alarm.databaseEventId, 77);
    EXPECT_EQ(alarm.databaseClientId, 9);
    EXPECT_FALSE(alarm.stateFlag);
    EXPECT_EQ(alarm.severityScore, kDefaultSeverity);
    EXPECT_EQ(risk.increase, 5);
    EXPECT_EQ(risk.internalTimestamp, call->internalTimestamp);
    EXPECT_EQ(risk.relatedProcess, child);
    EXPECT_EQ(alarm.isOperationEvaluated, false);
    EXPECT_TRUE(errorLines().empty());

    // Copied into a string while the alarm still exists. The Python check then confirms a version
    // 4 UUID of the RFC 4122 variant.
    const std::string uuidText = boost::uuids::to_string(alarm.TriggeredAlarmContext::alarmUuid);
    EXPECT_EQ(test_support::runPython("import uuid\nu = uuid.UUID('" + uuidText +
                                      "')\nprint(u.version, u.variant == uuid.RFC_4122)\n"),
              "4 True\n");
    // From here on the references resolved, risk and alarm no longer point to live events.
    output.take();

    // A process start of a process without a parent.
    const auto lone = makeProcess(40, L"/bin/tool", 3, {}, L"tool");
    EXPECT_EQ(run(*rules, {startOf(lone)}),
              (std::vector<std::string>{
                  "MarkAsResolvedEvent rule=1",
                  "ScriptExecutedEvent rule=1 pid=40",
                  "BlockProcessExecutableEvent rule=1 pid=40 clean=true parent=false",
                  "KillProcessEvent rule=1 pid=40 parent=false",
                  // no DropEvent for a process start, no parent to kill, no risk score
                  // without an internal timestamp
                  "RuleActivatedAlarmEvent rule=1 pid=40",
                  "RuleHitCount rule=1 exclusion=false enabled=true",
              }));
    // The error list was empty before this start event, so both messages come from it. They follow
    // the order of the actions: the parent kill is tried before the risk score.
    EXPECT_EQ(errorLines(),
              (std::vector<std::string>{
                  "\"KillParentProcess: process \"tool\" doesn't have a parent. Rule: \"Acts\"",
                  "Internal timestamp is not set. The IncreaseRiskScore action could not be "
                  "performed.",
              }));

    // Two alarms counted under the rule's GUID, as the telemetry service reads them.
    const auto held = telemetry.metrics.find("BackEnd/Rules_Hit");
    // Stops the test before the iterator is dereferenced. The metric exists because this rule has
    // a GUID; without one nothing would be recorded.
    ASSERT_NE(held, telemetry.metrics.end());
    const auto* hits =
        dynamic_cast<const telemetry::Metrics<std::string, telemetry::Counter<long long>>*>(
            held->second.get());
    ASSERT_NE(hits, nullptr);
    const auto texts = hits->toRecords("BackEnd/Rules_Hit");
    // Both alarms, for process 31 and process 40, fall under the one GUID, so there is a single
    // record whose value is 2.
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(test_support::runPython("import json, sys\nentry = json.loads(sys.stdin.read())"
                                      "['BackEnd/Rules_Hit']\nprint(entry['id'])\n"
                                      "print(entry['value'])\n",
                                      texts[0]),
              (std::vector<std::string>{guid, "2"}));
}

// Rule 1 is for Windows, rule 2 for OSX, and rule 3 names no system and has an exclusion that
// never matches here. The alarms show which rules are in force, and setup() shows what became of
// the exclusion list.
TEST_F(RuleEvaluatorTest, OperatingSystemsAndRuleSets) {
    addRule(1, evalRuleXml("Win", evalProcessDefinition(commandLineContains("tool")),
                           {"TriggerDetection"}, "<os>Windows</os>"));
    addRule(2, evalRuleXml("Mac", evalProcessDefinition(commandLineContains("tool")),
                           {"TriggerDetection"}, "<os>OSX</os>"));
    addRule(3, evalRuleXml("All", evalProcessDefinition(commandLineContains("tool")),
                           {"TriggerDetection"}));
    addExclusion(70, evalRuleXml("Never", evalProcessDefinition(commandLineContains("zzz")), {}));
    ASSERT_TRUE(engine->attachExclusions(3, {70}));
    // Takes a new pid for each call, since a process rule fires once per process and a repeated
    // process would look like a rule that was removed.
    const auto alarmsFor = [&](IRuleEvaluator& rules, std::uint32_t pid) {
        std::vector<std::string> alarms;
        for (const std::string& line :
             run(rules, {apiCallOf(makeProcess(pid, L"/bin/tool", pid, {}, L"tool"))})) {
            if (line.starts_with("RuleActivatedAlarmEvent")) {
                // "RuleActivatedAlarmEvent " is 24 characters long, so the six after it are
                // "rule=" and one digit. Rule ids in this test must stay below 10.
                alarms.push_back(line.substr(24, 6));
            }
        }
        return alarms;
    };
    const auto mac = evaluator(kOsx);
    EXPECT_EQ(alarmsFor(*mac, 1), (std::vector<std::string>{"rule=2", "rule=3"}));
    const auto any = evaluator(kAnyOs);
    EXPECT_EQ(alarmsFor(*any, 2), (std::vector<std::string>{"rule=1", "rule=2", "rule=3"}));

    auto& evaluatorOfAny = dynamic_cast<RuleEvaluator&>(*any);
    // The first predicate picks rules and the second picks exclusions. Rejecting the exclusions
    // empties rule 3's list but leaves the rule itself active.
    any->updateRuleSet({RulesFilter{[](const std::shared_ptr<Rule>& r) { return r->id() != 2; },
                                    [](const std::shared_ptr<Rule>&) { return false; }}});
    EXPECT_EQ(alarmsFor(*any, 3), (std::vector<std::string>{"rule=1", "rule=3"}));
    EXPECT_TRUE(evaluatorOfAny.setup().rules.back().exclusions.empty());
    // An empty list of filters brings back the whole set, including the exclusion that the
    // previous filter removed.
    any->updateRuleSet({});
    EXPECT_EQ(alarmsFor(*any, 4), (std::vector<std::string>{"rule=1", "rule=2", "rule=3"}));
    ASSERT_EQ(evaluatorOfAny.setup().rules.size(), 3U);
    EXPECT_EQ(evaluatorOfAny.setup().rules[2].exclusions.size(), 1U);

    // The whole set's lists, put aside while a filter is on and taken back after it, follow an
    // OS changed in between.
    any->updateRuleSet({RulesFilter{[](const std::shared_ptr<Rule>& r) { return r->id() != 2; },
                                    [](const std::shared_ptr<Rule>&) { return true; }}});
    EXPECT_EQ(alarmsFor(*any, 5), (std::vector<std::string>{"rule=1", "rule=3"}));
    // The system changes while rule 2 is still filtered out. Rule 1 is for Windows and drops out
    // as well, which leaves rule 3.
    any->init(&reporting, nullptr, nullptr, kOsx, &output);
    EXPECT_EQ(alarmsFor(*any, 6), (std::vector<std::string>{"rule=3"}));
    // Taking the filter off must give the set for the new system. If the lists put aside earlier
    // came back unchanged, rule 1 would be among the alarms again.
    any->updateRuleSet({});
    EXPECT_EQ(alarmsFor(*any, 7), (std::vector<std::string>{"rule=2", "rule=3"}));
}

// Rules 2, 4 and 5 raise the risk score. Working from both ends, the first other rule, 1, changes
// places with the last raiser, 5, giving 5 2 3 4 1 6. Then 3 and 4 change places, giving 5 2 4 3 1
// 6. The order within each group is therefore not the order of the ids.
TEST_F(RuleEvaluatorTest, RiskScoreRulesAreTriedFirstByTheTwoEndedSwap) {
    const std::string definition = evalProcessDefinition(commandLineContains("tool"));
    const std::string raise = "<action value=\"1\">IncreaseRiskScore</action>";
    // The swap moves the last raiser to the first other place, and so on inwards.
    const std::vector<bool> raises = {false, true, false, true, true, false};
    for (std::size_t i = 0; i < raises.size(); ++i) {
        const auto id = static_cast<std::int32_t>(i + 1);
        // Every rule also triggers a detection, because the order is read from the alarm lines.
        // The event has no internal timestamp, so the risk action itself could not serve for that.
        addRule(id, evalRuleXml("R" + std::to_string(id), definition,
                                raises[i] ? std::vector<std::string>{raise, "TriggerDetection"}
                                          : std::vector<std::string>{"TriggerDetection"}));
    }
    const auto rules = evaluator();
    std::vector<std::string> alarms;
    for (const std::string& line :
         run(*rules, {apiCallOf(makeProcess(5, L"/bin/tool", 5, {}, L"tool"))})) {
        if (line.starts_with("RuleActivatedAlarmEvent")) {
            alarms.push_back(line.substr(24, 6));
        }
    }
    EXPECT_EQ(alarms, (std::vector<std::string>{"rule=5", "rule=2", "rule=4", "rule=3", "rule=1",
                                                "rule=6"}));
}

// Calls aggregateHash directly, without an engine. Each start key has eight different bytes, so a
// wrong byte order or a swap of process and parent would change the digest.
TEST(RuleEvaluatorAggregateHash, MatchesHashlibOverTheSameBytes) {
    NodeInfo info;
    info.uuid = NodeInfo::Uuid(utils::uuidFromString("00112233-4455-6677-8899-aabbccddeeff", 36));
    const auto node = std::make_shared<DummyNodeFromNodeInfo>(info);
    const auto parent = makeProcess(1);
    parent->startKey = 0x0102030405060708ULL;
    const auto child = makeProcess(2);
    child->startKey = 0xA1B2C3D4E5F60718ULL;
    child->setParent(parent, ~std::uint32_t{0});
    using hvr::AggregationKind;
    const auto hex = [](const std::array<std::uint8_t, 20>& digest) {
        // Must give upper-case digits with nothing between them, because the Python side prints
        // hexdigest().upper().
        return utils::toHex(digest.data(), digest.size(), false, '\0');
    };
    // The hashed bytes are the computer's UUID in its written order, then the start keys as 8
    // little-endian bytes: 0x0102030405060708 goes in as 08 07 06 and so on down to 01. The four
    // inputs are nothing at all, computer with process and parent, computer alone, and computer
    // with a process that has no parent.
    const std::string oracle = test_support::runPython(
        "import hashlib, struct, uuid\n"
        "n = uuid.UUID('00112233-4455-6677-8899-aabbccddeeff').bytes\n"
        "p = struct.pack('<Q', 0x0102030405060708)\n"
        "c = struct.pack('<Q', 0xA1B2C3D4E5F60718)\n"
        "for data in (b'', n + c + p, n, n + p):\n"
        "    print(hashlib.sha1(data).hexdigest().upper())\n");
    // An empty list of kinds hashes no bytes, although a node is given. Process and ParentProcess
    // bring in the computer's UUID without Computer being listed. The digests are joined with line
    // breaks to fit the text that Python prints, the last break included.
    EXPECT_EQ(hex(aggregateHash({}, node, child)) + "\n" +
                  hex(aggregateHash({AggregationKind::Process, AggregationKind::ParentProcess},
                                    node, child)) +
                  "\n" + hex(aggregateHash({AggregationKind::Computer}, node, child)) + "\n" +
                  // the parent has no parent: nothing for it
                  hex(aggregateHash({AggregationKind::Process, AggregationKind::ParentProcess},
                                    node, parent)) +
                  "\n",
              oracle);
}

TEST_F(RuleEvaluatorTest, ExplainedRulesLogTheirEvaluation) {
    // The name carries "(explain)", and nothing else in this XML asks for a trace. The operator is
    // written "and" here and appears as AND in the log.
    addRule(1, evalRuleXml(
                   "R(explain)",
                   evalProcessDefinition("<operator type=\"and\">" + commandLineContains("tool") +
                                         commandLineContains("run") + "</operator>"),
                   {"TriggerDetection"}));
    const auto rules = evaluator();
    // Messages from loading the rule are dropped so that the first line is the trace of this
    // event.
    reporting.lines.clear();
    run(*rules, {apiCallOf(makeProcess(8, L"/bin/tool", 8, {}, L"tool --run"))});
    ASSERT_FALSE(reporting.lines.empty());
    // The trace is logged at level 0, so it does not show up among the lines that errorLines()
    // collects.
    EXPECT_EQ(reporting.lines.front().first, 0);
    EXPECT_EQ(reporting.lines.front().second,
              "Rule[R(explain)]: {\n"
              "  Process[tool]: {\n"
              "    AND(2) {\n"
              "      ProcessInfo::CommandLine \"tool --run\" contains \"tool\"(0) = True,\n"
              "      ProcessInfo::CommandLine \"tool --run\" contains \"run\"(1) = True,\n"
              "    } = True,\n"
              "  } = True\n"
              "} = True\n");
}

// Both rules match the same event and both have a task, but the one whose flag is false adds no
// DiagnosticEvent. The five lines are alarm, diagnostic and hit count for rule 1, then alarm and
// hit count for rule 2.
TEST_F(RuleEvaluatorTest, DiagnosticTasksDumpTheDetection) {
    addRule(1,
            evalRuleXml("Diag", evalProcessDefinition(commandLineContains("tool")),
                        {"TriggerDetection"}),
            DiagnosticTask{7, true});
    addRule(2,
            evalRuleXml("Quiet", evalProcessDefinition(commandLineContains("tool")),
                        {"TriggerDetection"}),
            DiagnosticTask{8, false});
    auto rules = evaluator();
    // The dump prints the current time, so the clock is fixed. The value is one second before a
    // multiple of 86400 seconds, plus 123456 microseconds, so it prints as 23:59:59.123456 in UTC.
    // No time zone is set in this test, so a dump in local time would fail on some machines.
    dynamic_cast<RuleEvaluator&>(*rules).setDiagnosticClock(
        [] { return utils::TimePoint(std::chrono::microseconds(1706745599123456)); });
    const auto parent = makeProcess(60, L"/bin/shell", 1, {}, L"shell");
    const auto process = makeProcess(61, L"/bin/tool", 2, {}, L"tool -x");
    process->setParent(parent, ~std::uint32_t{0});
    std::array<std::uint8_t, 20> sha1{};
    // Twenty equal bytes make the hash easy to find in the dump, where it appears as 40 lower-case
    // digits after 0x.
    sha1.fill(0xAB);
    const auto dll = std::make_shared<DllLoadEvent>(
        process, BaseEvent::Timestamp{}, 1, Path(64, L"/lib/x.dylib"),
        UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(sha1)), false);
    rules->consume(dll.get());
    ASSERT_EQ(output.lines.size(), 5U);
    // After the rule's actions, before its hit count.
    EXPECT_EQ(output.lines[1], "DiagnosticEvent rule=1 pid=61");
    EXPECT_EQ(output.lines[3], "RuleActivatedAlarmEvent rule=2 pid=61");
    const auto& diagnostic = dynamic_cast<const DiagnosticEvent&>(*output.events[1]);
    EXPECT_EQ(diagnostic.task, (DiagnosticTask{7, true}));
    const auto& alarm = dynamic_cast<const RuleActivatedAlarmEvent&>(*output.events[0]);
    // The alarm's UUID is new at each run, so it is read from the alarm and put into the expected
    // text. The dump must name the alarm emitted just before it.
    const std::string uuid = boost::uuids::to_string(alarm.TriggeredAlarmContext::alarmUuid);
    // Compared as a whole, so a change of wording, spacing or section order shows up here. The
    // evaluator has no node, and the computer name comes out empty. The process id is printed
    // twice in the event line, 61 being 0x3d.
    EXPECT_EQ(
        diagnostic.diagnosticData,
        "----------------------\n"
        "Time: 2024-01-31 23:59:59.123456\n"
        "\n"
        "Alarm [" +
            uuid +
            "] diagnostic information, computer: \n"
            "\n"
            "Explain results:\n"
            "Rule[Diag]: {\n"
            "  Process[tool]: {\n"
            "    ProcessInfo::CommandLine \"tool -x\" contains \"tool\"(0) = True,\n"
            "  } = True\n"
            "} = True\n"
            "\n"
            "\n"
            "Event:\n"
            "DllLoadEvent, Imported, tool(61) 0x3d, \"/lib/x.dylib\", "
            "0xabababababababababababababababababababab, EMPTY\n"
            "\n"
            "Event module metadata - no MetaData\n"
            "\n"
            "Event module Nimbra - no Nimbra\n"
            "\n"
            "Process:\n"
            "processID = 61, sha1 = NONE, sha256 = NONE, fakeHash = false, systemProcess = false, "
            "integrityLevel = NONE, sid = S-1-5-21, username = user, userprincipalname = , "
            "sidNameUse = 1, imagePath = \"/bin/tool\", currentDirPath = \"\", commandLine = tool "
            "-x, lnkPath = \"\"\n"
            "\n"
            "Process executable MetaData - no MetaData\n"
            "\n"
            "Process executable Nimbra - no Nimbra\n"
            "\n"
            "Parent process - 0:\n"
            "processID = 60, sha1 = NONE, sha256 = NONE, fakeHash = false, systemProcess = false, "
            "integrityLevel = NONE, sid = S-1-5-21, username = user, userprincipalname = , "
            "sidNameUse = 1, imagePath = \"/bin/shell\", currentDirPath = \"\", commandLine = "
            "shell, lnkPath = \"\"\n"
            "\n"
            "Parent process - 0 executable MetaData - no MetaData\n"
            "\n"
            "Parent process - 0 executable Nimbra - no Nimbra\n"
            "\n"
            "\n"
            "Rule definition: 1\n"
            "Process {\n"
            "  ProcessInfo::CommandLine contains \"tool\"\n"
            "}\n"
            "\n"
            "----------------------\n");
    // The references diagnostic and alarm are dead after this; the next event fills the list from
    // index 0 again.
    output.take();

    // An opened process gets a block of its own; a process without a parent says so.
    const auto opener = makeProcess(70, L"/bin/tool", 3, {}, L"tool");
    const auto opened = makeProcess(71, L"/bin/victim", 4, {}, L"victim");
    auto open = std::make_shared<OpenProcessEvent>(opener, BaseEvent::Timestamp{}, 0x10);
    open->targetProcess = opened;
    rules->consume(open.get());
    ASSERT_EQ(output.events.size(), 5U);
    const std::string& text =
        dynamic_cast<const DiagnosticEvent&>(*output.events[1]).diagnosticData;
    // Checks just the parts that differ from the first dump. The opened process comes with its own
    // metadata sections and stands before the block of the process that opened it.
    EXPECT_NE(text.find("\n\nEvent target process:\nprocessID = 71, "), std::string::npos) << text;
    EXPECT_NE(text.find("Event target process executable Nimbra - no Nimbra\n\nProcess:\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Process executable Nimbra - no Nimbra\n\nNo parent processes\nRule "
                        "definition: 1\n"),
              std::string::npos)
        << text;
    // This event brings no module, so the module sections must be left out altogether instead of
    // being printed as "no MetaData".
    EXPECT_EQ(text.find("Event module"), std::string::npos);
}

TEST_F(RuleEvaluatorTest, CachesCanBeForgottenAndRebuilt) {
    addRule(1, evalRuleXml("Once", evalProcessDefinition(commandLineContains("tool")),
                           {"TriggerDetection"}));
    const auto rules = evaluator();
    const auto p = makeProcess(90, L"/bin/tool", 1, {}, L"tool");
    const std::vector<std::string> fired = {"RuleActivatedAlarmEvent rule=1 pid=90",
                                            "RuleHitCount rule=1 exclusion=false enabled=true"};
    // Two events of one process give one alarm, which shows that the result is remembered before
    // the test starts clearing it.
    EXPECT_EQ(run(*rules, {apiCallOf(p), apiCallOf(p)}), fired);
    // Forgetting the stage progress lets the rule fire for the process again.
    rules->resetCache();
    EXPECT_EQ(run(*rules, {apiCallOf(p)}), fired);
    // A new context after releasing the old one starts from nothing as well.
    rules->releaseCache();
    RecordingConsumer other;
    // After releaseCache() the evaluator is initialised again before it gets another event. This
    // also switches it to the new consumer, so the old output must stay empty.
    rules->init(&reporting, nullptr, nullptr, kOsx, &other);
    rules->consume(apiCallOf(p).get());
    EXPECT_EQ(other.lines, fired);
    EXPECT_TRUE(output.lines.empty());

    // A separate recorder keeps the memory report apart from the messages that the rules produced.
    // The figures fit the setup: one condition in the one rule, and the two providers from
    // resetEngine.
    RecordingReporting memory;
    rules->reportMemoryUsage(&memory);
    EXPECT_EQ(memory.messages(),
              (std::vector<std::string>{"RulesEngineMemoryUsage. conditions size: 1",
                                        "RulesEngineMemoryUsage. providers size: 2"}));
}

// The rule matches on the injector's command line, but the mark goes to the injected process, pid
// 81. KillProcessDueToHighRiskScore adds no line for this event.
TEST_F(RuleEvaluatorTest, AnInjectionCompromisesTheProcessInjectedInto) {
    addRule(1, evalRuleXml("Inject", evalProcessDefinition(commandLineContains("tool")),
                           {"MarkAsCompromised", "KillProcessDueToHighRiskScore"}));
    const auto rules = evaluator();
    const auto injector = makeProcess(80, L"/bin/tool", 1, {}, L"tool");
    const auto victim = makeProcess(81, L"/bin/victim", 2, {}, L"victim");
    auto injection = std::make_shared<CodeInjectionEvent>(injector, BaseEvent::Timestamp{}, 1);
    injection->targetProcess = victim;
    EXPECT_EQ(run(*rules, {injection}),
              (std::vector<std::string>{"MarkAsCompromisedEvent rule=1 pid=81",
                                        "RuleHitCount rule=1 exclusion=false enabled=true"}));
    // The mark is kept on the ProcessInfo object and not just in the emitted event, so it stays
    // with the process after the event is gone.
    EXPECT_NE(victim->compromiseState(), 0);
    EXPECT_EQ(injector->compromiseState(), 0);
}

// Sequence steps and threshold hits leave the evaluator as aggregation events only: no
// actions, no hit counts, each with the SHA-1 over what its rule aggregates on.
TEST_F(RuleEvaluatorTest, SequenceStepsAndThresholdHitsCarryTheirAggregateHash) {
    // Step 0 is a process condition and step 1 a DNS request. Computer is listed explicitly here,
    // yet the digest is the one for UUID, process and parent, so the computer goes into the hash
    // once.
    const std::string sequence =
        "<rule><description><name>Seq</name><category>Cat</category></description>"
        "<definition><sequence count=\"2\" maxSpan=\"1m\"><aggregateOn><property "
        "name=\"Computer\"/><property name=\"Process\"/><property name=\"ParentProcess\"/>"
        "</aggregateOn><detection>" +
        evalProcessDefinition(commandLineContains("stage")) + "</detection><detection>" +
        evalOperationDefinition("DnsRequest", dnsQueryIs("c2.test")) +
        "</detection></sequence></definition>" + actionsXml({"ReportIncident"}) + "</rule>";
    addRule(7, sequence);
    // Aggregates on the process, so child and parent have different digests for the same lookup:
    // digests[1] for the child and digests[2] for the parent.
    const std::string threshold =
        "<rule><description><name>Beacon</name><category>Cat</category></description>"
        "<definition><threshold count=\"2\" interval=\"1m\"><aggregateOn><property "
        "name=\"Process\"/></aggregateOn><detection>" +
        evalOperationDefinition("DnsRequest", dnsQueryIs("beacon.test")) +
        "</detection></threshold></definition>" + actionsXml({"ReportIncident"}) + "</rule>";
    addRule(8, threshold);

    NodeInfo info;
    info.uuid = NodeInfo::Uuid(utils::uuidFromString("00112233-4455-6677-8899-aabbccddeeff", 36));
    // The node supplies the UUID with which the hashed bytes begin. It must be the same UUID as in
    // the Python script below.
    const auto rules = evaluator(kOsx, std::make_shared<DummyNodeFromNodeInfo>(info));
    const auto parent = makeProcess(50, L"/bin/shell", 1, {}, L"shell");
    parent->startKey = 0x0102030405060708ULL;
    const auto child = makeProcess(51, L"/bin/tool", 2, {}, L"tool stage1");
    child->startKey = 0xA1B2C3D4E5F60718ULL;
    child->setParent(parent, ~std::uint32_t{0});
    // The parent's start matches nothing, since "shell" does not contain "stage". The child's
    // start gives step 0 and its first lookup step 1. The next two lookups count for the
    // threshold, the parent's lookup counts under another hash, and the end of the child is
    // refused.
    std::vector<std::shared_ptr<BaseEvent>> stream = {
        startOf(parent),
        startOf(child),
        dnsOf(child, L"c2.test"),
        dnsOf(child, L"beacon.test"),
        dnsOf(child, L"beacon.test"),
        dnsOf(parent, L"beacon.test"),
        endOf(child),
    };
    // Stamps the events 1000, 1001 and so on, so "at=1003" in an expected line stands for
    // stream[3], and a time taken from another event would be noticed.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        stream[i]->timestamp = utils::toTimePoint(1000 + static_cast<std::int64_t>(i));
    }

    const std::vector<std::string> digests = test_support::splitLines(
        test_support::runPython("import hashlib, struct, uuid\n"
                                "n = uuid.UUID('00112233-4455-6677-8899-aabbccddeeff').bytes\n"
                                "p = struct.pack('<Q', 0x0102030405060708)\n"
                                "c = struct.pack('<Q', 0xA1B2C3D4E5F60718)\n"
                                "for data in (n + c + p, n + c, n + p):\n"
                                "    print(hashlib.sha1(data).hexdigest().upper())\n"));
    // Guards the indexing below in case the script printed fewer lines than expected.
    ASSERT_EQ(digests.size(), 3U);
    // No alarm has been raised for a single step or hit, so these events must carry the nil UUID.
    const std::string nil = "alarm=00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(run(*rules, stream),
              (std::vector<std::string>{
                  "RuleMatchedSequenceStepEvent rule=7 step=0/2 hash=" + digests[0] + " " + nil +
                      " at=1001",
                  "RuleMatchedSequenceStepEvent rule=7 step=1/2 hash=" + digests[0] + " " + nil +
                      " at=1002",
                  // DNS requests repeat: every one counts towards the threshold. The steps
                  // of a sequence share their rule's progress, so the DNS step's match let
                  // the process step match the process again on the next repeatable event.
                  "RuleMatchedSequenceStepEvent rule=7 step=0/2 hash=" + digests[0] + " " + nil +
                      " at=1003",
                  "RuleMatchedThresholdHitEvent rule=8 hash=" + digests[1] + " " + nil + " at=1003",
                  "RuleMatchedSequenceStepEvent rule=7 step=0/2 hash=" + digests[0] + " " + nil +
                      " at=1004",
                  "RuleMatchedThresholdHitEvent rule=8 hash=" + digests[1] + " " + nil + " at=1004",
                  "RuleMatchedThresholdHitEvent rule=8 hash=" + digests[2] + " " + nil + " at=1005",
              }));
    EXPECT_TRUE(telemetry.metrics.empty());
}

}  // namespace
}  // namespace rules

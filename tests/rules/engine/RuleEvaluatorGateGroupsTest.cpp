// Rules that share what settles them (a process condition, the walk of a first ancestor
// condition, a single operation condition) are passed over as a group once the caches hold
// that False for the event. Checked two ways: against the evaluator that visits every rule,
// over generated rule sets where such groups are large, trees are deep and runs of one
// executable meet unique ancestor walks; and by the work per event, which must not grow
// with the number of rules of a group that cannot match.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/core/demangle.hpp>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "rules/engine/ConditionEvaluationCtx.h"
#include "rules/engine/EvaluatorOutputRecorder.h"
#include "rules/engine/ProcessAndDnsEngine.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/providers/PropertyProviders.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

std::string gatedCommandLine(const std::string& value) {
    return "<condition component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"" +
           value + "\"/>";
}
std::string gatedDns(const std::string& value) {
    return "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"" +
           value + ".test\"/>";
}

// Four values, one of which no process carries, so that groups are large and many of them
// are settled False.
std::string gatedRuleXml(std::uint32_t id, std::mt19937& random) {
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    const auto command = [&] { return gatedCommandLine("arg" + std::to_string(pick(4))); };
    const auto operation = [&](const std::string& type) {
        const std::string condition =
            type == "DnsRequest" ? gatedDns("host" + std::to_string(pick(4))) : command();
        return "<operation type=\"" + type + "\">" + condition + "</operation>";
    };
    static const char* const kTypes[] = {"DnsRequest", "CreateProcess", "LoadDLL", "SystemApiCall",
                                         "OpenProcess"};
    const auto ancestor = [&] {
        static const char* const kDistances[] = {"", " distance=\"1\"", " distance=\"2\"",
                                                 " distance=\"4\""};
        return "<ancestor" + std::string(kDistances[pick(4)]) +
               (pick(2) == 0 ? " unique=\"yes\"" : "") + ">" + command() + "</ancestor>";
    };
    std::string definition;
    switch (pick(8)) {
        case 0:
            definition = "<process>" + command() + "</process>";
            break;
        case 1:
            definition = "<process>" + command() + "</process><operations>" +
                         operation(kTypes[pick(5)]) + "</operations>";
            break;
        case 2:
        case 3:
            definition = "<operations>" + operation(kTypes[pick(5)]) + "</operations>";
            break;
        case 4:
        case 5:
            definition = ancestor();
            break;
        case 6:
            definition =
                ancestor() +
                (pick(2) == 0 ? ancestor() : "<parentprocess>" + command() + "</parentprocess>");
            break;
        default:
            definition = ancestor() + "<operations>" + operation(kTypes[pick(5)]) + "</operations>";
            break;
    }
    // MarkAsCompromised drops cached results in the middle of an event; StoreEvent and
    // DropEvent reset a rule's progress.
    static const char* const kActions[] = {"TriggerDetection", "StoreEvent", "DropEvent",
                                           "MarkAsCompromised"};
    const std::string name = "G" + std::to_string(id) + (pick(12) == 0 ? "(explain)" : "");
    return "<rule><description><name>" + name + "</name><category>Cat</category></description>" +
           "<definition>" + definition + "</definition><actions><action>" + kActions[pick(4)] +
           "</action></actions></rule>";
}

// Process trees from `seed`: `processes` records made by make(pid, pick), each at a depth of
// `minDepth` to `minDepth + depths - 1`, started, followed by the events of
// between(process, ancestors, pick, events) and ended once its children are done.
template <class Make, class Between>
std::vector<std::shared_ptr<BaseEvent>> treeStream(std::uint32_t seed, std::uint32_t processes,
                                                   std::uint32_t minDepth, std::uint32_t depths,
                                                   Make make, Between between) {
    std::mt19937 random(seed);
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    std::vector<std::shared_ptr<BaseEvent>> events;
    std::vector<std::shared_ptr<ProcessInfo>> chain;
    const auto end = [&] {
        events.push_back(std::make_shared<ProcessEvent>(chain.back(), BaseEvent::Timestamp{}, 2));
        chain.pop_back();
    };
    for (std::uint32_t pid = 1; pid <= processes; ++pid) {
        const std::uint32_t depth = minDepth + pick(depths);
        while (chain.size() >= depth) {
            end();
        }
        std::shared_ptr<ProcessInfo> process = make(pid, pick);
        if (!chain.empty()) {
            process->setParent(chain.back(), ~std::uint32_t{0});
        }
        events.push_back(std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 1));
        between(process, chain, pick, events);
        chain.push_back(std::move(process));
    }
    while (!chain.empty()) {
        end();
    }
    return events;
}

// Trees of depth 2 to 9 whose images come from three executables, so that unique walks
// pass over runs; per process a start, then DNS requests, API calls, module loads and
// opens of its parent, and its end once its children are done.
std::vector<std::shared_ptr<BaseEvent>> gatedStream(std::uint32_t seed) {
    return treeStream(
        seed, 80, 2, 8,
        [](std::uint32_t pid, const auto& pick) {
            const auto image = static_cast<std::uint8_t>(pick(3));
            return test_support::makeProcess(
                pid, L"/bin/tool" + std::to_wstring(image), pid,
                UniqueModuleIdentifier(test_support::sha1Of(image), Sha256Hash()),
                L"tool arg" + std::to_wstring(pick(3)));
        },
        [](const std::shared_ptr<ProcessInfo>& process,
           const std::vector<std::shared_ptr<ProcessInfo>>& chain, const auto& pick,
           std::vector<std::shared_ptr<BaseEvent>>& events) {
            for (std::uint32_t n = pick(6); n > 0; --n) {
                switch (pick(4)) {
                    case 0: {
                        auto dns =
                            std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
                        dns->query =
                            utils::ciwstring(L"host" + std::to_wstring(pick(3)) + L".test");
                        events.push_back(std::move(dns));
                        break;
                    }
                    case 1:
                        events.push_back(
                            std::make_shared<SystemApiCallEvent>(process, BaseEvent::Timestamp{}));
                        break;
                    case 2: {
                        auto open =
                            std::make_shared<OpenProcessEvent>(process, BaseEvent::Timestamp{}, 1);
                        open->targetProcess = chain.empty() ? nullptr : chain.back();
                        events.push_back(std::move(open));
                        break;
                    }
                    default:
                        events.push_back(std::make_shared<DllLoadEvent>(
                            process, BaseEvent::Timestamp{}, 1, Path(64, L"/lib/x.dylib"),
                            UniqueModuleIdentifier(), false));
                        break;
                }
            }
        });
}

struct GatedEngine : ProcessAndDnsEngine {
    // Outputs, the process cache's size after every event, then the log; and the condition
    // lookups of the whole run in `lookups`.
    // Without `counted`, nothing counts, as in the agent.
    std::vector<std::string> run(bool preselection,
                                 const std::vector<std::shared_ptr<BaseEvent>>& events,
                                 std::uint64_t* lookups = nullptr, bool counted = true) {
        EvaluatorOutputRecorder output;
        const auto evaluator = engine->createEvaluator(nullptr, 1, &output);
        auto& ruleEvaluator = dynamic_cast<RuleEvaluator&>(*evaluator);
        ruleEvaluator.setPreselection(preselection);
        EvaluationCounters counters;
        ruleEvaluator.setup().context->setCounters(counted ? &counters : nullptr);
        reporting.lines.clear();
        for (const auto& event : events) {
            evaluator->consume(event.get());
            output.lines.push_back(
                fmt::format("cached processes={}",
                            ruleEvaluator.setup().context->processConditionsCache().size()));
        }
        ruleEvaluator.setup().context->setCounters(nullptr);
        output.lines.push_back("-- log --");
        for (const auto& [level, text] : reporting.lines) {
            output.lines.push_back(std::to_string(level) + " " + text);
        }
        if (lookups != nullptr) {
            *lookups = counters.lookups;
        }
        return output.lines;
    }
};

class RuleGateGroups : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RuleGateGroups, SameOutputsAndLogAsVisitingEveryRule) {
    GatedEngine setup;
    std::mt19937 random(GetParam());
    constexpr std::int32_t kRules = 120;
    for (std::int32_t id = 1; id <= kRules; ++id) {
        ASSERT_TRUE(setup.addRule(id, gatedRuleXml(static_cast<std::uint32_t>(id), random)));
    }
    for (std::int32_t id = kRules + 1; id <= kRules + 12; ++id) {
        ASSERT_TRUE(setup.addExclusion(id, id - kRules,
                                       gatedRuleXml(static_cast<std::uint32_t>(id), random)));
    }
    // A stream of its own per run: evaluation may change the process records.
    std::uint64_t selectedLookups = 0;
    std::uint64_t everyLookups = 0;
    const std::vector<std::string> selected =
        setup.run(true, gatedStream(GetParam()), &selectedLookups);
    const std::vector<std::string> everyRule =
        setup.run(false, gatedStream(GetParam()), &everyLookups);
    ASSERT_EQ(selected.size(), everyRule.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        ASSERT_EQ(selected[i], everyRule[i]) << "line " << i;
    }
    // Worth comparing only when plenty came out, and when the groups did pass rules over.
    EXPECT_GT(selected.size(), 400u);
    EXPECT_LT(selectedLookups, everyLookups);
}

INSTANTIATE_TEST_SUITE_P(RuleSets, RuleGateGroups, ::testing::Values(11u, 12u, 13u));

// Process conditions and walks that stop at the parent alone, none explained: every list holds
// nothing but those gates, so that the later events of a process whose own and parent's gates
// are all False are settled before any walk over the list. Only a third of the processes carry
// the one value that matches, so that many are settled and many others are not by their own or
// their parent's gates alone; some have no parent, and some rules drop cached results in the
// middle of an event.
std::string ownAndParentGatedRuleXml(std::uint32_t id, std::mt19937& random) {
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    const auto command = [&] {
        return gatedCommandLine(pick(4) == 0 ? "arg0" : "arg" + std::to_string(3 + pick(2)));
    };
    std::string definition;
    switch (pick(4)) {
        case 0:
            definition = "<process>" + command() + "</process>";
            break;
        case 1:
            definition = "<parentprocess>" + command() + "</parentprocess>";
            break;
        case 2:
            definition = "<ancestor distance=\"1\">" + command() + "</ancestor>";
            break;
        default:
            definition = "<process>" + command() + "</process><parentprocess>" + command() +
                         "</parentprocess>";
            break;
    }
    static const char* const kActions[] = {"TriggerDetection", "StoreEvent", "DropEvent",
                                           "MarkAsCompromised"};
    return "<rule><description><name>P" + std::to_string(id) +
           "</name><category>Cat</category></description><definition>" + definition +
           "</definition><actions><action>" + kActions[pick(4)] + "</action></actions></rule>";
}

class RuleGateGroupsOwnAndParent : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RuleGateGroupsOwnAndParent, EventsSettledByGatesMatchVisitingEveryRule) {
    GatedEngine setup;
    std::mt19937 random(GetParam());
    for (std::int32_t id = 1; id <= 60; ++id) {
        ASSERT_TRUE(
            setup.addRule(id, ownAndParentGatedRuleXml(static_cast<std::uint32_t>(id), random)));
    }
    const std::vector<std::string> selected = setup.run(true, gatedStream(GetParam()));
    const std::vector<std::string> everyRule = setup.run(false, gatedStream(GetParam()));
    ASSERT_EQ(selected.size(), everyRule.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        ASSERT_EQ(selected[i], everyRule[i]) << "line " << i;
    }
    EXPECT_GT(selected.size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(RuleSets, RuleGateGroupsOwnAndParent, ::testing::Values(31u, 32u, 33u));

// A group passed over before an action drops the process's cached results holds rules that
// the drop unsettles: the visitor evaluates them again, as a rule-by-rule walk does (the
// evaluation stores the process's results anew, which shows in the cache's size).
TEST(RuleGateGroupsDrop, RulesOfAGroupPassedOverBeforeADropAreAskedAgain) {
    GatedEngine setup;
    const auto rule = [](const std::string& value, const char* action) {
        return "<rule><description><name>D</name><category>Cat</category></description>"
               "<definition><process>" +
               gatedCommandLine(value) + "</process></definition><actions><action>" + action +
               "</action></actions></rule>";
    };
    ASSERT_TRUE(setup.addRule(1, rule("never", "TriggerDetection")));
    ASSERT_TRUE(setup.addRule(2, rule("never", "TriggerDetection")));
    ASSERT_TRUE(setup.addRule(3, rule("arg1", "MarkAsCompromised")));
    ASSERT_TRUE(setup.addRule(4, rule("never", "TriggerDetection")));
    const std::vector<std::string> selected = setup.run(true, gatedStream(5));
    EXPECT_EQ(selected, setup.run(false, gatedStream(5)));
}

// Processes that share their command line, their owner, both or neither take the results of
// the conditions on those texts from the processes before them: the outputs, the log and the
// cache's size stay those of the walk over every rule, which evaluates each condition on each
// process. The texts differ in ways that the conditions see and the collapsing of white space
// hides (the length), by case alone (the case-sensitive command line) and by owner alone, and
// processes with the same texts differ in what the texts do not hold (the integrity level).
// More texts than are kept, and texts longer than all that is kept, are evaluated as well.
struct SharedTextsCase {
    const char* name;
    std::uint32_t processes;
    std::vector<std::wstring> commandLines;
};

std::vector<std::wstring> numberedCommandLines(std::uint32_t count) {
    std::vector<std::wstring> lines;
    for (std::uint32_t i = 0; i < count; ++i) {
        lines.push_back(L"tool arg" + std::to_wstring(i % 3) + L" --n" + std::to_wstring(i));
    }
    return lines;
}

std::vector<std::shared_ptr<BaseEvent>> sharedTextsStream(const SharedTextsCase& texts) {
    return treeStream(
        21, texts.processes, 1, 4,
        [&texts](std::uint32_t pid, const auto& pick) {
            static const wchar_t* const kOwners[] = {L"user", L"root"};
            const auto lines = static_cast<std::uint32_t>(texts.commandLines.size());
            return std::make_shared<ProcessInfo>(
                pid, UniqueModuleIdentifier(test_support::sha1Of(1), Sha256Hash()), false, false,
                false, UserInfo{kOwners[pick(2)], L"", L"S-1-5-21", 1}, Path(64, L"/bin/tool"),
                Path(), texts.commandLines[pick(lines)], pid,
                pick(2) == 0 ? std::nullopt
                             : std::optional(ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH),
                0, Path(), false);
        },
        [](const std::shared_ptr<ProcessInfo>& process, const auto&, const auto& pick,
           std::vector<std::shared_ptr<BaseEvent>>& events) {
            for (std::uint32_t n = pick(3); n > 0; --n) {
                auto dns = std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
                dns->query = utils::ciwstring(L"host" + std::to_wstring(pick(2)) + L".test");
                events.push_back(std::move(dns));
            }
        });
}

class RuleGateGroupsSharedTexts : public ::testing::TestWithParam<SharedTextsCase> {};

TEST_P(RuleGateGroupsSharedTexts, ResultsTakenFromEqualTextsMatchEvaluatingEach) {
    const auto condition = [](const char* property, const char* op, const char* value) {
        return std::string("<condition component=\"ProcessInfo\" property=\"") + property +
               "\" condition=\"" + op + "\" value=\"" + value + "\"/>";
    };
    const std::string definitions[] = {
        "<process>" + condition("CommandLine", "contains", "arg1") + "</process>",
        "<process>" + condition("CommandLine", "contains", "arg2") + "</process>",
        "<process>" + condition("CaseSensitiveCommandLine", "contains", "ARG1") + "</process>",
        "<process>" + condition("CommandLineLength", "is", "10") + "</process>",
        "<process>" + condition("ProcessOwner", "is", "root") + "</process>",
        // Not a text of the process: its result must not be taken from another.
        "<process>" + condition("IntegrityLevel", "is", "High") + "</process>",
        "<parentprocess>" + condition("CommandLine", "contains", "arg1") + "</parentprocess>",
        "<process>" + condition("ProcessOwner", "is", "root") +
            "</process><operations><operation type=\"DnsRequest\">" + gatedDns("host1") +
            "</operation></operations>",
    };
    GatedEngine setup;
    std::int32_t id = 0;
    for (const std::string& definition : definitions) {
        // An explained rule's log shows what it found; MarkAsCompromised drops the cached
        // results in the middle of an event.
        for (const char* action : {"TriggerDetection", "StoreEvent", "MarkAsCompromised"}) {
            ++id;
            const std::string name = "S" + std::to_string(id) + (id % 4 == 0 ? "(explain)" : "");
            ASSERT_TRUE(setup.addRule(
                id, "<rule><description><name>" + name +
                        "</name><category>Cat</category></description><definition>" + definition +
                        "</definition><actions><action>" + action + "</action></actions></rule>"));
        }
    }
    const std::vector<std::string> taken =
        setup.run(true, sharedTextsStream(GetParam()), nullptr, false);
    const std::vector<std::string> everyRule = setup.run(false, sharedTextsStream(GetParam()));
    ASSERT_EQ(taken.size(), everyRule.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i], everyRule[i]) << "line " << i;
    }
    EXPECT_GT(taken.size(), 3 * std::size_t{GetParam().processes});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RuleGateGroupsSharedTexts,
    ::testing::Values(
        SharedTextsCase{"Few", 60, {L"tool arg1", L"tool  arg1", L"TOOL ARG1", L"tool arg2", L""}},
        SharedTextsCase{"MoreThanKept", 900, numberedCommandLines(400)},
        SharedTextsCase{"LongerThanAllKept",
                        12,
                        {L"tool arg1", std::wstring(300000, L'x') + L" arg1", L"tool arg2"}}),
    [](const ::testing::TestParamInfo<SharedTextsCase>& info) { return info.param.name; });

// `copies` rules of each gate kind whose gate no event meets, and one rule that matches.
struct GateKindCase {
    const char* name;
    std::string definition;
};

std::uint64_t lookupsWithCopies(const GateKindCase& gateCase, std::int32_t copies,
                                std::vector<std::string>& outputs) {
    GatedEngine setup;
    EXPECT_TRUE(setup.addRule(
        1,
        "<rule><description><name>Hit</name><category>Cat</category></description>"
        "<definition><process>" +
            gatedCommandLine("arg1") +
            "</process></definition><actions><action>TriggerDetection</action></actions>"
            "</rule>"));
    for (std::int32_t id = 2; id < copies + 2; ++id) {
        EXPECT_TRUE(setup.addRule(id, "<rule><description><name>C" + std::to_string(id) +
                                          "</name><category>Cat</category></description>"
                                          "<definition>" +
                                          gateCase.definition +
                                          "</definition><actions><action>TriggerDetection</"
                                          "action></actions></rule>"));
    }
    std::uint64_t lookups = 0;
    outputs = setup.run(true, gatedStream(7), &lookups);
    return lookups;
}

class RuleGateKinds : public ::testing::TestWithParam<GateKindCase> {};

TEST_P(RuleGateKinds, WorkDoesNotGrowWithRulesThatCannotMatch) {
    std::vector<std::string> fewOutputs;
    std::vector<std::string> manyOutputs;
    const std::uint64_t few = lookupsWithCopies(GetParam(), 3, fewOutputs);
    const std::uint64_t many = lookupsWithCopies(GetParam(), 300, manyOutputs);
    EXPECT_EQ(few, many);
    EXPECT_EQ(fewOutputs, manyOutputs);
    EXPECT_GT(fewOutputs.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RuleGateKinds,
    ::testing::Values(
        GateKindCase{"Process", "<process>" + gatedCommandLine("never") + "</process>"},
        GateKindCase{"ProcessAndOperation", "<process>" + gatedCommandLine("never") +
                                                "</process><operations><operation "
                                                "type=\"DnsRequest\">" +
                                                gatedDns("host1") + "</operation></operations>"},
        GateKindCase{"Parent", "<parentprocess>" + gatedCommandLine("never") + "</parentprocess>"},
        GateKindCase{"UniqueAncestor", "<ancestor unique=\"yes\" distance=\"3\">" +
                                           gatedCommandLine("never") + "</ancestor>"},
        GateKindCase{"Operation", "<operations><operation type=\"DnsRequest\">" +
                                      gatedDns("nowhere") + "</operation></operations>"}),
    [](const ::testing::TestParamInfo<GateKindCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rules

// The evaluator's index: the literals of the gates' conditions decided from one read of each
// property, and the groups of rules that a process has settled passed over. Checked two ways:
// the literal index against the conditions themselves, for every string operator, both cases,
// wide and NUL-padded texts and NOT, AND and OR trees; and whole evaluators with the index on
// against the gates alone and against the visit of every rule, over the bench's generated rule
// sets and stream and over generated rule sets of every shape the engine compiles, with rules
// taken away and given back between batches and a changed rule set swapped in. Every output,
// every log line and, after every event, the whole of the per-process caches must agree.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/core/demangle.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/engine/ConditionEvaluationCtx.h"
#include "rules/engine/LiteralIndex.h"
#include "rules/engine/ProcessAndDnsEngine.h"
#include "rules/engine/RuleEngineSyncWrapper.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/providers/PropertyProviders.h"
#include "support/GeneratedRules.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

std::string indexedCondition(const std::string& component, const std::string& property,
                             const std::string& op, const std::string& value) {
    std::string xml = "<condition component=\"" + component + "\" property=\"" + property +
                      "\" condition=\"" + op + "\"";
    if (op.find("empty") == std::string::npos && op.find("set") == std::string::npos) {
        xml += " value=\"" + value + "\"";
    }
    return xml + "/>";
}

std::string indexedOperator(const std::string& type, const std::vector<std::string>& operands) {
    std::string xml = "<operator type=\"" + type + "\">";
    for (const std::string& operand : operands) {
        xml += operand;
    }
    return xml + "</operator>";
}

std::string indexedRuleXml(const std::string& name, const std::string& definition,
                           const std::string& actions = "<action>TriggerDetection</action>",
                           const std::string& description = "") {
    return "<rule><description><name>" + name + "</name><category>Cat</category>" + description +
           "</description><definition>" + definition + "</definition><actions>" + actions +
           "</actions></rule>";
}

using IndexedEngine = ProcessAndDnsEngine;

// Texts where the literals below sit at the start, the end, in the middle, overlapping, in
// another case, after wide characters, and not at all; command lines collapse their white
// space, DNS queries keep trailing NULs that `is` and `ends` leave aside.
const std::vector<std::wstring> kIndexedCommandLines = {
    L"tool arg1", L"TOOL ARG1 --flag",
    L"",          L"  tool   arg10  ",
    L"arg",       L"\u65e5\u672c arg1 \u00e4rg",
    L"argarg1",   L"tool \u00c4RG2",
    L"x",         L"tool arg1 tool",
    L"arg1",      L"tool --flag=\u00e4rg2 end",
};
const std::vector<std::wstring> kIndexedQueries = {
    L"host1.test",
    std::wstring(L"host1.test\0\0", 12),
    L"",
    L"xhost1.test",
    L"host1.testx",
    L"host2.test",
    L"\u00e4.test",
};

std::vector<std::string> indexedLeaves() {
    std::vector<std::string> leaves;
    const char* const textOperators[] = {"is",    "starts",    "contains",    "ends",
                                         "isnot", "notstarts", "notcontains", "notends"};
    const char* const values[] = {"arg1",  "tool",      "ARG1", "\u00e4rg",
                                  "arg",   "tool arg1", "g1 t", "\u65e5\u672c arg1 \u00e4rg",
                                  "--flag"};
    for (const char* property : {"CommandLine", "CaseSensitiveCommandLine", "ProcessOwner"}) {
        for (const char* op : textOperators) {
            for (const char* value : values) {
                leaves.push_back(indexedCondition("ProcessInfo", property, op, value));
            }
        }
        for (const char* op : {"isempty", "isnotempty", "isset", "isnotset"}) {
            leaves.push_back(indexedCondition("ProcessInfo", property, op, ""));
        }
    }
    return leaves;
}

std::vector<std::string> indexedDnsLeaves() {
    std::vector<std::string> leaves;
    for (const char* op : {"is", "starts", "contains", "ends", "isnot", "notends"}) {
        for (const char* value : {"host1.test", "host1", ".test", "\u00e4.test", "test"}) {
            leaves.push_back(indexedCondition("DnsInfo", "DnsQuery", op, value));
        }
    }
    for (const char* op : {"isempty", "isset"}) {
        leaves.push_back(indexedCondition("DnsInfo", "DnsQuery", op, ""));
    }
    return leaves;
}

// Every leaf alone, and trees of them: AND, OR and NOT, nested, with a leaf the index does not
// decide (a number) somewhere in some of them.
TEST(LiteralIndex, OutcomesAreThoseOfTheConditionsAtEveryPosition) {
    IndexedEngine setup;
    const std::vector<std::string> leaves = indexedLeaves();
    const std::vector<std::string> dnsLeaves = indexedDnsLeaves();
    std::mt19937 random(7);
    const auto pick = [&random](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const std::string number = indexedCondition("ProcessInfo", "CommandLineLength", "greater", "3");
    std::vector<std::string> processTrees = leaves;
    for (int n = 0; n < 120; ++n) {
        const std::string inner =
            indexedOperator(n % 2 == 0 ? "and" : "or", {pick(leaves), pick(leaves), pick(leaves)});
        processTrees.push_back(inner);
        processTrees.push_back(indexedOperator("not", {inner}));
        processTrees.push_back(
            indexedOperator(n % 3 == 0 ? "or" : "and", {inner, pick(leaves), pick(leaves)}));
        processTrees.push_back(indexedOperator("and", {pick(leaves), number}));
    }
    std::vector<std::string> dnsTrees = dnsLeaves;
    for (int n = 0; n < 40; ++n) {
        dnsTrees.push_back(indexedOperator(n % 2 == 0 ? "and" : "or",
                                           {pick(dnsLeaves), pick(dnsLeaves), pick(leaves)}));
        dnsTrees.push_back(indexedOperator("not", {pick(dnsLeaves)}));
    }
    std::int32_t id = 0;
    for (const std::string& tree : processTrees) {
        ASSERT_TRUE(setup.addRule(++id, indexedRuleXml("P", "<process>" + tree + "</process>")));
    }
    for (const std::string& tree : dnsTrees) {
        ASSERT_TRUE(setup.addRule(++id, indexedRuleXml("D",
                                                       "<operations><operation "
                                                       "type=\"DnsRequest\">" +
                                                           tree + "</operation></operations>")));
    }

    const auto evaluator = setup.engine->createEvaluator(nullptr, 3, nullptr);
    const EvaluatorSetup& prepared = dynamic_cast<RuleEvaluator&>(*evaluator).setup();
    ConditionList& conditions = *prepared.conditions;
    EvaluationCtx& context = *prepared.context;
    std::vector<std::uint32_t> roots(conditions.size());
    for (std::uint32_t i = 0; i < roots.size(); ++i) {
        roots[i] = i;
    }
    LiteralIndex index(conditions, roots);
    std::size_t indexed = 0;
    for (const std::uint32_t root : roots) {
        indexed += index.indexes(root) ? 1 : 0;
        // The numbers, and the trees holding one, are left to the conditions.
        if (conditions[root]->isPropertyComparison() && !conditions[root]->literalTest()) {
            EXPECT_FALSE(index.indexes(root)) << root;
        }
    }
    EXPECT_GT(indexed, roots.size() / 2);
    EXPECT_LT(indexed, roots.size());

    std::vector<std::shared_ptr<BaseEvent>> events;
    std::uint32_t pid = 0;
    for (const std::wstring& commandLine : kIndexedCommandLines) {
        ++pid;
        auto process = test_support::makeProcess(pid, L"/bin/tool", pid, {}, commandLine);
        events.push_back(std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 1));
        for (const std::wstring& query : kIndexedQueries) {
            auto dns = std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
            dns->query = utils::ciwstring(query);
            events.push_back(std::move(dns));
        }
    }
    std::size_t trueOutcomes = 0;
    for (const auto& event : events) {
        // As consume ends: a provider keeps what it read of an event until it is reset.
        for (const auto& [name, provider] : prepared.providers) {
            provider->resetContext();
        }
        context.setEvent(*event);
        for (const bool operationPosition : {false, true}) {
            context.setCurrentRule(1, false);
            if (operationPosition) {
                context.setupTargetProcessOperation(&event->process);
            } else {
                context.setProcess(&event->process);
            }
            index.evaluate(context);
            const std::vector<std::uint32_t>& possible = index.possiblyTrue();
            for (const std::uint32_t root : roots) {
                if (!index.indexes(root)) {
                    continue;
                }
                const EvaluationOutcome expected = conditions[root]->evaluate(context, root);
                ASSERT_EQ(index.outcome(root), expected)
                    << "condition " << root << " ("
                    << utils::wideToUtf8(conditions[root]->describe(std::nullopt)) << ") on \""
                    << utils::wideToUtf8(event->process->commandLineText()) << "\", "
                    << boost::core::demangle(typeid(*event).name())
                    << (operationPosition ? " as an operation" : " as a process");
                if (outcomeResult(expected) == EvaluationResult::True) {
                    ++trueOutcomes;
                    EXPECT_NE(std::find(possible.begin(), possible.end(), root), possible.end())
                        << "condition " << root << " is True but was not listed";
                }
            }
        }
    }
    EXPECT_GT(trueOutcomes, 1000u);
}

// The rule language has no empty literal, but conditions built by other means may hold one:
// the index decides them as their comparators do, the empty text contained in nothing.
TEST(LiteralIndex, EmptyLiteralsAreDecidedAsTheirConditionsDecide) {
    using R = EvaluationResult;
    using namespace std::string_literals;
    rules_test::MockPropertiesProvider provider{L"Proc", {{L"Name", PT_CaseInsensitiveString}}};
    rules_test::FakeEvaluationContext context;
    const comparators::ComparatorIds operators[] = {comparators::is, comparators::starts,
                                                    comparators::contains, comparators::ends};
    ConditionList conditions;
    std::vector<std::uint32_t> roots;
    for (const comparators::ComparatorIds op : operators) {
        roots.push_back(static_cast<std::uint32_t>(conditions.size()));
        conditions.push_back(
            makePropertyComparator<PT_CaseInsensitiveString>(op, &provider, 0, std::wstring()));
    }
    LiteralIndex index(conditions, roots);
    struct Case {
        std::wstring value;
        R expected[4];  // is, starts, contains, ends
    };
    const Case cases[] = {
        {L"", {R::True, R::True, R::False, R::True}},
        {L"\0\0"s, {R::True, R::True, R::False, R::True}},
        {L"abc", {R::False, R::True, R::False, R::True}},
    };
    for (const Case& c : cases) {
        provider.strings[0] = c.value;
        index.evaluate(context);
        for (const std::uint32_t root : roots) {
            ASSERT_TRUE(index.indexes(root));
            EXPECT_EQ(outcomeResult(index.outcome(root)), c.expected[root])
                << operators[root] << " on " << c.value.size() << " characters";
            EXPECT_EQ(index.outcome(root), conditions[root]->evaluate(context, root))
                << operators[root] << " on " << c.value.size() << " characters";
        }
    }
}

// What an evaluator passed downstream, one line per event, with what the rules decided in it.
std::string describeIndexedOutput(const BaseEvent& event, const BaseEvent& consumed) {
    std::string line = boost::core::demangle(typeid(event).name());
    if (const auto* hit = dynamic_cast<const RuleHitCount*>(&event)) {
        line += fmt::format(" rule={} exclusion={} enabled={} count={}", hit->key.ruleId,
                            hit->key.isExclusion, hit->key.isEnabled, hit->count);
    }
    if (const auto* triggered = dynamic_cast<const TriggeredRule*>(&event)) {
        line += fmt::format(
            " rule={} described={} matched={} trigger={} same={} alarm={} operation={} "
            "multiple={}",
            triggered->ruleId, triggered->description != nullptr,
            triggered->matchedProcess ? static_cast<std::int64_t>(triggered->matchedProcess->pid)
                                      : -1,
            triggered->triggeringEvent
                ? boost::core::demangle(typeid(*triggered->triggeringEvent).name())
                : std::string("none"),
            triggered->triggeringEvent != nullptr &&
                triggered->triggeringEvent->uuid == consumed.uuid,
            triggered->alarmUuid.has_value(), triggered->isOperationEvaluated.value_or(false),
            triggered->allowMultipleAlarmsPerProcess);
    }
    if (const auto* alarm = dynamic_cast<const RuleActivatedAlarmEvent*>(&event)) {
        line += fmt::format(" severity={}", alarm->severityScore);
    }
    if (const auto* kill = dynamic_cast<const KillProcessEvent*>(&event)) {
        line += fmt::format(" parent={}", kill->isParentProcess);
    }
    if (event.process) {
        line += fmt::format(" pid={}", event.process->pid);
    }
    return line;
}

class IndexedRecorder : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        lines.push_back(describeIndexedOutput(*event, *consumed));
        return true;
    }
    const BaseEvent* consumed = nullptr;
    std::vector<std::string> lines;
};

// " index=result" for every result `entry` holds, read through its words of held results.
std::string heldResults(const ProcessConditionsCache::Entry& entry, std::size_t conditions) {
    std::string text;
    for (std::size_t word = 0; word * 64 < conditions; ++word) {
        for (std::uint64_t held = entry.heldBits(word); held != 0; held &= held - 1) {
            const auto index = static_cast<std::uint32_t>(word * 64 + std::countr_zero(held));
            text += fmt::format(" {}={}", index, static_cast<int>(entry.at(index)));
        }
    }
    return text;
}

// Everything the context keeps from one event to the next: per process, the results held for
// every condition, and the stage bits of every rule and exclusion; and the results kept by a
// process's command line and owner for the next process with the same.
std::vector<std::string> cacheContents(const EvaluationCtx& context, std::size_t conditions) {
    std::vector<std::string> lines;
    for (const auto& [key, entry] : context.processConditionsCache().entries()) {
        lines.push_back(fmt::format("results {}:", key) + heldResults(entry, conditions));
    }
    for (const bool exclusion : {false, true}) {
        for (const auto& [key, rules] : context.stageProgress().stageTable(exclusion)) {
            for (const auto& [id, bits] : rules) {
                lines.push_back(fmt::format("stages {} {}:{}={:x}", exclusion, key, id, bits));
            }
        }
    }
    context.forEachOwnTextsResults([&](const std::wstring& commandLine, const std::wstring& owner,
                                       const ProcessConditionsCache::Entry& entry) {
        lines.push_back("texts " + utils::wideToUtf8(commandLine) + "/" + utils::wideToUtf8(owner) +
                        ":" + heldResults(entry, conditions));
    });
    std::sort(lines.begin(), lines.end());
    return lines;
}

enum class Walk { EveryRule, Gates, Indexed };

// The rule set changes between the batches of a stream: `filters` narrows the rules for a
// batch (an empty list gives them all back), or `swapTo` replaces the engine.
struct Batch {
    std::size_t events;
    std::vector<RulesFilter> filters;
    std::unique_ptr<IEngine>* swapTo = nullptr;
};

std::vector<std::string> runIndexed(IndexedEngine& setup, Walk walk,
                                    const std::vector<std::shared_ptr<BaseEvent>>& events,
                                    const std::vector<Batch>& batches,
                                    machine_data::OsFamily os = 1) {
    IndexedRecorder output;
    RuleEngineSyncWrapper wrapper;
    std::unique_ptr<IEngine> owned = std::move(setup.engine);
    wrapper.setEngine(std::move(owned));
    const auto make = [&] {
        std::unique_ptr<IRuleEvaluator> evaluator = wrapper.createEvaluator(nullptr, os, &output);
        auto& rules = dynamic_cast<RuleEvaluator&>(*evaluator);
        rules.setPreselection(walk != Walk::EveryRule);
        rules.setIndexed(walk == Walk::Indexed);
        return evaluator;
    };
    std::unique_ptr<IRuleEvaluator> evaluator = make();
    setup.reporting.lines.clear();
    std::size_t next = 0;
    std::vector<std::string> lines;
    for (const Batch& batch : batches) {
        if (batch.swapTo != nullptr) {
            // Rebuilt aside and swapped in, as the rules host reloads: the old engine goes back to
            // the caller for the next run.
            std::unique_ptr<IEngine> replacement = std::move(*batch.swapTo);
            wrapper.setEngine(std::move(replacement));
            evaluator = make();
        } else {
            evaluator->updateRuleSet(batch.filters);
        }
        lines.push_back("-- batch --");
        const auto& rules = dynamic_cast<RuleEvaluator&>(*evaluator);
        for (std::size_t end = std::min(events.size(), next + batch.events); next < end; ++next) {
            output.consumed = events[next].get();
            output.lines.clear();
            const bool taken = evaluator->consume(events[next].get());
            lines.push_back(fmt::format("event {} taken={}", next, taken));
            lines.insert(lines.end(), output.lines.begin(), output.lines.end());
            const std::vector<std::string> held =
                cacheContents(*rules.setup().context, rules.setup().conditions->size());
            lines.insert(lines.end(), held.begin(), held.end());
        }
    }
    lines.push_back("-- log --");
    for (const auto& [level, text] : setup.reporting.lines) {
        lines.push_back(std::to_string(level) + " " + text);
    }
    return lines;
}

::testing::AssertionResult sameLines(const std::vector<std::string>& indexed,
                                     const std::vector<std::string>& other, const char* what) {
    for (std::size_t i = 0; i < std::min(indexed.size(), other.size()); ++i) {
        if (indexed[i] != other[i]) {
            return ::testing::AssertionFailure() << what << ", line " << i << ": \"" << indexed[i]
                                                 << "\" against \"" << other[i] << "\"";
        }
    }
    if (indexed.size() != other.size()) {
        return ::testing::AssertionFailure()
               << what << ": " << indexed.size() << " lines against " << other.size();
    }
    return ::testing::AssertionSuccess();
}

// The three walks over one rule set: `load` fills an engine (it is called once per walk, each
// walk owning its engine, and once more for every swap), `stream` makes the events afresh per
// walk, since evaluation changes process records.
template <class Load, class Stream>
std::vector<std::string> compareWalks(Load load, Stream stream, std::uint32_t swapSeed,
                                      machine_data::OsFamily os = 1) {
    std::vector<std::string> results[3];
    for (const Walk walk : {Walk::Indexed, Walk::Gates, Walk::EveryRule}) {
        IndexedEngine setup;
        load(setup, 0);
        IndexedEngine swapped;
        if (swapSeed != 0) {
            load(swapped, swapSeed);
        }
        const std::vector<std::shared_ptr<BaseEvent>> events = stream();
        const std::size_t quarter = events.size() / 4 + 1;
        std::vector<Batch> batches;
        batches.push_back({quarter, {}});
        // Every fifth rule and every third exclusion taken away, then given back.
        batches.push_back(
            {quarter,
             {RulesFilter{[](const std::shared_ptr<Rule>& rule) { return rule->id() % 5 != 0; },
                          [](const std::shared_ptr<Rule>& exclusion) {
                              return exclusion->id() % 3 != 0;
                          }}}});
        batches.push_back({quarter, {}});
        batches.push_back({quarter, {}, swapSeed != 0 ? &swapped.engine : nullptr});
        results[static_cast<int>(walk)] = runIndexed(setup, walk, events, batches, os);
        // The evaluator of the swapped-in engine logs to that engine's sink.
        for (const auto& [level, text] : swapped.reporting.lines) {
            results[static_cast<int>(walk)].push_back("swapped " + std::to_string(level) + " " +
                                                      text);
        }
    }
    EXPECT_TRUE(sameLines(results[static_cast<int>(Walk::Indexed)],
                          results[static_cast<int>(Walk::Gates)], "indexed against gates"));
    // The visit of every rule evaluates more of an event's conditions, and at other points: the
    // caches it leaves and the explanations it logs of results it found cached differ from the
    // gates' (as they did before the index), but every output is the same.
    const auto outputsOf = [](const std::vector<std::string>& lines) {
        std::vector<std::string> outputs;
        for (const std::string& line : lines) {
            if (line == "-- log --") {
                break;
            }
            if (!line.starts_with("results ") && !line.starts_with("stages ") &&
                !line.starts_with("texts ")) {
                outputs.push_back(line);
            }
        }
        return outputs;
    };
    EXPECT_TRUE(sameLines(outputsOf(results[static_cast<int>(Walk::Indexed)]),
                          outputsOf(results[static_cast<int>(Walk::EveryRule)]),
                          "indexed against every rule"));
    return results[static_cast<int>(Walk::Indexed)];
}

std::size_t alarmsIn(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.starts_with("RuleActivatedAlarmEvent");
    }));
}

std::vector<std::shared_ptr<BaseEvent>> sharedStream(
    std::vector<std::unique_ptr<BaseEvent>>&& events) {
    std::vector<std::shared_ptr<BaseEvent>> shared;
    for (auto& event : events) {
        shared.push_back(std::move(event));
    }
    return shared;
}

struct GeneratedSetCase {
    const char* name;
    std::uint32_t rules;
    std::uint32_t processes;
    bool rare;
    bool distinct;
};

class RuleIndexGeneratedSets : public ::testing::TestWithParam<GeneratedSetCase> {};

// The bench's rule sets over the bench's stream; a swap brings in the set one size larger.
TEST_P(RuleIndexGeneratedSets, SameAsTheGatesAndEveryRule) {
    const GeneratedSetCase& set = GetParam();
    const auto load = [&set](IndexedEngine& setup, std::uint32_t swap) {
        const std::uint32_t count = set.rules + (swap != 0 ? 37 : 0);
        for (std::uint32_t i = swap != 0 ? 11 : 0; i < count; ++i) {
            ASSERT_TRUE(setup.addRule(static_cast<std::int32_t>(i),
                                      set.distinct ? test_support::generatedDistinctRuleXml(i)
                                                   : test_support::generatedRuleXml(i, set.rare)));
        }
    };
    const std::vector<std::string> lines = compareWalks(
        load, [&set] { return sharedStream(test_support::generatedRuleStream(set.processes)); }, 1);
    EXPECT_GT(alarmsIn(lines), set.rare ? 2u : 50u);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RuleIndexGeneratedSets,
    ::testing::Values(GeneratedSetCase{"Pooled", 400, 50, false, false},
                      GeneratedSetCase{"PooledManyProcesses", 120, 199, false, false},
                      GeneratedSetCase{"Rare", 600, 120, true, false},
                      GeneratedSetCase{"Distinct", 300, 60, false, true}),
    [](const ::testing::TestParamInfo<GeneratedSetCase>& info) { return info.param.name; });

// Rules of every shape the engine compiles, from small pools so that they meet often: process,
// parent and ancestor conditions, creation and other operations, one or several operations
// joined either way, conditions the index decides and others it does not, in trees with NOT;
// exclusions, explained rules, other operating systems, actions that reset a rule's progress or
// drop cached results, and rules that share their id.
std::string shapedLeaf(std::mt19937& random, bool dns) {
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    if (dns) {
        static const char* const kOps[] = {"is", "ends", "starts", "isnot", "contains"};
        static const char* const kValues[] = {"host1.test", "host2.test", ".test", "host",
                                              "\u00e4.test"};
        return indexedCondition("DnsInfo", "DnsQuery", kOps[pick(5)], kValues[pick(5)]);
    }
    switch (pick(8)) {
        case 0:
            return indexedCondition("ProcessInfo", "CommandLineLength", "greater",
                                    std::to_string(6 + pick(6)));
        case 1:
            return indexedCondition("ProcessInfo", "CaseSensitiveCommandLine", "contains",
                                    pick(2) == 0 ? "ARG" : "arg1");
        case 2:
            return indexedCondition("ProcessInfo", "ProcessOwner", pick(2) == 0 ? "is" : "isnot",
                                    pick(2) == 0 ? "root" : "user");
        default: {
            static const char* const kOps[] = {"contains", "starts", "ends", "is", "notcontains"};
            static const char* const kValues[] = {"arg1",     "arg2",      "tool",
                                                  "\u00e4rg", "tool arg1", "1"};
            return indexedCondition("ProcessInfo", "CommandLine", kOps[pick(5)], kValues[pick(6)]);
        }
    }
}

std::string shapedExpression(std::mt19937& random, bool dns) {
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    switch (pick(6)) {
        case 0:
            return indexedOperator("or", {shapedLeaf(random, dns), shapedLeaf(random, dns)});
        case 1:
            return indexedOperator("and", {shapedLeaf(random, dns), shapedLeaf(random, dns)});
        case 2:
            return indexedOperator("not", {shapedLeaf(random, dns)});
        default:
            return shapedLeaf(random, dns);
    }
}

// An explained rule (or exclusion) leaves its list without the index: `explained` only for
// some of the sets.
std::string shapedRuleXml(std::int32_t id, std::mt19937& random, bool explained) {
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    const auto operation = [&](const std::string& type) {
        return "<operation type=\"" + type + "\">" +
               shapedExpression(random, type == "DnsRequest") + "</operation>";
    };
    static const char* const kTypes[] = {"DnsRequest",    "DnsRequest",  "CreateProcess",
                                         "SystemApiCall", "OpenProcess", "LoadDLL"};
    const auto operations = [&] {
        std::string xml = pick(3) == 0 ? "<operations operator=\"or\">" : "<operations>";
        for (std::uint32_t n = 1 + pick(3) / 2; n > 0; --n) {
            xml += operation(kTypes[pick(6)]);
        }
        return xml + "</operations>";
    };
    const auto ancestor = [&] {
        static const char* const kDistances[] = {"", " distance=\"1\"", " distance=\"3\""};
        return "<ancestor" + std::string(kDistances[pick(3)]) +
               (pick(2) == 0 ? " unique=\"yes\"" : "") + ">" + shapedExpression(random, false) +
               "</ancestor>";
    };
    std::string definition;
    switch (pick(9)) {
        case 0:
        case 1:
            definition = "<process>" + shapedExpression(random, false) + "</process>";
            break;
        case 2:
            definition =
                "<process>" + shapedExpression(random, false) + "</process>" + operations();
            break;
        case 3:
            definition = operations();
            break;
        case 4:
            definition = "<parentprocess>" + shapedExpression(random, false) + "</parentprocess>";
            break;
        case 5:
            definition = "<parentprocess>" + shapedExpression(random, false) + "</parentprocess>" +
                         operations();
            break;
        case 6:
            definition = ancestor();
            break;
        case 7:
            definition = "<process>" + shapedExpression(random, false) + "</process>" + ancestor();
            break;
        default:
            definition = "<parentprocess>" + shapedExpression(random, false) + "</parentprocess>" +
                         ancestor();
            break;
    }
    static const char* const kActions[] = {"<action>TriggerDetection</action>",
                                           "<action>TriggerDetection</action>",
                                           "<action>TriggerDetection</action>",
                                           "<action>StoreEvent</action>",
                                           "<action>DropEvent</action>",
                                           "<action>MarkAsCompromised</action>",
                                           "<action value=\"2\">IncreaseRiskScore</action>",
                                           "<action>KillParentProcess</action>"};
    std::string actions = kActions[pick(8)];
    if (pick(4) == 0) {
        actions += "<action>MarkAsResolved</action>";
    }
    static const char* const kOs[] = {"", "", "", "<os>Windows</os>", "<os>OSX</os>"};
    const std::string name =
        "S" + std::to_string(id) + (pick(12) == 0 && explained ? "(explain)" : "");
    return indexedRuleXml(name, definition, actions, kOs[pick(5)]);
}

// Trees whose processes interleave: starts, ends of leaves, execs, and DNS requests, API
// calls, module loads and opens of other processes (or of unknown ones), from processes alive
// at any depth.
std::vector<std::shared_ptr<BaseEvent>> shapedStream(std::uint32_t seed, std::uint32_t steps) {
    std::mt19937 random(seed);
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    static const wchar_t* const kCommandLines[] = {
        L"tool arg1", L"TOOL ARG2", L"tool  \u00e4rg arg1", L"other", L"tool arg12 x", L"arg2 tool",
    };
    static const wchar_t* const kQueries[] = {L"host1.test", L"host2.test", L"\u00e4.test",
                                              L"hostx.test", L"host1.test\0"};
    std::vector<std::shared_ptr<BaseEvent>> events;
    std::vector<std::shared_ptr<ProcessInfo>> alive;
    std::uint32_t pid = 0;
    const auto internal = [&](BaseEvent& event) {
        event.internalTimestamp = BaseEvent::Timestamp{} + std::chrono::seconds(events.size());
    };
    for (std::uint32_t step = 0; step < steps; ++step) {
        const std::uint32_t what = alive.empty() ? 0 : pick(10);
        if (what == 0 || (what == 1 && alive.size() < 12)) {
            ++pid;
            auto process = std::make_shared<ProcessInfo>(
                pid, UniqueModuleIdentifier(), false, false, false,
                UserInfo{pick(3) == 0 ? L"root" : L"user", L"", L"S-1-5-21", 1},
                Path(64, L"/bin/tool"), Path(), kCommandLines[pick(6)], pid, std::nullopt, 0,
                Path(), false);
            if (!alive.empty() && pick(5) != 0) {
                process->setParent(alive[pick(static_cast<std::uint32_t>(alive.size()))],
                                   ~std::uint32_t{0});
            }
            auto start = std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 1);
            internal(*start);
            events.push_back(std::move(start));
            alive.push_back(std::move(process));
            continue;
        }
        const std::size_t at = pick(static_cast<std::uint32_t>(alive.size()));
        const std::shared_ptr<ProcessInfo> process = alive[at];
        std::shared_ptr<BaseEvent> event;
        switch (what) {
            case 1:
                event = std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 2);
                alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 2:
                event = std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 40);
                break;
            case 3:
            case 4:
            case 5: {
                auto dns = std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
                dns->query = utils::ciwstring(kQueries[pick(5)]);
                event = std::move(dns);
                break;
            }
            case 6:
                event = std::make_shared<SystemApiCallEvent>(process, BaseEvent::Timestamp{});
                break;
            case 7: {
                auto open = std::make_shared<OpenProcessEvent>(process, BaseEvent::Timestamp{}, 1);
                // Some openings are of a process not known.
                if (pick(4) != 0) {
                    open->targetProcess = alive[pick(static_cast<std::uint32_t>(alive.size()))];
                }
                event = std::move(open);
                break;
            }
            default:
                event = std::make_shared<DllLoadEvent>(process, BaseEvent::Timestamp{}, 1,
                                                       Path(64, L"/lib/x.dylib"),
                                                       UniqueModuleIdentifier(), false);
                break;
        }
        internal(*event);
        events.push_back(std::move(event));
    }
    return events;
}

struct ShapedCase {
    std::uint32_t seed;
    machine_data::OsFamily os;
    bool explained;
};

class RuleIndexShapedSets : public ::testing::TestWithParam<ShapedCase> {};

TEST_P(RuleIndexShapedSets, SameAsTheGatesAndEveryRule) {
    const ShapedCase& shaped = GetParam();
    const auto load = [&shaped](IndexedEngine& setup, std::uint32_t swap) {
        std::mt19937 random(shaped.seed * 100 + swap);
        constexpr std::int32_t kRules = 100;
        for (std::int32_t id = 1; id <= kRules; ++id) {
            // Every tenth rule shares the id of the one before it.
            const std::int32_t ruleId = id % 10 == 0 ? id - 1 : id;
            ASSERT_TRUE(setup.addRule(ruleId, shapedRuleXml(id, random, shaped.explained)));
        }
        for (std::int32_t id = 1; id <= 20; ++id) {
            ASSERT_TRUE(setup.addExclusion(1000 + id, id * 5 - 1 - (id % 2),
                                           shapedRuleXml(1000 + id, random, shaped.explained),
                                           id % 4 != 0));
        }
    };
    const std::vector<std::string> lines = compareWalks(
        load, [&shaped] { return shapedStream(shaped.seed, 350); }, 1, shaped.os);
    EXPECT_GT(alarmsIn(lines), 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RuleIndexShapedSets,
                         ::testing::Values(ShapedCase{1, 1, false}, ShapedCase{2, 1, false},
                                           ShapedCase{3, 3, false}, ShapedCase{5, 2, true}));

// An opening of a process not known gives the target's conditions nothing to read: they decide
// nothing, whatever process the event's earlier evaluations stood on. Rule 1's walk, on a mark no
// cache keeps, stands last on the root (Medium); rule 2's parent gate stands on the parent (Low)
// only while no cache holds its result; so a read of the process bound before answered by what
// the caches held. Rule 3's exclusion reads the target too: undecided, it does not exclude and is
// reported. The outputs are the same with the caches cold, warmed by an earlier event or by the
// starts, with the stages reset, and in every walk.
TEST(RuleIndexUnknownTarget, TheTargetsConditionsDecideNothingWhateverTheCaches) {
    const auto condition = [](const std::string& property, const std::string& op,
                              const std::string& value) {
        return indexedCondition("ProcessInfo", property, op, value);
    };
    const auto load = [&](IndexedEngine& setup) {
        ASSERT_TRUE(
            setup.addRule(1, indexedRuleXml("Compromised ancestry",
                                            "<ancestor>" + condition("Compromised", "is", "true") +
                                                "</ancestor><operations operator=\"or\"><operation "
                                                "type=\"SystemApiCall\">" +
                                                condition("CommandLine", "contains", "never") +
                                                "</operation><operation type=\"WriteFile\">" +
                                                condition("CommandLine", "contains", "never") +
                                                "</operation></operations>")));
        ASSERT_TRUE(setup.addRule(
            2, indexedRuleXml(
                   "Opens above low",
                   "<parentprocess>" +
                       indexedOperator("not", {condition("ProcessOwner", "ends", "\u00c9lise")}) +
                       "</parentprocess><operations><operation type=\"OpenProcess\">" +
                       condition("IntegrityLevel", "isnot", "Low") + "</operation></operations>",
                   "<action>MarkAsScript</action>")));
        ASSERT_TRUE(setup.addRule(
            3, indexedRuleXml("Opener",
                              "<process>" + condition("CommandLine", "is", "opener") + "</process>",
                              "<action>StoreEvent</action>")));
        ASSERT_TRUE(setup.addExclusion(
            1001, 3,
            indexedRuleXml("Opens above low", "<operations><operation type=\"OpenProcess\">" +
                                                  condition("IntegrityLevel", "isnot", "Low") +
                                                  "</operation></operations>")));
    };
    using Level = ProcessInfo::IntegrityLevel;
    const auto process = [](std::uint32_t pid, const wchar_t* commandLine, Level level) {
        auto made = test_support::makeProcess(pid, L"/bin/tool", pid, {}, commandLine);
        made->integrityLevel = level;
        return made;
    };
    enum class Before { Cold, Warm, WarmThenStagesReset, WarmByStarts };
    const auto run = [&](Walk walk, Before before) {
        IndexedEngine setup;
        load(setup);
        IndexedRecorder output;
        const auto evaluator = setup.engine->createEvaluator(nullptr, 1, &output);
        auto& rules = dynamic_cast<RuleEvaluator&>(*evaluator);
        rules.setPreselection(walk != Walk::EveryRule);
        rules.setIndexed(walk == Walk::Indexed);
        const auto root = process(1, L"root", Level::INTEGRITY_LEVEL_MEDIUM);
        const auto parent = process(2, L"parent", Level::INTEGRITY_LEVEL_LOW);
        parent->setParent(root, ~std::uint32_t{0});
        const auto opener = process(3, L"opener", Level::INTEGRITY_LEVEL_MEDIUM);
        opener->setParent(parent, ~std::uint32_t{0});
        const auto consume = [&](const std::shared_ptr<BaseEvent>& event) {
            output.consumed = event.get();
            evaluator->consume(event.get());
        };
        switch (before) {
            case Before::Cold:
                break;
            case Before::Warm:
                consume(std::make_shared<SystemApiCallEvent>(opener, BaseEvent::Timestamp{}));
                break;
            case Before::WarmThenStagesReset:
                consume(std::make_shared<SystemApiCallEvent>(opener, BaseEvent::Timestamp{}));
                evaluator->resetCache();
                break;
            case Before::WarmByStarts:
                for (const auto& started : {root, parent, opener}) {
                    consume(std::make_shared<ProcessEvent>(started, BaseEvent::Timestamp{}, 1));
                }
                break;
        }
        const auto openOf = [&](const std::shared_ptr<ProcessInfo>& target) {
            auto open = std::make_shared<OpenProcessEvent>(opener, BaseEvent::Timestamp{}, 1);
            open->targetProcess = target;
            return open;
        };
        std::vector<std::string> lines;
        // Unknown twice: the first's evaluations leave the caches warm for the second.
        for (const auto& target : {std::shared_ptr<ProcessInfo>{}, std::shared_ptr<ProcessInfo>{},
                                   process(4, L"low", Level::INTEGRITY_LEVEL_LOW),
                                   process(5, L"medium", Level::INTEGRITY_LEVEL_MEDIUM)}) {
            output.lines.clear();
            consume(openOf(target));
            lines.push_back(fmt::format("open of {}", target ? target->pid : 0));
            lines.insert(lines.end(), output.lines.begin(), output.lines.end());
        }
        return lines;
    };
    const std::string stored =
        "StoreEvent rule=3 described=true matched=3 trigger=OpenProcessEvent same=true "
        "alarm=false operation=false multiple=false pid=3";
    const std::string storedHit = "RuleHitCount rule=3 exclusion=false enabled=true count=1";
    const std::string undecided =
        "ExclusionFalseNegativeEvent rule=1001 described=false matched=3 "
        "trigger=OpenProcessEvent same=true alarm=false operation=false multiple=false pid=3";
    // Rule 2 fires on the first target above Low and on nothing else.
    const std::vector<std::string> expected = {
        "open of 0",
        stored,
        undecided,
        storedHit,
        "open of 0",
        stored,
        undecided,
        storedHit,
        "open of 4",
        stored,
        storedHit,
        "open of 5",
        "ScriptExecutedEvent rule=2 described=true matched=3 trigger=OpenProcessEvent same=true "
        "alarm=false operation=true multiple=false pid=3",
        "RuleHitCount rule=2 exclusion=false enabled=true count=1",
        "RuleHitCount rule=1001 exclusion=true enabled=true count=1",
    };
    for (const Walk walk : {Walk::Indexed, Walk::Gates, Walk::EveryRule}) {
        for (const Before before :
             {Before::Cold, Before::Warm, Before::WarmThenStagesReset, Before::WarmByStarts}) {
            EXPECT_TRUE(sameLines(run(walk, before), expected, "outputs"))
                << "walk " << static_cast<int>(walk) << ", before " << static_cast<int>(before);
        }
    }
}

// The rules an event matches share one clone of it; an event whose evaluation a consumer's
// exception ended leaves no clone to the next.
TEST(RuleIndexClone, MatchesShareTheirEventsCloneAndNoOtherEventsOne) {
    IndexedEngine setup;
    const std::string matchAll =
        "<process>" + indexedCondition("ProcessInfo", "CommandLine", "contains", "tool") +
        "</process>";
    ASSERT_TRUE(setup.addRule(1, indexedRuleXml("A", matchAll)));
    ASSERT_TRUE(setup.addRule(2, indexedRuleXml("B", matchAll)));
    struct Throwing : IEventsConsumer {
        bool consume(BaseEvent* event) override {
            if (const auto* alarm = dynamic_cast<RuleActivatedAlarmEvent*>(event)) {
                triggers.push_back(alarm->triggeringEvent);
                if (triggers.size() == 1) {
                    throw std::runtime_error("downstream");
                }
            }
            return true;
        }
        std::vector<std::shared_ptr<const BaseEvent>> triggers;
    } output;
    const auto evaluator = setup.engine->createEvaluator(nullptr, 1, &output);
    SystemApiCallEvent first(test_support::makeProcess(1, L"/bin/tool", 1, {}, L"tool"),
                             BaseEvent::Timestamp{});
    EXPECT_THROW(evaluator->consume(&first), std::runtime_error);
    SystemApiCallEvent second(test_support::makeProcess(2, L"/bin/tool", 2, {}, L"tool"),
                              BaseEvent::Timestamp{});
    EXPECT_TRUE(evaluator->consume(&second));
    ASSERT_EQ(output.triggers.size(), 3u);
    EXPECT_EQ(output.triggers[0]->uuid, first.uuid);
    EXPECT_EQ(output.triggers[1]->uuid, second.uuid);
    EXPECT_EQ(output.triggers[1], output.triggers[2]);
}

}  // namespace
}  // namespace rules

// The evaluator visits, per event, only the rules that could do anything for it. Checked
// against the evaluator that visits every rule: over generated rule sets mixing operating
// systems, operation types, process and parent conditions, exclusions, explained rules and
// actions that reset a rule's progress or drop cached results, both must give the same
// outputs in the same order, the same log lines and the same cache contents' size.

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
#include "rules/engine/EvaluatorOutputRecorder.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/providers/PropertyProviders.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

// Values come from small pools so that rules and events meet often.
std::string preselectCommandLine(std::uint32_t value) {
    // The pools overlap only in part: callers pass 0 to 8, which folds to arg0 to arg6, while
    // processes in the stream carry arg0 to arg8. A process with arg7 or arg8 therefore meets no
    // command line condition. Keep the numbers to one digit, since with "contains" a condition on
    // arg1 would also match arg10.
    return "<condition component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"arg" +
           std::to_string(value % 7) + "\"/>";
}
std::string preselectDns(std::uint32_t value) {
    // Conditions name host0 to host4, but the stream queries host0 to host6, so host5 and host6
    // give DNS events that no DNS condition matches.
    return "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"host" +
           std::to_string(value % 5) + ".test\"/>";
}

// The generator is taken by reference, so successive calls continue one sequence and give
// different rules. Adding or removing a draw here changes every rule that follows for the same
// seed.
std::string preselectRuleXml(std::uint32_t id, std::mt19937& random) {
    // Yields 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    // The condition has to fit the event: DNS requests are tested on their query, and all other
    // types on the command line of the process.
    const auto operation = [&](const std::string& type) {
        const std::string condition =
            type == "DnsRequest" ? preselectDns(pick(9)) : preselectCommandLine(pick(9));
        return "<operation type=\"" + type + "\">" + condition + "</operation>";
    };
    // The stream builds no file event, so an operation of type WriteFile stands for a rule whose
    // operation does not occur.
    static const char* const kTypes[] = {"DnsRequest", "CreateProcess", "LoadDLL", "SystemApiCall",
                                         "WriteFile"};
    std::string definition;
    switch (pick(6)) {
        case 0:
            definition = "<process>" + preselectCommandLine(pick(9)) + "</process>";
            break;
        case 1:
            definition = "<operations>" + operation(kTypes[pick(5)]) + "</operations>";
            break;
        case 2:
            // Half of these rules carry the "and" operator and the rest leave the attribute out.
            // Both operations may draw the same type, which covers one rule being listed twice for
            // one kind of event.
            definition = "<operations" + std::string(pick(2) == 0 ? " operator=\"and\"" : "") +
                         ">" + operation(kTypes[pick(5)]) + operation(kTypes[pick(5)]) +
                         "</operations>";
            break;
        case 3:
            definition = "<process>" + preselectCommandLine(pick(9)) + "</process><operations>" +
                         operation(kTypes[pick(5)]) + "</operations>";
            break;
        case 4:
            definition = "<parentprocess>" + preselectCommandLine(pick(9)) + "</parentprocess>";
            break;
        default:
            definition = "<parentprocess>" + preselectCommandLine(pick(9)) +
                         "</parentprocess><operations>" + operation(kTypes[pick(5)]) +
                         "</operations>";
            break;
    }
    // StoreEvent and DropEvent reset the rule's progress, MarkAsCompromised drops the
    // process's cached condition results in the middle of an event.
    static const char* const kActions[] = {"TriggerDetection", "StoreEvent",
                                           "DropEvent",        "KillParentProcess",
                                           "MarkAsResolved",   "MarkAsCompromised"};
    std::string actions = "<action>" + std::string(kActions[pick(6)]) + "</action>";
    // A third of the rules get a second action, so a detection can follow an action that has just
    // reset progress or dropped cached results. TriggerDetection may also appear twice.
    if (pick(3) == 0) {
        actions += "<action>TriggerDetection</action>";
    }
    static const char* const kOs[] = {"", "<os>OSX</os>", "<os>Windows</os>"};
    const std::string name = "P" + std::to_string(id) + (pick(10) == 0 ? "(explain)" : "");
    return "<rule><description><name>" + name + "</name><category>Cat</category>" + kOs[pick(3)] +
           "</description><definition>" + definition + "</definition><actions>" + actions +
           "</actions></rule>";
}

// Trees of depth 2 to 5; per process a start, then a random mix of DNS requests, API calls,
// connections and module loads, and its end once its children are done.
std::vector<std::shared_ptr<BaseEvent>> preselectStream(std::uint32_t seed) {
    // The same seed gives an equal stream on each call, but with newly created events and
    // processes. The test relies on both when it runs the two evaluators.
    std::mt19937 random(seed);
    const auto pick = [&random](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    std::vector<std::shared_ptr<BaseEvent>> events;
    std::vector<std::shared_ptr<ProcessInfo>> chain;
    // Ends the innermost open process. The chain must not be empty.
    const auto end = [&] {
        events.push_back(std::make_shared<ProcessEvent>(chain.back(), BaseEvent::Timestamp{}, 2));
        chain.pop_back();
    };
    for (std::uint32_t pid = 1; pid <= 120; ++pid) {
        // Open processes are ended until the new one fits within the drawn depth. With four open
        // and a depth of 2, three are ended and the new process becomes a child of the one left.
        // As the depth is at least 2, pid 1 stays open until the final loop and is the only
        // process without a parent.
        const std::uint32_t depth = 2 + pick(4);
        while (chain.size() >= depth) {
            end();
        }
        auto process = test_support::makeProcess(pid, L"/bin/tool", pid, {},
                                                 L"tool arg" + std::to_wstring(pick(9)));
        if (!chain.empty()) {
            process->setParent(chain.back(), ~std::uint32_t{0});
        }
        events.push_back(std::make_shared<ProcessEvent>(process, BaseEvent::Timestamp{}, 1));
        for (std::uint32_t n = pick(6); n > 0; --n) {
            switch (pick(4)) {
                case 0: {
                    auto dns = std::make_shared<DnsResolveEvent>(process, BaseEvent::Timestamp{});
                    dns->query = utils::ciwstring(L"host" + std::to_wstring(pick(7)) + L".test");
                    events.push_back(std::move(dns));
                    break;
                }
                case 1:
                    events.push_back(
                        std::make_shared<SystemApiCallEvent>(process, BaseEvent::Timestamp{}));
                    break;
                case 2:
                    // An operation that no rule names.
                    events.push_back(std::make_shared<TcpIpEvent>(
                        process, BaseEvent::Timestamp{}, 12, utils::ciwstring(L"peer.test")));
                    break;
                default:
                    events.push_back(std::make_shared<DllLoadEvent>(
                        process, BaseEvent::Timestamp{}, 1, Path(64, L"/lib/x.dylib"),
                        UniqueModuleIdentifier(), false));
                    break;
            }
        }
        // Pushed only after its own events, so all of those come before the start of its first
        // child.
        chain.push_back(std::move(process));
    }
    // Closes what is still open from the innermost outwards, so that every process gets exactly
    // one end event, after those of its children.
    while (!chain.empty()) {
        end();
    }
    return events;
}

// The seed drives both the rule set and the event stream; the operating system is the one the
// evaluator is created for.
struct PreselectionRun {
    std::uint32_t seed;
    machine_data::OsFamily os;
};

class RulePreselection : public ::testing::TestWithParam<PreselectionRun> {};

TEST_P(RulePreselection, SameOutputsAndLogAsVisitingEveryRule) {
    // Declared ahead of the engine, which is given its address, so that it is destroyed after it.
    RecordingReporting reporting;
    std::vector<std::unique_ptr<IPropertiesProvider>> providers;
    // These two providers cover the components that the generated conditions name, ProcessInfo and
    // DnsInfo.
    providers.push_back(createProcessInfoProvider());
    providers.push_back(createDnsInfoProvider());
    const auto engine =
        createRulesEngine(&reporting, nullptr, nullptr, nullptr, std::move(providers));
    // Owns the parsed XML whose root elements are handed to the engine, and keeps it until the
    // test ends.
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    std::mt19937 random(GetParam().seed);
    constexpr std::int32_t kRules = 80;
    // Ids 1 to 80 become rules and 81 to 90 exclusions built from the same generator. Each
    // exclusion is attached to the rule 80 below it, 81 to rule 1 and 90 to rule 10, which works
    // because all rules are added first.
    for (std::int32_t id = 1; id <= kRules + 10; ++id) {
        const std::string xml = preselectRuleXml(static_cast<std::uint32_t>(id), random);
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        RuleMetadata metadata;
        utils::ErrorInfo error;
        if (id <= kRules) {
            ASSERT_TRUE(engine->addRuleFromXml(metadata, documents.back()->document_element(), id,
                                               id, RuleGuidSet(), error, true, std::nullopt,
                                               std::nullopt))
                << xml << ": " << error.message.defaultText();
        } else {
            ASSERT_TRUE(engine->addExclusionFromXml(metadata, documents.back()->document_element(),
                                                    id, error, true))
                << xml << ": " << error.message.defaultText();
            ASSERT_TRUE(engine->attachExclusions(id - kRules, {id}));
        }
    }

    // Both runs share the engine and its rules; the evaluator, the output and the events are new
    // each time. The output is declared before the evaluator that writes to it, so it outlives it.
    const auto runWith = [&](bool preselection) {
        EvaluatorOutputRecorder output;
        const auto evaluator = engine->createEvaluator(nullptr, GetParam().os, &output);
        dynamic_cast<RuleEvaluator&>(*evaluator).setPreselection(preselection);
        // The log is shared by both runs. Clearing it here drops the lines from loading the rules,
        // from creating this evaluator and from the previous run.
        reporting.lines.clear();
        // A stream of its own per run: evaluation may change the process records.
        const EvaluationCtx& context = *dynamic_cast<RuleEvaluator&>(*evaluator).setup().context;
        for (const auto& event : preselectStream(GetParam().seed)) {
            evaluator->consume(event.get());
            // What the caches hold decides later results and when they are emptied.
            output.lines.push_back(
                fmt::format("cached processes={}", context.processConditionsCache().size()));
        }
        // Log lines are appended after all outputs, so the order is compared within each group but
        // not between them.
        output.lines.push_back("-- log --");
        for (const auto& [level, text] : reporting.lines) {
            output.lines.push_back(std::to_string(level) + " " + text);
        }
        return output.lines;
    };
    const std::vector<std::string> selected = runWith(true);
    const std::vector<std::string> everyRule = runWith(false);
    // A difference in length stops the test here, which keeps the index below valid for both
    // lists.
    ASSERT_EQ(selected.size(), everyRule.size());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // Stops at the first difference, since one wrong result can change cached state and with
        // it many later lines.
        ASSERT_EQ(selected[i], everyRule[i]) << "line " << i;
    }
    // Worth comparing only when plenty came out.
    EXPECT_GT(selected.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(RuleSets, RulePreselection,
                         ::testing::Values(PreselectionRun{1, 1}, PreselectionRun{2, 1},
                                           PreselectionRun{3, 2}, PreselectionRun{4, 3},
                                           PreselectionRun{5, 1}));

}  // namespace
}  // namespace rules

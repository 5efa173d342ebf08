// What the rule evaluator costs per event: an engine built from generated rules (process
// conditions, DNS operations, both, and parent conditions, drawing on a small pool of
// values so that equal conditions are shared) over a generated stream of process trees
// (starts, DNS requests, API calls, module loads, ends). Anchors in the same binary: the
// run without rules (the per-event floor of classification and cache upkeep) and a
// hand-written predicate over the same events.
//
// Counters: events per second, the share of events that produced output, and, from one
// further untimed round with the context's counters attached, the property comparisons
// that ran per event and the share of condition lookups that a cache answered.
//
// With a process condition's False in the per-process cache settling its gate group before the
// event's memo holds it, side by side pinned to one core on the machine loaded 9-10 deep, two
// runs: RuleEvaluatorConsume/1000/50 126-129 k events/s against 102 k before.
//
// On the agent's whole path (callgrind, BM_AgentEventPath/ecs:1 over 400 processes, 2,817
// events), with an operation that no rule has conditions for sharing the unnamed operations'
// list, an event taken in with its upkeep inline, a gate that its opening left known False
// found so from the opening's record, the list found inline, a rule's visit a function of its
// own, a compared value compared where its provider keeps it, and the host passing an event
// that asked nothing on by its filter alone: the rules host's evaluation of its events 7.31 M
// instructions to 6.31 M (its batches 7.73 M to 6.70 M), the local filter 1.99 M to 1.72 M, the
// two evaluators' consume 8.64 M to 7.57 M, the whole path 63.03 M to 61.73-61.75 M. Most of
// what is left is a process's first event: its twenty gate conditions' first evaluations,
// 3.56 M of the host's 5.90 M.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/ConditionEvaluationCtx.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/providers/PropertyProviders.h"
#include "support/GeneratedRules.h"
#include "support/ProcessTestSupport.h"

namespace {

class CountingConsumer : public IEventsConsumer {
public:
    bool consume(BaseEvent*) override {
        ++count;
        return true;
    }
    std::uint64_t count = 0;
};

// One timed round of the stream, a function of its own so that instruction counts take the timed
// rounds alone: valgrind --tool=callgrind --toggle-collect='*consumeRound*'.
[[gnu::noinline]] void consumeRound(rules::IRuleEvaluator& evaluator,
                                    const std::vector<std::unique_ptr<BaseEvent>>& events) {
    // Fresh progress each round, so that every round fires as the first did.
    evaluator.resetCache();
    for (const auto& event : events) {
        benchmark::DoNotOptimize(evaluator.consume(event.get()));
    }
}

// Pooled: generatedRuleXml's rules, whose matches grow with their number; Rare: the same rules
// of which two can match; Distinct: generatedDistinctRuleXml's, each with literals of its own.
enum class GeneratedSet { Pooled, Rare, Distinct };

void runRuleEvaluatorBench(benchmark::State& state, std::uint32_t ruleCount,
                           std::uint32_t processes, GeneratedSet set) {
    std::vector<std::unique_ptr<rules::IPropertiesProvider>> providers;
    providers.push_back(rules::createProcessInfoProvider());
    providers.push_back(rules::createDnsInfoProvider());
    const auto engine =
        rules::createRulesEngine(nullptr, nullptr, nullptr, nullptr, std::move(providers));
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    for (std::uint32_t i = 0; i < ruleCount; ++i) {
        const std::string xml = set == GeneratedSet::Distinct
                                    ? test_support::generatedDistinctRuleXml(i)
                                    : test_support::generatedRuleXml(i, set == GeneratedSet::Rare);
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        rules::RuleMetadata metadata;
        utils::ErrorInfo error;
        if (!engine->addRuleFromXml(metadata, documents.back()->document_element(),
                                    static_cast<std::int32_t>(i), static_cast<std::int32_t>(i),
                                    rules::RuleGuidSet(), error, true, std::nullopt,
                                    std::nullopt)) {
            state.SkipWithError("a generated rule did not load");
            return;
        }
    }
    CountingConsumer output;
    const auto evaluator = engine->createEvaluator(nullptr, 1, &output);
    const auto events = test_support::generatedRuleStream(processes);
    std::uint64_t consumed = 0;
    for (auto _ : state) {
        consumeRound(*evaluator, events);
        consumed += events.size();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(consumed), benchmark::Counter::kIsRate);
    state.counters["outputs/event"] =
        static_cast<double>(output.count) / static_cast<double>(consumed == 0 ? 1 : consumed);

    // Counted apart from the timed rounds, so that their figure is that of consume alone.
    rules::EvaluationCounters counters;
    auto& context = *dynamic_cast<rules::RuleEvaluator&>(*evaluator).setup().context;
    context.setCounters(&counters);
    evaluator->resetCache();
    std::uint64_t matchedEvents = 0;
    for (const auto& event : events) {
        const std::uint64_t before = output.count;
        evaluator->consume(event.get());
        matchedEvents += output.count != before ? 1 : 0;
    }
    context.setCounters(nullptr);
    state.counters["comparisons/event"] =
        static_cast<double>(counters.comparisons) / static_cast<double>(events.size());
    state.counters["matched events"] =
        static_cast<double>(matchedEvents) / static_cast<double>(events.size());
    state.counters["cache hits"] =
        counters.lookups == 0
            ? 0.0
            : static_cast<double>(counters.cacheHits) / static_cast<double>(counters.lookups);
}
void RuleEvaluatorConsume(benchmark::State& state) {
    runRuleEvaluatorBench(state, static_cast<std::uint32_t>(state.range(0)),
                          static_cast<std::uint32_t>(state.range(1)), GeneratedSet::Pooled);
}
BENCHMARK(RuleEvaluatorConsume)
    ->ArgsProduct({{0, 100, 1000, 5000, 20000}, {50, 199, 400}})
    ->Unit(benchmark::kMillisecond);

// The same stream where almost nothing matches, as on most machines most of the time.
void RuleEvaluatorConsumeRare(benchmark::State& state) {
    runRuleEvaluatorBench(state, static_cast<std::uint32_t>(state.range(0)), 199,
                          GeneratedSet::Rare);
}
BENCHMARK(RuleEvaluatorConsumeRare)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

// Rules with literals of their own: every rule adds conditions to evaluate, not matches.
void RuleEvaluatorConsumeDistinct(benchmark::State& state) {
    runRuleEvaluatorBench(state, static_cast<std::uint32_t>(state.range(0)), 50,
                          GeneratedSet::Distinct);
}
BENCHMARK(RuleEvaluatorConsumeDistinct)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

// The same events against one hand-written test of the command line and the DNS query.
void RuleEvaluatorHandWrittenPredicate(benchmark::State& state) {
    const auto events =
        test_support::generatedRuleStream(static_cast<std::uint32_t>(state.range(0)));
    std::uint64_t consumed = 0;
    for (auto _ : state) {
        std::uint64_t hits = 0;
        for (const auto& event : events) {
            if (event->process != nullptr &&
                event->process->commandLineText().find(L"arg7") != std::wstring::npos) {
                ++hits;
            }
            if (const auto* dns = dynamic_cast<const DnsResolveEvent*>(event.get());
                dns != nullptr && dns->query == utils::ciwstring(L"host7.test")) {
                ++hits;
            }
        }
        benchmark::DoNotOptimize(hits);
        consumed += events.size();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(consumed), benchmark::Counter::kIsRate);
}
BENCHMARK(RuleEvaluatorHandWrittenPredicate)->Arg(50)->Arg(199)->Arg(400);

}  // namespace

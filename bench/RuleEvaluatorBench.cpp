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
// Three rule sets of generated rules: Pooled (generatedRuleXml), whose values come from a pool of
// forty, so that matches grow with the rules (10.7, 53.3 and 213 outputs an event at 1,000, 5,000
// and 20,000 rules); Rare, the same rules of which two can match the stream; and Distinct
// (generatedDistinctRuleXml), each rule with literals of its own, which adds conditions but not
// matches. The untimed counting round runs with the counters on, where the contexts evaluate the
// process gates and the walks' first steps themselves, without the literal index.
//
// With the index (literals of the gates decided from one read of each property, groups of rules
// a process has settled passed over, gates reached through the cache's words that do not hold
// them False, one clone of an event for all its matches), side by side with today's evaluator
// built from the same bench, pinned to core 12 on the machine loaded 6-8 deep on 15 cores, three
// alternating runs of each, medians of events/s (spread):
//                                        today                 indexed
//   RuleEvaluatorConsume/1000/50         298 k (283-304)       584 k (524-595)
//   RuleEvaluatorConsume/5000/50         62.2 k (60.6-62.2)    119 k (99-125)
//   RuleEvaluatorConsume/20000/50        13.3 k (12.9-14.3)    20.5 k (12.7-23.4)
//   RuleEvaluatorConsumeRare/1000        7.83 M (7.81-8.08)    13.0 M (10.2-14.2)
//   RuleEvaluatorConsumeRare/5000        7.73 M (6.54-7.82)    13.2 M (11.2-13.8)
//   RuleEvaluatorConsumeRare/20000       7.15 M (6.16-7.72)    13.5 M (12.0-13.5)
//   RuleEvaluatorConsumeDistinct/1000    212 k (167-215)       1.49 M (1.29-1.50)
//   RuleEvaluatorConsumeDistinct/5000    34.0 k (30.7-38.4)    440 k (374-452)
//   RuleEvaluatorConsumeDistinct/20000   7.2 k (7.1-7.6)       119 k (94-120)
// and in instructions an event of the timed rounds (callgrind --toggle-collect='*consumeRound*',
// first round included): Pooled 36.3 k, 171 k and 676 k against 14.6 k, 67.1 k and 264 k; Rare
// 2.16-2.21 k against 0.99 k at every size; Distinct 94.2 k, 471 k and 1.92 M against 11.8 k,
// 71.7 k and 528 k (its memo's reset per event, a fill of the pool's size, counts as a
// byte-by-byte store there). Pooled sets cost 4.6 times per event at 5,000 rules what they cost
// at 1,000 (instructions; 4.9 in time), for five times the outputs: about 2.5 k instructions a
// match (its visit, the detection and the hit count it passes on, and the first visits that mark
// a process stage without matching, as many more as there are matches), 1-1.5 k for the rest of
// an event. Where the matches stay, the cost per event stays too (Rare) or grows with the
// conditions a process's first event keeps results for (Distinct: every process keeps one for
// each gate condition, as the caches did before the index).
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

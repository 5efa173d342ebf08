// What the agent's rules host adds to the rule evaluator per batch: consumeBatch over batches
// of 1, 64 and 1,024 DNS requests, of which 0 % or 5 % match one of 40 detection rules, beside
// the bare evaluator's consume of the same events over an engine with the same rules and
// property groups. Both sides clone the batch first (the asynchronous queue hands the host
// clones in production), so the difference between them is the host's own share: the mask
// read, the keep or drop decision and the moves per event, the second pass over the
// detections and the flush decision. The next stage discards what it is given.
//
// Counter: events (rules, for the rebuilds) per second.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/engine/RulesEngine.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"
#include "support/FileTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

constexpr std::int32_t kHostBenchRules = 40;
constexpr std::uint32_t kHostBenchProcesses = 16;

std::string hostBenchRule(std::int32_t i) {
    return "<rule><description><name>H" + std::to_string(i) +
           "</name><category>Bench</category></description><definition><operations><operation "
           "type=\"DnsRequest\"><condition component=\"DnsInfo\" property=\"DnsQuery\" "
           "condition=\"is\" value=\"hit" +
           std::to_string(i) +
           ".test\"/></operation></operations></definition><actions><action>TriggerDetection"
           "</action></actions></rule>";
}

// Every twentieth event a detection when `percent` is 5.
std::vector<std::unique_ptr<BaseEvent>> hostBenchEvents(std::int64_t count, std::int64_t percent) {
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    for (std::uint32_t pid = 1; pid <= kHostBenchProcesses; ++pid) {
        processes.push_back(test_support::makeProcess(pid, L"/bin/tool", 1, {}, L"tool --bench"));
    }
    std::vector<std::unique_ptr<BaseEvent>> events;
    for (std::int64_t i = 0; i < count; ++i) {
        auto event = std::make_unique<DnsResolveEvent>(processes[i % kHostBenchProcesses],
                                                       BaseEvent::Timestamp{});
        const bool detected = percent > 0 && i % (100 / percent) == 0;
        event->query =
            utils::ciwstring(detected ? L"hit" + std::to_wstring(i % kHostBenchRules) + L".test"
                                      : L"miss" + std::to_wstring(i) + L".test");
        events.push_back(std::move(event));
    }
    return events;
}

// Twenty batches' worth of events, so that small batches meet detections at the same rate
// as large ones; iteration k takes the (k mod 20)th slice.
constexpr std::int64_t kHostBenchSlices = 20;

std::vector<std::unique_ptr<BaseEvent>> hostBenchSlice(
    const std::vector<std::unique_ptr<BaseEvent>>& pool, std::int64_t size, std::int64_t k) {
    std::vector<std::unique_ptr<BaseEvent>> clones;
    clones.reserve(static_cast<std::size_t>(size));
    const std::int64_t first = (k % kHostBenchSlices) * size;
    for (std::int64_t i = first; i < first + size; ++i) {
        clones.push_back(pool[static_cast<std::size_t>(i)]->clone());
    }
    return clones;
}

rules::ProviderFactory hostBenchFactory(std::wstring_view group) {
    for (const rules::ProviderFactory& factory : rules::providerFactories()) {
        if (factory.group == group) {
            return factory;
        }
    }
    return {};
}

// Stores `count` rules in one download of version 1.
void hostBenchStoreRules(RulesEvaluationDataStorage& storage, std::int64_t count) {
    da::ChangedRuleEngineData<da::ChangedRule> stored{1, {}};
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::string xml = hostBenchRule(i);
        stored.changes.push_back(
            da::ChangedRule{i, i, utils::encodeBase64WithXor(xml.data(), xml.size(), false), true,
                            std::nullopt, std::nullopt});
    }
    storage.storeRules(stored);
}

// One exclusion per stored rule, each aimed at its rule's family, in one download of version 1.
void hostBenchStoreExclusions(RulesEvaluationDataStorage& storage, std::int64_t count) {
    da::ChangedRuleEngineData<da::ChangedExclusion> stored{1, {}};
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::string xml =
            "<rule><description><name>X" + std::to_string(i) +
            "</name><category>Bench</category></description><definition><process><condition "
            "component=\"ProcessInfo\" property=\"CommandLine\" condition=\"is\" value=\"x" +
            std::to_string(i) + "\"/></process></definition></rule>";
        stored.changes.push_back(da::ChangedExclusion{
            i, utils::encodeBase64WithXor(xml.data(), xml.size(), false), true, {i}});
    }
    storage.storeExclusions(stored);
}

class HostBenchDiscard : public IOwnedBatchEventsConsumer {
public:
    bool consumeBatch(Batch&) override { return true; }
};

class HostBenchEvaluatorOutput : public IEventsConsumer {
public:
    bool consume(BaseEvent*) override { return true; }
};

// A host with local evaluation on over `rules` stored rules, the process and DNS groups, and a
// next stage that discards; no engine is built yet.
struct HostBenchSetup {
    explicit HostBenchSetup(std::int64_t rules)
        : mainFile(folder.addFile("main.ini", "[Agent]\nEvaluateDetectionsOnServer=false\n")),
          configuration(nullptr, ApplicationKind::Agent, mainFile.string(),
                        (folder.path() / "policy.ini").string()),
          storage(dummyReporting(), folder.path()),
          host(nullptr, &configuration, &modules, nullptr, nullptr, nullptr, &storage,
               std::make_unique<HostBenchDiscard>(), nullptr, false,
               {hostBenchFactory(L"ProcessInfo"), hostBenchFactory(L"DnsInfo")}) {
        hostBenchStoreRules(storage, rules);
    }

    test_support::TempFolder folder;
    boost::filesystem::path mainFile;
    ConfigurationManager configuration;
    RulesEvaluationDataStorage storage;
    DummyIModuleInfoCache modules;
    RozerededRulesEvaluator host;
};

void RulesHostConsumeBatch(benchmark::State& state) {
    HostBenchSetup setup(kHostBenchRules);
    RozerededRulesEvaluator& host = setup.host;
    host.reloadEngine();
    const auto pool = hostBenchEvents(state.range(0) * kHostBenchSlices, state.range(1));
    std::int64_t k = 0;
    for (auto _ : state) {
        auto batch = hostBenchSlice(pool, state.range(0), k++);
        host.consumeBatch(batch);
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RulesHostConsumeBatch)->ArgsProduct({{1, 64, 1024}, {0, 5}});

void RulesHostBareEvaluatorConsume(benchmark::State& state) {
    std::vector<std::unique_ptr<rules::IPropertiesProvider>> providers;
    providers.push_back(rules::createProcessInfoProvider());
    providers.push_back(rules::createDnsInfoProvider());
    auto engine =
        rules::createRulesEngine(nullptr, nullptr, nullptr, nullptr, std::move(providers));
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    for (std::int32_t i = 1; i <= kHostBenchRules; ++i) {
        const std::string xml = hostBenchRule(i);
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        rules::RuleMetadata metadata;
        utils::ErrorInfo error;
        if (!engine->addRuleFromXml(metadata, documents.back()->document_element(), i, i,
                                    rules::RuleGuidSet(), error, true, std::nullopt,
                                    std::nullopt)) {
            state.SkipWithError("a rule did not load");
            return;
        }
    }
    HostBenchEvaluatorOutput output;
    const auto evaluator = engine->createEvaluator({}, 1, &output);
    const auto pool = hostBenchEvents(state.range(0) * kHostBenchSlices, state.range(1));
    std::int64_t k = 0;
    for (auto _ : state) {
        auto batch = hostBenchSlice(pool, state.range(0), k++);
        for (const auto& event : batch) {
            evaluator->consume(event.get());
        }
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RulesHostBareEvaluatorConsume)->ArgsProduct({{1, 64, 1024}, {0, 5}});

// What a rebuild costs over 100, 1,000, 5,000 and 10,000 rules stored in a real leveldb: reading
// them back, parsing each body and compiling it into a new engine, with a new remediation
// chain and evaluator; then the same with one exclusion attached to every rule. The anchor
// parses the rule bodies with pugixml alone.
void hostBenchReloads(benchmark::State& state, bool withExclusions) {
    HostBenchSetup setup(state.range(0));
    if (withExclusions) {
        hostBenchStoreExclusions(setup.storage, state.range(0));
    }
    for (auto _ : state) {
        setup.host.reloadEngine();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void RulesHostReloadEngine(benchmark::State& state) {
    hostBenchReloads(state, false);
}
void RulesHostReloadEngineWithExclusions(benchmark::State& state) {
    hostBenchReloads(state, true);
}
BENCHMARK(RulesHostReloadEngine)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RulesHostReloadEngineWithExclusions)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void RulesHostPugixmlLoad(benchmark::State& state) {
    std::vector<std::string> bodies;
    for (std::int32_t i = 1; i <= state.range(0); ++i) {
        bodies.push_back(hostBenchRule(i));
    }
    for (auto _ : state) {
        for (const std::string& body : bodies) {
            pugi::xml_document document;
            benchmark::DoNotOptimize(document.load_buffer(body.data(), body.size()));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RulesHostPugixmlLoad)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

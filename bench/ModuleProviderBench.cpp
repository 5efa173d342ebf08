// What the Module group costs a rule: binding an event and reading two properties, on a run
// of events about one module (served from the provider's caches) and on events alternating
// between two modules (each binding asks the cache for the module's metadata record and
// lower-cases the text read). Beside them, the bare copy of the same record, which each
// binding made until the provider held the cache's record instead: medians of three rounds of
// five, before and after side by side on two cores, the alternating case 197-293 ns to
// 100-115, the one-module case unchanged within the noise (19-28 ns both).

#include <cstdint>
#include <memory>
#include <string_view>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/ModuleProviderTestSupport.h"
#include "rules/providers/PropertyProviders.h"

namespace {

constexpr std::uint32_t kBenchCompanyName = 1;
constexpr std::uint32_t kBenchIsPe = 25;

ModuleMetadata benchPeRecord(const UniqueModuleIdentifier& id) {
    ModuleMetadata record(id);
    record.processSignerName = L"Example Corporation";
    record.processSignType = ModuleSignType::Trusted;
    record.moduleFlags = 0x104;
    record.fileSize = 1 << 20;
    PEMetadata pe;
    pe.fileVersionInfo.companyName = L"Example Corporation";
    pe.fileVersionInfo.fileDescription = L"Example Build Tool";
    pe.fileVersionInfo.productName = L"Example Tools";
    pe.fileVersionInfo.fileVersion = L"10.0.19041.1";
    pe.fileVersionInfo.originalFileName = L"EXAMPLETOOL.EXE";
    record.moduleTypeMetaData = pe;
    record.tags = {utils::ciwstring(L"build"), utils::ciwstring(L"signed")};
    return record;
}

// Holds one record per module; answers nothing else.
class BenchModuleCache : public DummyIModuleInfoCache {
public:
    BenchModuleCache(const UniqueModuleIdentifier& first, const UniqueModuleIdentifier& second)
        : first_(std::make_shared<const ModuleMetadata>(benchPeRecord(first))),
          second_(std::make_shared<const ModuleMetadata>(benchPeRecord(second))) {}

    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override {
        return id.matches(first_->identifier) ? first_ : second_;
    }

private:
    std::shared_ptr<const ModuleMetadata> first_;
    std::shared_ptr<const ModuleMetadata> second_;
};

void bindAndRead(benchmark::State& state, bool alternate) {
    const UniqueModuleIdentifier first = rules_test::moduleIdentity('1', true, true);
    const UniqueModuleIdentifier second = rules_test::moduleIdentity('2', true, true);
    BenchModuleCache cache(first, second);
    const auto provider = rules::createModuleProvider(&cache, &utils::systemNow);
    const auto firstLoad = rules_test::moduleLoad(first);
    const auto secondLoad = rules_test::moduleLoad(second);
    rules_test::FakeEvaluationContext context;
    std::wstring_view company;
    bool pe = false;
    bool onFirst = true;
    for (auto _ : state) {
        context.event = onFirst ? firstLoad.get() : secondLoad.get();
        onFirst = !alternate || !onFirst;
        benchmark::DoNotOptimize(provider->setContext(context));
        benchmark::DoNotOptimize(provider->typed<rules::PT_CaseInsensitiveString>().getProperty(
            kBenchCompanyName, company));
        benchmark::DoNotOptimize(provider->typed<rules::PT_Bool>().getProperty(kBenchIsPe, pe));
        provider->resetContext();
    }
}

void ModuleBindAndReadOneModule(benchmark::State& state) {
    bindAndRead(state, false);
}
BENCHMARK(ModuleBindAndReadOneModule);

void ModuleBindAndReadAlternatingModules(benchmark::State& state) {
    bindAndRead(state, true);
}
BENCHMARK(ModuleBindAndReadAlternatingModules);

void ModuleMetadataCopyAnchor(benchmark::State& state) {
    const ModuleMetadata source = benchPeRecord(rules_test::moduleIdentity('1', true, true));
    ModuleMetadata target(UniqueModuleIdentifier{});
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(&target);
    }
}
BENCHMARK(ModuleMetadataCopyAnchor);

}  // namespace

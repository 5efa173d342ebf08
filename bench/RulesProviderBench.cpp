// What a rule condition pays to read a property: the bound provider's setContext (a flag
// test after the first call on an event) and a typed getProperty, beside a bare virtual call
// and a switch on the property id as the floor. The first read of a 1 MB script, which
// makes the one lower-cased copy per event, stands beside a plain copy of the same text.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"

namespace {

constexpr std::uint32_t kBenchScriptLength = 1;
constexpr std::uint32_t kBenchScript = 0;

std::unique_ptr<AmsiTriggerEvent> benchScriptEvent(std::size_t length) {
    std::wstring script(length, L'A');
    return std::make_unique<AmsiTriggerEvent>(nullptr, BaseEvent::Timestamp{},
                                              std::wstring(L"PowerShell"), std::wstring(L"x.ps1"),
                                              std::move(script), UniqueModuleIdentifier{});
}

void BoundSetContextAndGetProperty(benchmark::State& state) {
    const auto event = benchScriptEvent(64);
    rules_test::FakeEvaluationContext context;
    context.event = event.get();
    const auto provider = rules::createAmsiProvider();
    provider->setContext(context);
    std::uint64_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider->setContext(context));
        benchmark::DoNotOptimize(
            provider->typed<rules::PT_UnsignedInteger>().getProperty(kBenchScriptLength, length));
    }
}
BENCHMARK(BoundSetContextAndGetProperty);

class BenchValueSource {
public:
    virtual ~BenchValueSource() = default;
    virtual bool value(std::uint32_t id, std::uint64_t& out) = 0;
};
class BenchLengthSource : public BenchValueSource {
public:
    bool value(std::uint32_t id, std::uint64_t& out) override {
        out = id;
        return true;
    }
};

void VirtualCallAnchor(benchmark::State& state) {
    std::unique_ptr<BenchValueSource> source = std::make_unique<BenchLengthSource>();
    benchmark::DoNotOptimize(source.get());
    std::uint64_t out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(source->value(kBenchScriptLength, out));
    }
}
BENCHMARK(VirtualCallAnchor);

void SwitchAnchor(benchmark::State& state) {
    std::uint32_t id = kBenchScriptLength;
    std::uint64_t out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id);
        switch (id) {
            case 0:
                out = 7;
                break;
            case 1:
                out = 64;
                break;
            default:
                out = 0;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(SwitchAnchor);

void FirstScriptRead1MB(benchmark::State& state) {
    const auto event = benchScriptEvent(1 << 20);
    rules_test::FakeEvaluationContext context;
    context.event = event.get();
    const auto provider = rules::createAmsiProvider();
    std::wstring_view script;
    for (auto _ : state) {
        provider->resetContext();
        provider->setContext(context);
        benchmark::DoNotOptimize(
            provider->typed<rules::PT_CaseInsensitiveString>().getProperty(kBenchScript, script));
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20) * sizeof(wchar_t));
}
BENCHMARK(FirstScriptRead1MB);

void WideStringCopy1MB(benchmark::State& state) {
    const std::wstring script(1 << 20, L'A');
    for (auto _ : state) {
        std::wstring copy(script);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20) * sizeof(wchar_t));
}
BENCHMARK(WideStringCopy1MB);

}  // namespace

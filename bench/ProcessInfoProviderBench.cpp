// What a CommandLine condition pays per comparison: a bind and a read. On one process the
// text is built once and every later bind finds the same process (about 17 ns); alternating
// two processes rebuilds the text on every bind: collapsing the white space, then copying it
// lower-cased, about 1.6 times the anchor, which copies and lower-cases the same line once
// (772 ns against 485 ns, release build on one core; 1165 ns before the collapse classified
// ASCII without the library call).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "support/ProcessTestSupport.h"

namespace {

const std::wstring kBenchCommandLine =
    L"/Applications/Build Tool.app/Contents/MacOS/buildtool  --project /Users/Dev/Work/App "
    L"--configuration Release   --jobs 8 --Verbose";

std::shared_ptr<ProcessInfo> benchProcess(std::uint32_t pid) {
    return test_support::makeProcess(pid, L"/bin/tool", 1700000000000000, {}, kBenchCommandLine);
}

void ProcessInfoBindAndCommandLine(benchmark::State& state) {
    const bool alternate = state.range(0) != 0;
    auto first = benchProcess(1);
    auto second = benchProcess(2);
    ProcessEvent event(first, BaseEvent::Timestamp{}, 1);
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    const auto provider = rules::createProcessInfoProvider();
    std::wstring_view line;
    bool odd = false;
    for (auto _ : state) {
        context.process = alternate && odd ? second : first;
        odd = !odd;
        benchmark::DoNotOptimize(provider->setContext(context));
        benchmark::DoNotOptimize(
            provider->typed<rules::PT_CaseInsensitiveString>().getProperty(0, line));
    }
}
BENCHMARK(ProcessInfoBindAndCommandLine)->Arg(0)->Arg(1);

void CopyAndLowerCommandLine(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::toLower(std::wstring(kBenchCommandLine)));
    }
}
BENCHMARK(CopyAndLowerCommandLine);

}  // namespace

// What a FileItem condition pays per read: the provider visits the event on every
// setContext (it keeps no bound flag, binding being a visit and two pointer stores) and the
// Extension read scans the file name of the event's Path. Compare with
// BoundSetContextAndGetProperty, where a bound provider answers setContext with a flag test.

#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"

namespace {

constexpr std::uint32_t kBenchFileExtension = 1;

void FileItemSetContextAndExtension(benchmark::State& state) {
    FileIoCreateEvent event(nullptr, BaseEvent::Timestamp{}, 64);
    event.path = Path(256, L"/home/user/projects/report/Quarterly.Summary.tar.gz");
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    const auto provider = rules::createFileItemProvider();
    rules::DualStringView extension;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider->setContext(context));
        benchmark::DoNotOptimize(
            provider->typed<rules::PT_DualString>().getProperty(kBenchFileExtension, extension));
    }
}
BENCHMARK(FileItemSetContextAndExtension);

}  // namespace

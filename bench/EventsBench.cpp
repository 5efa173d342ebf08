// Costs paid once per event or per file path on the way out of the raw-packet parser:
// turning a real path into a Path (normalise, encode, cut to size), and handing an event
// through the pipeline stages.

#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/AsyncEventsQueue.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Forwarder.h"
#include "ETWMonitorCommon/events/KnownPathsProvider.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"
#include "ETWMonitorCommon/events/PathNormalizer.h"

namespace {

// A mix of what processes touch: known folders near the front and far down the pattern
// list, a path no pattern knows, and a volume path.
const std::vector<std::wstring> kPaths = {
    L"/Applications/Notes Editor.app/Contents/MacOS/Notes Editor",
    L"/Users/bob/Library/Caches/com.example.editor/Cache.db",
    L"/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
    L"/usr/lib/libSystem.B.dylib",
    L"/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T/tmp.Xy12",
    L"/Users/Shared/report.pdf",
    L"/Volumes/Backup/Documents/2024/plan.numbers",
};

void EncodeRealPath(benchmark::State& state) {
    std::setlocale(LC_ALL, "en_US.UTF-8");
    auto enumerator = createMountPointEnumerator(dummyReporting());
    auto normalizer = createPathNormalizer(enumerator.get(), true);
    auto provider = createKnownPathsProvider(dummyReporting());
    std::size_t next = 0;
    for (auto _ : state) {
        const std::wstring& real = kPaths[next];
        next = next + 1 == kPaths.size() ? 0 : next + 1;
        Path path = provider->encode(normalizer->normalize(real.data(), real.size()));
        path.truncate();
        benchmark::DoNotOptimize(path);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeRealPath);

// The encoding step alone, on paths already normalised.
void ProviderEncode(benchmark::State& state) {
    std::setlocale(LC_ALL, "en_US.UTF-8");
    auto provider = createKnownPathsProvider(dummyReporting());
    LowercaseNormalizer normalizer;
    std::vector<NormalizedPath> normalized;
    for (const auto& real : kPaths) {
        normalized.push_back(normalizer.normalize(real.data(), real.size()));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider->encode(normalized[next]));
        next = next + 1 == normalized.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ProviderEncode);

void PathFromText(benchmark::State& state) {
    std::setlocale(LC_ALL, "en_US.UTF-8");
    const std::wstring text = L"%USERLIBRARYAPPSUPPORT%/Example/Browser/Default/Preferences";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Path::fromText(text, kOsKindMac));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PathFromText);

// One event through a Forwarder with N consumers that accept it.
void ForwarderConsume(benchmark::State& state) {
    Forwarder forwarder;
    for (int i = 0; i < state.range(0); ++i) {
        forwarder.addConsumer(std::make_unique<DummyIEventsConsumer>());
    }
    FileIoReadWriteEvent event(nullptr, BaseEvent::Timestamp{}, 68);
    for (auto _ : state) {
        benchmark::DoNotOptimize(forwarder.consume(&event));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ForwarderConsume)->ArgName("consumers")->Arg(1)->Arg(4)->Arg(16);

// The same behind a filter that rejects every other class.
void FilteringForwarderConsume(benchmark::State& state) {
    class FileEventsOnly : public ConstVisitor {
    public:
        bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent*) override { return true; }
    };
    FileEventsOnly filter;
    DummyIEventsConsumer downstream;
    FilteringForwarder forwarder(&filter, &downstream);
    FileIoReadWriteEvent event(nullptr, BaseEvent::Timestamp{}, 68);
    for (auto _ : state) {
        benchmark::DoNotOptimize(forwarder.consume(&event));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FilteringForwarderConsume);

// The producer's side of the asynchronous queue: one clone and one append under the lock,
// with the worker draining to a consumer that drops the batches.
void AsyncEventsQueueConsume(benchmark::State& state) {
    AsyncEventsQueue queue(std::make_unique<DummyIOwnedEventsConsumer>());
    FileIoReadWriteEvent event(nullptr, BaseEvent::Timestamp{}, 68);
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.consume(&event));
    }
    queue.flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsyncEventsQueueConsume);

// Building an event: the base constructor's UUID draw dominates.
void ConstructEvent(benchmark::State& state) {
    for (auto _ : state) {
        FileIoReadWriteEvent event(nullptr, BaseEvent::Timestamp{}, 68);
        benchmark::DoNotOptimize(event.uuid);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConstructEvent);

}  // namespace

// Events per second from the library's event pipeline to the host: the event buffer, the
// connection table, the packet builders and the reporter, as the engine runs them for every
// source event. Every process is introduced by its fork, the common case, so the buffer
// holds nothing and never asks the kernel about a process.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libwardhook/events/Events.h"
#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "libwardhook/queue/EventBuffer.h"

namespace {

using namespace macOS_hips;

void countBytes(const void*, std::uint64_t length, void* context) {
    *static_cast<std::uint64_t*>(context) += length;
}

HighResolutionTimestamp at(std::uint64_t second) {
    return {second, second * kTicksPerSecond + 1234567};
}

// The life of one short-lived process: fork, exec, a handful of file operations, one
// connection, exit.
void addProcess(std::vector<EventVariant>& events, std::int32_t pid, std::uint64_t second) {
    const auto t = at(second);
    events.push_back(ForkEvent(1, t, {}, pid));
    ExecveEvent exec(pid, t, "alice:staff", "/usr/bin/curl",
                     {"curl", "-sS", "--max-time", "5", "https://updates.example.org/v1/check"},
                     "/Users/alice");
    exec.sha1 = Sha1Digest{1};
    exec.sha256 = Sha256Digest{2};
    events.push_back(exec);
    events.push_back(LoadLibraryEvent(Event(pid, t, {}), "/usr/lib/libcurl.4.dylib", Sha1Digest{3},
                                      Sha256Digest{4}));
    for (int i = 0; i < 4; ++i) {
        events.push_back(
            FileReadEvent(pid, t, {}, "/Users/alice/Library/Preferences/file" + std::to_string(i)));
    }
    events.push_back(FileModifyEvent(pid, t, {}, "/Users/alice/.curl_history"));
    events.push_back(FileCreateEvent(pid, t, {}, "/tmp/curl.out"));
    events.push_back(ConnectEvent(pid, t, {}, 5, Ipv4Addr{{93, 184, 216, 34}, htons(443)}, true));
    events.push_back(CloseEvent(pid, t, {}, 5));
    events.push_back(ExitEvent(pid, t, {}));
}

constexpr std::int32_t kFirstPid = 1000;
constexpr std::int32_t kPidCount = 256;

template <class Make>
std::vector<EventVariant> stream(Make make) {
    std::vector<EventVariant> events;
    for (std::int32_t pid = kFirstPid; pid < kFirstPid + kPidCount; ++pid) {
        make(events, pid, 1735689600 + static_cast<std::uint64_t>(pid));
    }
    return events;
}

struct Pipeline {
    EventBuffer buffer;
    NetworkMonitor monitor;
    HVReporter reporter;

    void process(const EventVariant& source) {
        buffer.process_event(source);
        while (auto event = buffer.next()) {
            if (monitor.handle_event(*event, reporter)) {
                continue;
            }
            reporter.report_event(*event);
            monitor.handle_fork_event(*event, reporter);
        }
    }
};

void runPipeline(benchmark::State& state, const std::vector<EventVariant>& events, bool callback) {
    std::uint64_t bytes = 0;
    Pipeline pipeline{{}, {}, {callback ? &countBytes : nullptr, &bytes}};
    // The streams that carry no fork of their own run on processes that already passed
    // the buffer, as after the start-up report.
    for (std::int32_t pid = kFirstPid; pid < kFirstPid + kPidCount; ++pid) {
        pipeline.process(ForkEvent(1, at(1735689600), {}, pid));
    }
    bytes = 0;
    for (auto _ : state) {
        for (const auto& event : events) {
            pipeline.process(event);
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    if (callback) {
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    }
}

void MixedProcessLives(benchmark::State& state) {
    runPipeline(state, stream(addProcess), state.range(0) != 0);
}
BENCHMARK(MixedProcessLives)->ArgName("callback")->Arg(0)->Arg(1);

void ExecOnly(benchmark::State& state) {
    runPipeline(state, stream([](auto& events, std::int32_t pid, std::uint64_t second) {
                    ExecveEvent exec(pid, at(second), "alice:staff", "/bin/zsh",
                                     {"zsh", "-c", "ls -la /tmp | grep x"}, "/Users/alice");
                    exec.sha1 = Sha1Digest{1};
                    exec.sha256 = Sha256Digest{2};
                    events.push_back(exec);
                }),
                true);
}
BENCHMARK(ExecOnly);

void FileReadOnly(benchmark::State& state) {
    runPipeline(state, stream([](auto& events, std::int32_t pid, std::uint64_t second) {
                    events.push_back(FileReadEvent(pid, at(second), {}, "/usr/share/zoneinfo/UTC"));
                }),
                true);
}
BENCHMARK(FileReadOnly);

// Connect, established and close: three packets and two table updates per pair of events.
void ConnectAndClose(benchmark::State& state) {
    runPipeline(
        state, stream([](auto& events, std::int32_t pid, std::uint64_t second) {
            events.push_back(ConnectEvent(pid, at(second), {}, 7,
                                          Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8}, htons(443)}, true));
            events.push_back(CloseEvent(pid, at(second), {}, 7));
        }),
        true);
}
BENCHMARK(ConnectAndClose);

}  // namespace

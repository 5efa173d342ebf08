// Two events whose cost a local user sets and may repeat at will, as the engine handles them
// under its event lock.
//
// - LaunchctlLoad: one `launchctl load` exec that names property lists; the delegate detector
//   looks each up, reads and parses it. Arguments: whether the exec names one list again and
//   again ("repeated") or distinct lists, how many names, and the size of each list.
// - ForkOfConnections: a fork of a process that holds many connections, and the exit of the
//   child; the connection table copies the parent's connections and reports the copies. The
//   counter "packets" is what one fork and exit hand the host.
//
// Measured with the bounds and without them (the commit before), the two builds alternated,
// three runs each, one core, load 4-5 on 15; medians with the range:
//   one list of 1 MB named 2,000 times   27,390 ms (27,375-27,936)  ->  14.3 ms (14.2-14.3)
//   the same named 200 times              2,827 ms (2,808-2,851)    ->  14.2 ms (14.0-14.7)
//   16 distinct lists of 1 MB               221 ms (220-250)        ->  28.0 ms (26.1-28.5)
//   2,000 distinct lists of 1.5 KB         48.4 ms (46.8-49.3)      ->  1.58 ms (1.52-1.69)
//   64 distinct lists of 1.5 KB            1.48 ms (1.47-1.56)      ->  1.45 ms (1.42-1.56)
//   a fork and exit, 10,000 connections   4.81 ms (4.72-4.93)      ->  1.45 ms (1.40-1.47)
//                                         and 30,000 packets -> 192; with 10, 3.4 us both
// The host's work for each packet is not in these figures.

#include <arpa/inet.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "libwardhook/events/Events.h"
#include "libwardhook/kill/DelegateDetector.h"
#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "support/PythonOracle.h"

namespace {

using namespace macOS_hips;

// A launchd list whose "ProgramArguments" pad it to about `size` bytes.
std::string launchdList(const std::string& label, std::size_t size) {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
        "<key>Label</key><string>" +
        label + "</string>\n<key>ProgramArguments</key><array>\n";
    for (int i = 0; list.size() < size; ++i) {
        list += "<string>--option-" + std::to_string(i) + "=value</string>\n";
    }
    return list + "</array>\n</dict></plist>\n";
}

void LaunchctlLoad(benchmark::State& state) {
    const bool repeated = state.range(0) != 0;
    const auto names = static_cast<std::size_t>(state.range(1));
    const auto size = static_cast<std::size_t>(state.range(2));
    const test_support::TempDir dir;
    std::vector<std::string> argv{"launchctl", "load"};
    for (std::size_t i = 0; i < (repeated ? 1 : names); ++i) {
        const std::string name = "agent" + std::to_string(i) + ".plist";
        test_support::writeFile(dir.path() / name,
                                launchdList("com.example.agent" + std::to_string(i), size));
        argv.insert(argv.end(), repeated ? names : 1, name);
    }
    DelegateDetector detector;
    // A load past a bound warns at every iteration.
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::err);
    for (auto _ : state) {
        EventVariant load =
            ExecveEvent(100, {}, std::nullopt, "/bin/launchctl", argv, dir.path().string());
        detector.process_event(load);
        EventVariant exit = ExitEvent(100, {}, std::nullopt);
        detector.process_event(exit);
    }
    spdlog::set_level(level);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LaunchctlLoad)
    ->ArgNames({"repeated", "names", "size"})
    ->Args({1, 200, 1'000'000})
    ->Args({1, 2000, 1'000'000})
    ->Args({0, 16, 1'000'000})
    ->Args({0, 64, 1500})
    ->Args({0, 2000, 1500})
    ->Unit(benchmark::kMillisecond);

void countPackets(const void*, std::uint64_t, void* context) {
    ++*static_cast<std::uint64_t*>(context);
}

void ForkOfConnections(benchmark::State& state) {
    const auto held = static_cast<int>(state.range(0));
    std::uint64_t packets = 0;
    HVReporter reporter(&countPackets, &packets);
    NetworkMonitor monitor;
    for (int fd = 3; fd < 3 + held; ++fd) {
        ConnectEvent connect(50, {}, {}, fd, Ipv4Addr{{10, 0, 0, 1}, htons(443)}, true);
        monitor.handle_connect(connect, reporter);
    }
    packets = 0;
    for (auto _ : state) {
        monitor.handle_fork(ForkEvent(50, {}, {}, 60), reporter);
        monitor.purge(ExitEvent(60, {}, {}), reporter);
    }
    state.counters["packets"] =
        static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(ForkOfConnections)->ArgName("connections")->Arg(10)->Arg(10'000);

}  // namespace

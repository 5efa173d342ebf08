// Audit records per second through the whole agent as the demo runs it: BSM records written
// into the audit pipe, read by the build's event-collection library (its audit source, event
// buffer and packet builders), handed to the parser through the library's callback, and on
// through the forwarder to the event-log writer and the server chain (rules host, serializer)
// into counted batches (tests/support/AgentEventPath.h with `auditPipe`). The stream is short
// process lives of eight records each, as scripts/soak.sh feeds the demo agent (fork, exec,
// four opens, a connect, an exit; tests/data/bsm/make_records.py --process-lives).
//
// Each iteration starts the path (untimed: the library reports the processes already running),
// has a child process write the whole stream into the pipe, waits until the last life's end
// has passed the parser, and ends the run (the library's stop, the parser's, every stage
// drained, the event log written). Time is the process's processor time, all threads together
// (the writer is another process): the cost per core of the agent's share.
//
// Run it pinned to one core, with the agent's scratch folder in memory, as root (the audit
// pipe is read as root):
//   TMPDIR=/dev/shm taskset -c 14 build/bench/bench/norvs_bench --benchmark_filter=AuditRecordPath
// Instructions, the path's threads only (not the start-up's report of the running processes):
//   TMPDIR=/dev/shm NORVS_BENCH_AUDIT_LIVES=2000 valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*SelectWrapper::run*' --toggle-collect='*KQueue::run*'
//     --toggle-collect='*HipsImplementation::event_loop*'
//     --toggle-collect='*AsyncEventsQueue::processOnePass*'
//     --toggle-collect='*BatchSerializer::runPass*' build/bench/bench/norvs_bench
//     --benchmark_filter=AuditRecordPath --benchmark_min_time=0
//
// As first measured, before the reader took records in batches (one read, three system calls
// and a select a record, a wake-up of the event loop for each, a pass of the rules queue for
// nearly every event, three opens of every executed file): 60.6 k records/s, median of seven,
// 54.3-65.6 k, pinned to core 14 of the shared 15-core machine, loaded 10-14 deep; callgrind
// as above 337.7 M instructions (21.1 k a record). After the batched hand-offs, the one open
// of an executed file and the rules queue's batches, in the same run, alternated: 180.0 k
// records/s, median of seven, 142-281 k; callgrind 236.4 M (14.8 k a record). Where the
// 236.4 M go: the event loop's thread 201.8 M, of which the records' decoding and translation
// 53.5 M, the parser 65.0 M (its exec handler 33.9 M, the command line's JSON 14.6 M of that)
// and the event-log writer 7.9 M behind it, the packet builders and the library's trackers the
// rest; the serializer 18.5 M; the rules queue and host 14.0 M.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "libwardhook/audit/AuditPipe.h"
#include "platform/bsm/auditpipe_control.h"
#include "support/AgentEventPath.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr int kRecordsPerLife = 8;
constexpr std::uint32_t kFirstChild = 100000;

// 20,000 lives (160,000 records), or as many as NORVS_BENCH_AUDIT_LIVES asks.
int auditLifeCount() {
    const char* text = std::getenv("NORVS_BENCH_AUDIT_LIVES");
    const int lives = text != nullptr ? std::atoi(text) : 0;
    return lives > 0 ? lives : 20000;
}
const int kLives = auditLifeCount();

// The lives' records, made once by the fixtures' encoder; the parent is this process, which
// the library reports at its start.
const std::string& auditLives() {
    static const std::string records = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() /
            ("norvs_audit_lives_" + std::to_string(::getpid()) + ".bsm");
        const std::string command = std::string(test_support::kPython) + " '" +
                                    test_support::dataPath("bsm/make_records.py") +
                                    "' --process-lives '" + file.string() + "' " +
                                    std::to_string(kLives) + " " + std::to_string(::getpid()) +
                                    " " + std::to_string(kFirstChild) + " 127.0.0.1 443";
        if (std::system(command.c_str()) != 0) {
            return std::string();
        }
        std::ifstream in(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove(file);
        return bytes;
    }();
    return records;
}

// A child that writes the records into the pipe and ends; its pid.
pid_t startWriter(const std::string& pipe, const std::string& records) {
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    std::size_t at = 0;
    while (fd >= 0 && at < records.size()) {
        const ssize_t written = ::write(fd, records.data() + at, records.size() - at);
        if (written <= 0) {
            ::_exit(1);
        }
        at += static_cast<std::size_t>(written);
    }
    ::_exit(fd >= 0 ? 0 : 1);
}

// The stream, or nothing once the benchmark is skipped for want of it.
const std::string* streamOrSkip(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the audit pipe is read as root");
        return nullptr;
    }
    if (auditLives().empty()) {
        state.SkipWithError("make_records.py failed");
        return nullptr;
    }
    return &auditLives();
}

void BM_AuditRecordPath(benchmark::State& state) {
    const std::string* stream = streamOrSkip(state);
    if (stream == nullptr) {
        return;
    }
    const std::string& records = *stream;
    test_support::AgentEventPathOptions options;
    options.ecs = false;
    options.auditPipe = true;
    test_support::AgentEventPathCounts total;
    for (auto _ : state) {
        state.PauseTiming();
        auto path = std::make_unique<test_support::AgentEventPath>(options);
        state.ResumeTiming();
        const pid_t writer = startWriter(path->auditPipePath(), records);
        const bool ended = path->awaitProcessEnd(kFirstChild + kLives - 1, std::chrono::minutes(2));
        path->finish();
        int status = 0;
        ::waitpid(writer, &status, 0);
        state.PauseTiming();
        const test_support::AgentEventPathCounts counts = path->counts();
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const std::string why = std::string("the stream did not pass the path: ") +
                                    (ended ? "the last life ended" : "the last life did not end") +
                                    ", writer status " + std::to_string(status) + ", " +
                                    std::to_string(counts.events) + " events";
            state.SkipWithError(why.c_str());
            break;
        }
        total.events += counts.events;
        total.packets += counts.packets;
        total.batches += counts.batches;
        total.pbeBytes += counts.pbeBytes;
        path.reset();
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["records/s"] =
        benchmark::Counter(iterations * kLives * kRecordsPerLife, benchmark::Counter::kIsRate);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(total.events), benchmark::Counter::kIsRate);
    state.counters["events/record"] =
        static_cast<double>(total.events) / (iterations * kLives * kRecordsPerLife);
    state.counters["batches"] =
        benchmark::Counter(static_cast<double>(total.batches), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AuditRecordPath)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The library's share of the path alone, the reader to the consumer: the audit pipe's reader
// thread takes the records from the device and queues them, the consumer takes them from the
// record queue in batches and translates them (AuditPipe::fetch_events), with no event buffer
// and no packets behind it. Same stream, same writer; processor time of both threads.
//   TMPDIR=/dev/shm taskset -c 14 build/bench/bench/norvs_bench --benchmark_filter=AuditHandOver
//
// Records taken and not yet translated count against the queue's bound since the consumer
// gives each translated batch back: an atomic subtraction per 64 records, an addition per
// batch taken, and the reader reads one atomic per read (it now works out the room once per
// read, where it tested the bound per record). Measured before and after side by side, each
// pinned to a core of its own (13 and 14, swapped every round) of the shared 15-core machine
// at load 12-14, four rounds of eleven repetitions: 1.835 M records/s before (median of 44;
// quartiles 1.724-1.891, range 1.478-1.951) and 1.824 M after (quartiles 1.774-1.861, range
// 1.216-1.943). Callgrind as in the comment above, with the toggles *SelectWrapper::run*,
// *KQueue::run* and *AuditPipe::fetch_events*, 2,000 lives: 56.74 M instructions before,
// 56.41 M after.
void BM_AuditHandOver(benchmark::State& state) {
    const std::string* stream = streamOrSkip(state);
    if (stream == nullptr) {
        return;
    }
    const std::string& records = *stream;
    const auto last = static_cast<std::int32_t>(kFirstChild + kLives - 1);
    std::uint64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_unique<platform_control::FakeAuditPipe>();
        macOS_hips::AUDITPIPE_DEV = device->path().c_str();
        auto pipe = std::make_unique<macOS_hips::AuditPipe>();
        pipe->start();
        state.ResumeTiming();
        const pid_t writer = startWriter(device->path(), records);
        bool ended = false;
        bool stopped = false;
        while (!ended && !stopped) {
            for (const macOS_hips::EventVariant& event : pipe->fetch_events()) {
                ++events;
                stopped = stopped || std::holds_alternative<macOS_hips::StoppedEvent>(event);
                const auto* exit = std::get_if<macOS_hips::ExitEvent>(&event);
                ended = ended || (exit != nullptr && exit->pid == last);
            }
        }
        int status = 0;
        ::waitpid(writer, &status, 0);
        state.PauseTiming();
        pipe->stop();
        pipe.reset();
        device.reset();
        macOS_hips::AUDITPIPE_DEV = "/dev/auditpipe";
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the stream did not reach the consumer whole");
            break;
        }
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["records/s"] =
        benchmark::Counter(iterations * kLives * kRecordsPerLife, benchmark::Counter::kIsRate);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuditHandOver)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

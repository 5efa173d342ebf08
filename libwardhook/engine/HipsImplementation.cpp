#include "libwardhook/engine/HipsImplementation.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "libwardhook/files/InputFile.h"
#include "libwardhook/files/LibraryDigests.h"
#include "libwardhook/macho/DylibResolver.h"
#include "libwardhook/process/ProcessEvents.h"
#include "libwardhook/process/ProcessQueries.h"
#include "libwardhook/tutils/SignalStack.h"
#include "libwardhook/util/Time.h"

namespace macOS_hips {

namespace {

constexpr auto kFlushInterval = std::chrono::nanoseconds(2'000'000'000);
constexpr std::int64_t kFlushWallSeconds = 2;
constexpr auto kDropReportInterval = std::chrono::minutes(1);

template <class Body>
std::thread launch(Body body) {
    try {
        return std::thread(tutils::withSignalStack(std::move(body)));
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

// What the engine itself lost, as opposed to its source: the buffer's processes that could not
// be introduced and the connections a fork copied untold.
std::uint64_t engine_drops(const EventBuffer& buffer, const NetworkMonitor& network_monitor) {
    return buffer.dropped() + network_monitor.left_out();
}

}  // namespace

HipsImplementation::HipsImplementation(const char*, PacketCallback callback, void* context)
    : reporter(callback, context), cache(checker, hasher) {}

HipsImplementation::~HipsImplementation() {
    // A host that destroys a running engine must not leave joinable threads behind.
    if (event_thread.joinable() || flush_thread.joinable()) {
        stop();
    }
}

bool HipsImplementation::start() {
    running = false;
    const bool use_endpoint_security = configuration.get_bool_option(unixhips::UseEndpointSecurity);
    const bool use_audit_pipe = configuration.get_bool_option(unixhips::UseAuditPipe);
    provider = EventProvider::create(use_endpoint_security, use_audit_pipe);
    if (!provider || !provider->start() || !provider->reset()) {
        return false;
    }
    reporter.report_version(kHipsUserModeVersion, kHipsKernelModeVersion);
    report_proclist();
    {
        std::lock_guard lock(engine_mutex);
        running = true;
        // A new source counts from nothing; what the engine lost before was told.
        records_handled.store(0, std::memory_order_relaxed);
        reported_drops = engine_drops(buffer, network_monitor);
        last_drop_report.reset();
    }
    flush_thread = launch([this] { flush_loop(); });
    event_thread = launch([this] { event_loop(); });
    return true;
}

void HipsImplementation::stop() {
    if (provider) {
        provider->stop();
    }
    if (event_thread.joinable()) {
        event_thread.join();
    }
    {
        std::lock_guard lock(engine_mutex);
        running = false;
        // What is still held would otherwise be lost: release it and report it now.
        buffer.release_all();
        drain_ready();
        report_drops(true);
    }
    flush_wakeup.notify_all();
    if (flush_thread.joinable()) {
        flush_thread.join();
    }
    std::lock_guard lock(engine_mutex);
    buffer.clear();
}

void HipsImplementation::report_proclist() {
    for (const kinfo_proc& record : topological_sort(get_proclist())) {
        if (auto spawn = build_posix_spawn(record)) {
            process_event(*spawn);
        }
    }
}

void HipsImplementation::event_loop() {
    for (;;) {
        std::vector<EventVariant> batch = provider->fetch_events();
        // Read with the batch: the records it came from are handled once it is.
        const std::uint64_t fetched = provider->records_fetched();
        for (EventVariant& event : batch) {
            if (std::holds_alternative<StoppedEvent>(event)) {
                return;
            }
            process_event(event);
        }
        records_handled.store(fetched, std::memory_order_release);
    }
}

void HipsImplementation::flush_loop() {
    std::unique_lock lock(engine_mutex);
    while (running) {
        const std::int64_t cycle_start = get_current_time().first;
        const auto deadline = std::chrono::steady_clock::now() + kFlushInterval;
        flush_wakeup.wait_until(lock, deadline, [&] {
            const std::int64_t now = get_current_time().first;
            return running && now != std::numeric_limits<std::int64_t>::max() &&
                   now > cycle_start + kFlushWallSeconds;
        });
        if (!running) {
            return;
        }
        buffer.flush(provider->records_read(), records_handled.load(std::memory_order_acquire));
        // Released events are reported in this pass, not when the next source event
        // happens to arrive.
        drain_ready();
        report_drops(false);
    }
}

void HipsImplementation::report_drops(bool now) {
    // The source's full queue and the engine's own losses: the host hears of all as lost events.
    const std::uint64_t dropped =
        (provider ? provider->dropped_events() : 0) + engine_drops(buffer, network_monitor);
    if (dropped == reported_drops) {
        return;
    }
    const auto clock = std::chrono::steady_clock::now();
    if (!now && last_drop_report && clock - *last_drop_report < kDropReportInterval) {
        return;
    }
    reporter.report_dropped_events(dropped - reported_drops);
    reported_drops = dropped;
    last_drop_report = clock;
}

void HipsImplementation::process_event(EventVariant& event) {
    std::lock_guard lock(engine_mutex);
    // A change to a file counts from when the source saw it: the buffer may hold the event
    // for seconds, or drop it with a process it cannot introduce, while execs of the path
    // pass it.
    cache.forget_changed(event);
    buffer.process_event(event);
    drain_ready();
}

void HipsImplementation::drain_ready() {
    const bool sha1_wanted = configuration.get_bool_option(unixhips::ComputeSha1);
    const bool sha256_wanted = configuration.get_bool_option(unixhips::ComputeSha256);
    while (auto ready = buffer.next()) {
        report_ready(*ready, sha1_wanted, sha256_wanted);
    }
}

namespace {

// The file an exec or a spawn runs; null for other events.
const std::string* executed_path(const EventVariant& event) {
    if (const auto* exec = std::get_if<ExecveEvent>(&event)) {
        return &exec->path;
    }
    if (const auto* spawn = std::get_if<PosixSpawnEvent>(&event)) {
        return &spawn->path;
    }
    return nullptr;
}

}  // namespace

void HipsImplementation::report_ready(EventVariant& event, bool sha1_wanted, bool sha256_wanted) {
    // One open of the executed file serves its digests, its type and the question whether it
    // is an image whose libraries can be resolved: the digest cache, the script check and the
    // library resolution opened it each, three opens and their reads for every exec.
    const std::string* const executed = executed_path(event);
    const StreamHandle executable = executed ? open_input_file(*executed) : nullptr;
    std::optional<FileType> type;
    if (executable && executable->good()) {
        type = checker.read_filetype_by_handle(*executed, executable);
    }
    cache.check_event(event, sha1_wanted, sha256_wanted, executable);
    killer.check_event(event);
    delegate_detector.process_event(event);
    if (network_monitor.handle_event(event, reporter)) {
        return;
    }
    // set_execution_type: a script is told by its content, whatever the source said.
    std::visit(
        [&type](auto& concrete) {
            using E = std::decay_t<decltype(concrete)>;
            if constexpr (std::is_same_v<E, ExecveEvent> || std::is_same_v<E, PosixSpawnEvent>) {
                if (type == FileType::Script) {
                    concrete.program_type = program_type::script;
                }
            }
        },
        event);
    reporter.report_event(event);
    // Only a Mach-O image or a universal file has libraries to resolve: of any other file,
    // or one that cannot be read, the resolution gives nothing.
    const bool image = type == FileType::MachO || type == FileType::Fat;
    if (std::holds_alternative<ForkEvent>(event)) {
        network_monitor.handle_fork_event(event, reporter);
    } else if (const auto* spawn = std::get_if<PosixSpawnEvent>(&event)) {
        if (image) {
            process_execve(spawn->as_execve());
        }
    } else if (const auto* exec = std::get_if<ExecveEvent>(&event)) {
        if (image) {
            process_execve(*exec);
        }
    }
}

void HipsImplementation::process_execve(const ExecveEvent& exec) {
    const auto libraries = resolve_dylibs(exec.path);
    if (!libraries) {
        return;
    }
    const DigestKinds wanted{configuration.get_bool_option(unixhips::ComputeSha1),
                             configuration.get_bool_option(unixhips::ComputeSha256)};
    // Bounded in all for the exec (LibraryDigests.h): past a bound the rest are still
    // reported, without the digests the cache does not have.
    LibraryDigests digests(cache, exec.path, wanted);
    for (const std::string& path : *libraries) {
        FileDigests found = digests.next(path);
        reporter.report(
            LoadLibraryEvent(exec, path, std::move(found.sha1), std::move(found.sha256)));
    }
}

bool HipsImplementation::kill_by_sha1(const Sha1Digest& digest) {
    std::lock_guard lock(kill_mutex);
    return killer.kill_by_hash_sha1(digest);
}

bool HipsImplementation::kill_by_sha256(const Sha256Digest& digest) {
    std::lock_guard lock(kill_mutex);
    return killer.kill_by_hash_sha256(digest);
}

bool HipsImplementation::kill_by_pid_and_sha1(std::int32_t pid, const Sha1Digest& digest) {
    std::lock_guard lock(kill_mutex);
    return killer.kill_by_pid_and_hash_sha1(pid, digest);
}

bool HipsImplementation::kill_by_pid_and_sha256(std::int32_t pid, const Sha256Digest& digest) {
    std::lock_guard lock(kill_mutex);
    return killer.kill_by_pid_and_hash_sha256(pid, digest);
}

bool HipsImplementation::serialize_start() {
    return provider && provider->serialize_start();
}

bool HipsImplementation::serialize_stop() {
    return provider && provider->serialize_stop();
}

}  // namespace macOS_hips

#pragma once
// The engine behind a library handle: owns the event source, the trackers that enrich
// events and act on them, the event buffer that repairs process trees and the reporter
// that hands packets to the host.
//
// Two threads run between start and stop: the event loop, which pushes every source
// event through process_event, and the flush thread, which every two seconds releases
// what the event buffer held too long and reports it at once. Events the source's full
// queue dropped, those the buffer dropped because their process could not be
// introduced, and the connections a fork copied untold, are told to the host in a status
// packet, at most once a minute, and once more at stop for those not told yet. Everything that
// touches the buffer, the trackers or the reporter runs under engine_mutex, so packets reach the
// host one at a time, in order. Kills by digest run under kill_mutex, never together with
// engine_mutex.
//
// What one exec or spawn may hold engine_mutex for is bounded: its library walk
// (DylibResolver.h) and the digests of the libraries it lists (LibraryDigests.h); the digest
// of the executed file itself is bounded by its size (kMaxHashedFileSize) alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libwardhook/engine/Configuration.h"
#include "libwardhook/events/EventProvider.h"
#include "libwardhook/files/FileTypeChecker.h"
#include "libwardhook/files/ShaHasher.h"
#include "libwardhook/files/ShasumCache.h"
#include "libwardhook/kill/DelegateDetector.h"
#include "libwardhook/kill/ShaKiller.h"
#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "libwardhook/queue/EventBuffer.h"

namespace macOS_hips {

inline constexpr std::uint32_t kHipsMagic = 0x35370000;

class HipsImplementation {
public:
    HipsImplementation(const char* name, PacketCallback callback, void* context);
    ~HipsImplementation();

    HipsImplementation(const HipsImplementation&) = delete;
    HipsImplementation& operator=(const HipsImplementation&) = delete;

    bool start();
    void stop();

    bool kill_by_sha1(const Sha1Digest& digest);
    bool kill_by_sha256(const Sha256Digest& digest);
    bool kill_by_pid_and_sha1(std::int32_t pid, const Sha1Digest& digest);
    bool kill_by_pid_and_sha256(std::int32_t pid, const Sha256Digest& digest);

    bool serialize_start();
    bool serialize_stop();

    bool is_valid() const { return magic == kHipsMagic; }

    bool get_bool_option(std::uint32_t option) const {
        return configuration.get_bool_option(option);
    }
    bool set_bool_option(std::uint32_t option, bool value) {
        return configuration.set_bool_option(option, value);
    }

    // The per-event pipeline; takes engine_mutex.
    void process_event(EventVariant& event);

private:
    void report_proclist();
    // Reports everything the buffer has made ready; engine_mutex held.
    void drain_ready();
    void report_ready(EventVariant& event, bool sha1_wanted, bool sha256_wanted);
    void process_execve(const ExecveEvent& exec);
    void event_loop();
    void flush_loop();
    // The status packet of the events dropped since the last one, when there are any and a
    // minute has passed since that one (at once with `now`); engine_mutex held.
    void report_drops(bool now);

    // The first member: the library interface reads it to tell a live handle.
    std::uint32_t magic = kHipsMagic;
    bool running = false;
    std::unique_ptr<EventProvider> provider;
    HVReporter reporter;
    FileTypeChecker checker;
    ShaKiller killer;
    ShaHasher hasher;
    ShasumCache cache;
    std::mutex kill_mutex;
    NetworkMonitor network_monitor;
    DelegateDetector delegate_detector;
    EventBuffer buffer;
    std::thread event_thread;
    std::thread flush_thread;
    std::mutex engine_mutex;
    std::condition_variable flush_wakeup;
    Configuration configuration;
    // The source's records_fetched as of the last batch the event loop finished; the flush
    // pass reads it, so that a process that ended waits for the records read before.
    std::atomic<std::uint64_t> records_handled{0};
    // Guarded by engine_mutex.
    std::uint64_t reported_drops = 0;
    std::optional<std::chrono::steady_clock::time_point> last_drop_report;
};

}  // namespace macOS_hips

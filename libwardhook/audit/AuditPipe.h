#pragma once
// The audit pipe: the event source used where EndpointSecurity is not.
//
// The producer half opens the BSM audit pipe device, configures it to deliver the audit
// classes the library translates, and runs one reader thread that waits on the device
// and on a private wake-up pipe through a descriptor watcher. Each time the device is
// readable the reader takes what it holds with one read, cuts it into whole records (the
// part of a record the read ended in waits for the next) and appends them to a bounded
// queue, which drops and counts what it cannot hold. The consumer half (fetch_events,
// process_record) takes every record the queue holds on the engine's event-loop thread and
// turns them into library events, keeping the working directory of every process current;
// the records it has taken count against the queue's bound until they are translated.
//
// Construction never throws: a pipe that could not be opened and configured (not root,
// no device, no watcher, a request refused) is unusable, and start and stop do nothing.
// start and stop are serialised and may be repeated; stop wakes a consumer waiting in
// fetch_events, which then returns [StoppedEvent]. stop must not be called from the
// reader thread. fetch_events, process_record and expand_path belong to one consumer
// thread. Nothing is logged.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libwardhook/audit/BSMRecord.h"
#include "libwardhook/audit/FileEvents.h"
#include "libwardhook/events/Events.h"
#include "libwardhook/process/CWDTracker.h"
#include "libwardhook/process/SSIDCache.h"
#include "libwardhook/queue/EventQueue.h"

namespace macOS_hips {

// The device a new AuditPipe opens, a macOS path taken under the file-system root.
extern const char* AUDITPIPE_DEV;

class AuditPipe {
public:
    AuditPipe();
    // Stops the reader when it still runs.
    ~AuditPipe();
    AuditPipe(const AuditPipe&) = delete;
    AuditPipe& operator=(const AuditPipe&) = delete;

    // Configured, watched and ready to start.
    bool is_valid() const { return watcher != nullptr && valid; }

    // The device requests; false at the first one refused.
    bool setup();
    // Discards what the device holds (not what the queue holds).
    bool reset();
    void start();
    void stop();

    // One record from the device; nothing when none could be read.
    std::optional<AuRecord> read_rec();
    // The whole records of one read of what the device holds, after the part of a record
    // the last read ended in; empty when the read gave nothing or no record is whole yet.
    std::vector<AuRecord> read_records();
    // Records the full queue dropped since the pipe was made.
    std::uint64_t dropped_records() const { return records.dropped(); }
    // Records read and queued since the pipe was made; any thread.
    std::uint64_t records_read() const { return records.accepted(); }
    // Of those, the records whose events fetch_events has returned (each record is
    // translated once, in order); the consumer's thread only.
    std::uint64_t records_fetched() const { return fetched; }
    // The low 32 bits of the device's drop count, or the negative request result.
    int report_stats();
    // An IPv4 address held in network byte order as dotted text.
    static std::string ip_to_str(std::uint32_t address);

    // fetch_events translates the records it takes this many at a time, and returns after
    // the first such batch that gives any events.
    static constexpr std::size_t kRecordsPerBatch = 64;

    // The events of every record the queue holds (of the next records that give any);
    // [StoppedEvent] once stopped.
    std::vector<EventVariant> fetch_events();
    // The events of one record; empty for a record without any or one that lacks what
    // its kind needs.
    std::vector<EventVariant> process_record(const AuRecord& record);
    // `path` made absolute against the process's working directory; nothing when the
    // directory is unknown, also for an absolute path.
    std::optional<std::string> expand_path(pid_t pid, const std::string& path);

private:
    void on_device_ready();
    void on_wakeup();

    std::unique_ptr<FileEvents> watcher;
    FILE* audit_stream = nullptr;
    int wakeup_pipe[2] = {-1, -1};
    bool valid = false;
    std::thread reader;
    EventQueue<AuRecord> records;
    // The reader's buffer, its first partial_size bytes the start of a record the last read
    // ended within; the reader's alone.
    std::vector<u_char> partial;
    std::size_t partial_size = 0;
    // Set by reset: the reader lets go of `partial` before its next read.
    std::atomic<bool> discard_partial{false};
    // The records being translated; kept so that its room is made once.
    std::deque<AuRecord> taken;
    std::uint64_t fetched = 0;
    CWDTracker cwd_tracker;
    std::uint32_t drops = 0;
    SSIDCache ssid_cache;
    std::mutex start_stop_lock;
    bool running = false;
};

}  // namespace macOS_hips

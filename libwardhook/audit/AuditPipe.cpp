#include "libwardhook/audit/AuditPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/SignalStack.h"
#include "libwardhook/util/SystemInfo.h"
#include "platform/Foundation/Foundation.h"
#include "platform/bsm/audit_ioctl.h"

namespace macOS_hips {

const char* AUDITPIPE_DEV = "/dev/auditpipe";

namespace {

// The audit classes the translation has use for: file read (0x1), file write (0x2), file
// create (0x10), file delete (0x20), file close (0x40), process (0x80), network (0x100)
// and exec (0x40000000).
constexpr std::uint32_t kAuditClasses = 0x400001F3;

// What one read takes from the device at most, besides the rest of a record begun before.
// A read a record (and a readiness, and a wake-up of the consumer for each) cost the reader
// three system calls a record through the buffered reads of au_read_rec.
constexpr std::size_t kReadBytes = 64 * 1024;

// A record begins with one of the header tokens, each followed by the record's byte count
// (big-endian); the bounds are au_read_rec's.
constexpr std::size_t kRecordStart = 5;
constexpr std::uint32_t kSmallestRecord = 18;
constexpr std::uint32_t kLargestRecord = 1u << 20;

bool is_record_header(u_char token) {
    return token == AUT_HEADER32 || token == AUT_HEADER32_EX || token == AUT_HEADER64 ||
           token == AUT_HEADER64_EX;
}

std::uint32_t record_size(const u_char* start) {
    return static_cast<std::uint32_t>(start[1]) << 24 | static_cast<std::uint32_t>(start[2]) << 16 |
           static_cast<std::uint32_t>(start[3]) << 8 | start[4];
}

// The device opened for blocking reads. Opened without waiting: where the device is a FIFO
// that nobody feeds yet, a plain open would wait for a writer without end.
std::FILE* openAuditPipeDevice() {
    const std::string path = platform::foundation::systemPath(AUDITPIPE_DEV);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* stream =
        flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

}  // namespace

AuditPipe::AuditPipe() {
    audit_stream = openAuditPipeDevice();
    if (audit_stream != nullptr) {
        // The reader reads one record per readiness of the device. A buffered stream would
        // pull several records out of the device at once and leave all but the first in
        // its buffer, where no readiness announces them; unbuffered, every record not yet
        // read keeps the device readable.
        std::setvbuf(audit_stream, nullptr, _IONBF, 0);
    }
    if (!is_root() || audit_stream == nullptr || pipe(wakeup_pipe) != 0) {
        return;
    }
    watcher = make_watcher();
    if (!watcher || !setup()) {
        return;
    }
    if (!watcher->watch_blockdevice(fileno(audit_stream), kReadable,
                                    [this](int, int) { on_device_ready(); })) {
        return;
    }
    valid = watcher->watch_pipe(wakeup_pipe[0], kReadable, [this](int, int) { on_wakeup(); });
}

AuditPipe::~AuditPipe() {
    stop();
    for (const int fd : wakeup_pipe) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (audit_stream != nullptr) {
        std::fclose(audit_stream);
    }
}

bool AuditPipe::setup() {
    const int fd = fileno(audit_stream);
    int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
    std::uint32_t limit = 0;
    au_mask_t mask{kAuditClasses, kAuditClasses};
    return platform::ioctl(fd, AUDITPIPE_SET_PRESELECT_MODE, &mode) == 0 &&
           platform::ioctl(fd, AUDITPIPE_GET_QLIMIT_MAX, &limit) == 0 &&
           platform::ioctl(fd, AUDITPIPE_SET_QLIMIT, &limit) == 0 &&
           platform::ioctl(fd, AUDITPIPE_SET_PRESELECT_FLAGS, &mask) == 0 &&
           platform::ioctl(fd, AUDITPIPE_SET_PRESELECT_NAFLAGS, &mask) == 0;
}

bool AuditPipe::reset() {
    const int fd = audit_stream != nullptr ? fileno(audit_stream) : -1;
    if (fd < 0 || platform::ioctl(fd, AUDITPIPE_FLUSH, nullptr) != 0) {
        return false;
    }
    // The rest of a record begun before is gone with the device's bytes.
    discard_partial = true;
    return true;
}

void AuditPipe::start() {
    std::lock_guard guard(start_stop_lock);
    if (!is_valid() || running) {
        return;
    }
    cwd_tracker.discover_cwds();
    records.reopen();
    reader = std::thread(tutils::withSignalStack([this] { watcher->run(); }));
    running = true;
}

void AuditPipe::stop() {
    std::lock_guard guard(start_stop_lock);
    if (!is_valid() || !running) {
        return;
    }
    const char wakeup = '*';
    ssize_t written;
    do {
        written = write(wakeup_pipe[1], &wakeup, 1);
    } while (written < 0 && errno == EINTR);
    reader.join();
    // The reader stops the queue when it wakes; a reader whose wait had failed was gone
    // before, and a consumer waiting on the queue must be released all the same.
    records.stop();
    running = false;
}

std::optional<AuRecord> AuditPipe::read_rec() {
    u_char* bytes = nullptr;
    const int length = au_read_rec(audit_stream, &bytes);
    if (length < 0) {
        return std::nullopt;
    }
    return AuRecord(bytes, static_cast<std::uint64_t>(length));
}

int AuditPipe::report_stats() {
    if (audit_stream == nullptr) {
        return -1;
    }
    std::uint64_t count = 0;
    const int result = platform::ioctl(fileno(audit_stream), AUDITPIPE_GET_DROPS, &count);
    if (result < 0) {
        return result;
    }
    drops = static_cast<std::uint32_t>(count);
    return static_cast<int>(drops);
}

std::string AuditPipe::ip_to_str(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));
    char text[200];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::vector<AuRecord> AuditPipe::read_records() {
    std::vector<AuRecord> whole;
    if (audit_stream == nullptr) {
        return whole;
    }
    if (discard_partial.exchange(false)) {
        partial_size = 0;
    }
    const std::size_t held = partial_size;
    // A record begun before may be larger than one read.
    std::size_t want = kReadBytes;
    if (held >= kRecordStart && is_record_header(partial[0])) {
        const std::uint32_t size = record_size(partial.data());
        if (size <= kLargestRecord && size > held) {
            want = std::max<std::size_t>(want, size - held);
        }
    }
    // Read into the reader's own buffer, which keeps its room from read to read.
    if (partial.size() < held + want) {
        partial.resize(held + want);
    }
    ssize_t got;
    do {
        got = ::read(fileno(audit_stream), partial.data() + held, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return whole;
    }
    const std::size_t end = held + static_cast<std::size_t>(got);
    const u_char* const bytes = partial.data();
    std::vector<std::pair<std::size_t, std::uint32_t>> found;
    std::size_t at = 0;
    while (end - at >= kRecordStart) {
        // What au_read_rec skips: a byte that begins no record, and a header whose count is
        // out of bounds.
        if (!is_record_header(bytes[at])) {
            ++at;
            continue;
        }
        const std::uint32_t size = record_size(bytes + at);
        if (size < kSmallestRecord || size > kLargestRecord) {
            at += kRecordStart;
            continue;
        }
        if (end - at < size) {
            break;
        }
        found.emplace_back(at, size);
        at += size;
    }
    if (!found.empty()) {
        // The records of one read share a block of just their bytes: one allocation for all
        // of them, and a full record queue holds the records' bytes, not a read's room each
        // (a read of a few records into a block of 64 KiB kept all of it).
        const std::size_t first = found.front().first;
        const std::size_t used = at - first;
        const std::shared_ptr<u_char> block(static_cast<u_char*>(std::malloc(used)), &std::free);
        if (!block) {
            partial_size = 0;
            return whole;
        }
        std::memcpy(block.get(), bytes + first, used);
        whole.reserve(found.size());
        for (const auto& [offset, size] : found) {
            whole.emplace_back(block, offset - first, size);
        }
    }
    std::memmove(partial.data(), bytes + at, end - at);
    partial_size = end - at;
    return whole;
}

void AuditPipe::on_device_ready() {
    std::vector<AuRecord> read = read_records();
    records.push_events(read);
}

void AuditPipe::on_wakeup() {
    char byte;
    [[maybe_unused]] const ssize_t got = read(wakeup_pipe[0], &byte, 1);
    records.stop();
    watcher->stop();
}

}  // namespace macOS_hips

#pragma once
// Descriptor watchers: wait until one of several descriptors is ready and call the
// callback registered for it, on the thread that runs the loop.
//
// Readiness and interest are the same bit set: 1 readable, 2 writable. Registering a
// descriptor again replaces its callback. run() waits and dispatches until stop() is
// called (true) or the wait fails (false, at once). A signal that interrupts the wait is no
// failure: the loop waits again, or a handler run on the reader's thread (any signal the
// process catches may land there) would end the audit pipe's reading for good.
// stop() may come from a callback or another thread; it does not interrupt a wait in
// progress, so a caller that needs a prompt stop makes a watched descriptor ready. A
// watcher may be run again after run() returned. Registration must not overlap run().
// No watcher closes the descriptors it watches.

#include <sys/select.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/kqueue/kqueue.h"

namespace macOS_hips {

// The bits of interest and readiness.
inline constexpr int kReadable = 1;
inline constexpr int kWritable = 2;

class FileEvents {
public:
    using Callback = std::function<void(int fd, int readiness)>;

    virtual explicit operator bool() const = 0;
    // The audit pipe device.
    virtual bool watch_blockdevice(int fd, int flags, Callback callback) = 0;
    virtual bool watch_pipe(int fd, int flags, Callback callback) = 0;
    virtual void stop() = 0;
    virtual bool run() = 0;
    virtual ~FileEvents() = default;
};

// select(2). Descriptors from FD_SETSIZE (1,024) on do not fit its sets and are refused.
class SelectWrapper : public FileEvents {
public:
    SelectWrapper();

    explicit operator bool() const override { return true; }
    bool watch_blockdevice(int fd, int flags, Callback callback) override;
    // False, and nothing registered, for flags without 1 or 2 and for a descriptor that
    // does not fit the sets.
    bool watch_pipe(int fd, int flags, Callback callback) override;
    void stop() override { running = false; }
    bool run() override;

private:
    std::map<int, Callback> callbacks;
    fd_set read_set;
    fd_set write_set;
    int max_fd = 0;
    std::atomic<bool> running{false};
};

// poll(2) with a zero timeout: its loop never blocks and spins between passes.
class PollWrapper : public FileEvents {
public:
    explicit operator bool() const override { return true; }
    bool watch_blockdevice(int fd, int flags, Callback callback) override;
    // Every registration adds a poll entry, so a descriptor registered twice is
    // dispatched twice per readiness.
    bool watch_pipe(int fd, int flags, Callback callback) override;
    void stop() override { running = false; }
    bool run() override;

    static short to_pollflags(int flags);
    static int from_pollflags(short events);

private:
    std::map<int, Callback> callbacks;
    std::vector<pollfd> pollfds;
    std::atomic<bool> running{false};
};

// Kernel event queue. The receive buffer has one entry per registration made.
class KQueue : public FileEvents {
public:
    KQueue();
    ~KQueue() override;
    KQueue(const KQueue&) = delete;
    KQueue& operator=(const KQueue&) = delete;

    // False when the queue could not be made; registrations then fail.
    explicit operator bool() const override { return kq >= 0; }
    // Readable from a low-water mark of 1 byte.
    bool watch_blockdevice(int fd, int flags, Callback callback) override;
    bool watch_pipe(int fd, int flags, Callback callback) override;
    void stop() override { running = false; }
    bool run() override;

    // The readiness passed on for a returned record's flags word: 0 → 0, 1 → 1, else 3.
    static int translate_flags(unsigned int flags);

private:
    bool watch(int fd, int flags, std::uint32_t filter_flags, Callback callback);

    std::atomic<bool> running{false};
    int kq = -1;
    std::vector<struct kevent> events;
    std::map<int, Callback> callbacks;
};

// A KQueue on kernels after Darwin 14, a SelectWrapper on 14 and earlier; null when the
// kernel release cannot be read.
std::unique_ptr<FileEvents> make_watcher();

}  // namespace macOS_hips

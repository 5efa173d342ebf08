#include "endpoint/framework/RunLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "legacy/OsSocket.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsPollSet.h"
#include "platform/kqueue/kqueue.h"

namespace {

constexpr int kLoopEventsPerWait = 128;
constexpr std::size_t kControlReadSize = 4096;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// The read end of the loop's wake-up pipe: reading it only makes the loop return from its
// wait.
class ControlPipeReadDescriptor final : public LoopDescriptor {
public:
    using LoopDescriptor::LoopDescriptor;

    void onReadable() override {
        char scratch[kControlReadSize];
        for (;;) {
            if (read(fd(), scratch, sizeof scratch) >= 0 || errno == EAGAIN) {
                return;
            }
            if (errno != EINTR) {
                std::abort();
            }
        }
    }
    void onWritable() override { std::abort(); }
};

void writeLoopWakeByte(int fd) {
    for (;;) {
        const ssize_t written = write(fd, "1", 1);
        if (written == 1) {
            return;
        }
        if (written < 0 && errno != EINTR) {
            std::abort();
        }
    }
}

}  // namespace

std::int64_t ERunLoop::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ERunLoop::waitTimeoutMs(std::int64_t deadline, std::int64_t now) {
    if (deadline == kNoDeadline) {
        return -1;
    }
    const std::int64_t left = deadline - now;
    // Truncating toward zero already gives 0 for the last millisecond past the deadline;
    // anything further past must not turn into a negative wait, which would mean no limit.
    if (left < -(kNanosPerMilli - 1)) {
        return 0;
    }
    const std::int64_t ms = left / kNanosPerMilli;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

ERunLoop::ERunLoop() {
    int ends[2];
    if (pipe(ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "ERunLoop::ERunLoop; pipe; fail");
    }
    // macOS has no call that makes a pipe close-on-exec at once; a program that another thread
    // starts between the two calls inherits the ends, which it never reads or writes.
    for (const int end : ends) {
        if (fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            throw std::system_error(error, std::generic_category(),
                                    "ERunLoop::ERunLoop; fcntl; fail");
        }
    }
    pipeRead_ = ends[0];
    pipeWrite_ = ends[1];
}

ERunLoop::~ERunLoop() {
    // Another thread may be cancelling one of this loop's timers through its handle, which
    // posts the removal here. Every timer the loop still knows forgets its loop first: that
    // waits for a cancel under way, whose change then lands while the loop is whole, and
    // makes later ones do nothing. Without it, the last release below could free a timer that
    // a cancel is about to take a reference to, in a loop that is going away.
    std::vector<Ref<LoopEventBase>> timers;
    {
        std::lock_guard guard(changesMutex_);
        for (const std::deque<Change>* queue : {&incoming_, &processing_}) {
            for (const Change& change : *queue) {
                if (change.timer) {
                    timers.push_back(change.timer);
                }
            }
        }
    }
    for (const auto& [address, timer] : timers_) {
        timers.push_back(timer);
    }
    // Outside the changes' mutex: a cancel under way holds its timer's lock while it posts.
    for (const Ref<LoopEventBase>& timer : timers) {
        timer->detachFromLoop();
    }
    timers.clear();

    registered_.clear();
    timers_.clear();
    OsClose(pipeWrite_);
    if (control_) {
        control_.reset();  // its destruction closes the read end
    } else {
        OsClose(pipeRead_);
    }
    incoming_.clear();
    processing_.clear();
}

void ERunLoop::postChange(LoopDescriptor* descriptor, int change) {
    queueChange(Change{Ref<LoopDescriptor>::retain(descriptor), {}, change});
}

void ERunLoop::postChange(LoopEventBase* timer, int change) {
    queueChange(Change{{}, Ref<LoopEventBase>::retain(timer), change});
}

void ERunLoop::queueChange(Change change) {
    // The probe below ends in a time-out that the layer records as the last error: a caller
    // that posts a change between a failure and its report must still report its own.
    const std::uint64_t callersError = OsGetLastErrorPair();
    std::lock_guard guard(changesMutex_);
    incoming_.push_back(std::move(change));
    // At most one wake-up byte is pending from here, however many changes are posted, so
    // the pipe cannot fill up.
    OsPollSet* set = OsPollSetCreate();
    if (set == nullptr) {
        fatalOutOfMemory();
    }
    OsPollSetAdd(set, 0, pipeRead_);
    const int ready = OsPollSetWait(set, 0, nullptr);
    OsPollSetFree(set);
    if (ready < 0) {
        std::abort();
    }
    if (ready == 0) {
        writeLoopWakeByte(pipeWrite_);
    }
    OsSetLastErrorPair(callersError);
}

void ERunLoop::stop() {
    stop_.exchange(1);
    writeLoopWakeByte(pipeWrite_);
}

void ERunLoop::run() {
    if (running_.exchange(1) != 0) {
        std::abort();
    }
    prepareRun();
    std::int64_t deadline = kNoDeadline;
    while (stop_.load() == 0) {
        deadline = runOnce(deadline);
    }
    running_.store(0);
}

void ERunLoop::prepareRun() {
    stop_.store(0);
    if (!control_) {
        auto control = Ref<LoopDescriptor>::adopt(new ControlPipeReadDescriptor(pipeRead_, this));
        OsSocketSetOptionInt(pipeRead_, 1, 1);
        postChange(control.get(), kLoopEnableRead);
        control_ = std::move(control);
    }
    applyPendingChanges();
    swapChangeQueues();
    applyPendingChanges();
}

std::int64_t ERunLoop::runOnce(std::int64_t deadline) {
    const int timeout = processing_.empty() ? waitTimeoutMs(deadline, now()) : 0;
    waitForEvents(timeout);
    applyPendingChanges();
    const std::int64_t polledAt = now();
    std::int64_t result = kNoDeadline;
    for (const auto& [address, timer] : timers_) {
        std::int64_t next = kNoDeadline;
        timer->poll(polledAt, next);
        result = std::min(result, next);
    }
    swapChangeQueues();
    return result;
}

void ERunLoop::swapChangeQueues() {
    std::lock_guard guard(changesMutex_);
    incoming_.swap(processing_);
}

void ERunLoop::applyPendingChanges() {
    while (!processing_.empty()) {
        applyChange(processing_.front());
        processing_.pop_front();
    }
}

void ERunLoop::applyChange(const Change& change) {
    if (LoopDescriptor* descriptor = change.descriptor.get()) {
        switch (change.code) {
            case kLoopEnableRead:
            case kLoopEnableWrite:
            case kLoopEnableReadLowWater:
                if (descriptor->fd() != -1) {
                    registered_.try_emplace(descriptor, change.descriptor);
                    updateDescriptor(descriptor, change.code);
                }
                return;
            case kLoopDisableRead:
            case kLoopDisableWrite:
            case kLoopDisableWriteAgain: {
                const auto found = registered_.find(descriptor);
                if (found == registered_.end()) {
                    return;
                }
                updateDescriptor(descriptor, change.code);
                if (descriptor->interestFlags() == 0) {
                    registered_.erase(found);
                }
                return;
            }
            case kLoopCloseWhenIdle:
                if (descriptor->interestFlags() == 0) {
                    descriptor->closeNow();
                }
                return;
            default:
                return;
        }
    }
    if (LoopEventBase* timer = change.timer.get()) {
        if (change.code == kLoopRemoveTimer) {
            timers_.erase(timer);
        } else if (change.code == kLoopAddTimer) {
            timers_.try_emplace(timer, change.timer);
        }
    }
}

void ERunLoop::dispatchEvent(LoopDescriptor* descriptor, int kind) {
    const std::uint32_t flags = descriptor->interestFlags();
    if (kind == 2 && (flags & kInterestWrite) != 0) {
        const auto hold = Ref<LoopDescriptor>::retain(descriptor);
        postChange(descriptor, kLoopDisableWrite);
        descriptor->onWritable();
        postChange(descriptor, kLoopCloseWhenIdle);
    } else if (kind == 1 && (flags & kInterestRead) != 0) {
        descriptor->onReadable();
    }
}

ERunLoopKevent::ERunLoopKevent() : kqueue_(kqueue()) {
    if (kqueue_ == -1) {
        std::abort();
    }
}

ERunLoopKevent::~ERunLoopKevent() {
    OsClose(kqueue_);
}

void ERunLoopKevent::waitForEvents(int milliseconds) {
    timespec limit{};
    if (milliseconds >= 0) {
        limit.tv_sec = milliseconds / 1000;
        limit.tv_nsec = static_cast<long>(milliseconds % 1000) * kNanosPerMilli;
    }
    struct kevent events[kLoopEventsPerWait];
    const int count = kevent(kqueue_, nullptr, 0, events, kLoopEventsPerWait,
                             milliseconds >= 0 ? &limit : nullptr);
    if (count < 0) {
        if (errno == EINTR) {
            return;
        }
        const EventLogArg failedCall("Syscall", "kevent");
        const EventLogArgErrno reason;
        recordFrameworkEvent(kEventLevelFailure, kEventKqueueWaitFailed, failedCall, reason);
        std::abort();
    }
    for (int i = 0; i < count; ++i) {
        int kind = 0;
        if (events[i].filter == EVFILT_READ) {
            kind = 1;
        } else if (events[i].filter == EVFILT_WRITE) {
            kind = 2;
        } else {
            continue;
        }
        dispatchEvent(static_cast<LoopDescriptor*>(events[i].udata), kind);
    }
}

void ERunLoopKevent::updateDescriptor(LoopDescriptor* descriptor, int change) {
    const std::uint32_t flags = descriptor->interestFlags();
    struct kevent kernelChange {};
    std::uint32_t updated = flags;
    switch (change) {
        case kLoopEnableRead:
        case kLoopEnableReadLowWater:
            if ((flags & kInterestRead) == 0) {
                kernelChange.filter = EVFILT_READ;
                kernelChange.flags = EV_ADD | EV_ENABLE;
                if (change == kLoopEnableReadLowWater) {
                    kernelChange.fflags = NOTE_LOWAT;
                    kernelChange.data = 1;
                }
                updated |= kInterestRead;
            }
            break;
        case kLoopDisableRead:
            if ((flags & kInterestRead) != 0) {
                kernelChange.filter = EVFILT_READ;
                kernelChange.flags = EV_DELETE;
                updated &= ~kInterestRead;
            }
            break;
        case kLoopEnableWrite:
            if ((flags & kInterestWrite) == 0) {
                kernelChange.filter = EVFILT_WRITE;
                kernelChange.flags = EV_ADD | EV_ENABLE;
                updated |= kInterestWrite;
            }
            break;
        case kLoopDisableWrite:
        case kLoopDisableWriteAgain:
            if ((flags & kInterestWrite) != 0) {
                kernelChange.filter = EVFILT_WRITE;
                kernelChange.flags = EV_DELETE;
                updated &= ~kInterestWrite;
            }
            break;
        default:
            break;
    }
    const int fd = descriptor->fd();
    if (updated == flags || fd == -1) {
        return;
    }
    descriptor->exchangeInterestFlags(updated);
    kernelChange.ident = static_cast<std::uintptr_t>(fd);
    kernelChange.udata = descriptor;
    const timespec immediately{};
    while (kevent(kqueue_, &kernelChange, 1, nullptr, 0, &immediately) != 0) {
        if (errno != EINTR) {
            std::abort();
        }
    }
}

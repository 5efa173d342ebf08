/*
 * Carries kqueue's read and write filters on epoll. kqueue makes an epoll descriptor with an empty
 * table of registrations; kevent applies its changes to both the epoll set and the table, then
 * waits and turns ready epoll events back into the registered records. One mutex guards all the
 * tables but is released during epoll_wait, so other threads can change a queue meanwhile, and the
 * table is looked up again after the wait.
 */
#include "platform/kqueue/kqueue.h"

#include "platform/PosixError.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// What one descriptor is registered for in one queue.
struct Registration {
    // The change as it was registered; it is handed back as the event record with only its data
    // replaced.
    std::optional<struct kevent> read;
    std::optional<struct kevent> write;

    // epoll keeps one entry per descriptor, so both filters share a single mask.
    std::uint32_t epollEvents() const { return (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u); }
};

using Queue = std::map<int, Registration>;

// Queues by their epoll descriptor. A descriptor number that kqueue() hands out again
// belongs to a new queue, so a queue closed with close() leaves at most a stale entry
// that the next kqueue() of that number replaces.
std::mutex queuesMutex;
std::map<int, Queue> queues;

using platform_detail::failWith;

// Accepts just the forms that apply can carry out. EV_DELETE must stand alone, and EV_ENABLE needs
// EV_ADD beside it. A low-water mark above 1 is refused, because epoll reports a descriptor
// readable without regard to a byte count given here.
bool valid(const struct kevent& change) {
    if (change.ident > INT_MAX) {
        return false;
    }
    if (change.flags == EV_DELETE) {
        return change.filter == EVFILT_READ || change.filter == EVFILT_WRITE;
    }
    constexpr std::uint16_t known = EV_ADD | EV_ENABLE;
    if ((change.flags & EV_ADD) == 0 || (change.flags & ~known) != 0) {
        return false;
    }
    if (change.filter == EVFILT_READ) {
        return change.fflags == 0 || (change.fflags == NOTE_LOWAT && change.data <= 1);
    }
    return change.filter == EVFILT_WRITE && change.fflags == 0;
}

// Edits a copy of the registration and stores it only after epoll_ctl succeeds, so a failed add or
// change leaves the table as it was.
int apply(int kq, Queue& queue, const struct kevent& change) {
    if (!valid(change)) {
        return failWith(EINVAL);
    }
    const int fd = static_cast<int>(change.ident);
    const auto existing = queue.find(fd);
    Registration updated = existing != queue.end() ? existing->second : Registration{};
    auto& slot = change.filter == EVFILT_READ ? updated.read : updated.write;
    if (change.flags == EV_DELETE) {
        if (!slot) {
            return failWith(ENOENT);
        }
        slot.reset();
        // A filled slot can only come from an entry that was found, so `existing` is valid to
        // erase. If the other filter remains, control falls through and narrows the epoll mask
        // instead.
        if (!updated.read && !updated.write) {
            // A descriptor closed meanwhile has left the epoll set on its own and fails here;
            // its registration goes either way.
            queue.erase(existing);
            return epoll_ctl(kq, EPOLL_CTL_DEL, fd, nullptr);
        }
    } else {
        slot = change;
    }

    epoll_event interest{};
    interest.events = updated.epollEvents();
    interest.data.fd = fd;
    // Adding a second filter to a known descriptor must modify its entry; EPOLL_CTL_ADD would fail
    // with EEXIST.
    const int operation = existing != queue.end() ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(kq, operation, fd, &interest) != 0) {
        return -1;
    }
    queue[fd] = updated;
    return 0;
}

// Null becomes -1, epoll's endless wait. Fractions round up, so a wait of 1 ns becomes 1 ms and
// not a poll that returns at once; 1 s and 500,000,001 ns give 1501.
int toMilliseconds(const timespec* timeout) {
    if (timeout == nullptr) {
        return -1;
    }
    const long long ms =
        static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct kevent returned(const struct kevent& registration, std::intptr_t data) {
    struct kevent record = registration;
    record.data = data;
    return record;
}

// Gives 0 for a descriptor that does not answer FIONREAD, so the event is still reported.
std::intptr_t bytesWaiting(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

}  // namespace

extern "C" int kqueue() {
    const int kq = epoll_create1(EPOLL_CLOEXEC);
    if (kq < 0) {
        return -1;
    }
    std::lock_guard guard(queuesMutex);
    queues[kq] = Queue{};
    return kq;
}

extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges,
                      struct kevent* eventlist, int nevents, const timespec* timeout) {
    if (nchanges < 0 || nevents < 0 || (nchanges > 0 && changelist == nullptr) ||
        (nevents > 0 && eventlist == nullptr)) {
        return failWith(EINVAL);
    }
    {
        std::lock_guard guard(queuesMutex);
        const auto queue = queues.find(kq);
        if (queue == queues.end()) {
            return failWith(EBADF);
        }
        // Changes apply in order and stop at the first failure; those before it stay in force.
        for (int i = 0; i < nchanges; ++i) {
            if (apply(kq, queue->second, changelist[i]) != 0) {
                return -1;
            }
        }
    }
    // A call that only registers ends here; epoll_wait would reject a maximum of zero events.
    if (nevents == 0) {
        return 0;
    }

    std::vector<epoll_event> ready(static_cast<std::size_t>(nevents));
    const int count = epoll_wait(kq, ready.data(), nevents, toMilliseconds(timeout));
    if (count < 0) {
        return -1;
    }
    std::lock_guard guard(queuesMutex);
    const auto queue = queues.find(kq);
    if (queue == queues.end()) {
        return failWith(EBADF);
    }
    // One descriptor ready both ways gives two records; what does not fit is still
    // ready at the next wait.
    int filled = 0;
    for (int i = 0; i < count && filled < nevents; ++i) {
        const int fd = ready[i].data.fd;
        const auto registration = queue->second.find(fd);
        // Another thread may have removed the registration during the unlocked wait.
        if (registration == queue->second.end()) {
            continue;
        }
        const std::uint32_t events = ready[i].events;
        const auto& [forRead, forWrite] = registration->second;
        // epoll reports hang-ups and errors unasked; they count as ready for whichever filters are
        // registered, so their owner wakes.
        if (forRead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            eventlist[filled++] = returned(*forRead, bytesWaiting(fd));
        }
        if (forWrite && filled < nevents && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
            eventlist[filled++] = returned(*forWrite, 0);
        }
    }
    return filled;
}

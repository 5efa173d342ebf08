#include "libwardhook/audit/FileEvents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libwardhook/util/SystemInfo.h"

namespace macOS_hips {

SelectWrapper::SelectWrapper() {
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
}

bool SelectWrapper::watch_blockdevice(int fd, int flags, Callback callback) {
    return watch_pipe(fd, flags, std::move(callback));
}

bool SelectWrapper::watch_pipe(int fd, int flags, Callback callback) {
    // FD_SET past the set's capacity would write outside it.
    if (fd < 0 || fd >= FD_SETSIZE || (flags & (kReadable | kWritable)) == 0) {
        return false;
    }
    if ((flags & kReadable) != 0) {
        FD_SET(fd, &read_set);
    }
    if ((flags & kWritable) != 0) {
        FD_SET(fd, &write_set);
    }
    callbacks[fd] = std::move(callback);
    max_fd = std::max(max_fd, fd + 1);
    return true;
}

bool SelectWrapper::run() {
    running = true;
    while (running) {
        fd_set readable = read_set;
        fd_set writable = write_set;
        if (select(max_fd, &readable, &writable, nullptr, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (const auto& [fd, callback] : callbacks) {
            if (!running) {
                return true;
            }
            const int readiness = (FD_ISSET(fd, &writable) ? kWritable : 0) |
                                  (FD_ISSET(fd, &readable) ? kReadable : 0);
            if (readiness != 0) {
                callback(fd, readiness);
            }
        }
    }
    return true;
}

bool PollWrapper::watch_blockdevice(int fd, int flags, Callback callback) {
    return watch_pipe(fd, flags, std::move(callback));
}

bool PollWrapper::watch_pipe(int fd, int flags, Callback callback) {
    pollfds.push_back(pollfd{fd, to_pollflags(flags), 0});
    callbacks[fd] = std::move(callback);
    return true;
}

short PollWrapper::to_pollflags(int flags) {
    return static_cast<short>(((flags & kReadable) != 0 ? POLLIN : 0) |
                              ((flags & kWritable) != 0 ? POLLOUT : 0));
}

int PollWrapper::from_pollflags(short events) {
    return ((events & POLLIN) != 0 ? kReadable : 0) | ((events & POLLOUT) != 0 ? kWritable : 0);
}

bool PollWrapper::run() {
    running = true;
    while (running) {
        if (poll(pollfds.data(), pollfds.size(), 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A callback may register further descriptors, so the size is read every time.
        for (std::size_t i = 0; i < pollfds.size(); ++i) {
            if (!running) {
                return true;
            }
            if (pollfds[i].revents == 0) {
                continue;
            }
            const int fd = pollfds[i].fd;
            const short returned = pollfds[i].revents;
            pollfds[i].revents = 0;
            // Called from a copy: the callback may register its descriptor again, which
            // replaces the stored one while it runs.
            if (const auto found = callbacks.find(fd); found != callbacks.end()) {
                const Callback callback = found->second;
                callback(fd, from_pollflags(returned));
            }
        }
    }
    return true;
}

KQueue::KQueue() : kq(kqueue()) {}

KQueue::~KQueue() {
    if (kq >= 0) {
        close(kq);
    }
}

bool KQueue::watch_blockdevice(int fd, int flags, Callback callback) {
    return watch(fd, flags, NOTE_LOWAT, std::move(callback));
}

bool KQueue::watch_pipe(int fd, int flags, Callback callback) {
    return watch(fd, flags, 0, std::move(callback));
}

bool KQueue::watch(int fd, int flags, std::uint32_t filter_flags, Callback callback) {
    struct kevent changes[2];
    int count = 0;
    const auto ident = static_cast<std::uintptr_t>(fd);
    if ((flags & kReadable) != 0) {
        // With NOTE_LOWAT, data is the low-water mark: one byte.
        changes[count++] = {ident, EVFILT_READ, EV_ADD | EV_ENABLE, filter_flags, 1, nullptr};
    }
    if ((flags & kWritable) != 0) {
        changes[count++] = {ident, EVFILT_WRITE, EV_ADD | EV_ENABLE, filter_flags, 0, nullptr};
    }
    if (kevent(kq, changes, count, nullptr, 0, nullptr) < 0) {
        return false;
    }
    callbacks[fd] = std::move(callback);
    events.push_back({});
    return true;
}

int KQueue::translate_flags(unsigned int flags) {
    return flags == 0 ? 0 : flags == 1 ? kReadable : kReadable | kWritable;
}

bool KQueue::run() {
    running = true;
    while (running) {
        const int count =
            kevent(kq, nullptr, 0, events.data(), static_cast<int>(events.size()), nullptr);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (!running) {
                return true;
            }
            const int fd = static_cast<int>(events[i].ident);
            if (const auto callback = callbacks.find(fd); callback != callbacks.end()) {
                callback->second(fd, translate_flags(events[i].flags));
            }
        }
    }
    return true;
}

std::unique_ptr<FileEvents> make_watcher() {
    const auto version = query_macos_version();
    if (!version) {
        return nullptr;
    }
    if (version->first > 14) {
        return std::make_unique<KQueue>();
    }
    return std::make_unique<SelectWrapper>();
}

}  // namespace macOS_hips

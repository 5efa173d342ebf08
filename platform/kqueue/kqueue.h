#pragma once
// Kernel event queues: readiness of descriptors for reading and writing, built here over
// epoll.
//
// kqueue() returns a new queue descriptor (closed with close), or -1 with errno set.
// kevent(kq, changes, nchanges, events, nevents, timeout) first applies the changes, then,
// when nevents is above 0, waits for readiness (for ever with a null timeout) and fills at
// most nevents records; it returns their number, or -1 with errno set (a change that cannot
// be applied, an interrupted wait, a descriptor that is no queue).
//
// Of the interface only what the library uses is offered: the read and write filters,
// the actions EV_ADD and EV_ENABLE (given together; adding an existing (ident, filter)
// pair modifies it in place), EV_DELETE alone (removing a pair that is not registered
// fails with ENOENT), and on the read filter NOTE_LOWAT with a low-water mark of at most
// 1 byte (the default). Anything else is refused with EINVAL. Readiness is
// level-triggered: a descriptor stays reported while it has data. A returned record
// carries the ident, the filter, the registered action flags and filter flags, the
// registered user data, and in `data` the bytes waiting (read) or 0 (write). A hung-up
// or failed descriptor is reported to each of its registrations, so that a descriptor
// waiting only to write learns that its send or connect failed. Any thread may call;
// waits on one queue from several threads are not supported.

#include <cstdint>
#include <ctime>

inline constexpr std::int16_t EVFILT_READ = -1;
inline constexpr std::int16_t EVFILT_WRITE = -2;

inline constexpr std::uint16_t EV_ADD = 0x0001;
inline constexpr std::uint16_t EV_DELETE = 0x0002;
inline constexpr std::uint16_t EV_ENABLE = 0x0004;

// On EVFILT_READ: `data` is the low-water mark in bytes.
inline constexpr std::uint32_t NOTE_LOWAT = 0x00000001;

struct kevent {
    std::uintptr_t ident;  // the descriptor
    std::int16_t filter;
    std::uint16_t flags;
    std::uint32_t fflags;
    std::intptr_t data;
    void* udata;
};

extern "C" {
int kqueue();
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const timespec* timeout);
}

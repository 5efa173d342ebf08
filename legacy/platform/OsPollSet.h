#pragma once
// Poll sets of the OS layer, in place of descriptor sets: add descriptors with the kind of
// readiness wanted (0 read, 1 write, 2 priority), wait once, then ask per descriptor and kind
// whether it became ready. A wait overwrites the interest with the result, so callers add
// their descriptors again before the next wait. An OsPollTimer held by the caller lets one
// time-out span several waits. A set belongs to one thread at a time.

#include <atomic>
#include <cstdint>

struct OsPollSet;

struct OsPollTimer {
    std::uint8_t started;
    std::uint64_t startMs;  // OsTickMilliseconds of the first timed wait
};

// While set, every wait lasts at most 100 ms.
extern std::atomic<std::uint8_t> OsPollSliceFlag;

// A new empty set, or null with the last error set.
OsPollSet* OsPollSetCreate();
// A new set with the same entries, interest and readiness, or null with the last error set.
OsPollSet* OsPollSetClone(const OsPollSet* set);
// Null is allowed.
void OsPollSetFree(OsPollSet* set);
void OsPollSetClear(OsPollSet* set);
// Widens the descriptor's interest by the kind's events; a descriptor of -1 ends the process.
void OsPollSetAdd(OsPollSet* set, int kind, int descriptor);
// 1 when the descriptor was ready for the kind; the kind's events are cleared either way and
// an entry left without events is removed.
int OsPollSetRemove(OsPollSet* set, int kind, int descriptor);
int OsPollSetIsReady(const OsPollSet* set, int kind, int descriptor);
// poll(2) over the set, repeated when interrupted: the count of ready (descriptor, kind)
// pairs; 0 when the time-out passed (layer code 15); -1 on failure (an invalid descriptor
// records EBADF). A negative time-out waits without limit. With a timer, a positive time-out
// counts from the timer's first wait.
int OsPollSetWait(OsPollSet* set, int timeoutMs, OsPollTimer* timer);

// The descriptor, or -1 for a negative value.
int OsSocketFromHandle(int handle);

#pragma once
// The lock of the loaded loader container: held shared by everyone who uses the loader (every
// open module service instance, export users, the update engine while it pins the loader) and
// exclusive only to replace or remove it.
//
// Readers go first: a shared request waits only while a writer holds the lock, never for a
// writer that merely waits, and an exclusive request waits while readers hold the lock or are
// queued for it. Shared holds may nest on one thread. Only the thread that holds the lock
// exclusively can give it back; unlockExclusive from any other thread does nothing. Waits have
// no time-out. Built on the platform layer's mutex and condition (a failed lock call ends the
// process).

#include <cstdint>

#include "legacy/platform/QznOsApi.h"

class LoaderLock {
public:
    // What the lock is doing at one moment, for tests and diagnostics.
    struct State {
        std::uint32_t activeReaders = 0;
        std::uint32_t waitingReaders = 0;
        std::uint32_t waitingWriters = 0;
        std::uint32_t owner = 0;  // thread id of the exclusive holder, 0 when none
    };

    void lockShared();
    void unlockShared();
    void lockExclusive();
    void unlockExclusive();

    State state();

private:
    std::uint32_t activeReaders_ = 0;
    std::uint32_t waitingReaders_ = 0;
    std::uint32_t waitingWriters_ = 0;
    QznOsApi::Mutex mutex_;
    QznOsApi::Condition condition_;
    std::uint32_t owner_ = 0;
};

#pragma once
// The platform layer's mutex, condition and read-write lock as owning objects, for code that
// wants them as members rather than as handles to free.
//
// Each object creates its system lock when constructed and destroys it with itself; creation
// that the system refuses throws std::runtime_error, and any later lock call that the system
// refuses ends the process, as the handles' own calls do. The mutex is recursive. None is
// copyable or movable: other threads may be waiting on it.

#include <stdexcept>

#include "legacy/platform/OsLocks.h"

namespace QznOsApi {

class Mutex {
public:
    Mutex() : native_(OsMutexCreate()) {
        if (native_ == nullptr) {
            throw std::runtime_error("QznOsApi: cannot create a mutex");
        }
    }
    ~Mutex() { OsMutexDestroy(native_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { OsMutexLock(native_); }
    void unlock() { OsMutexUnlock(native_); }
    OsMutex* native() { return native_; }

private:
    OsMutex* native_;
};

class Condition {
public:
    Condition() : native_(OsCondCreate()) {
        if (native_ == nullptr) {
            throw std::runtime_error("QznOsApi: cannot create a condition");
        }
    }
    ~Condition() { OsCondDestroy(native_); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Waits without a time-out; the caller holds `mutex` once and checks what it waits for.
    void wait(Mutex& mutex) { OsCondWait(native_, mutex.native(), -1); }
    void signalOne() { OsCondSignal(native_, 0); }
    void signalAll() { OsCondSignal(native_, 1); }

private:
    OsCond* native_;
};

class RWLock {
public:
    RWLock() : native_(OsRWLockCreate()) {
        if (native_ == nullptr) {
            throw std::runtime_error("QznOsApi: cannot create a read-write lock");
        }
    }
    ~RWLock() { OsRWLockDestroy(native_); }
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void lockShared() { OsRWLockReadLock(native_); }
    void lockExclusive() { OsRWLockWriteLock(native_); }
    // Gives back either kind of hold.
    void unlock() { OsRWLockUnlock(native_); }

private:
    OsRWLock* native_;
};

}  // namespace QznOsApi

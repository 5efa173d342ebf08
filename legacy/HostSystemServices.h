#pragma once
// Host services of loaded modules for time, features, process end, locks and conditions
// ("events"), over the platform layer (OsTime.h, platform/OsClock.h, platform/OsLocks.h).
//
// Each answers a host result code (HostResultCodes.h); 7010 for a null pointer the service
// needs. Locks, conditions and mutexes are the layer's handles, owned by the module from the
// create to the destroy service; a lock, unlock, wait or destroy that the system refuses ends
// the process, as the layer does. Reentrant; every service runs on the calling module's
// thread.

#include <cstdint>

#include "legacy/OsTime.h"

struct OsMutex;
struct OsCond;
struct OsRWLock;

std::uint32_t HostTime(std::uint64_t* seconds);  // 2002, seconds since 1970
// Seconds since 1970 to the broken-down time (2003): local time when `local` is non-zero,
// else UTC; 5000 when it cannot be converted.
std::uint32_t HostTimeToCalendar(std::uint64_t seconds, std::uint32_t local, OsBrokenDownTime* out);
// The record read as local time when `local` is non-zero, else as UTC (2010); 5000 when it
// cannot be converted.
std::uint32_t HostCalendarToTime(const OsBrokenDownTime* time, std::uint32_t local,
                                 std::uint64_t* seconds);
// "%2d.%2d.%4d" (day, month 1-12, year) and "%02d:%02d:%02d" (2013, 2014) as UTF-16, cut to
// the buffer of `size` units. Note the flag's sense: UTC when `utc` is non-zero, else local
// time. 5000 when the time cannot be converted.
std::uint32_t HostFormatDate(std::uint64_t seconds, std::uint32_t utc, char16_t* buffer,
                             std::uint64_t size);
std::uint32_t HostFormatTime(std::uint64_t seconds, std::uint32_t utc, char16_t* buffer,
                             std::uint64_t size);
std::uint32_t HostTimeMicroseconds(std::uint64_t* microseconds);  // 2045, since 1970
// `second` - `first`, 0 when `second` is the smaller (2046).
std::uint32_t HostTimeElapsed(std::uint64_t first, std::uint64_t second, std::uint64_t* difference);
// 0 for the features 256 and 257, 7000 for any other (2062).
std::uint32_t HostQueryFeature(std::uint32_t feature);
// Ends the process through std::terminate (2068).
[[noreturn]] void HostTerminate();

// Read-write locks: try (2085, 2086: 0 taken, 5000 held elsewhere), create (2115: 5000 when it
// cannot be made, null stored), destroy, read, write, unlock (2116-2119).
std::uint32_t HostRWLockTryReadLock(OsRWLock* lock);
std::uint32_t HostRWLockTryWriteLock(OsRWLock* lock);
std::uint32_t HostRWLockCreate(OsRWLock** lock);
std::uint32_t HostRWLockDestroy(OsRWLock* lock);
std::uint32_t HostRWLockReadLock(OsRWLock* lock);
std::uint32_t HostRWLockWriteLock(OsRWLock* lock);
std::uint32_t HostRWLockUnlock(OsRWLock* lock);

// Recursive mutexes (2110-2114). A mutex that cannot be made is stored as null with success;
// the try-lock answers 7013 when another thread holds it; destroying null is allowed.
std::uint32_t HostMutexCreate(OsMutex** mutex);
std::uint32_t HostMutexLock(OsMutex* mutex);
std::uint32_t HostMutexUnlock(OsMutex* mutex);
std::uint32_t HostMutexDestroy(OsMutex* mutex);
std::uint32_t HostMutexTryLock(OsMutex* mutex);

// Conditions (2125-2128). One that cannot be made is stored as null with success; destroying
// null is allowed. A signal wakes one waiter, or all with `all` non-zero. A wait needs the
// caller to hold the mutex and answers 0 when woken and when the time-out (ms, negative: none)
// passed alike: the caller checks what it waits for.
std::uint32_t HostEventCreate(OsCond** condition);
std::uint32_t HostEventDestroy(OsCond* condition);
std::uint32_t HostEventSignal(OsCond* condition, std::uint32_t all);
std::uint32_t HostEventWait(OsCond* condition, OsMutex* mutex, std::int32_t timeoutMs);

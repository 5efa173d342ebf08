#pragma once
// Holds one of the OS layer's mutexes (the instance lock, IniCacheMutex) for a scope.

#include "legacy/platform/OsLocks.h"

class EngineLockGuard {
public:
    explicit EngineLockGuard(OsMutex* mutex) : mutex_(mutex) { OsMutexLock(mutex_); }
    ~EngineLockGuard() { OsMutexUnlock(mutex_); }
    EngineLockGuard(const EngineLockGuard&) = delete;
    EngineLockGuard& operator=(const EngineLockGuard&) = delete;

private:
    OsMutex* mutex_;
};

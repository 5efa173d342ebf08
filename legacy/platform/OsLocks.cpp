#include "legacy/platform/OsLocks.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLayer.h"
#include "legacy/platform/OsWaitSupport.h"
#include "platform/dispatch/dispatch.h"

struct OsMutex {
    pthread_mutex_t native;
};

struct OsCond {
    pthread_cond_t native;
};

struct OsRWLock {
    pthread_rwlock_t native;
};

struct OsSemaphore {
    dispatch_semaphore_t native;
};

namespace {

constexpr int kRWLockBusy = 16;

pthread_mutexattr_t recursiveMutexAttributes;

int OsMutexAttrInit() {
    if (::pthread_mutexattr_init(&recursiveMutexAttributes) != 0) {
        return 1;
    }
    if (::pthread_mutexattr_settype(&recursiveMutexAttributes, PTHREAD_MUTEX_RECURSIVE) != 0) {
        ::pthread_mutexattr_destroy(&recursiveMutexAttributes);
        return 1;
    }
    return 0;
}

void OsMutexAttrDestroy() {
    OsRequireLockCall(::pthread_mutexattr_destroy(&recursiveMutexAttributes));
}

OsOnceRecord mutexAttributesRecord{0, OsMutexAttrInit, OsMutexAttrDestroy};

void storeLockError(int error) {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
}

// A new handle whose system object `init` sets up (answering 0 or the system error), or null
// with the error stored.
template <typename Handle, typename Init>
Handle* newLockHandle(Init init) {
    auto* handle = new (std::nothrow) Handle;
    if (handle == nullptr) {
        storeLockError(ENOMEM);
        return nullptr;
    }
    if (const int error = init(&handle->native)) {
        storeLockError(error);
        delete handle;
        return nullptr;
    }
    return handle;
}

// A try-lock's answer: 0 when taken, `busy` when held elsewhere; anything else ends the process.
int tryLockAnswer(int result, int busy) {
    if (result == EBUSY) {
        return busy;
    }
    OsRequireLockCall(result);
    return 0;
}

}  // namespace

OsMutex* OsMutexCreate() {
    if (OsOnceInit(&mutexAttributesRecord) != 0) {
        return nullptr;
    }
    return newLockHandle<OsMutex>([](pthread_mutex_t* native) {
        return ::pthread_mutex_init(native, &recursiveMutexAttributes);
    });
}

void OsMutexDestroy(OsMutex* mutex) {
    if (mutex == nullptr) {
        return;
    }
    OsRequireLockCall(::pthread_mutex_destroy(&mutex->native));
    delete mutex;
}

int OsMutexLock(OsMutex* mutex) {
    OsRequireLockCall(::pthread_mutex_lock(&mutex->native));
    return 0;
}

int OsMutexUnlock(OsMutex* mutex) {
    OsRequireLockCall(::pthread_mutex_unlock(&mutex->native));
    return 0;
}

int OsMutexTryLock(OsMutex* mutex) {
    return tryLockAnswer(::pthread_mutex_trylock(&mutex->native), 1);
}

OsCond* OsCondCreate() {
    return newLockHandle<OsCond>(
        [](pthread_cond_t* native) { return ::pthread_cond_init(native, nullptr); });
}

void OsCondDestroy(OsCond* cond) {
    if (cond == nullptr) {
        return;
    }
    OsRequireLockCall(::pthread_cond_destroy(&cond->native));
    delete cond;
}

void OsCondSignal(OsCond* cond, int broadcast) {
    OsRequireLockCall(broadcast != 0 ? ::pthread_cond_broadcast(&cond->native)
                                     : ::pthread_cond_signal(&cond->native));
}

void OsCondWait(OsCond* cond, OsMutex* mutex, int timeoutMs) {
    if (timeoutMs < 0) {
        OsRequireLockCall(::pthread_cond_wait(&cond->native, &mutex->native));
        return;
    }
    const timespec deadline = OsMonotonicDeadline(timeoutMs);
    const int result =
        ::pthread_cond_clockwait(&cond->native, &mutex->native, CLOCK_MONOTONIC, &deadline);
    if (result != ETIMEDOUT && result != EINTR) {
        OsRequireLockCall(result);
    }
}

OsRWLock* OsRWLockCreate() {
    return newLockHandle<OsRWLock>(
        [](pthread_rwlock_t* native) { return ::pthread_rwlock_init(native, nullptr); });
}

void OsRWLockDestroy(OsRWLock* lock) {
    if (lock == nullptr) {
        std::abort();
    }
    OsRequireLockCall(::pthread_rwlock_destroy(&lock->native));
    delete lock;
}

int OsRWLockReadLock(OsRWLock* lock) {
    OsRequireLockCall(::pthread_rwlock_rdlock(&lock->native));
    return 0;
}

int OsRWLockWriteLock(OsRWLock* lock) {
    OsRequireLockCall(::pthread_rwlock_wrlock(&lock->native));
    return 0;
}

int OsRWLockUnlock(OsRWLock* lock) {
    OsRequireLockCall(::pthread_rwlock_unlock(&lock->native));
    return 0;
}

int OsRWLockTryReadLock(OsRWLock* lock) {
    return tryLockAnswer(::pthread_rwlock_tryrdlock(&lock->native), kRWLockBusy);
}

int OsRWLockTryWriteLock(OsRWLock* lock) {
    return tryLockAnswer(::pthread_rwlock_trywrlock(&lock->native), kRWLockBusy);
}

OsSemaphore* OsSemaphoreCreate(int initialCount) {
    if (initialCount < 0) {
        std::abort();
    }
    return newLockHandle<OsSemaphore>([initialCount](dispatch_semaphore_t* native) {
        *native = dispatch_semaphore_create(initialCount);
        return *native != nullptr ? 0 : ENOMEM;
    });
}

void OsSemaphoreFree(OsSemaphore* semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    dispatch_release(semaphore->native);
    delete semaphore;
}

int OsSemaphoreWait(OsSemaphore* semaphore, int timeoutMs) {
    const dispatch_time_t until =
        timeoutMs < 0    ? DISPATCH_TIME_FOREVER
        : timeoutMs == 0 ? DISPATCH_TIME_NOW
                         : dispatch_time(DISPATCH_TIME_NOW,
                                         static_cast<std::int64_t>(timeoutMs) * NSEC_PER_MSEC);
    return dispatch_semaphore_wait(semaphore->native, until) == 0 ? 0 : -1;
}

int OsSemaphoreWaitForever(OsSemaphore* semaphore) {
    return OsSemaphoreWait(semaphore, -1);
}

int OsSemaphoreTryWait(OsSemaphore* semaphore) {
    return OsSemaphoreWait(semaphore, 0);
}

int OsSemaphoreSignal(OsSemaphore* semaphore) {
    dispatch_semaphore_signal(semaphore->native);
    return 0;
}

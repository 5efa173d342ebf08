#include "legacy/platform/OsThread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLayer.h"
#include "legacy/platform/OsLocks.h"
#include "legacy/platform/OsWaitSupport.h"
#include "platform/pthread/pthread_np.h"

struct OsThread {
    pthread_t native;
    std::uint32_t port;
};

namespace {

constexpr std::size_t kThreadStackMinimum = 0x200000;
constexpr std::uint32_t kThreadPortUnknown = 0xFFFFFFFF;

// What a starting joinable thread and its creator share until the creator has its id.
struct OsThreadStart {
    std::uint32_t port;
    OsSemaphore* started;   // the new thread has stored its id
    OsSemaphore* portRead;  // the creator has read it
    OsThreadStartRecord* routine;
};

pthread_attr_t joinableThreadAttributes;
pthread_attr_t detachedThreadAttributes;

void raiseStackSize(pthread_attr_t* attributes) {
    std::size_t size = 0;
    OsRequireLockCall(::pthread_attr_getstacksize(attributes, &size));
    if (size < kThreadStackMinimum) {
        OsRequireLockCall(::pthread_attr_setstacksize(attributes, kThreadStackMinimum));
    }
}

int OsThreadAttrInit() {
    if (::pthread_attr_init(&joinableThreadAttributes) != 0) {
        return 1;
    }
    if (::pthread_attr_init(&detachedThreadAttributes) != 0) {
        ::pthread_attr_destroy(&joinableThreadAttributes);
        return 1;
    }
    OsRequireLockCall(
        ::pthread_attr_setdetachstate(&detachedThreadAttributes, PTHREAD_CREATE_DETACHED));
    raiseStackSize(&joinableThreadAttributes);
    raiseStackSize(&detachedThreadAttributes);
    return 0;
}

void OsThreadAttrDestroy() {
    OsRequireLockCall(::pthread_attr_destroy(&joinableThreadAttributes));
    OsRequireLockCall(::pthread_attr_destroy(&detachedThreadAttributes));
}

OsOnceRecord threadAttributesRecord{0, OsThreadAttrInit, OsThreadAttrDestroy};

void freeThreadStart(OsThreadStart* start) {
    OsSemaphoreFree(start->started);
    OsSemaphoreFree(start->portRead);
    delete start;
}

void* OsThreadEntry(void* argument) {
    auto* start = static_cast<OsThreadStart*>(argument);
    start->port = OsThreadGetId(nullptr);
    OsSemaphoreSignal(start->started);
    const std::uintptr_t result = OsThreadStartRecordRun(start->routine);
    OsSemaphoreWaitForever(start->portRead);
    freeThreadStart(start);
    return reinterpret_cast<void*>(result);
}

void* OsDetachedThreadEntry(void* argument) {
    return reinterpret_cast<void*>(
        OsThreadStartRecordRun(static_cast<OsThreadStartRecord*>(argument)));
}

void storeThreadError(int error) {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
}

}  // namespace

OsThread* OsThreadCreate(OsThreadRoutine routine, void* argument) {
    if (OsOnceInit(&threadAttributesRecord) != 0) {
        return nullptr;
    }
    auto* thread = new (std::nothrow) OsThread{{}, kThreadPortUnknown};
    OsThreadStartRecord* record =
        thread != nullptr ? OsThreadStartRecordNew(routine, argument) : nullptr;
    auto* start = record != nullptr
                      ? new (std::nothrow)
                            OsThreadStart{kThreadPortUnknown, nullptr, nullptr, record}
                      : nullptr;
    if (start == nullptr) {
        storeThreadError(ENOMEM);
        delete record;
        delete thread;
        return nullptr;
    }
    start->started = OsSemaphoreCreate(0);
    start->portRead = OsSemaphoreCreate(0);
    if (start->started == nullptr || start->portRead == nullptr) {
        std::abort();
    }
    if (const int error =
            ::pthread_create(&thread->native, &joinableThreadAttributes, OsThreadEntry, start)) {
        storeThreadError(error);
        delete start->routine;
        freeThreadStart(start);
        delete thread;
        return nullptr;
    }
    OsSemaphoreWaitForever(start->started);
    thread->port = start->port;
    // The start record belongs to the new thread from here on.
    OsSemaphoreSignal(start->portRead);
    return thread;
}

int OsThreadCreateDetached(OsThreadRoutine routine, void* argument) {
    if (OsOnceInit(&threadAttributesRecord) != 0) {
        return -1;
    }
    OsThreadStartRecord* record = OsThreadStartRecordNew(routine, argument);
    if (record == nullptr) {
        storeThreadError(ENOMEM);
        return -1;
    }
    pthread_t native;
    if (const int error =
            ::pthread_create(&native, &detachedThreadAttributes, OsDetachedThreadEntry, record)) {
        storeThreadError(error);
        delete record;
        return -1;
    }
    return 0;
}

std::uint32_t OsThreadGetId(const OsThread* thread) {
    return thread != nullptr ? thread->port : pthread_mach_thread_np(::pthread_self());
}

int OsThreadKill(OsThread* thread, int signalNumber) {
    if (const int error = ::pthread_kill(thread->native, signalNumber)) {
        storeThreadError(error);
        return -1;
    }
    return 0;
}

void OsThreadJoin(OsThread* thread, std::uint32_t* result) {
    void* value = nullptr;
    OsRequireLockCall(::pthread_join(thread->native, &value));
    if (result != nullptr) {
        *result = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    }
    delete thread;
}

int OsRunDetached(const char* program, char* const arguments[]) {
    ::chmod(program, 0755);
    const pid_t child = ::fork();
    if (child < 0) {
        storeThreadError(errno);
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent may have had other threads.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild > 0 ? 0 : 1);
        }
        if (::setpgid(0, 0) != 0) {
            std::abort();
        }
        ::execv(program, arguments);
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            storeThreadError(errno);
            return -1;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        storeThreadError(ENOMEM);
        return -1;
    }
    return 0;
}

int OsKill(pid_t processId, int signalNumber) {
    const int result = ::kill(processId, signalNumber);
    if (result != 0) {
        storeThreadError(errno);
    }
    return result;
}

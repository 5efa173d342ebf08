#include "legacy/platform/OsEventSet.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsWaitSupport.h"

struct OsEventSet {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int count;
    std::unique_ptr<std::uint8_t[]> flags;
    bool manualClearing;
};

namespace {

void requireEventIndex(const OsEventSet* set, int index) {
    if (index < 0 || index >= set->count) {
        std::abort();
    }
}

// The wait's answer when the flags satisfy it (clearing what it took in automatic mode),
// else -1. Under the set's mutex.
int takeSatisfiedEvents(OsEventSet* set, int count, const int* indexes, bool waitAll) {
    if (!waitAll) {
        for (int position = 0; position < count; ++position) {
            if (set->flags[indexes[position]] != 0) {
                if (!set->manualClearing) {
                    set->flags[indexes[position]] = 0;
                }
                return position;
            }
        }
        return -1;
    }
    for (int position = 0; position < count; ++position) {
        if (set->flags[indexes[position]] == 0) {
            return -1;
        }
    }
    if (!set->manualClearing) {
        for (int position = 0; position < count; ++position) {
            set->flags[indexes[position]] = 0;
        }
    }
    return 0;
}

}  // namespace

OsEventSet* OsEventSetCreate(int count, int manualClearing) {
    if (count < 0) {
        OsSetLastError(LastErrorKind::System, EINVAL);
        return nullptr;
    }
    auto* set = new (std::nothrow) OsEventSet{};
    if (set != nullptr) {
        set->flags.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(count)]());
    }
    if (set == nullptr || set->flags == nullptr) {
        OsSetLastError(LastErrorKind::System, ENOMEM);
        delete set;
        return nullptr;
    }
    set->count = count;
    set->manualClearing = manualClearing != 0;
    if (const int error = ::pthread_mutex_init(&set->mutex, nullptr)) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
        delete set;
        return nullptr;
    }
    if (const int error = ::pthread_cond_init(&set->cond, nullptr)) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
        ::pthread_mutex_destroy(&set->mutex);
        delete set;
        return nullptr;
    }
    return set;
}

void OsEventSetFree(OsEventSet* set) {
    if (set == nullptr) {
        return;
    }
    OsRequireLockCall(::pthread_cond_destroy(&set->cond));
    OsRequireLockCall(::pthread_mutex_destroy(&set->mutex));
    delete set;
}

void OsEventSetSignal(OsEventSet* set, int index) {
    requireEventIndex(set, index);
    OsRequireLockCall(::pthread_mutex_lock(&set->mutex));
    set->flags[index] = 1;
    OsRequireLockCall(::pthread_cond_broadcast(&set->cond));
    OsRequireLockCall(::pthread_mutex_unlock(&set->mutex));
}

void OsEventSetClear(OsEventSet* set, int index) {
    requireEventIndex(set, index);
    OsRequireLockCall(::pthread_mutex_lock(&set->mutex));
    set->flags[index] = 0;
    OsRequireLockCall(::pthread_mutex_unlock(&set->mutex));
}

int OsEventSetWait(OsEventSet* set, int count, const int* indexes, int waitAll, int timeoutMs) {
    for (int position = 0; position < count; ++position) {
        requireEventIndex(set, indexes[position]);
    }
    // The deadline counts from the call, not from when the lock was had.
    const timespec deadline = timeoutMs > 0 ? OsMonotonicDeadline(timeoutMs) : timespec{};
    OsRequireLockCall(::pthread_mutex_lock(&set->mutex));
    int answer = -1;
    for (;;) {
        answer = takeSatisfiedEvents(set, count, indexes, waitAll != 0);
        if (answer >= 0 || timeoutMs == 0) {
            break;
        }
        if (timeoutMs < 0) {
            OsRequireLockCall(::pthread_cond_wait(&set->cond, &set->mutex));
            continue;
        }
        const int result =
            ::pthread_cond_clockwait(&set->cond, &set->mutex, CLOCK_MONOTONIC, &deadline);
        if (result == ETIMEDOUT) {
            break;
        }
        OsRequireLockCall(result);
    }
    OsRequireLockCall(::pthread_mutex_unlock(&set->mutex));
    return answer;
}

int OsEventSetWaitAllOf(OsEventSet* set, int waitAll, int timeoutMs) {
    std::vector<int> all(static_cast<std::size_t>(set->count));
    std::iota(all.begin(), all.end(), 0);
    return OsEventSetWait(set, set->count, all.data(), waitAll, timeoutMs);
}

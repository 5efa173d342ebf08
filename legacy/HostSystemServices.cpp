#include "legacy/HostSystemServices.h"

#include <cstdio>
#include <exception>

#include "legacy/HostResultCodes.h"
#include "legacy/platform/OsClock.h"
#include "legacy/platform/OsLocks.h"
#include "libwardhook/tutils/Charsets.h"

namespace {

constexpr std::size_t kHostTimeTextSize = 256;

// A handle that cannot be made is stored as null, with success.
template <typename Handle>
std::uint32_t createHandle(Handle** out, Handle* (*create)()) {
    if (out == nullptr) {
        return host_result::kInvalidArgument;
    }
    *out = create();
    return host_result::kOk;
}

// The time's fields in the text's format, as UTF-16 cut to the buffer.
std::uint32_t formatHostTime(std::uint64_t seconds, std::uint32_t utc, char16_t* buffer,
                             std::uint64_t size, bool date) {
    if (buffer == nullptr || size == 0) {
        return host_result::kInvalidArgument;
    }
    buffer[0] = u'\0';
    OsBrokenDownTime time{};
    const auto when = static_cast<std::int64_t>(seconds);
    if ((utc != 0 ? UnixTimeToUtcTime(when, &time) : UnixTimeToLocalTime(when, &time)) != 0) {
        return host_result::kFailure;
    }
    char text[kHostTimeTextSize];
    if (date) {
        std::snprintf(text, sizeof text, "%2d.%2d.%4d", time.dayOfMonth, time.month + 1,
                      time.yearsSince1900 + 1900);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.hours, time.minutes, time.seconds);
    }
    tutils::MakeUnicodeStringFromAnsi(text, buffer,
                                      size < kHostTimeTextSize ? size : kHostTimeTextSize);
    return host_result::kOk;
}

}  // namespace

std::uint32_t HostTime(std::uint64_t* seconds) {
    if (seconds == nullptr) {
        return host_result::kInvalidArgument;
    }
    *seconds = static_cast<std::uint64_t>(OsTime());
    return host_result::kOk;
}

std::uint32_t HostTimeToCalendar(std::uint64_t seconds, std::uint32_t local,
                                 OsBrokenDownTime* out) {
    if (out == nullptr) {
        return host_result::kInvalidArgument;
    }
    const auto when = static_cast<std::int64_t>(seconds);
    const int converted =
        local != 0 ? UnixTimeToLocalTime(when, out) : UnixTimeToUtcTime(when, out);
    return converted == 0 ? host_result::kOk : host_result::kFailure;
}

std::uint32_t HostCalendarToTime(const OsBrokenDownTime* time, std::uint32_t local,
                                 std::uint64_t* seconds) {
    if (time == nullptr || seconds == nullptr) {
        return host_result::kInvalidArgument;
    }
    std::int64_t converted = 0;
    if ((local != 0 ? LocalTimeToUnixTime(time, &converted)
                    : UtcTimeToUnixTime(time, &converted)) != 0) {
        return host_result::kFailure;
    }
    *seconds = static_cast<std::uint64_t>(converted);
    return host_result::kOk;
}

std::uint32_t HostFormatDate(std::uint64_t seconds, std::uint32_t utc, char16_t* buffer,
                             std::uint64_t size) {
    return formatHostTime(seconds, utc, buffer, size, true);
}

std::uint32_t HostFormatTime(std::uint64_t seconds, std::uint32_t utc, char16_t* buffer,
                             std::uint64_t size) {
    return formatHostTime(seconds, utc, buffer, size, false);
}

std::uint32_t HostTimeMicroseconds(std::uint64_t* microseconds) {
    if (microseconds == nullptr) {
        return host_result::kInvalidArgument;
    }
    *microseconds = OsGetTimeMicroseconds();
    return host_result::kOk;
}

std::uint32_t HostTimeElapsed(std::uint64_t first, std::uint64_t second,
                              std::uint64_t* difference) {
    if (difference == nullptr) {
        return host_result::kInvalidArgument;
    }
    *difference = OsElapsed(first, second);
    return host_result::kOk;
}

std::uint32_t HostQueryFeature(std::uint32_t feature) {
    return feature == 256 || feature == 257 ? host_result::kOk : host_result::kNotSupported;
}

void HostTerminate() {
    std::terminate();
}

std::uint32_t HostRWLockTryReadLock(OsRWLock* lock) {
    if (lock == nullptr) {
        return host_result::kInvalidArgument;
    }
    return OsRWLockTryReadLock(lock) == 0 ? host_result::kOk : host_result::kFailure;
}

std::uint32_t HostRWLockTryWriteLock(OsRWLock* lock) {
    if (lock == nullptr) {
        return host_result::kInvalidArgument;
    }
    return OsRWLockTryWriteLock(lock) == 0 ? host_result::kOk : host_result::kFailure;
}

std::uint32_t HostRWLockCreate(OsRWLock** lock) {
    if (lock == nullptr) {
        return host_result::kInvalidArgument;
    }
    *lock = OsRWLockCreate();
    return *lock != nullptr ? host_result::kOk : host_result::kFailure;
}

std::uint32_t HostRWLockDestroy(OsRWLock* lock) {
    return host_result::onHandle(lock, OsRWLockDestroy);
}

std::uint32_t HostRWLockReadLock(OsRWLock* lock) {
    return host_result::onHandle(lock, OsRWLockReadLock);
}

std::uint32_t HostRWLockWriteLock(OsRWLock* lock) {
    return host_result::onHandle(lock, OsRWLockWriteLock);
}

std::uint32_t HostRWLockUnlock(OsRWLock* lock) {
    return host_result::onHandle(lock, OsRWLockUnlock);
}

std::uint32_t HostMutexCreate(OsMutex** mutex) {
    return createHandle(mutex, OsMutexCreate);
}

std::uint32_t HostMutexLock(OsMutex* mutex) {
    return host_result::onHandle(mutex, OsMutexLock);
}

std::uint32_t HostMutexUnlock(OsMutex* mutex) {
    return host_result::onHandle(mutex, OsMutexUnlock);
}

std::uint32_t HostMutexDestroy(OsMutex* mutex) {
    OsMutexDestroy(mutex);
    return host_result::kOk;
}

std::uint32_t HostMutexTryLock(OsMutex* mutex) {
    if (mutex == nullptr) {
        return host_result::kInvalidArgument;
    }
    return OsMutexTryLock(mutex) == 0 ? host_result::kOk : host_result::kConversionFailed;
}

std::uint32_t HostEventCreate(OsCond** condition) {
    return createHandle(condition, OsCondCreate);
}

std::uint32_t HostEventDestroy(OsCond* condition) {
    OsCondDestroy(condition);
    return host_result::kOk;
}

std::uint32_t HostEventSignal(OsCond* condition, std::uint32_t all) {
    return host_result::onHandle(condition, [all](OsCond* held) { OsCondSignal(held, all != 0); });
}

std::uint32_t HostEventWait(OsCond* condition, OsMutex* mutex, std::int32_t timeoutMs) {
    if (condition == nullptr || mutex == nullptr) {
        return host_result::kInvalidArgument;
    }
    OsCondWait(condition, mutex, timeoutMs);
    return host_result::kOk;
}

#include "legacy/platform/OsPollSet.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "legacy/OsTime.h"
#include "legacy/platform/OsLastError.h"

struct OsPollSet {
    std::vector<pollfd> entries;
    std::unordered_map<int, std::size_t> indexOf;
};

std::atomic<std::uint8_t> OsPollSliceFlag{0};

namespace {

constexpr short kPollReadBits = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short kPollWriteBits = POLLOUT | POLLWRBAND;
constexpr std::uint32_t kPollTimedOut = 15;
constexpr int kPollSliceMs = 100;

short pollAddedBits(int kind) {
    switch (kind) {
        case 0:
            return kPollReadBits;
        case 1:
            return kPollWriteBits;
        case 2:
            return POLLPRI;
        default:
            return 0;
    }
}

short pollTestedBits(int kind) {
    switch (kind) {
        case 0:
            return kPollReadBits | POLLERR | POLLHUP;
        case 1:
            return kPollWriteBits | POLLERR;
        case 2:
            return POLLPRI;
        default:
            return 0;
    }
}

}  // namespace

OsPollSet* OsPollSetCreate() {
    auto* set = new (std::nothrow) OsPollSet;
    if (set == nullptr) {
        OsSetLastError(LastErrorKind::System, ENOMEM);
    }
    return set;
}

OsPollSet* OsPollSetClone(const OsPollSet* set) {
    try {
        return new OsPollSet(*set);
    } catch (const std::bad_alloc&) {
        OsSetLastError(LastErrorKind::System, ENOMEM);
        return nullptr;
    }
}

void OsPollSetFree(OsPollSet* set) {
    delete set;
}

void OsPollSetClear(OsPollSet* set) {
    set->entries.clear();
    set->indexOf.clear();
}

void OsPollSetAdd(OsPollSet* set, int kind, int descriptor) {
    if (descriptor == -1) {
        std::abort();
    }
    const short bits = pollAddedBits(kind);
    const auto found = set->indexOf.find(descriptor);
    if (found != set->indexOf.end()) {
        pollfd& entry = set->entries[found->second];
        entry.events |= bits;
        entry.revents |= bits;
        return;
    }
    set->indexOf.emplace(descriptor, set->entries.size());
    set->entries.push_back(pollfd{descriptor, bits, bits});
}

int OsPollSetRemove(OsPollSet* set, int kind, int descriptor) {
    const auto found = set->indexOf.find(descriptor);
    if (found == set->indexOf.end()) {
        return 0;
    }
    const std::size_t index = found->second;
    pollfd& entry = set->entries[index];
    const int wasReady = (entry.revents & pollTestedBits(kind)) != 0 ? 1 : 0;
    const short left = static_cast<short>(entry.revents & ~pollAddedBits(kind));
    entry.events = left;
    entry.revents = left;
    if (left == 0) {
        const std::size_t last = set->entries.size() - 1;
        if (index != last) {
            set->entries[index] = set->entries[last];
            set->indexOf[set->entries[index].fd] = index;
        }
        set->entries.pop_back();
        set->indexOf.erase(descriptor);
    }
    return wasReady;
}

int OsPollSetIsReady(const OsPollSet* set, int kind, int descriptor) {
    const auto found = set->indexOf.find(descriptor);
    if (found == set->indexOf.end()) {
        return 0;
    }
    return (set->entries[found->second].revents & pollTestedBits(kind)) != 0 ? 1 : 0;
}

int OsPollSetWait(OsPollSet* set, int timeoutMs, OsPollTimer* timer) {
    if (timeoutMs > 0 && timer != nullptr) {
        if (timer->started != 0) {
            const std::int64_t left =
                std::int64_t{timeoutMs} -
                OsElapsedMilliseconds(static_cast<std::uint32_t>(timer->startMs));
            if (left < 0) {
                OsSetLastErrorCode(kPollTimedOut);
                return 0;
            }
            timeoutMs = static_cast<int>(left);
        } else {
            timer->started = 1;
            timer->startMs = OsTickMilliseconds();
        }
    }
    if (OsPollSliceFlag.load() != 0) {
        timeoutMs = timeoutMs < 0 ? kPollSliceMs : std::min(timeoutMs, kPollSliceMs);
    }
    for (pollfd& entry : set->entries) {
        entry.revents = 0;
    }
    int ready = 0;
    do {
        ready = poll(set->entries.data(), set->entries.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return -1;
    }
    if (ready == 0) {
        OsSetLastErrorCode(kPollTimedOut);
    }
    int count = 0;
    for (pollfd& entry : set->entries) {
        if ((entry.revents & POLLNVAL) != 0) {
            OsSetLastError(LastErrorKind::System, EBADF);
            return -1;
        }
        short widened = entry.revents;
        if ((widened & (kPollReadBits | POLLERR | POLLHUP)) != 0) {
            widened |= kPollReadBits;
        }
        if ((widened & (kPollWriteBits | POLLERR)) != 0) {
            widened |= kPollWriteBits;
        }
        entry.events = widened;
        entry.revents = widened;
        count += (widened & kPollReadBits) != 0 ? 1 : 0;
        count += (widened & kPollWriteBits) != 0 ? 1 : 0;
        count += (widened & POLLPRI) != 0 ? 1 : 0;
    }
    return count;
}

int OsSocketFromHandle(int handle) {
    return handle < 0 ? -1 : handle;
}

#include "legacy/platform/OsCodeRegion.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "legacy/platform/OsCodeRegion_control.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/TextCopy.h"

struct OsCodeRegion {
    std::size_t codeSize;
    std::size_t readOnlySize;
    std::size_t totalSize;
    unsigned char* base;
};

namespace {

constexpr std::size_t kPageBlockHeader = 32;
constexpr std::uint32_t kNoCodeMapFolder = 18;

std::size_t systemPageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void storeSystemError(int error) {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error));
}

#ifdef NORVS_TEST_CONTROL
std::atomic<std::uint64_t> codeRegionsMade{0};
#endif

bool writableFolder(const char* folder) {
    return folder != nullptr && *folder != '\0' && ::access(folder, W_OK) == 0;
}

}  // namespace

OsCodeRegion* OsCodeRegionCreate(std::size_t codeSize, std::size_t readOnlySize,
                                 std::size_t writableSize) {
    const std::size_t page = systemPageSize();
    std::size_t total = 0;
    if (codeSize % page != 0 || readOnlySize % page != 0 || writableSize % page != 0 ||
        __builtin_add_overflow(codeSize, readOnlySize, &total) ||
        __builtin_add_overflow(total, writableSize, &total)) {
        storeSystemError(EINVAL);
        return nullptr;
    }
    auto* region = new (std::nothrow) OsCodeRegion{codeSize, readOnlySize, total, nullptr};
    if (region == nullptr) {
        return nullptr;
    }
    // This platform has no just-in-time mapping flag: an ordinary private mapping, whose
    // protection OsCodeRegionProtect changes later.
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        storeSystemError(errno);
        delete region;
        return nullptr;
    }
    region->base = static_cast<unsigned char*>(base);
#ifdef NORVS_TEST_CONTROL
    codeRegionsMade.fetch_add(1, std::memory_order_relaxed);
#endif
    return region;
}

void* OsCodeRegionAddress(const OsCodeRegion* region) {
    return region != nullptr ? region->base : nullptr;
}

int OsCodeRegionProtect(OsCodeRegion* region) {
    if (region == nullptr) {
        storeSystemError(EINVAL);
        return -1;
    }
    if (region->codeSize != 0 &&
        ::mprotect(region->base, region->codeSize, PROT_READ | PROT_EXEC) != 0) {
        storeSystemError(errno);
        return -1;
    }
    if (region->readOnlySize != 0 &&
        ::mprotect(region->base + region->codeSize, region->readOnlySize, PROT_READ) != 0) {
        storeSystemError(errno);
        return -1;
    }
    return 0;
}

void OsCodeRegionFree(OsCodeRegion* region) {
    if (region == nullptr) {
        return;
    }
    if (region->totalSize != 0 && ::munmap(region->base, region->totalSize) != 0) {
        std::fprintf(stderr, "OsCodeRegionFree: munmap failed: %s\n", std::strerror(errno));
        std::abort();
    }
    delete region;
}

void* OsAllocPages(std::size_t size, std::uint32_t flags) {
    const std::size_t page = systemPageSize();
    std::size_t length = 0;
    if (__builtin_add_overflow(size, kPageBlockHeader + page - 1, &length)) {
        storeSystemError(ENOMEM);
        return nullptr;
    }
    length -= length % page;
    const int protection = PROT_READ | PROT_WRITE | ((flags & 1U) != 0 ? PROT_EXEC : 0);
    void* mapping = ::mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        storeSystemError(errno);
        return nullptr;
    }
    const std::uint64_t stored = length;
    std::memcpy(mapping, &stored, sizeof stored);
    return static_cast<unsigned char*>(mapping) + kPageBlockHeader;
}

void OsFreePages(void* block) {
    if (block == nullptr) {
        return;
    }
    unsigned char* mapping = static_cast<unsigned char*>(block) - kPageBlockHeader;
    std::uint64_t length = 0;
    std::memcpy(&length, mapping, sizeof length);
    if (::munmap(mapping, static_cast<std::size_t>(length)) != 0) {
        storeSystemError(errno);
    }
}

const char* OsGetCodeMapFolder(const char* first, const char* second) {
    static char folder[1024];
    static const bool found = [first, second] {
        const char* candidates[] = {std::getenv("MODMAPDIR"), first, second, "/tmp",
                                    std::getenv("HOME")};
        for (const char* candidate : candidates) {
            // A folder cut to the buffer would be another folder.
            if (writableFolder(candidate) && std::strlen(candidate) < sizeof folder) {
                tutils::strcpy_m(folder, sizeof folder, candidate);
                return true;
            }
        }
        return false;
    }();
    if (!found) {
        OsSetLastErrorCode(kNoCodeMapFolder);
        return nullptr;
    }
    return folder;
}

// Test builds only: the release agent keeps no count.
#ifdef NORVS_TEST_CONTROL
namespace legacy_control {

std::uint64_t codeRegionsCreated() {
    return codeRegionsMade.load(std::memory_order_relaxed);
}

}  // namespace legacy_control
#endif

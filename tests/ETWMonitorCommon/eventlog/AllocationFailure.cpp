#include "ETWMonitorCommon/eventlog/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::int64_t tAllocationsBeforeFailure = -1;
thread_local bool tAllocationFailed = false;

void* allocateOrFail(std::size_t size) {
    if (tAllocationsBeforeFailure == 0) {
        tAllocationsBeforeFailure = -1;
        tAllocationFailed = true;
        throw std::bad_alloc();
    }
    if (tAllocationsBeforeFailure > 0) {
        --tAllocationsBeforeFailure;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace test_support {

void failAllocationAfter(std::int64_t count) {
    tAllocationsBeforeFailure = count;
    tAllocationFailed = false;
}

bool allocationFailed() {
    return tAllocationFailed;
}

}  // namespace test_support

// The whole unaligned family, so that every allocation and release of it pairs malloc with
// free; the aligned forms stay the runtime's own.
void* operator new(std::size_t size) {
    return allocateOrFail(size);
}
void* operator new[](std::size_t size) {
    return allocateOrFail(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocateOrFail(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocateOrFail(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

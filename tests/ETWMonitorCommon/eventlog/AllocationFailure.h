#pragma once
// Makes an allocation of the calling thread fail, so that tests can run code through every
// point where memory may run out. This test executable replaces the global operator new
// for it; unarmed, the replacement is a plain malloc.

#include <cstdint>

namespace test_support {

// The allocation after `count` further successful ones on this thread throws
// std::bad_alloc; a negative count disarms.
void failAllocationAfter(std::int64_t count);
// True once an armed failure has been thrown (and disarms).
bool allocationFailed();

// Arms for its scope only.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(std::int64_t count) { failAllocationAfter(count); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
    ~ScopedAllocationFailure() { failAllocationAfter(-1); }
};

}  // namespace test_support

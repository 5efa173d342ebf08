#pragma once
// The bytes the process's allocations hold now, from whichever allocator the test binary
// runs on: the sanitizers' own (which replace malloc and leave glibc's figures at 0) or
// glibc's main arena. For comparing the heap before and after a step of one thread.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVS_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVS_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef NORVS_TEST_SANITIZER_HEAP
// The sanitizer runtime's own; declared here, as gcc installs no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace test_support {

inline std::size_t heapInUse() {
#ifdef NORVS_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace test_support

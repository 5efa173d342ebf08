#pragma once
// write(2) for a signal handler that dumps raw memory, such as a crashed thread's stack: the
// bytes go to the kernel directly. The stack holds a sanitizer's red zones, which the
// sanitizer's own write() would check and report as a fault of the dump itself.
//
// Async-signal-safe; the result and errno are write(2)'s.

#include <sys/types.h>

#include <cstddef>

namespace platform {

ssize_t writeUnintercepted(int fd, const void* bytes, std::size_t size);

}  // namespace platform

#pragma once
// Positional reads of a descriptor that someone else may have filled: the digests of the
// event-collection library read executables and libraries through it, in blocks, one call
// at a time, so that their bounds count what each call really read. Nothing throws or logs;
// no state is kept; any thread may call.

#include <cstddef>
#include <cstdint>

namespace platform_base {

// pread(2) of up to `size` bytes at `offset`, EINTR retried: the count read, 0 at end of file,
// -1 on any other error.
std::int64_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

}  // namespace platform_base

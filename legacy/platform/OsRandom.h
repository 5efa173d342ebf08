#pragma once
// Random bytes from the system's random device.

#include <cstddef>
#include <cstdint>

// Fills the buffer from "/dev/random", retrying interrupted reads: the length, or -1 with
// the system error in the last error when the device cannot be opened or read (an end of
// the device counts as an input/output error).
std::int64_t OsRandomBytes(void* buffer, std::size_t length);

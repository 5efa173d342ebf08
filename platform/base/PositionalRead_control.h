#pragma once
// Test-only steering of platform_base::readAt (PositionalRead.h). Not for production code.

#include <chrono>
#include <cstdint>
#include <map>

#include "platform/base/RegularFile_control.h"

namespace platform_control {

// While above zero, every readAt waits this long before it reads: a file system that answers
// each read slowly, as one that a user serves may. Zero returns to plain reads.
void setPositionalReadDelay(std::chrono::microseconds delay);

struct PositionalReads {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;  // what the calls gave

    friend bool operator==(const PositionalReads&, const PositionalReads&) = default;
};

// Counting the calls of readAt and the bytes they gave, under the file each read (by device
// and inode); a failed call counts with no bytes. Starting empties the count; any thread may
// read while it counts.
void startCountingPositionalReads();
// The reads counted so far; counting goes on.
std::map<OpenedFile, PositionalReads> positionalReadsSoFar();
// The reads counted since the start; counting stops.
std::map<OpenedFile, PositionalReads> stopCountingPositionalReads();

}  // namespace platform_control

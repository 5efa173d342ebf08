#pragma once
// Test-only steering of the readers in RegularFile.h. Not for production code.

#include <cerrno>
#include <cstdint>
#include <optional>

namespace platform_control {

struct RegularFileReadFault {
    std::uint64_t afterBytes = 0;  // what every file still gives before the fault
    int error = EIO;               // errno of the failing read; 0 ends the file early instead
};

// While set, every file that platform_base::readRegularFile or readWholeRegularFile reads
// gives at most `afterBytes` bytes; the read after them fails with `error`, or with error 0
// reports end of file. Opening is not affected. std::nullopt returns to plain reads.
void setRegularFileReadFault(std::optional<RegularFileReadFault> fault);

}  // namespace platform_control

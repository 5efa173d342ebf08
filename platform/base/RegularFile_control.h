#pragma once
// Test-only steering of the readers in RegularFile.h. Not for production code.

#include <cerrno>
#include <compare>
#include <cstdint>
#include <map>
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

// A file by device and inode.
struct OpenedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend auto operator<=>(const OpenedFile&, const OpenedFile&) = default;
};

// Counting the opens that platform_base::openRegularFile and the readers make: every open(2)
// that gave a descriptor, under the file it opened, whatever kind of file that was (a folder
// opened and refused counts too). Unlike a watch of the folders, which the kernel may fold
// into one event when the same file is opened twice in a row, each open counts. Starting
// empties the count; any thread may open while it counts.
void startCountingRegularFileOpens();
// The opens counted since the start; counting stops.
std::map<OpenedFile, int> stopCountingRegularFileOpens();
// The opens counted so far; counting goes on.
std::map<OpenedFile, int> regularFileOpensSoFar();

}  // namespace platform_control

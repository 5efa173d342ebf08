#pragma once
// Process-level services: parking the main thread until the process is asked to
// end, the running executable's path, and copying one stream into another.
//
// Only waitForTerminationSignal has process-wide effects (signal dispositions);
// the rest keep no state and may be called from any thread.

#include <iosfwd>
#include <string>

// Blocks until the process receives SIGINT or SIGTERM. While it blocks, both
// signals are caught; when it returns they have their default disposition again,
// so a second SIGTERM during shutdown ends the process at once. Call it from one
// thread only. Throws boost::system::system_error ("add") when a signal cannot be
// caught, without blocking.
void waitForTerminationSignal();

namespace utils {

// The path of the running executable as the loader reports it, not made
// canonical. Throws std::logic_error "Failed to fetch executable path" when the
// path is longer than 2047 bytes or cannot be found.
std::string getExecutablePath();

// Copies the rest of `in` into `out` in blocks of 64 KiB, then flushes `out`.
// True when the input was read to its end (or was already failed, which copies
// nothing) and every write and the final flush succeeded; false as soon as a
// write fails or a read fails with an error rather than at the end of the input.
bool copyStream(std::ostream& out, std::istream& in);

}  // namespace utils

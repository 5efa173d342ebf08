#pragma once
// Regular files opened and read when someone else may have chosen the path (a watched
// process, a setting, a list of modules): the open never blocks, only a regular file is
// accepted, a read stops at a cap, and a read that fails says so instead of passing off the
// bytes it got so far as the file. The one such open and whole-file reader that the agent
// and the event-collection library share. Nothing throws (but the sink) or logs; no state
// is kept; any thread may call.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace platform_base {

// open(2) of `path` with `flags` plus O_NONBLOCK and O_CLOEXEC and the creation `mode`,
// kept only when fstat then shows a regular file: so the open of a FIFO returns at once
// instead of waiting for a writer, and a device, a folder or a socket is never read. The
// descriptor (the caller closes it; O_NONBLOCK stays set, which a regular file ignores), or
// -1 when the open fails or the file is of another kind.
int openRegularFile(const std::string& path, int flags, mode_t mode);
// For reading: O_RDONLY | O_NOCTTY.
int openRegularFile(const std::string& path);

// A cap that is no cap.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

enum class ReadStatus {
    complete,    // read from its first byte up to end of file
    notOpened,   // missing, not permitted, or no regular file (openRegularFile gave -1)
    tooLarge,    // above the cap: by its size when opened, or by the bytes its reads gave
    readFailed,  // a read failed (EINTR is retried, anything else is a failure) before the end
};

struct ReadSummary {
    ReadStatus status = ReadStatus::notOpened;
    std::uint64_t sizeAtOpen = 0;  // fstat's st_size just after the open; 0 when not opened
    std::uint64_t bytesRead = 0;   // the bytes handed to the sink
};

// Opens `path` for reading (openRegularFile) and reads it from its start until a read gives
// no bytes, in reads of at most `blockSize` bytes (at least 1), handing each block to `sink`
// in order; the descriptor is closed before the return. A file whose size at the open is
// above `maxSize` is not read at all; one whose reads give more than `maxSize` bytes (it
// grew) stops with tooLarge before the block that crosses the cap reaches the sink. What the
// sink was given is the file's content only when the status is complete.
//
// End of file is where a read gives nothing, whatever the size said: files of /proc and /sys
// report sizes unlike their content. A caller that needs the whole file as it was when
// opened also compares bytesRead with sizeAtOpen: fewer means it was cut short.
ReadSummary readRegularFile(const std::string& path, std::uint64_t maxSize, std::size_t blockSize,
                            const std::function<void(const unsigned char*, std::size_t)>& sink);

struct WholeFile {
    ReadStatus status = ReadStatus::notOpened;
    std::string content;  // empty unless status is complete
};

// The whole file, read as readRegularFile does (in 64 KiB reads).
WholeFile readWholeRegularFile(const std::string& path, std::uint64_t maxSize);

}  // namespace platform_base

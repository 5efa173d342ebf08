#pragma once
// The download context's inflate operations, which the HTTP transports run on a reply body
// sent with a content encoding: a zlib-format ("deflate", window bits 15) or a gzip (window
// bits 31) stream, fed as it arrives and inflated onto the end of a buffer a 4096-byte block
// at a time. They live below the transports, which the context holds, so that both reach them.
//
// A stream belongs to one transfer on one thread. InflateClose releases what InflateOpen took
// and may be called on a stream that never opened, or twice.

#include <cstddef>
#include <cstdint>

#include <zlib.h>

class CBuffer;

// The modes of InflateOpen; the transports' content encodings use the same numbers.
inline constexpr std::uint32_t kInflateGzip = 1;
inline constexpr std::uint32_t kInflateZlib = 2;

// What InflateOpen answers when zlib refuses the stream or the mode is neither of the above.
inline constexpr std::uint32_t kInflateOpenFailed = 3;

inline constexpr std::size_t kInflateBlockSize = 4096;

struct UpdaterInflateStream {
    UpdaterInflateStream() = default;
    // zlib's state points back at its stream record: a copy would share, and end, it twice.
    UpdaterInflateStream(const UpdaterInflateStream&) = delete;
    UpdaterInflateStream& operator=(const UpdaterInflateStream&) = delete;

    z_stream zlib{};
    bool valid = false;  // opened and not yet closed
    // zlib reported the end of the compressed stream: what comes after it is not inflated,
    // and a body whose framing ends before this is set was cut short.
    bool ended = false;
    unsigned char block[kInflateBlockSize] = {};
};

// Opens the stream for the mode (an open stream is closed first): 0, or kInflateOpenFailed.
// The result is also stored in `*status` when given.
std::uint32_t InflateOpen(UpdaterInflateStream& stream, std::uint32_t mode, std::uint32_t* status);
// Ends a valid stream.
void InflateClose(UpdaterInflateStream& stream);
// Inflates the input and appends what comes to `output`: 0; 0x1004 when the stream is damaged
// (or not open), or 0x3101 when `output` cannot grow, both keeping what was appended before.
std::uint32_t InflateBlock(UpdaterInflateStream& stream, const void* input, std::size_t length,
                           CBuffer& output);

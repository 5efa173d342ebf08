#pragma once
// The update engine's transport for sources that are file paths (a local folder or a mounted
// share): copies one whole file into a buffer or a destination file. The source is held in
// memory once. Its open never waits (a FIFO does not hold it), takes the source as a path only
// (a descriptor path "/dev/fd/<n>" is not found), and only a regular file is copied. The abort
// flag (ITransport) set during a copy turns its result into 0x2107.

#include <cstdint>

#include "update/transport/ITransport.h"

class CBuffer;
struct UPDATER_SETTINGS;

class CSmbTransport : public ITransport {
public:
    // Copies the source into the output buffer when one is given, else into the destination
    // file (created or truncated). With a state callback in the settings, progress goes out
    // as code 3 in two halves of the size (the second only for a file), preceded by code 2
    // when `flags` is negative; `progressKind` is the kind of those records. Results: 0,
    // 0x1011 not found (a descriptor path too), 0x2001 access denied, 0x1204 not opened or not
    // a regular file (a folder, a FIFO, a device: nothing read), 0x1013 empty or short read,
    // 0x3101 the buffer cannot grow, 0x1016 the destination cannot be created, 0x1017 or
    // 0x1020 it cannot be written, 0x2107 aborted, 0x1101 a source longer than `sizeLimit`
    // (nothing read, nothing written).
    std::uint32_t Download(const UPDATER_SETTINGS* settings, const char* sourcePath,
                           const char* destinationPath, std::int32_t flags,
                           std::uint32_t progressKind, CBuffer* output,
                           std::uint64_t sizeLimit = UINT64_MAX);
};

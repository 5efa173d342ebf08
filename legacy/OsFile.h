#pragma once
// File handles of the OS layer: a buffered stdio stream over its own descriptor, owned
// by the caller from OsFileOpen to OsFileClose. Failures return null or -1 and leave the
// reason in the calling thread's last error (OsLastError.h): kind 0 with errno for a
// system failure, layer code 10 for arguments this layer does not accept.

#include <cstdint>

struct OsFile;

// Access flags: with bits 4, 5 and 16 to 29 ignored, 0 or 1 read ("r"), 2 write ("w"),
// 3 read and write ("r+"). Whole-file locks (bit 8) are not available here and are
// refused. Disposition 3 opens an existing file, never creating or truncating it; it is
// the only disposition this layer offers so far. A path "/dev/fd/<n>" duplicates that
// open descriptor (which must allow the access asked for) instead of opening a file.
// The descriptor is close-on-exec. `reserved` is ignored.
OsFile* OsFileOpen(const char* path, const void* reserved, std::uint32_t access,
                   std::uint32_t disposition);

// Closes the stream and its descriptor and frees the handle: 0, or -1 when the close
// failed (the handle is freed all the same). A null handle is ignored.
int OsFileClose(OsFile* file);

// The handle's descriptor after its stream has been flushed, or -1 for a null handle.
int OsFileGetDescriptor(OsFile* file);

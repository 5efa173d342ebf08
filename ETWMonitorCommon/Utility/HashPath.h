#pragma once
// Which block functions MD5, SHA-1, the SHA-2 family and CRC-32 run on. The accelerated path
// hands whole blocks to the system's libcrypto and zlib, which pick the processor's SHA and
// vector instructions at run time; the portable path is our own C++ code, kept so that the
// results can be checked against it on any machine. Both keep the chaining state in the same
// form, so a switch between them, even in the middle of a message, changes no result.

namespace utils {

enum class HashPath { Accelerated, Portable };

// Process-wide; the accelerated path is the default.
void setHashPath(HashPath path);
HashPath hashPath();

}  // namespace utils

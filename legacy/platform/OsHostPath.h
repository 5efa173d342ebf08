#pragma once
// UTF-16 paths of the host services as the platform layer takes them: the locale's character
// set in a buffer of 1,024 bytes.

#include <cstddef>

inline constexpr std::size_t kOsHostPathSize = 1024;

// Converts the text (null is empty), skipping what the locale's set lacks, into `buffer` of
// kOsHostPathSize bytes: true, or false with ENAMETOOLONG as the last error and an empty
// buffer when the converted text does not fit whole. A cut path would name another file.
bool OsNarrowHostPath(const char16_t* text, char* buffer);

#pragma once
// printf-style formatting into a heap text that grows until the result fits.

#include <cstdarg>

// Formats into a new heap text (freed by the caller with std::free): the formatted length,
// or -1 with *out left null when memory runs out or the text would need 1 GiB or more.
// The buffer starts at 100 bytes and doubles.
int FormatAlloc(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int FormatAllocArgs(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));

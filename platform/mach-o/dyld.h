#pragma once
// The dynamic loader's query for the running executable's path.
//
// Copies the path, NUL-terminated, into `buf` and returns 0. When `*bufsize`
// bytes are not enough, returns -1 and sets `*bufsize` to the size needed
// (terminator included); `buf` is then left untouched. When the path cannot
// be found at all, returns -1 and sets `*bufsize` to 0.

#include <cstdint>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#include "legacy/OsFormat.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr std::size_t kFormatAllocFirstSize = 100;
constexpr std::size_t kFormatAllocLimit = std::size_t{1} << 30;
}  // namespace

int FormatAlloc(char** out, const char* format, va_list args) {
    *out = nullptr;
    std::size_t size = kFormatAllocFirstSize;
    char* text = static_cast<char*>(std::malloc(size));
    while (text != nullptr) {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(text, size, format, copy);
        va_end(copy);
        if (length < 0) {
            break;
        }
        if (static_cast<std::size_t>(length) < size - 1) {
            *out = text;
            return length;
        }
        size *= 2;
        if (size >= kFormatAllocLimit) {
            break;
        }
        char* grown = static_cast<char*>(std::realloc(text, size));
        if (grown == nullptr) {
            break;
        }
        text = grown;
    }
    std::free(text);
    return -1;
}

int FormatAllocArgs(char** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = FormatAlloc(out, format, args);
    va_end(args);
    return length;
}

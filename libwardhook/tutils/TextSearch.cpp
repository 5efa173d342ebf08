#include "libwardhook/tutils/TextSearch.h"

#include <cstdint>
#include <cstring>
#include <cwctype>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

using units::boundedLength;
using units::length;

// Whether the pattern's `count` units match at `text`, exactly or under ASCII folding.
// A shorter text mismatches at its NUL, so nothing is read past it.
template <typename Char>
bool matchesAt(const Char* text, const Char* pattern, std::size_t count, bool folded) {
    for (std::size_t i = 0; i < count; ++i) {
        if (folded ? units::toLower(text[i]) != units::toLower(pattern[i])
                   : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

template <typename Char>
const Char* lastOccurrence(const Char* text, const Char* pattern) {
    if (text == nullptr || pattern == nullptr || *pattern == Char(0)) {
        return nullptr;
    }
    const std::size_t textLength = length(text);
    const std::size_t patternLength = length(pattern);
    for (std::size_t i = textLength + 1; i-- > 0;) {
        if (i + patternLength <= textLength && matchesAt(text + i, pattern, patternLength, false)) {
            return text + i;
        }
    }
    return nullptr;
}

template <typename Char>
const Char* lastCharacter(const Char* text, std::size_t count, Char character) {
    const Char* found = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] == character) {
            found = text + i;
        }
        if (text[i] == Char(0)) {
            break;
        }
    }
    return found;
}

// The first occurrence within the first `count` units (unbounded for SIZE_MAX).
template <typename Char>
const Char* firstWithin(const Char* text, const Char* pattern, std::size_t count, bool folded) {
    const std::size_t patternLength = length(pattern);
    if (patternLength == 0) {
        return text;
    }
    for (std::size_t i = 0; i < count && patternLength <= count - i && text[i] != Char(0); ++i) {
        if (matchesAt(text + i, pattern, patternLength, folded)) {
            return text + i;
        }
    }
    return nullptr;
}

const void* searchBytes(const void* block, std::size_t size, const void* pattern,
                        std::size_t patternSize, bool folded) {
    if (patternSize == 0) {
        return block;
    }
    if (patternSize > size) {
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(block);
    const auto* wanted = static_cast<const unsigned char*>(pattern);
    for (std::size_t i = 0; i + patternSize <= size; ++i) {
        if (matchesAt(bytes + i, wanted, patternSize, folded)) {
            return bytes + i;
        }
    }
    return nullptr;
}

}  // namespace

const char* strrstr(const char* text, const char* pattern) {
    return lastOccurrence(text, pattern);
}
const wchar_t* wcsrstr(const wchar_t* text, const wchar_t* pattern) {
    return lastOccurrence(text, pattern);
}

const char* strnrchr(const char* text, std::size_t count, char character) {
    return lastCharacter(text, count, character);
}
const wchar_t* wcsnrchr(const wchar_t* text, std::size_t count, wchar_t character) {
    return lastCharacter(text, count, character);
}

const char* strnstr_m(const char* text, const char* pattern, std::size_t count) {
    return firstWithin(text, pattern, count, false);
}
const wchar_t* wcsnstr_m(const wchar_t* text, const wchar_t* pattern, std::size_t count) {
    return firstWithin(text, pattern, count, false);
}

const void* memmem(const void* block, std::size_t size, const void* pattern,
                   std::size_t patternSize) {
    return searchBytes(block, size, pattern, patternSize, false);
}
const void* memstr(const void* block, std::size_t size, const char* pattern) {
    return searchBytes(block, size, pattern, std::strlen(pattern), false);
}
const void* memstri(const void* block, std::size_t size, const char* pattern) {
    if (*pattern == '\0') {
        return size == 0 ? block : std::memchr(block, 0, size);
    }
    return searchBytes(block, size, pattern, std::strlen(pattern), true);
}

const wchar_t* wcsistr(const wchar_t* text, const wchar_t* pattern, std::size_t textLength,
                       std::size_t patternLength) {
    if (textLength == 0) {
        textLength = length(text);
    }
    if (patternLength == 0) {
        patternLength = length(pattern);
    }
    if (patternLength == 0 || patternLength > textLength) {
        return nullptr;
    }
    const auto first = static_cast<wint_t>(pattern[0]);
    const auto upper = static_cast<wchar_t>(std::towupper(first));
    const auto lower = static_cast<wchar_t>(std::towlower(first));
    for (std::size_t i = 0; i + patternLength <= textLength; ++i) {
        const wchar_t unit = text[i];
        if ((unit == pattern[0] || unit == upper || unit == lower) &&
            matchesAt(text + i + 1, pattern + 1, patternLength - 1, true)) {
            return text + i;
        }
    }
    return nullptr;
}

const char* ascii_strcasestr(const char* text, const char* pattern) {
    return firstWithin(text, pattern, SIZE_MAX, true);
}
const char* strcasestr_ascii(const char* text, const char* pattern) {
    return firstWithin(text, pattern, SIZE_MAX, true);
}
const wchar_t* wcscasestr_ascii(const wchar_t* text, const wchar_t* pattern) {
    return firstWithin(text, pattern, SIZE_MAX, true);
}
const char* stricasestr_ascii(const char* text, const char* pattern, std::size_t count) {
    return firstWithin(text, pattern, count, true);
}

}  // namespace tutils

#include "libwardhook/tutils/TextCopy.h"

#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

using units::boundedLength;
using units::length;

template <typename Char>
Char* copyMax(Char* destination, const Char* source, std::size_t size) {
    if (size == 0) {
        return destination;
    }
    const std::size_t n = boundedLength(source, size - 1);
    std::memmove(destination, source, n * sizeof(Char));
    destination[n] = Char(0);
    return destination;
}

template <typename Char>
Char* catMax(Char* destination, const Char* source, std::size_t size) {
    const std::size_t used = boundedLength(destination, size);
    if (used + 1 >= size) {
        return destination;
    }
    copyMax(destination + used, source, size - used);
    return destination;
}

// Copies up to n units, stopping at the source's NUL and zero-filling to n, then
// terminates at n.
template <typename Char>
void copyPadded(Char* destination, const Char* source, std::size_t n) {
    const std::size_t copied = boundedLength(source, n);
    std::memmove(destination, source, copied * sizeof(Char));
    for (std::size_t i = copied; i <= n; ++i) {
        destination[i] = Char(0);
    }
}

template <typename Char>
Char* ncopy(Char* destination, std::size_t size, const Char* source, std::size_t count) {
    if (size == 0) {
        return destination;
    }
    copyPadded(destination, source, count < size ? count : size - 1);
    return destination;
}

template <typename Char>
Char* ncat(Char* destination, std::size_t size, const Char* source, std::size_t count) {
    const std::size_t used = boundedLength(destination, size);
    if (count == 0 || used + 1 >= size) {
        return destination;
    }
    const std::size_t room = size - used;
    copyPadded(destination + used, source, count < room ? count : room - 1);
    return destination;
}

template <typename Char>
Char* catSpec(Char* bufferStart, std::size_t bufferSize, Char* destination, const Char* source) {
    if (destination < bufferStart || destination >= bufferStart + bufferSize) {
        return destination;
    }
    return copyMax(destination, source,
                   static_cast<std::size_t>(bufferStart + bufferSize - destination));
}

template <typename Char>
Char* duplicate(const Char* text, std::size_t units) {
    auto* copy = static_cast<Char*>(std::malloc((units + 1) * sizeof(Char)));
    if (copy != nullptr) {
        std::memcpy(copy, text, units * sizeof(Char));
        copy[units] = Char(0);
    }
    return copy;
}

template <typename Char>
Char* join(const Char* first, const Char* second) {
    const std::size_t a = first ? length(first) : 0;
    const std::size_t b = second ? length(second) : 0;
    auto* joined = static_cast<Char*>(std::malloc((a + b + 1) * sizeof(Char)));
    if (joined != nullptr) {
        if (a != 0) {
            std::memcpy(joined, first, a * sizeof(Char));
        }
        if (b != 0) {
            std::memcpy(joined + a, second, b * sizeof(Char));
        }
        joined[a + b] = Char(0);
    }
    return joined;
}

}  // namespace

char* strcpymax(char* destination, const char* source, std::size_t size) {
    return copyMax(destination, source, size);
}
wchar_t* wcscpymax(wchar_t* destination, const wchar_t* source, std::size_t size) {
    return copyMax(destination, source, size);
}
char* strcpy_m(char* destination, std::size_t size, const char* source) {
    return copyMax(destination, source, size);
}
wchar_t* wcscpy_m(wchar_t* destination, std::size_t size, const wchar_t* source) {
    return copyMax(destination, source, size);
}
char16_t* wcscpy_m(char16_t* destination, std::size_t size, const char16_t* source) {
    return copyMax(destination, source, size);
}

char* strcatmax(char* destination, const char* source, std::size_t size) {
    return catMax(destination, source, size);
}
wchar_t* wcscatmax(wchar_t* destination, const wchar_t* source, std::size_t size) {
    return catMax(destination, source, size);
}
char* strcat_m(char* destination, std::size_t size, const char* source) {
    return catMax(destination, source, size);
}
wchar_t* wcscat_m(wchar_t* destination, std::size_t size, const wchar_t* source) {
    return catMax(destination, source, size);
}
char16_t* wcscat_m(char16_t* destination, std::size_t size, const char16_t* source) {
    return catMax(destination, source, size);
}

char* strncpy_m(char* destination, std::size_t size, const char* source, std::size_t count) {
    return ncopy(destination, size, source, count);
}
wchar_t* wcsncpy_m(wchar_t* destination, std::size_t size, const wchar_t* source,
                   std::size_t count) {
    return ncopy(destination, size, source, count);
}
char* strncat_m(char* destination, std::size_t size, const char* source, std::size_t count) {
    return ncat(destination, size, source, count);
}
wchar_t* wcsncat_m(wchar_t* destination, std::size_t size, const wchar_t* source,
                   std::size_t count) {
    return ncat(destination, size, source, count);
}

char* strcatspec_m(char* bufferStart, std::size_t bufferSize, char* destination,
                   const char* source) {
    return catSpec(bufferStart, bufferSize, destination, source);
}
wchar_t* wcscatspec_m(wchar_t* bufferStart, std::size_t bufferSize, wchar_t* destination,
                      const wchar_t* source) {
    return catSpec(bufferStart, bufferSize, destination, source);
}

char* strcopy(const char* text) {
    return text ? duplicate(text, length(text)) : nullptr;
}
wchar_t* wcscopy(const wchar_t* text) {
    return text ? duplicate(text, length(text)) : nullptr;
}
char* strjoin(const char* first, const char* second) {
    return join(first, second);
}
wchar_t* wcsjoin(const wchar_t* first, const wchar_t* second) {
    return join(first, second);
}
char* strndup(const char* text, std::size_t count) {
    return text ? duplicate(text, boundedLength(text, count)) : nullptr;
}
char16_t* wcsdup(const char16_t* text) {
    return text ? duplicate(text, length(text)) : nullptr;
}

std::size_t wcslen(const char16_t* text) {
    return length(text);
}
std::size_t wcsnlen_m(const char16_t* text, std::size_t count) {
    return boundedLength(text, count);
}
int wcscmp(const char16_t* first, const char16_t* second) {
    for (;; ++first, ++second) {
        if (*first != *second) {
            return *first < *second ? -1 : 1;
        }
        if (*first == u'\0') {
            return 0;
        }
    }
}
std::size_t strnlen_m(const char* text, std::size_t count) {
    return boundedLength(text, count);
}
std::size_t wcsnlen_m(const wchar_t* text, std::size_t count) {
    return boundedLength(text, count);
}

}  // namespace tutils

#include "libwardhook/tutils/TextSplit.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

template <typename Char>
void replaceCharacter(Char* text, Char from, Char to) {
    for (; *text != Char(0); ++text) {
        if (*text == from) {
            *text = to;
        }
    }
}

template <typename Char>
std::size_t replaceText(Char* text, std::size_t capacity, const Char* pattern,
                        const Char* replacement) {
    const std::size_t patternLength = units::length(pattern);
    const std::size_t replacementLength = units::length(replacement);
    if (patternLength == 0) {
        return 0;
    }
    std::size_t textLength = units::length(text);
    std::size_t replaced = 0;
    for (std::size_t from = 0;;) {
        const Char* found = units::find(text + from, pattern, patternLength);
        if (found == nullptr) {
            return replaced;
        }
        const std::size_t at = static_cast<std::size_t>(found - text);
        const std::size_t newLength = textLength - patternLength + replacementLength;
        if (newLength + 1 > capacity) {
            return 0;
        }
        std::memmove(text + at + replacementLength, text + at + patternLength,
                     (textLength - at - patternLength + 1) * sizeof(Char));
        std::memcpy(text + at, replacement, replacementLength * sizeof(Char));
        textLength = newLength;
        from = at + replacementLength;
        ++replaced;
    }
}

template <typename Char, typename Upper>
void upperKeywords(Char* text, const Char* forbidden, Upper upper) {
    Char* open = nullptr;
    for (Char* p = text; *p != Char(0); ++p) {
        if (*p != Char('%')) {
            continue;
        }
        if (open == nullptr) {
            open = p;
            continue;
        }
        bool isName = p > open + 1;
        for (Char* c = open + 1; c < p; ++c) {
            for (const Char* f = forbidden; *f != Char(0); ++f) {
                isName = isName && *c != *f;
            }
        }
        if (isName) {
            for (Char* c = open + 1; c < p; ++c) {
                *c = upper(*c);
            }
            open = nullptr;
        } else {
            // This '%' may open the next name.
            open = p;
        }
    }
}

template <typename Char>
bool isDelimiter(Char c, const Char* delimiters) {
    for (; *delimiters != Char(0); ++delimiters) {
        if (c == *delimiters) {
            return true;
        }
    }
    return false;
}

template <typename Char>
Char* nextToken(Char* text, const Char* delimiters, Char** cursor) {
    if (delimiters == nullptr || cursor == nullptr) {
        return nullptr;
    }
    Char* p = text != nullptr ? text : *cursor;
    if (p == nullptr) {
        return nullptr;
    }
    while (*p != Char(0) && isDelimiter(*p, delimiters)) {
        ++p;
    }
    if (*p == Char(0)) {
        *cursor = p;
        return nullptr;
    }
    Char* token = p;
    while (*p != Char(0) && !isDelimiter(*p, delimiters)) {
        ++p;
    }
    if (*p != Char(0)) {
        *p++ = Char(0);
    }
    *cursor = p;
    return token;
}

}  // namespace

void strreplacechr(char* text, char from, char to) {
    replaceCharacter(text, from, to);
}
void wcsreplacechr(wchar_t* text, wchar_t from, wchar_t to) {
    replaceCharacter(text, from, to);
}

std::size_t strreplacestr(char* text, std::size_t capacity, const char* pattern,
                          const char* replacement) {
    return replaceText(text, capacity, pattern, replacement);
}
std::size_t wcsreplacestr(wchar_t* text, std::size_t capacity, const wchar_t* pattern,
                          const wchar_t* replacement) {
    return replaceText(text, capacity, pattern, replacement);
}

void struprkeywords(char* text) {
    upperKeywords(text, " \t;,", [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
}
void wcsuprkeywords(wchar_t* text) {
    upperKeywords(text, L" \t;,", [](wchar_t c) {
        return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    });
}

char* strtok_m(char* text, const char* delimiters, char** cursor) {
    return nextToken(text, delimiters, cursor);
}
wchar_t* wcstok_m(wchar_t* text, const wchar_t* delimiters, wchar_t** cursor) {
    return nextToken(text, delimiters, cursor);
}

int ParseSubstringsV(char* text, const char* separators, int count, va_list fields) {
    if (separators == nullptr) {
        separators = ";, ";
    }
    int stored = 0;
    char* p = text;
    while (p != nullptr && stored < count) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        char* start = p;
        if (*p == '"') {
            start = ++p;
            p = std::strchr(p, '"');
            if (p != nullptr) {
                *p++ = '\0';
                if (*p != '\0' && std::strchr(separators, *p) != nullptr) {
                    ++p;
                }
            }
        } else {
            p += std::strcspn(p, separators);
            p = *p != '\0' ? (*p = '\0', p + 1) : nullptr;
        }
        *va_arg(fields, char**) = start;
        ++stored;
    }
    return stored;
}

int ParseSubstrings(char* text, const char* separators, int count, ...) {
    va_list fields;
    va_start(fields, count);
    const int stored = ParseSubstringsV(text, separators, count, fields);
    va_end(fields);
    return stored;
}

}  // namespace tutils

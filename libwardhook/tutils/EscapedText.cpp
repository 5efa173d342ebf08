#include "libwardhook/tutils/EscapedText.h"

#include <cstdint>
#include <cstdio>

#include "libwardhook/tutils/TextUnits.h"
#include "libwardhook/tutils/Utf8.h"

namespace tutils {
namespace {

using units::BoundedWriter;

template <typename Char>
std::size_t encodeEscaped(const wchar_t* text, Char* buffer, std::size_t size) {
    BoundedWriter<Char> out(buffer, size);
    for (; *text != L'\0'; ++text) {
        const auto unit = static_cast<std::uint32_t>(*text);
        bool fitted = false;
        if (unit == '%' || unit < 32 || unit > 127) {
            char item[8];
            const int n = unit <= 255 ? std::snprintf(item, sizeof item, "%%%02x", unit)
                                      : std::snprintf(item, sizeof item, "%%u%04x", unit & 0xFFFF);
            fitted = out.put(item, static_cast<std::size_t>(n));
        } else {
            fitted = out.put(static_cast<Char>(unit));
        }
        if (!fitted) {
            break;
        }
    }
    return out.finish();
}

// The units to decode: `length` of them, or up to the NUL for -1, never past a NUL.
template <typename Char>
std::size_t inputLength(const Char* text, int length) {
    return length < 0 ? units::length(text)
                      : units::boundedLength(text, static_cast<std::size_t>(length));
}

struct Escape {
    long value;         // -1 when the text does not start a complete escape
    std::size_t units;  // consumed
};

// The escape at text[0] == '%', with `left` units available from there.
template <typename Char>
Escape readEscape(const Char* text, std::size_t left, bool unicodeForm) {
    if (unicodeForm && left >= 6 && (text[1] == Char('u') || text[1] == Char('U'))) {
        const long value = units::hexNumber(text + 2, 4);
        if (value >= 0) {
            return {value, 6};
        }
    }
    if (left >= 3) {
        const long value = units::hexNumber(text + 1, 2);
        if (value >= 0) {
            return {value, 3};
        }
    }
    return {-1, 1};
}

template <typename In, typename Out, typename Widen>
std::size_t decodeToUnits(const In* text, int length, Out* buffer, std::size_t count,
                          bool unicodeForm, bool formPlus, Widen widen) {
    if (count == 0) {
        return 0;
    }
    BoundedWriter<Out> out(buffer, count);
    const std::size_t total = inputLength(text, length);
    for (std::size_t i = 0; i < total && out.room() > 0;) {
        const Escape escape =
            text[i] == In('%') ? readEscape(text + i, total - i, unicodeForm) : Escape{-1, 1};
        if (escape.value >= 0) {
            out.put(static_cast<Out>(escape.value));
        } else if (formPlus && text[i] == In('+')) {
            out.put(Out(' '));
        } else {
            out.put(widen(text[i]));
        }
        i += escape.units;
    }
    return out.finish();
}

}  // namespace

std::size_t EncodeEscapedStringA(const wchar_t* text, char* buffer, std::size_t size) {
    return encodeEscaped(text, buffer, size);
}
std::size_t EncodeEscapedStringW(const wchar_t* text, wchar_t* buffer, std::size_t count) {
    return encodeEscaped(text, buffer, count);
}

std::size_t DecodeEscapedStringA(const char* text, int length, wchar_t* buffer, std::size_t count) {
    return decodeToUnits(text, length, buffer, count, true, false,
                         [](char c) { return static_cast<wchar_t>(static_cast<signed char>(c)); });
}
std::size_t DecodeEscapedStringW(const wchar_t* text, int length, wchar_t* buffer,
                                 std::size_t count) {
    return decodeToUnits(text, length, buffer, count, true, false, [](wchar_t c) { return c; });
}
std::size_t DecodeEscapedStringA2A(const char* text, int length, char* buffer, std::size_t size) {
    return decodeToUnits(text, length, buffer, size, false, false, [](char c) { return c; });
}
std::size_t DecodeEscapedStringA2AForm(const char* text, int length, char* buffer,
                                       std::size_t size) {
    return decodeToUnits(text, length, buffer, size, false, true, [](char c) { return c; });
}

std::size_t DecodeEscapedStringA2UTF8(const char* text, int length, char* buffer, std::size_t size,
                                      std::size_t* decoded) {
    std::size_t escapes = 0;
    std::size_t used = 0;
    if (size != 0) {
        const std::size_t total = inputLength(text, length);
        for (std::size_t i = 0; i < total;) {
            const std::size_t room = size - 1 - used;
            const Escape escape =
                text[i] == '%' ? readEscape(text + i, total - i, true) : Escape{-1, 1};
            if (escape.value >= 0) {
                const std::size_t n = EncodeWideCharToUTF8(static_cast<std::uint32_t>(escape.value),
                                                           buffer + used, room);
                if (n == 0) {
                    break;
                }
                used += n;
                ++escapes;
            } else {
                if (room == 0) {
                    break;
                }
                buffer[used++] = text[i];
            }
            i += escape.units;
        }
        buffer[used] = '\0';
    }
    if (decoded != nullptr) {
        *decoded = escapes;
    }
    return used;
}

}  // namespace tutils

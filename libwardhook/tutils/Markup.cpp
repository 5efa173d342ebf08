#include "libwardhook/tutils/Markup.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "libwardhook/tutils/TextCase.h"
#include "libwardhook/tutils/TextUnits.h"
#include "libwardhook/tutils/Utf8.h"

namespace tutils {
namespace {

using units::BoundedWriter;

bool putTagItem(BoundedWriter<char>& out, std::uint32_t unit) {
    switch (unit) {
        case '"':
            return out.put("&quot;", 6);
        case '&':
            return out.put("&amp;", 5);
        case '<':
            return out.put("&lt;", 4);
        case '>':
            return out.put("&gt;", 4);
        default:
            break;
    }
    if (unit == '\n' || unit == '\r' || unit == '\'' || unit >= 128) {
        char item[16];
        const int n = std::snprintf(item, sizeof item, "&#x%X;", unit);
        return out.put(item, static_cast<std::size_t>(n));
    }
    return out.put(static_cast<char>(unit));
}

// A reference of MakeAnsiStringFromTag at `text` (which starts with '&'): its value and
// length, or false.
bool parseTagReference(const char* text, long* value, std::size_t* length) {
    struct Named {
        std::string_view reference;
        char character;
    };
    static constexpr Named kNamed[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&apos;", '\''}};
    for (const Named& named : kNamed) {
        if (std::strncmp(text, named.reference.data(), named.reference.size()) == 0) {
            *value = named.character;
            *length = named.reference.size();
            return true;
        }
    }
    if (text[1] != '#') {
        return false;
    }
    const bool hex = text[2] == 'x';
    const char* digits = text + (hex ? 3 : 2);
    long long number = 0;
    const char* p = digits;
    for (;; ++p) {
        const int digit = hex ? units::hexValue(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (digit < 0) {
            break;
        }
        number = number * (hex ? 16 : 10) + digit;
        if (number > INT_MAX) {
            return false;
        }
    }
    if (p == digits || *p != ';') {
        return false;
    }
    *value = static_cast<long>(number);
    *length = static_cast<std::size_t>(p + 1 - text);
    return true;
}

template <typename Char, typename FromValue, typename FromByte>
std::size_t decodeTag(const char* text, Char* buffer, std::size_t size, FromValue fromValue,
                      FromByte fromByte) {
    BoundedWriter<Char> out(buffer, size);
    while (*text != '\0') {
        long value = 0;
        std::size_t length = 1;
        if (*text == '&' && parseTagReference(text, &value, &length)) {
            out.put(fromValue(value));
        } else {
            out.put(fromByte(*text));
            length = 1;
        }
        if (out.full()) {
            break;
        }
        text += length;
    }
    return out.finish();
}

struct HtmlNamed {
    std::string_view name;
    char character;
};
constexpr HtmlNamed kHtmlNamed[] = {
    {"&quot", '"'},   {"&apos", '\''},  {"&amp", '&'},    {"&lt", '<'},
    {"&gt", '>'},     {"&nbsp", ' '},   {"&period", '.'}, {"&ast", '*'},
    {"&dollar", '$'}, {"&equals", '='}, {"&excl", '!'},   {"&percnt", '%'},
    {"&plus", '+'},   {"&quest", '?'},  {"&semi", ';'},   {"&sol", '/'}};

template <typename Char>
std::size_t removeTags(const Char* text, Char* buffer, std::size_t size) {
    BoundedWriter<Char> out(buffer, size);
    bool inTag = false;
    for (; *text != Char(0) && !out.full(); ++text) {
        if (*text == Char('<')) {
            inTag = true;
        } else if (*text == Char('>')) {
            inTag = false;
        } else if (!inTag) {
            out.put(*text);
        }
    }
    return out.finish();
}

template <typename Char>
bool isAttributeStart(const Char* tag, const Char* at) {
    return at == tag || at[-1] == Char('\t') || at[-1] == Char(' ') || at[-1] == Char('"');
}

template <typename Char>
bool attributeText(const Char* tag, const Char* name, Char* buffer, std::size_t size) {
    if (size != 0) {
        buffer[0] = Char(0);
    }
    const std::size_t nameLength = units::length(name);
    if (nameLength == 0) {
        return false;
    }
    for (const Char* at = units::find(tag, name, nameLength); at != nullptr;
         at = units::find(at + 1, name, nameLength)) {
        if (!isAttributeStart(tag, at) || at[nameLength] != Char('=') ||
            at[nameLength + 1] != Char('"')) {
            continue;
        }
        const Char* value = at + nameLength + 2;
        const Char* close = value;
        while (*close != Char(0) && *close != Char('"')) {
            ++close;
        }
        if (*close == Char(0) || size == 0) {
            return false;
        }
        const auto length = static_cast<std::size_t>(close - value);
        const std::size_t copied = length < size - 1 ? length : size - 1;
        std::char_traits<Char>::copy(buffer, value, copied);
        buffer[copied] = Char(0);
        return copied == length;
    }
    return false;
}

}  // namespace

std::size_t MakeTagStringFromUnicode(const wchar_t* text, char* buffer, std::size_t size) {
    BoundedWriter<char> out(buffer, size);
    for (; *text != L'\0' && putTagItem(out, static_cast<std::uint32_t>(*text)); ++text) {
    }
    return out.finish();
}

std::size_t MakeTagStringFromAnsi(const char* text, char* buffer, std::size_t size) {
    BoundedWriter<char> out(buffer, size);
    std::mbstate_t state{};
    const char* probe = text;
    // Checked as a whole first: a text the locale cannot read becomes empty, not partial.
    if (std::mbsrtowcs(nullptr, &probe, 0, &state) != static_cast<std::size_t>(-1)) {
        state = std::mbstate_t{};
        for (;;) {
            wchar_t unit = L'\0';
            const std::size_t n = std::mbrtowc(&unit, text, MB_LEN_MAX, &state);
            if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) ||
                !putTagItem(out, static_cast<std::uint32_t>(unit))) {
                break;
            }
            text += n;
        }
    }
    return out.finish();
}

std::size_t MakeAnsiStringFromTag(const char* text, char* buffer, std::size_t size) {
    return decodeTag<char>(
        text, buffer, size, [](long value) { return static_cast<char>(value & 0xFF); },
        [](long value) { return static_cast<char>(value); });
}

std::size_t MakeUnicodeStringFromTag(const char* text, wchar_t* buffer, std::size_t count) {
    return decodeTag<wchar_t>(
        text, buffer, count, [](long value) { return static_cast<wchar_t>(value); },
        [](long value) { return static_cast<wchar_t>(static_cast<signed char>(value)); });
}

std::size_t HtmlUnescape(const char* text, char* buffer, std::size_t size) {
    BoundedWriter<char> out(buffer, size);
    while (*text != '\0' && out.room() > 0) {
        if (*text != '&') {
            out.put(*text++);
            continue;
        }
        const char* after = nullptr;
        char named = '\0';
        std::uint32_t number = 0;
        for (const HtmlNamed& entry : kHtmlNamed) {
            if (_strnicmp_ascii(text, entry.name.data(), entry.name.size()) == 0) {
                after = text + entry.name.size();
                named = entry.character;
                break;
            }
        }
        if (after == nullptr && text[1] == '#') {
            const bool hex = text[2] == 'x' || text[2] == 'X';
            const char* p = text + (hex ? 3 : 2);
            const char* digits = p;
            std::uint32_t value = 0;
            for (;; ++p) {
                const int digit =
                    hex ? units::hexValue(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
                if (digit < 0) {
                    break;
                }
                value = value > 0xFFFF
                            ? value
                            : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            if (p != digits && value <= 0xFFFF) {
                after = p;
                number = value;
            }
        }
        if (after != nullptr) {
            if (*after == ';') {
                ++after;
            } else if (std::isalnum(static_cast<unsigned char>(*after))) {
                after = nullptr;
            }
        }
        if (after == nullptr) {
            out.put('&');
            ++text;
            continue;
        }
        if (named != '\0') {
            out.put(named);
        } else {
            const std::size_t room = out.room() < 6 ? out.room() : 6;
            const std::size_t n = EncodeWideCharToUTF8(number, out.end(), room);
            if (n == 0) {
                break;
            }
            out.advance(n);
        }
        text = after;
    }
    return out.finish();
}

std::size_t RemoveTagA(const char* text, char* buffer, std::size_t size) {
    return removeTags(text, buffer, size);
}
std::size_t RemoveTagW(const wchar_t* text, wchar_t* buffer, std::size_t size) {
    return removeTags(text, buffer, size);
}

bool GetTagAttribTextA(const char* tag, const char* name, char* buffer, std::size_t size) {
    return attributeText(tag, name, buffer, size);
}
bool GetTagAttribTextW(const wchar_t* tag, const wchar_t* name, wchar_t* buffer, std::size_t size) {
    return attributeText(tag, name, buffer, size);
}

bool GetTagAttribValueA(const char* tag, const char* name, std::uint32_t* value) {
    *value = 0xFFFFFFFF;
    char text[256];
    attributeText(tag, name, text, sizeof text);
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 0);
    if (end == text || errno == ERANGE || number > 0xFFFFFFFFUL) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

bool GetTagAttribValueW(const wchar_t* tag, const wchar_t* name, std::uint32_t* value) {
    *value = 0xFFFFFFFF;
    wchar_t text[256];
    attributeText(tag, name, text, sizeof text / sizeof text[0]);
    int number = 0;
    if (std::swscanf(text, L"%i", &number) != 1) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace tutils

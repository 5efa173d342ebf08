#include "libwardhook/tutils/TextCase.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string_view>
#include <utility>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

// Compares after folding to lower case; `Unit` is the type whose difference is returned
// (signed or unsigned bytes, wide or UTF-16 units). Stops after `count` units.
template <typename Unit, typename Char>
int compareFolded(const Char* first, const Char* second, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto a = static_cast<Unit>(units::toLower(first[i]));
        const auto b = static_cast<Unit>(units::toLower(second[i]));
        if (a != b) {
            const std::int64_t difference =
                static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
            return difference < INT32_MIN   ? INT32_MIN
                   : difference > INT32_MAX ? INT32_MAX
                                            : static_cast<int>(difference);
        }
        if (a == Unit(0)) {
            break;
        }
    }
    return 0;
}

template <typename Char, typename Map>
Char* mapInPlace(Char* text, std::size_t count, Map map) {
    for (std::size_t i = 0; i < count && text[i] != Char(0); ++i) {
        text[i] = map(text[i]);
    }
    return text;
}

wchar_t localeUpper(wchar_t c) {
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

// Each row: a lower-case list and an upper-case list of equal length; position 0 is the
// base letter, the others its accented forms, positions corresponding across the lists.
struct AccentRow {
    std::wstring_view lower;
    std::wstring_view upper;
};
constexpr AccentRow kAccents[] = {
    {L"aàáâãäåæāăąǟǡǣȁȃ", L"AÀÁÂÃÄÅÆĀĂĄǞǠǢȀȂ"},
    {L"cćĉċčƈ", L"CĆĈĊČƈ"},
    {L"dďđ", L"DĎÐ"},
    {L"eèéêëēĕėęěȅȇ", L"EÈÉÊËĒĔĖĘĚȄȆ"},
    {L"gĝğġģǵ", L"GĜĞĠĢǴ"},
    {L"hĥħ", L"HĤĦ"},
    {L"iìíïȉĩīîĭįıȋǐ", L"IÌÍÏȈĨĪÎĬĮİȊǏ"},
    {L"jĵ", L"JĴ"},
    {L"kķ", L"KĶ"},
    {L"lĺļľŀł", L"LĹĻĽĿŁ"},
    {L"nńņňṅṇṉṋ", L"NŃŅŇṄṆṈṊ"},
    {L"oòóôõöøōŏőœȍȏ", L"OÒÓÔÕÖØŌŎŐŒȌȎ"},
    {L"rŕŗřȑȓ", L"RŔŖŘȐȒ"},
    {L"sśŝşš", L"SŚŜŞŠ"},
    {L"tţťŧ", L"TŢŤŦ"},
    {L"uùúûüũūŭůűųǔǖǘǚǜ", L"UÙÚÛÜŨŪŬŮŰŲǓǕǗǙǛ"},
    {L"yýŷ", L"YÝŶ"},
    {L"zźżž", L"ZŹŻŽ"},
};

constexpr bool rowsMatch() {
    for (const AccentRow& row : kAccents) {
        if (row.lower.size() != row.upper.size()) {
            return false;
        }
    }
    return true;
}
static_assert(rowsMatch(), "accent rows pair up position by position");

// Row by row over the whole text, position by position: every unit equal to `from[p]`
// becomes `to[p]` (or `to[0]` when `toBase`).
template <typename Pick>
void applyAccentTable(wchar_t* text, std::size_t firstPosition, bool toBase, Pick pick) {
    for (const AccentRow& row : kAccents) {
        const auto [from, to] = pick(row);
        for (std::size_t p = firstPosition; p < from.size(); ++p) {
            const wchar_t replacement = toBase ? to[0] : to[p];
            for (wchar_t* c = text; *c != L'\0'; ++c) {
                if (*c == from[p]) {
                    *c = replacement;
                }
            }
        }
    }
}

}  // namespace

char ascii_tolower(char c) {
    return units::toLower(c);
}
char ascii_toupper(char c) {
    return units::toUpper(c);
}
wchar_t ascii_wcstolower(wchar_t c) {
    return units::toLower(c);
}
wchar_t ascii_wcstoupper(wchar_t c) {
    return units::toUpper(c);
}

int ascii_strcasecmp(const char* first, const char* second) {
    return compareFolded<signed char>(first, second, SIZE_MAX);
}
int ascii_strncasecmp(const char* first, const char* second, std::size_t count) {
    return compareFolded<signed char>(first, second, count);
}
int ascii_wcscasecmp(const wchar_t* first, const wchar_t* second) {
    return compareFolded<wchar_t>(first, second, SIZE_MAX);
}
int ascii_wcsncasecmp(const wchar_t* first, const wchar_t* second, std::size_t count) {
    return compareFolded<wchar_t>(first, second, count);
}
int ascii_wcscasecmp(const char16_t* first, const char16_t* second) {
    return compareFolded<char16_t>(first, second, SIZE_MAX);
}
int ascii_wcsncasecmp(const char16_t* first, const char16_t* second, std::size_t count) {
    return compareFolded<char16_t>(first, second, count);
}
bool ascii_equal_nocase(std::string_view first, std::string_view second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(),
                      [](char a, char b) { return ascii_tolower(a) == ascii_tolower(b); });
}
bool ascii_equal_nocase(std::wstring_view first, std::wstring_view second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](wchar_t a, wchar_t b) {
               return ascii_wcstolower(a) == ascii_wcstolower(b);
           });
}
int _stricmp_ascii(const char* first, const char* second) {
    return compareFolded<unsigned char>(first, second, SIZE_MAX);
}
int _strnicmp_ascii(const char* first, const char* second, std::size_t count) {
    return compareFolded<unsigned char>(first, second, count);
}
int _wcsicmp_ascii(const wchar_t* first, const wchar_t* second) {
    return compareFolded<wchar_t>(first, second, SIZE_MAX);
}
int _wcsnicmp_ascii(const wchar_t* first, const wchar_t* second, std::size_t count) {
    return compareFolded<wchar_t>(first, second, count);
}

char* _strlwr(char* text) {
    return mapInPlace(text, SIZE_MAX, units::toLower<char>);
}
wchar_t* _wcslwr(wchar_t* text) {
    return mapInPlace(text, SIZE_MAX, units::toLower<wchar_t>);
}
char* _strupr(char* text) {
    return mapInPlace(text, SIZE_MAX, units::toUpper<char>);
}
wchar_t* _wcsupr(wchar_t* text) {
    return mapInPlace(text, SIZE_MAX, localeUpper);
}
char* strnupr_ascii(char* text, std::size_t count) {
    return mapInPlace(text, count, units::toUpper<char>);
}
char* strnlwr_ascii(char* text, std::size_t count) {
    return mapInPlace(text, count, units::toLower<char>);
}
wchar_t* wcsnupr_ascii(wchar_t* text, std::size_t count) {
    return mapInPlace(text, count, units::toUpper<wchar_t>);
}
wchar_t* wcsnlwr_ascii(wchar_t* text, std::size_t count) {
    return mapInPlace(text, count, units::toLower<wchar_t>);
}

void RemoveStringAccents(wchar_t* text) {
    applyAccentTable(text, 1, true, [](const AccentRow& row) {
        return std::pair{row.lower, row.lower};
    });
    applyAccentTable(text, 1, true, [](const AccentRow& row) {
        return std::pair{row.upper, row.upper};
    });
}

void ToLowerCase(wchar_t* text) {
    applyAccentTable(text, 0, false, [](const AccentRow& row) {
        return std::pair{row.upper, row.lower};
    });
    _wcslwr(text);
}

void ToUpperCase(wchar_t* text) {
    applyAccentTable(text, 0, false, [](const AccentRow& row) {
        return std::pair{row.lower, row.upper};
    });
    _wcsupr(text);
}

}  // namespace tutils

// The text conversions against python's codecs, and printf into strings.

#include "legacy/TextConversion.h"

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace {

// One line per case: conversion, locale, input and expected output as hex (code units in
// little-endian order; "-" for none). The wide path is strict (invalid input gives nothing);
// the iconv paths drop what they cannot convert and stop at a sequence cut short.
constexpr const char* kConversionOracle = R"PY(
def strict_or_empty(data, codec):
    try:
        return data.decode(codec)
    except UnicodeDecodeError:
        return ""

utf8_inputs = [b"h\xc3\xa9llo \xe2\x82\xac\xf0\x9d\x84\x9e", b"ab\xffcd", b"x\xe2\x82", b""]
utf16_inputs = ["ab\U0001D11E".encode("utf-16-le"),
                b"a\x00\x00\xdcb\x00",    # a lone low surrogate inside
                b"a\x00b\x00\x3d\xd8"]    # a high surrogate at the end, cut short
rows = []
for data in utf8_inputs:
    rows.append(("utf8-to-wide", "C.UTF-8", data, strict_or_empty(data, "utf-8").encode("utf-32-le")))
    rows.append(("utf8-to-utf16", "C.UTF-8", data, data.decode("utf-8", "ignore").encode("utf-16-le")))
    rows.append(("utf8-to-locale", "C.UTF-8", data, data.decode("utf-8", "ignore").encode("utf-8")))
    rows.append(("utf8-to-locale", "C", data, data.decode("utf-8", "ignore").encode("ascii", "ignore")))
    rows.append(("locale-to-utf16", "C.UTF-8", data, data.decode("utf-8", "ignore").encode("utf-16-le")))
for data in utf16_inputs:
    text = data.decode("utf-16-le", "ignore")
    rows.append(("utf16-to-utf8", "C.UTF-8", data, text.encode("utf-8")))
    rows.append(("utf16-to-locale", "C", data, text.encode("ascii", "ignore")))
for text in ["h\u00e9llo \u20ac\U0001D11E", ""]:
    rows.append(("wide-to-utf8", "C.UTF-8", text.encode("utf-32-le"), text.encode("utf-8")))
for name, locale, data, expected in rows:
    print(name, locale, data.hex() or "-", expected.hex() or "-")
)PY";

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

template <typename Unit>
std::basic_string<Unit> unitsOf(const std::string& bytes) {
    std::basic_string<Unit> units(bytes.size() / sizeof(Unit), Unit());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t value = 0;
        for (std::size_t b = sizeof(Unit); b-- > 0;) {
            value = value << 8 | static_cast<unsigned char>(bytes[i * sizeof(Unit) + b]);
        }
        units[i] = static_cast<Unit>(value);
    }
    return units;
}

TEST(TextConversion, AgreesWithPythonCodecs) {
    using Conversion = std::function<std::string(const std::string&)>;
    const std::map<std::string, Conversion> conversions = {
        {"utf8-to-wide",
         [](const std::string& in) {
             return test_support::hexOf(Utf8CStringToWideString(in.c_str()));
         }},
        {"utf8-to-utf16",
         [](const std::string& in) { return test_support::hexOf(Utf8ToUtf16String(in.c_str())); }},
        {"utf8-to-locale",
         [](const std::string& in) { return test_support::hexOf(Utf8ToLocaleString(in.c_str())); }},
        {"locale-to-utf16",
         [](const std::string& in) {
             return test_support::hexOf(LocaleToUtf16String(in.c_str()));
         }},
        {"utf16-to-utf8",
         [](const std::string& in) {
             const std::u16string units = unitsOf<char16_t>(in);
             return test_support::hexOf(
                 Utf16ToUtf8String(units.data(), static_cast<std::int64_t>(units.size())));
         }},
        {"utf16-to-locale",
         [](const std::string& in) {
             const std::u16string units = unitsOf<char16_t>(in);
             return test_support::hexOf(
                 Utf16ToLocaleString(units.data(), static_cast<std::int64_t>(units.size())));
         }},
        {"wide-to-utf8",
         [](const std::string& in) {
             return test_support::hexOf(WideToUtf8String(unitsOf<wchar_t>(in)));
         }},
    };
    const std::string oracle = test_support::runPython(kConversionOracle);
    std::istringstream rows(oracle);
    int count = 0;
    for (std::string name, locale, input, expected; rows >> name >> locale >> input >> expected;) {
        LocaleGuard guard(locale.c_str());
        const std::string got = conversions.at(name)(fromHex(input));
        EXPECT_EQ(got, expected == "-" ? "" : expected) << name << " " << locale << " " << input;
        ++count;
    }
    EXPECT_EQ(count, 28);  // the whole oracle was read
}

TEST(TextConversion, LengthsNullTextsAndLatin1) {
    EXPECT_EQ(Utf8ToLocaleString("abcdef", 3), "abc");
    EXPECT_EQ(Utf8ToUtf16String("abc", 2), u"ab");
    EXPECT_EQ(Utf16ToUtf8String(u"abc", -1), "abc");
    EXPECT_EQ(Utf8ToWideString(std::string("x\xc3\xa9")), L"x\u00e9");
    EXPECT_EQ(Utf8ToLocaleString(nullptr), "");
    EXPECT_EQ(Utf16ToUtf8String(nullptr), "");
    EXPECT_EQ(Utf8CStringToWideString(nullptr), L"");
    EXPECT_EQ(WideToUtf8String(static_cast<const wchar_t*>(nullptr)), "");

    const char32_t characters[] = {U'A', 0xE9, 0x20AC, 0x1D11E};
    EXPECT_EQ(Utf32ToLatin1String(characters, 4), "A\xe9\xac\x1e");
    EXPECT_EQ(Utf32ToLatin1String(nullptr, 4), "");
}

TEST(TextConversion, FormatsIntoStrings) {
    EXPECT_EQ(FormatString("%s-%04d", "id", 42), "id-0042");
    EXPECT_EQ(FormatString("%s", ""), "");
    const std::string wide(1000, 'x');
    EXPECT_EQ(FormatString("%s!", wide.c_str()), wide + "!");
    EXPECT_EQ(FormatWString(L"%ls=%d", L"n", 7), L"n=7");
    // Longer than the first buffer the wide form tries.
    const std::wstring longText(3000, L'y');
    EXPECT_EQ(FormatWString(L"%ls.", longText.c_str()), longText + L".");
}

}  // namespace

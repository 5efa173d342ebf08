#include "ETWMonitorCommon/Utility/FloatingFromChars.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// Each text as std::from_chars reads it, the reference, against the C library's form that
// builds on libc++ 16 use: the same outcome, the same end and the same bits.
const char* const kFloatingTexts[] = {"0",         "-0",
                                      "1",         "1.5",
                                      "-2.25",     ".5",
                                      "5.",        "1e10",
                                      "1E-5",      "123456789012345678901234567890",
                                      "0.1",       "3.4028235e38",
                                      "3.5e38",    "1.7976931348623157e308",
                                      "1e309",     "-1e309",
                                      "1e-40",     "1e-46",
                                      "4.9e-324",  "2.2250738585072011e-308",
                                      "1e-400",    "-1e-400",
                                      "inf",       "-Infinity",
                                      "infinit",   "nan",
                                      "nan(123)",  "1.5abc",
                                      "1e",        "1e+",
                                      "1,5",       "0x1p3",
                                      "-0x10",     "0X",
                                      "",          "-",
                                      "+1",        " 1",
                                      "\t1",       "abc",
                                      "e5",        "-.",
                                      "00012.5000"};

template <typename Real>
void expectSameAsFromChars(std::string_view text) {
    SCOPED_TRACE(std::string(text));
    Real expected = 7;
    Real got = 7;
    const auto reference = std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto ours = utils::cFloatingFromChars(text.data(), text.data() + text.size(), got);
    EXPECT_EQ(static_cast<int>(ours.ec), static_cast<int>(reference.ec));
    EXPECT_EQ(ours.ptr - text.data(), reference.ptr - text.data());
    // Left alone on failure, bit for bit the same otherwise (-0 included); a NaN's payload
    // is the C library's own.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " against " << expected;
    }
}

}  // namespace

TEST(FloatingFromChars, CLibraryFormReadsAsFromChars) {
    for (const char* text : kFloatingTexts) {
        expectSameAsFromChars<double>(text);
        expectSameAsFromChars<float>(text);
    }
}

TEST(FloatingFromChars, CLibraryFormStopsAtTheEndGivenAndIgnoresTheProcessLocale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const std::string_view text = "12.5e3";
    double value = 0;
    auto read = utils::cFloatingFromChars(text.data(), text.data() + 4, value);
    EXPECT_EQ(read.ec, std::errc());
    EXPECT_EQ(read.ptr, text.data() + 4);
    EXPECT_EQ(value, 12.5);
    read = utils::cFloatingFromChars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(value, 12500.0);
    std::setlocale(LC_ALL, before.c_str());
}

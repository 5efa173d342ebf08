/*
 * Checks the text that fmt writes for hashes, UUIDs, optionals and system-clock seconds, with and
 * without width, precision and fill. Expected values come from literals, from Python's uuid module
 * or from the UtcCase table, so the formatters are not compared with themselves.
 */
#include "ETWMonitorCommon/Utility/TextForms.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeTestSupport.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "support/PythonOracle.h"

namespace {

using SecondsPoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// Consecutive byte values make a swapped or dropped byte visible in the text: starting at 0xA0,
// the last byte is 0xB3.
Hash<StaticBufferHash<20>> textFormsSha1(std::uint8_t first) {
    StaticBufferHash<20> bytes;
    for (std::size_t i = 0; i < 20; ++i) {
        bytes.data()[i] = static_cast<std::uint8_t>(first + i);
    }
    return Hash<StaticBufferHash<20>>(bytes);
}

TEST(TextForms, HashesAreUpperCaseHexNullWhenZeroAndNoneWhenAbsent) {
    EXPECT_EQ(fmt::format("{}", textFormsSha1(0xA0)), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(fmt::format("{}", Hash<StaticBufferHash<32>>(StaticBufferHash<32>())), "<null>");
    EXPECT_EQ(fmt::format("{}", Hash<StaticBufferHash<16>>()), "NONE");
    // The string options apply to every form.
    EXPECT_EQ(fmt::format("[{:>8.4}]", textFormsSha1(0x0F)), "[    0F10]");
    // "<null>" has six characters, so centring it in a width of 8 leaves one asterisk on each
    // side.
    EXPECT_EQ(fmt::format("[{:*^8}]", Hash<StaticBufferHash<20>>(StaticBufferHash<20>())),
              "[*<null>*]");
}

TEST(TextForms, UuidsMatchPythonAndTakeStringOptions) {
    const std::string text = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
    const boost::uuids::uuid id = utils::uuidFromString(text.c_str(), text.size());
    // The newline matches the one Python's print adds. The input is upper case, yet both sides
    // must come out in lower case.
    EXPECT_EQ(fmt::format("{}", id) + "\n",
              test_support::runPython("import uuid\nprint(uuid.UUID('" + text + "'))\n"));
    EXPECT_EQ(fmt::format("[{:>10.8}]", id), "[  0a1b2c3d]");
}

TEST(TextForms, EmptyOptionalsWriteNoneWhateverTheWidth) {
    EXPECT_EQ(fmt::format("[{:>8}]", std::optional<int>()), "[NONE]");
    EXPECT_EQ(fmt::format("[{:>8}]", std::optional<int>(42)), "[      42]");
    // A contained false or 0 still counts as a value and must not be written as NONE.
    EXPECT_EQ(fmt::format("{} {}", std::optional<bool>(false), std::optional<bool>()),
              "false NONE");
    EXPECT_EQ(fmt::format("{:#x} {:#x}", std::optional<std::uint32_t>(0),
                          std::optional<std::uint32_t>(0x1A2B)),
              "0x0 0x1a2b");
    EXPECT_EQ(fmt::format("{}", std::optional<Hash<StaticBufferHash<20>>>(textFormsSha1(0))),
              "000102030405060708090A0B0C0D0E0F10111213");
}

// The seconds of the system clock go through the UTC breakdown whatever the local zone, as
// the reference table of python3's datetime has them.
TEST(TextForms, SecondsTimePointsAreUtc) {
    ScopedTimeZone zone("Australia/Lord_Howe");
    for (const UtcCase& c : kUtcCases) {
        // SecondsPoint cannot hold a fraction, so only rows that divide evenly by 1000000 are
        // usable.
        if (c.us % 1000000 != 0) {
            continue;
        }
        EXPECT_EQ(fmt::format("{}", SecondsPoint(std::chrono::seconds(c.us / 1000000))),
                  c.wholeSecondsText);
    }
    const SecondsPoint t{std::chrono::seconds(1706745599)};
    EXPECT_EQ(fmt::format("{:%Y/%m/%d}", t), "2024/01/31");
    EXPECT_EQ(fmt::format("{}", std::optional<SecondsPoint>(t)), "2024-01-31 23:59:59");
    // This lies some 292 billion years ahead, more than an int year can hold, so formatting must
    // throw instead of writing a wrong date.
    EXPECT_THROW((void)fmt::format("{}", SecondsPoint(std::chrono::seconds(INT64_MAX))),
                 fmt::format_error);
}

}  // namespace

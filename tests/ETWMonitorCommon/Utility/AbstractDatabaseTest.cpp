/*
 * Tests the typed readValue and writeValue on an InMemoryDatabase, with a RecordingReporting that
 * shows which reads log a failed conversion.
 */
#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"
#include "support/MockReporting.h"

using utils::levelDb::InMemoryDatabase;

TEST(AbstractDatabase, ReadValueConvertsDecimalTextOrLogs) {
    struct Case {
        std::string stored;
        std::optional<std::int32_t> asInt;
        std::optional<std::uint8_t> asByte;
    };
    // 300 fits the 32-bit type but not the byte, whose maximum is 255, and 2147483648 is one above
    // the 32-bit maximum. A leading space is not skipped, so " 7" fails although "12abc" passes.
    const Case cases[] = {
        {"12", 12, 12},
        {"12abc", 12, 12},  // what follows the number is ignored
        {"-5", -5, std::nullopt},
        {"300", 300, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {" 7", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        RecordingReporting log;
        InMemoryDatabase db(&log, nullptr);
        db.putKeyValue("n", c.stored);
        EXPECT_EQ(db.readValue<std::int32_t>("n"), c.asInt);
        EXPECT_EQ(db.readValue<std::uint8_t>(std::string("n")), c.asByte);
        // Each failed read logs one line: "-5" converts as an int but not as a byte and gives 1,
        // "abc" fails as both and gives 2.
        const std::size_t failures = (c.asInt ? 0 : 1) + (c.asByte ? 0 : 1);
        ASSERT_EQ(log.lines.size(), failures);
        for (const auto& line : log.lines) {
            EXPECT_EQ(line, RecordingReporting::Line(
                                ReportingLevelError,
                                "AbstractDatabase: value conversion failed for " + c.stored));
        }
    }
}

TEST(AbstractDatabase, WriteValueStoresTextAndDecimalNumbers) {
    RecordingReporting log;
    InMemoryDatabase db(&log, nullptr);
    // The minimum has no positive counterpart in 64 bits, so code that negates it before printing
    // would fail here.
    EXPECT_TRUE(db.writeValue("version", std::numeric_limits<std::int64_t>::min()));
    // The key is a number this time, and the read below has to find it under the same number.
    EXPECT_TRUE(db.writeValue(std::uint64_t{17}, std::string("seventeen")));
    std::string raw;
    ASSERT_TRUE(db.getKey("version", &raw).ok());
    EXPECT_EQ(raw, "-9223372036854775808");
    EXPECT_EQ(db.readValue<std::int64_t>("version"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(db.readValue<std::string>(std::uint64_t{17}), "seventeen");
    // Absent keys are not an error.
    EXPECT_EQ(db.readValue<int>("missing"), std::nullopt);
    EXPECT_TRUE(log.lines.empty());
}

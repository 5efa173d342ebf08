#include "ETWMonitorCommon/Utility/MachineData.h"

#include <gtest/gtest.h>

using machine_data::OsVersion;

TEST(OsVersion, PartsAreReadUpToTheFirstPieceThatIsNoNumber) {
    const struct {
        const char* text;
        std::uint32_t major, minor, patch;
    } cases[] = {
        {"10.15.7 19H2", 10, 15, 7},
        {"14.2.1 23C71", 14, 2, 1},
        {"13.0 22A380", 13, 0, 0},
        {"12", 12, 0, 0},
        {"", 0, 0, 0},
        {"macOS 14.1", 0, 0, 0},
        {"14..1", 14, 0, 0},
        {"14.x.1", 14, 0, 0},
        {"+5.3", 5, 3, 0},
        {"1.-1.2", 1, 4294967295u, 2},
        {"4294967295.4294967296.1", 4294967295u, 0, 0},
        {"7 8 9", 7, 8, 9},
        {"1.2.3.4", 1, 2, 3},
        {"-", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const OsVersion version{std::string(c.text)};
        EXPECT_EQ(version.text(), c.text);
        EXPECT_EQ(version.major(), c.major) << c.text;
        EXPECT_EQ(version.minor(), c.minor) << c.text;
        EXPECT_EQ(version.patch(), c.patch) << c.text;
    }
}

TEST(OsVersion, EqualityIsTextEquality) {
    EXPECT_EQ(OsVersion("14.2.1 23C71"), OsVersion("14.2.1 23C71"));
    EXPECT_FALSE(OsVersion("14.2.1 23C71") == OsVersion("14.2.1 23C72"));
    const OsVersion copy = OsVersion("11.7.10 20G1427");
    EXPECT_EQ(copy.patch(), 10u);
}

TEST(OsFamily, Names) {
    EXPECT_EQ(machine_data::osFamilyName(0), "Windows");
    EXPECT_EQ(machine_data::osFamilyName(1), "OSX");
    EXPECT_EQ(machine_data::osFamilyName(3), "Any");
    EXPECT_EQ(machine_data::osFamilyName(4), "");
    EXPECT_EQ(machine_data::osFamilyName(-1), "");
}

/*
 * Checks how a version text is split into numbers, how family numbers map to names, and how
 * version and product name are read from property lists. The list tests write their files below a
 * temporary root and call the readers without a path, so the root has to exist before the files
 * are written and last until the final read.
 */
#include "ETWMonitorCommon/Utility/MachineData.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/OsVersionLists.h"

using machine_data::OsVersion;

TEST(OsVersion, PartsAreReadUpToTheFirstPieceThatIsNoNumber) {
    // Dots and blanks both separate pieces, and parts that are not reached stay 0. In "13.0
    // 22A380" the third piece is no number as a whole, so the patch is 0 and not 22. A sign is
    // accepted, with -1 wrapping to 4294967295, but 4294967296 does not fit 32 bits and ends the
    // reading.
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
    // The numbers agree here; the build alone makes the two differ.
    EXPECT_FALSE(OsVersion("14.2.1 23C71") == OsVersion("14.2.1 23C72"));
    const OsVersion copy = OsVersion("11.7.10 20G1427");
    EXPECT_EQ(copy.patch(), 10u);
}

TEST(OsFamily, Names) {
    EXPECT_EQ(machine_data::osFamilyName(0), "Windows");
    EXPECT_EQ(machine_data::osFamilyName(1), "OSX");
    EXPECT_EQ(machine_data::osFamilyName(3), "Any");
    // Unknown numbers, negative ones included, give an empty name rather than an error.
    EXPECT_EQ(machine_data::osFamilyName(4), "");
    EXPECT_EQ(machine_data::osFamilyName(-1), "");
}

// The version lists written by Python's plistlib under a scratch root: the server list wins
// when it can be read as a dictionary, the system list is the fallback, and nothing readable
// gives empty answers.
TEST(OsVersionLists, ServerListFirstThenSystemListThenNothing) {
    const std::string system =
        "{'ProductName': 'macOS', 'ProductVersion': '14.2.1', 'ProductBuildVersion': '23C71'}";
    const std::string server =
        "{'ProductName': 'macOS Server', 'ProductVersion': '12.6', "
        "'ProductBuildVersion': '21G115'}";
    const struct {
        const char* name;
        const char* systemList;  // Python value, or null for no file
        const char* serverList;
        bool binary;
        const char* version;
        const char* productName;
    } cases[] = {
        {"system list only", system.c_str(), nullptr, false, "14.2.1 23C71", "macOS"},
        {"binary system list", system.c_str(), nullptr, true, "14.2.1 23C71", "macOS"},
        {"server list wins", system.c_str(), server.c_str(), false, "12.6 21G115", "macOS Server"},
        {"server list no dictionary", system.c_str(), "['12.6']", false, "14.2.1 23C71", "macOS"},
        {"entries missing", "{'ProductVersion': '13.0'}", nullptr, false, "13.0 ", ""},
        {"entry not text", "{'ProductVersion': 13, 'ProductName': 'macOS'}", nullptr, true, " ",
         "macOS"},
        {"no list", nullptr, nullptr, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that no list from the case before can serve as the
        // fallback.
        test_support::TempRoot root;
        if (c.systemList != nullptr) {
            test_support::writeOsVersionList(root, "SystemVersion", c.systemList, c.binary);
        }
        if (c.serverList != nullptr) {
            test_support::writeOsVersionList(root, "ServerVersion", c.serverList, c.binary);
        }
        const machine_data::OsVersion version = machine_data::readOsVersion();
        // The text is version, blank, build. A missing build therefore leaves "13.0 ", and two
        // unusable entries leave a single blank, while no list at all gives empty text.
        EXPECT_EQ(version.text(), c.version);
        const std::optional<std::string> productName = machine_data::readOsProductName();
        // Holds a value even without any list; the string inside is then empty.
        ASSERT_TRUE(productName.has_value());
        EXPECT_EQ(*productName, c.productName);
    }
}

TEST(OsVersionLists, AListThatIsNoPropertyListIsSkipped) {
    test_support::TempRoot root;
    test_support::writeOsVersionList(
        root, "SystemVersion",
        "{'ProductName': 'macOS', 'ProductVersion': '10.15.7', 'ProductBuildVersion': '19H2'}");
    // The XML breaks off after a key. Readable, this list would win over the system list.
    test_support::writeFile(root / "/System/Library/CoreServices/ServerVersion.plist",
                            "<plist version=\"1.0\"><dict><key>ProductVersion</key>");
    const machine_data::OsVersion version = machine_data::readOsVersion();
    EXPECT_EQ(version.text(), "10.15.7 19H2");
    EXPECT_EQ(version.minor(), 15u);
}

#include "ETWMonitorCommon/Utility/BuildInfo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

TEST(BuildInfo, VersionTexts) {
    EXPECT_EQ(build_info::versionString(),
              fmt::format("{}.{}.{}.{}", build_info::versionMajor(), build_info::versionMinor(),
                          build_info::versionBuild(), build_info::versionRevision()));
    EXPECT_EQ(build_info::versionString(), "3.0.5767.0");
    EXPECT_EQ(build_info::versionWString(), L"3.0.5767.0");
    EXPECT_EQ(build_info::versionMajorMinor(), "3.0");
}

TEST(BuildInfo, LegacyProductElementValues) {
    EXPECT_EQ(
        fmt::format("{} {:x} {} {:x} 0", build_info::versionString(), build_info::productDxCode(),
                    build_info::productType(), build_info::productCode()),
        "3.0.5767.0 142 BETA be1a 0");
}

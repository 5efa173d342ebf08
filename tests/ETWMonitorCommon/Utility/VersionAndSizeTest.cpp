#include "ETWMonitorCommon/Utility/VersionAndSize.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseVersion, Table) {
    using V = utils::FourPartVersion;
    struct Case {
        const char* text;
        std::optional<V> expected;
    };
    const Case cases[] = {
        {"3.0.5767.0", V{3, 0, 5767, 0}},
        {"1.2.3.4", V{1, 2, 3, 4}},
        {"1.2.3", V{1, 2, 3, 0}},
        {"1.2.0.4", std::nullopt},
        {"1.2", std::nullopt},
        {"3.0", std::nullopt},
        {"0.1.2.3", std::nullopt},
        {"1.2.3.4.5", V{1, 2, 3, 4}},
        {"1.x.3", V{1, 0, 3, 0}},
        {"70000.0.1.0", V{4464, 0, 1, 0}},
        {"1..2.3", V{1, 2, 3, 0}},
        {" 2.-1.7b.99999999999", V{2, 65535, 7, 0}},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::parseVersion(c.text), c.expected) << c.text;
    }
}

TEST(GibiBytes, BothWays) {
    EXPECT_DOUBLE_EQ(utils::bytesToGiB(1610612736), 1.5);
    EXPECT_DOUBLE_EQ(utils::bytesToGiB(-1073741824), -1.0);
    EXPECT_EQ(utils::gibToBytes(1.5), 1610612736);
    EXPECT_EQ(utils::gibToBytes(1e-10), 0);
    EXPECT_EQ(utils::gibToBytes(-0.5), -536870912);
}

}  // namespace

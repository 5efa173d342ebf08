#include "ETWMonitorCommon/Utility/RawPacketUtils.h"

#include <gtest/gtest.h>

TEST(RawPacketUtils, ProcessDllsNames) {
    const std::pair<int, std::optional<std::string>> cases[] = {
        {0, "None"},       {1, "All"},         {2, "Untrusted"},
        {3, std::nullopt}, {-1, std::nullopt}, {256, std::nullopt},  // not folded into a byte
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(utils::rawpackets::processDllsName(value), name) << value;
    }
}

#include "legacy/OsFormat.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(OsFormat, FormatsTextsOfEveryLengthAroundTheGrowthSteps) {
    for (const std::size_t length : {0u, 98u, 99u, 100u, 199u, 5000u}) {
        const std::string expected(length, 'q');
        char* text = nullptr;
        EXPECT_EQ(FormatAllocArgs(&text, "%s", expected.c_str()), static_cast<int>(length));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, expected);
        std::free(text);
    }
}

}  // namespace

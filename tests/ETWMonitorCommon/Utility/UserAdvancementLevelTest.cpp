#include "ETWMonitorCommon/Utility/UserAdvancementLevel.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace {

TEST(UserAdvancementLevel, WrittenAsText) {
    JsonSerializer json(true, "");
    json.beginArray();
    for (int level : {0, 1, 2, 7}) {
        json.nextElement();
        json << static_cast<UserAdvancementLevel>(level);
    }
    json.endArray();
    EXPECT_EQ(json.str(), "[\"IT Admin\",\"Security Admin\",\"Security Operation Center\",\"7\"]");
}

}  // namespace

#include "ETWMonitorCommon/Utility/EnvironmentExpansion.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ScopedEnvironment.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

TEST(ExpandEnvironmentVariables, NarrowAndWideAlike) {
    test_support::ScopedEnvironment env;
    env.set("HOME", "/Users/a").set("X", "1").set("Y", std::nullopt).set("Xy", std::nullopt);
    env.set("V\xC3\xA9", "accent").set("W", "\xC3\xA9");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"~", "/Users/a"},
        {"~/x", "/Users/a/x"},
        {"~x", "/Users/ax"},
        {"a~b", "a~b"},
        {"$X/$Y/z", "1//z"},
        {"${X}y", "1y"},
        {"$Xy", ""},
        {"$X_y", "1_y"},
        {"a$", "a"},
        {"$/", "/"},
        {"${X", "1"},
        {"${X}${X}$$X", "111"},
        {"${}z", "z"},
        {"$W", "\xC3\xA9"},
        {"~$X", "/Users/a1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::expandEnvironmentVariables(std::string(c.in)), c.out) << c.in;
        EXPECT_EQ(utils::expandEnvironmentVariables(utils::utf8ToWide(c.in)),
                  utils::utf8ToWide(c.out))
            << c.in;
    }
    // A byte from 0x80 on ends a narrow name, so "$V" followed by é looks up V.
    env.set("V", "v");
    EXPECT_EQ(utils::expandEnvironmentVariables(std::string("$V\xC3\xA9")), "v\xC3\xA9");
    EXPECT_EQ(utils::expandEnvironmentVariables(std::wstring(L"${V\u00e9}")), L"accent");
}

}  // namespace

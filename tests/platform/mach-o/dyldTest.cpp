#include "platform/mach-o/dyld.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mach-o/dyld_control.h"

namespace {

class NSGetExecutablePath : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setExecutablePath(std::nullopt); }
};

TEST_F(NSGetExecutablePath, ReportsTheKernelsViewOfTheExecutable) {
    char expected[4096];
    const ssize_t n = ::readlink("/proc/self/exe", expected, sizeof(expected));
    ASSERT_GT(n, 0);
    char buf[4096];
    uint32_t size = sizeof(buf);
    ASSERT_EQ(_NSGetExecutablePath(buf, &size), 0);
    EXPECT_EQ(std::string(buf), std::string(expected, static_cast<std::size_t>(n)));
}

TEST_F(NSGetExecutablePath, TooSmallBufferGetsTheSizeNeededAndStaysUntouched) {
    const std::string path = "/opt/norv/bin/norvs_hva";  // 23 bytes, 24 with the terminator
    platform_control::setExecutablePath(path);
    struct Case {
        uint32_t size;
        int result;
        uint32_t sizeAfter;
    };
    for (const Case& c : {Case{0, -1, 24}, Case{23, -1, 24}, Case{24, 0, 24}, Case{100, 0, 100}}) {
        std::vector<char> buf(100, 'x');
        uint32_t size = c.size;
        EXPECT_EQ(_NSGetExecutablePath(buf.data(), &size), c.result) << c.size;
        EXPECT_EQ(size, c.sizeAfter) << c.size;
        if (c.result == 0) {
            EXPECT_STREQ(buf.data(), path.c_str());
        } else {
            EXPECT_EQ(buf[0], 'x') << c.size;
        }
    }
}

TEST_F(NSGetExecutablePath, FailsWhenThePathCannotBeFound) {
    platform_control::setExecutablePath("");
    char buf[64];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(_NSGetExecutablePath(buf, &size), -1);
    EXPECT_EQ(size, 0u);
}

}  // namespace

#include "libwardhook/util/LogName.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

// The local time of the name, in a zone set for the test and put back afterwards.
class LogNameInZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) {
            saved_ = zone;
        }
        setenv("TZ", "UTC-2", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LogNameInZone, NamesThePidAndTheLocalTime) {
    // 2024-02-29 21:59:58 UTC is 23:59:58 two hours east.
    EXPECT_EQ(macOS_hips::get_logname(4711, 1709243998),
              "/Library/Logs/hips[4711] 29.02.2024 23:59:58.log");
    const std::string now = macOS_hips::get_logname();
    EXPECT_TRUE(
        std::regex_match(now, std::regex(R"(/Library/Logs/hips\[)" + std::to_string(getpid()) +
                                         R"(\] \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.log)")))
        << now;
}

}  // namespace

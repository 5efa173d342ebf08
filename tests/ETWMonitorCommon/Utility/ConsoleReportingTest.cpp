#include "ETWMonitorCommon/Utility/ConsoleReporting.h"

#include <boost/regex.hpp>
#include <cstdio>

#include <gtest/gtest.h>

namespace {

std::string printed(bool timestamps, bool levelNames, int level, const std::string& message) {
    utils::ConsoleReporting console(ReportingLevelDebug, timestamps, levelNames);
    testing::internal::CaptureStdout();
    console.report(level, message);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ConsoleReporting, LineForms) {
    EXPECT_EQ(printed(false, true, ReportingLevelError, "bare"), "bare\n");
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [0-9a-f]{5,} )";
    EXPECT_TRUE(boost::regex_match(printed(true, false, ReportingLevelError, "m"),
                                   boost::regex(stamp + ": m\n")));
    EXPECT_TRUE(boost::regex_match(printed(true, true, ReportingLevelCritical, "m"),
                                   boost::regex(stamp + "Critical: m\n")));
}

TEST(ConsoleReporting, ThreadIdIsHexOfAtLeastFiveDigits) {
    EXPECT_TRUE(boost::regex_match(utils::threadIdText(), boost::regex("[0-9a-f]{5,}")));
}

}  // namespace

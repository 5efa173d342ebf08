/*
 * Checks the form of the lines ConsoleReporting prints by capturing standard output, and that
 * output which cannot be written is dropped without an exception.
 */
#include "ETWMonitorCommon/Utility/ConsoleReporting.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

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
    // Without timestamps the line is the bare message, even though level names are switched on.
    EXPECT_EQ(printed(false, true, ReportingLevelError, "bare"), "bare\n");
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [0-9a-f]{5,} )";
    EXPECT_TRUE(boost::regex_match(printed(true, false, ReportingLevelError, "m"),
                                   boost::regex(stamp + ": m\n")));
    EXPECT_TRUE(boost::regex_match(printed(true, true, ReportingLevelCritical, "m"),
                                   boost::regex(stamp + "Critical: m\n")));
}

// Standard output on a full disk loses the messages and nothing else; the caller is
// whatever thread logged. A line longer than the stream's buffer comes up short at once.
TEST(ConsoleReporting, AFullOutputLosesMessagesWithoutThrowing) {
    // Earlier text goes to the real output first. The duplicate keeps that output reachable until
    // it is put back.
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(kept, 0);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, STDOUT_FILENO), STDOUT_FILENO);
    ::close(full);
    std::vector<std::string> thrown;
    for (const bool timestamps : {true, false}) {
        utils::ConsoleReporting console(ReportingLevelDebug, timestamps, true);
        // The long line fails inside report(), while the short one may sit in the buffer until a
        // later flush.
        for (const std::size_t length : {8192U, 10U}) {
            try {
                console.report(ReportingLevelError, std::string(length, 'c'));
            } catch (const std::exception& e) {
                // Collected instead of asserted here, because a failure message would itself go to
                // the full device.
                thrown.push_back(e.what());
            }
        }
    }
    // Done before the real output returns. The failed writes set the stream's error flag, which
    // later tests would otherwise inherit.
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(kept, STDOUT_FILENO);
    ::close(kept);
    EXPECT_EQ(thrown, std::vector<std::string>{});
}

TEST(ConsoleReporting, ThreadIdIsHexOfAtLeastFiveDigits) {
    EXPECT_TRUE(boost::regex_match(utils::threadIdText(), boost::regex("[0-9a-f]{5,}")));
}

}  // namespace

#include "libwardhook/process/CWDTracker.h"

#include <gtest/gtest.h>

#include "platform/libproc/libproc_control.h"

namespace {

using platform_control::FakeProcess;

// A table whose working directories a test can change between questions.
class CWDTracker : public ::testing::Test {
protected:
    void SetUp() override {
        platform_control::setFakeProcessTable([this] { return table; });
    }
    void TearDown() override { platform_control::clearFakeProcesses(); }

    std::vector<FakeProcess> table{{.pid = 1, .ppid = 0, .cwd = "/"},
                                   {.pid = 10, .ppid = 1, .cwd = "/home/ann"},
                                   {.pid = 11, .ppid = 10, .cwd = "/srv"},
                                   {.pid = 12, .ppid = 10}};  // directory not given
    macOS_hips::CWDTracker tracker;
};

TEST_F(CWDTracker, LearnsFromTheKernelAndFromForks) {
    EXPECT_TRUE(tracker.add_process(10));
    EXPECT_FALSE(tracker.add_process(12));
    EXPECT_EQ(tracker.get_cwd(12), std::nullopt);
    // A child starts in its parent's directory, whatever the kernel says of it.
    EXPECT_TRUE(tracker.add_process(11, 10));
    EXPECT_EQ(tracker.get_cwd(11), "/home/ann");
    // A fork whose parent has no entry asks the kernel about the child.
    table[2].cwd = "/var";
    EXPECT_TRUE(tracker.add_process(11, 99));
    EXPECT_EQ(tracker.get_cwd(11), "/var");
    EXPECT_FALSE(tracker.add_process(12, 98));
}

TEST_F(CWDTracker, ChdirExitAndAskingAgain) {
    tracker.chdir(10, "relative/as/given");
    EXPECT_EQ(tracker.get_cwd(10), "relative/as/given");
    tracker.process_exit(10);
    EXPECT_EQ(tracker.get_cwd(10), "/home/ann");  // asked the kernel again
    // A directory the kernel did not give leaves no entry, so the next question asks.
    EXPECT_EQ(tracker.get_cwd(12), std::nullopt);
    table[3].cwd = "/tmp";
    EXPECT_EQ(tracker.get_cwd(12), "/tmp");
    table[3].cwd = "/elsewhere";
    EXPECT_EQ(tracker.get_cwd(12), "/tmp");  // now remembered
}

TEST_F(CWDTracker, DiscoveryStartsAfresh) {
    tracker.chdir(77, "/gone");
    tracker.discover_cwds();
    EXPECT_EQ(tracker.get_cwd(11), "/srv");
    table.clear();  // from here on the kernel knows nothing
    EXPECT_EQ(tracker.get_cwd(77), std::nullopt);
    EXPECT_EQ(tracker.get_cwd(1), "/");
    EXPECT_EQ(tracker.get_cwd(10), "/home/ann");
    EXPECT_EQ(tracker.get_cwd(12), std::nullopt);
    // The table's all-zero records stand for pid 0, whose directory is the root.
    EXPECT_EQ(tracker.get_cwd(0), "/");
}

}  // namespace

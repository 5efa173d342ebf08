#include "libwardhook/kill/DelegateDetector.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using test_support::TempDir;
using test_support::writeFile;

std::string launchdList(const std::string& label) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>Label</key><string>" +
           label +
           "</string>\n"
           "<key>ProgramArguments</key><array><string>/usr/local/bin/agent</string></array>\n"
           "</dict></plist>\n";
}

class DelegateDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.path() / "agent.plist", launchdList("com.example.agent"));
        writeFile(dir.path() / "other.plist", launchdList("com.example.other"));
    }

    std::string cwd() const { return dir.path().string(); }
    std::string plist(const std::string& name) const { return (dir.path() / name).string(); }

    static EventVariant exec(std::int32_t pid, std::string path, std::vector<std::string> argv,
                             std::optional<std::string> cwd) {
        return ExecveEvent(pid, {}, std::nullopt, std::move(path), std::move(argv), std::move(cwd));
    }

    // The loader that the start of the label is attributed to.
    std::optional<std::int32_t> start(const std::string& label, std::int32_t pid = 900) {
        EventVariant event = exec(pid, "/usr/libexec/xpcproxy", {"xpcproxy", label}, "/");
        detector.process_event(event);
        return std::get<ExecveEvent>(event).suspected_pid;
    }

    TempDir dir;
    DelegateDetector detector;
};

TEST_F(DelegateDetectorTest, AServiceStartIsAttributedToTheLaunchctlThatLoadedIt) {
    EventVariant load =
        exec(100, "/bin/launchctl", {"launchctl", "load", "-w", plist("agent.plist")}, cwd());
    detector.process_event(load);
    EXPECT_FALSE(std::get<ExecveEvent>(load).suspected_pid);

    EXPECT_EQ(start("com.example.other"), std::nullopt);
    EXPECT_EQ(start("com.example.agent"), 100);
    // One load, one start.
    EXPECT_EQ(start("com.example.agent"), std::nullopt);
}

TEST_F(DelegateDetectorTest, LoadersOfOneLabelAreMatchedOldestFirst) {
    for (const std::int32_t pid : {100, 200}) {
        EventVariant load =
            exec(pid, "/bin/launchctl", {"launchctl", "load", "agent.plist"}, cwd());
        detector.process_event(load);
    }
    EXPECT_EQ(start("com.example.agent"), 100);
    EXPECT_EQ(start("com.example.agent"), 200);
    EXPECT_EQ(start("com.example.agent"), std::nullopt);
}

TEST_F(DelegateDetectorTest, OneLoadOfSeveralListsSkippingWhatIsNoList) {
    ASSERT_EQ(mkfifo(plist("fifo.plist").c_str(), 0600), 0);  // must not stall the thread
    EventVariant load = exec(100, "/bin/launchctl",
                             {"launchctl", "load", "", "-F", "missing.plist", "fifo.plist",
                              "agent.plist", "./other.plist"},
                             cwd());
    detector.process_event(load);
    EXPECT_EQ(start("com.example.other"), 100);
    EXPECT_EQ(start("com.example.agent"), 100);
}

TEST_F(DelegateDetectorTest, OnlyAnExactLaunchctlLoadWithAWorkingDirectoryCounts) {
    const std::string list = plist("agent.plist");
    const EventVariant ignored[] = {
        exec(1, "/bin/launchctl", {"launchctl", "load", list}, std::nullopt),
        exec(2, "/bin/../bin/launchctl", {"launchctl", "load", list}, cwd()),
        exec(3, "/usr/bin/launchctl", {"launchctl", "load", list}, cwd()),
        exec(4, "/bin/launchctl", {"launchctl", "unload", list}, cwd()),
        exec(5, "/bin/launchctl", {"launchctl", "LOAD", list}, cwd()),
        exec(6, "/bin/launchctl", {"launchctl", "load"}, cwd()),
        exec(7, "/bin/launchctl", {"launchctl", "-w", "load", list}, cwd()),
    };
    for (EventVariant event : ignored) {
        detector.process_event(event);
    }
    EXPECT_EQ(start("com.example.agent"), std::nullopt);

    // The service start must be spelled exactly, too.
    EventVariant load = exec(8, "/bin/launchctl", {"launchctl", "load", list}, cwd());
    detector.process_event(load);
    for (EventVariant event :
         {exec(9, "/usr/libexec/../libexec/xpcproxy", {"xpcproxy", "com.example.agent"}, "/"),
          exec(9, "/usr/libexec/xpcproxy", {"com.example.agent"}, "/")}) {
        detector.process_event(event);
        EXPECT_FALSE(std::get<ExecveEvent>(event).suspected_pid);
    }
    EXPECT_EQ(start("com.example.agent"), 8);
}

TEST_F(DelegateDetectorTest, ALoaderThatEndsFirstIsForgotten) {
    for (const std::int32_t pid : {100, 200, 300}) {
        EventVariant load =
            exec(pid, "/bin/launchctl", {"launchctl", "load", "agent.plist", "other.plist"}, cwd());
        detector.process_event(load);
    }
    EventVariant exit = ExitEvent(100, {}, std::nullopt);
    detector.process_event(exit);
    EventVariant killed = KilledEvent(200, {}, std::nullopt, 1);  // 200 was killed
    detector.process_event(killed);
    EXPECT_EQ(start("com.example.agent"), 300);
    EXPECT_EQ(start("com.example.other"), 300);
    EXPECT_EQ(start("com.example.other"), std::nullopt);
}

// Spawns load and start services as execs do, under the new process's pid.
TEST_F(DelegateDetectorTest, SpawnsAreTreatedAsExecsOfTheNewProcess) {
    EventVariant load = PosixSpawnEvent(1, {}, std::nullopt, 100, "/bin/launchctl",
                                        {"launchctl", "load", "agent.plist"}, cwd());
    detector.process_event(load);
    EventVariant started = PosixSpawnEvent(1, {}, std::nullopt, 900, "/usr/libexec/xpcproxy",
                                           {"xpcproxy", "com.example.agent"}, std::nullopt);
    detector.process_event(started);
    EXPECT_EQ(std::get<PosixSpawnEvent>(started).suspected_pid, 100);
}

}  // namespace
}  // namespace macOS_hips

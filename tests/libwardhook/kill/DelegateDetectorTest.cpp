/*
 * Feeds made-up process events to a DelegateDetector and checks which launchctl process a later
 * service start is blamed on. A load event names property lists that really exist in a temporary
 * folder, and the detector reads their labels; an xpcproxy event then names a label, and the
 * detector writes the loader's pid into that same event as suspected_pid. The detector remembers
 * loads between events and a matched start uses one up, so the order of calls within a test is
 * part of what it checks. No launchctl or xpcproxy is run. The last two tests also watch file
 * opens and the log to check the limits on how much one load may read.
 */
#include "libwardhook/kill/DelegateDetector.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/FolderOpenCount.h"
#include "libwardhook/util/FileUtils.h"
#include "support/CapturedLog.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using test_support::FolderOpenCount;
using test_support::TempDir;
using test_support::writeFile;

// The padding goes into the Comment value, so a test can set a list's size without touching its
// label. The label is inserted unescaped and must hold no XML markup.
std::string launchdList(const std::string& label, std::size_t padding = 0) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>Label</key><string>" +
           label +
           "</string>\n"
           "<key>ProgramArguments</key><array><string>/usr/local/bin/agent</string></array>\n"
           "<key>Comment</key><string>" +
           std::string(padding, 'x') +
           "</string>\n"
           "</dict></plist>\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after the start of a match, so overlapping matches count
    // too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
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
        // Asking changes the detector: a start that finds a loader uses that load up, so a second
        // call with the same label gives the next loader or none. The answer is written into the
        // event passed in, which is why it is read back from the same variable.
        EventVariant event = exec(pid, "/usr/libexec/xpcproxy", {"xpcproxy", label}, "/");
        detector.process_event(event);
        return std::get<ExecveEvent>(event).suspected_pid;
    }

    TempDir dir;
    DelegateDetector detector;
};

std::string listName(std::size_t i) {
    return "l" + std::to_string(i) + ".plist";
}
std::string listLabel(std::size_t i) {
    return "com.example.l" + std::to_string(i);
}

TEST_F(DelegateDetectorTest, AServiceStartIsAttributedToTheLaunchctlThatLoadedIt) {
    EventVariant load =
        exec(100, "/bin/launchctl", {"launchctl", "load", "-w", plist("agent.plist")}, cwd());
    detector.process_event(load);
    EXPECT_FALSE(std::get<ExecveEvent>(load).suspected_pid);

    // A start of a label that nobody loaded finds no loader and leaves the pending load for the
    // next line.
    EXPECT_EQ(start("com.example.other"), std::nullopt);
    EXPECT_EQ(start("com.example.agent"), 100);
    // One load, one start.
    EXPECT_EQ(start("com.example.agent"), std::nullopt);
}

TEST_F(DelegateDetectorTest, LoadersOfOneLabelAreMatchedOldestFirst) {
    for (const std::int32_t pid : {100, 200}) {
        // The list is named relative to the working directory given in the event, not to that of
        // the test process.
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
    // The names to skip come before the two real lists, so the starts below also show that an
    // empty, missing or non-regular name does not end the load. The option -F is no list either.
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
    // Each entry departs from a load that counts in one respect: no working directory, an
    // unnormalized or different program path, another or differently cased subcommand, no list, or
    // an option ahead of the subcommand. The pids differ, so a failure shows which entry was
    // wrongly accepted.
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
    // Pid 8 is still there to be matched, so the two misspelled starts did not use its load up.
    EXPECT_EQ(start("com.example.agent"), 8);
}

TEST_F(DelegateDetectorTest, ALoaderThatEndsFirstIsForgotten) {
    // Each label now has three loaders waiting, in the order 100, 200, 300.
    for (const std::int32_t pid : {100, 200, 300}) {
        EventVariant load =
            exec(pid, "/bin/launchctl", {"launchctl", "load", "agent.plist", "other.plist"}, cwd());
        detector.process_event(load);
    }
    EventVariant exit = ExitEvent(100, {}, std::nullopt);
    detector.process_event(exit);
    EventVariant killed = KilledEvent(200, {}, std::nullopt, 1);  // 200 was killed
    detector.process_event(killed);
    // Without the exit and the kill the oldest loader, 100, would be the answer. Both lists are
    // asked for because a loader has to vanish from every label it loaded.
    EXPECT_EQ(start("com.example.agent"), 300);
    EXPECT_EQ(start("com.example.other"), 300);
    EXPECT_EQ(start("com.example.other"), std::nullopt);
}

// Spawns load and start services as execs do, under the new process's pid.
TEST_F(DelegateDetectorTest, SpawnsAreTreatedAsExecsOfTheNewProcess) {
    // Pid 1 is the spawning process and 100 the new one; the result must be 100. The spawn of
    // xpcproxy below carries no working directory, which only a load needs.
    EventVariant load = PosixSpawnEvent(1, {}, std::nullopt, 100, "/bin/launchctl",
                                        {"launchctl", "load", "agent.plist"}, cwd());
    detector.process_event(load);
    EventVariant started = PosixSpawnEvent(1, {}, std::nullopt, 900, "/usr/libexec/xpcproxy",
                                           {"xpcproxy", "com.example.agent"}, std::nullopt);
    detector.process_event(started);
    EXPECT_EQ(std::get<PosixSpawnEvent>(started).suspected_pid, 100);
}

// A load may name one list thousands of times and under many spellings, and more lists than
// the bound: each file is read once, the first kMaxLoadLists names are looked up, and one
// warning counts the names left.
TEST_F(DelegateDetectorTest, ALoadReadsEachFileOnceAndLooksUpAtMostTheBoundsNames) {
    constexpr std::size_t kLists = kMaxLoadLists + 5;
    // The folder has to exist for the spelling sub/../agent.plist to resolve.
    std::filesystem::create_directory(dir.path() / "sub");
    std::vector<std::string> argv{"launchctl", "load"};
    // Repeats of one spelling take a single place within the bound; otherwise these 2000 would use
    // up places that the numbered lists are expected to get.
    argv.insert(argv.end(), 2000, "agent.plist");
    // Three more names of the one file: read no more, looked up all the same.
    argv.insert(argv.end(), {"./agent.plist", "sub/../agent.plist", plist("agent.plist")});
    for (std::size_t i = 0; i < kLists; ++i) {
        writeFile(dir.path() / listName(i), launchdList(listLabel(i)));
        argv.insert(argv.end(), 3, listName(i));
    }
    // Four spellings of agent.plist take four places, leaving kMaxLoadLists - 4 for the numbered
    // lists. Of the kMaxLoadLists + 5 written, 9 are therefore left out, the number the warning
    // must give.
    constexpr std::size_t kRead = kMaxLoadLists - 4;  // the lists within the bound

    // The watch starts only after the lists are written, so that the opens made by writing them
    // are not counted.
    FolderOpenCount count(dir.path());
    test_support::CapturedLog log;
    EventVariant load = exec(100, "/bin/launchctl", argv, cwd());
    detector.process_event(load);
    count.collect();
    const auto& opens = count.opens;

    EXPECT_EQ(opens.at("agent.plist"), 1);
    for (std::size_t i = 0; i < kLists; ++i) {
        SCOPED_TRACE(listName(i));
        const auto opened = opens.find(listName(i));
        // A file that was not opened has no entry in the map, which stands for zero opens.
        EXPECT_EQ(opened == opens.end() ? 0 : opened->second, i < kRead ? 1 : 0);
        EXPECT_EQ(start(listLabel(i)), i < kRead ? std::optional<std::int32_t>(100) : std::nullopt);
    }
    EXPECT_EQ(start("com.example.agent"), 100);
    // The detector's name appears once in the log if there was one warning for the whole load
    // rather than one for each name left.
    EXPECT_EQ(occurrences(log.out.str(), "DelegateDetector"), 1u) << log.out.str();
    EXPECT_NE(log.out.str().find("pid 100 left " + std::to_string(kLists - kRead) + " of"),
              std::string::npos)
        << log.out.str();
}

// The bytes of one load: a list that would take it past the bound ends it, a list too large
// to parse is not read and takes nothing from the bound.
TEST(DelegateDetectorBytes, ALoadStopsAtTheListThatWouldPassTheBound) {
    const TempDir dir;
    constexpr std::size_t kPadding = 3000;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        writeFile(dir.path() / listName(i), launchdList(listLabel(i), kPadding));
        // The four labels are equally long, so the lists have the same size and the last one
        // measured stands for each.
        size = std::filesystem::file_size(dir.path() / listName(i));
    }
    // A sparse list one byte above what is read, and one that fits after the stop.
    writeFile(dir.path() / "huge.plist", launchdList("com.example.huge"));
    // Growing the file only moves its end, so it passes the size limit without that much data
    // being written.
    std::filesystem::resize_file(dir.path() / "huge.plist", kMaxLoadedFileSize + 1);
    writeFile(dir.path() / "small.plist", launchdList("com.example.small"));
    // Room for two and a half padded lists: the first two take 2 * size, and the third would make
    // it 3 * size. The limit of 64 lists is far above the six names given, so only the bytes can
    // stop this load.
    DelegateDetector detector(LoadBounds{.lists = 64, .bytes = 2 * size + size / 2});

    FolderOpenCount count(dir.path());
    test_support::CapturedLog log;
    // The oversized list comes first: if its size counted towards the bound, the two lists after
    // it would not be read.
    EventVariant load = ExecveEvent(100, {}, std::nullopt, "/bin/launchctl",
                                    {"launchctl", "load", "huge.plist", listName(0), listName(1),
                                     listName(2), listName(3), "small.plist"},
                                    dir.path().string());
    detector.process_event(load);
    count.collect();
    const auto& opens = count.opens;

    std::uint64_t bytes = 0;
    for (const auto& [name, opened] : opens) {
        bytes += static_cast<std::uint64_t>(opened) * std::filesystem::file_size(dir.path() / name);
    }
    EXPECT_EQ(bytes, 2 * size);
    // The exact map also shows that the oversized list was not even opened, and neither was
    // anything after the stop.
    EXPECT_EQ(opens, (std::map<std::string, int>{{listName(0), 1}, {listName(1), 1}}));
    const auto started = [&](const std::string& label) {
        EventVariant event =
            ExecveEvent(900, {}, std::nullopt, "/usr/libexec/xpcproxy", {"xpcproxy", label}, "/");
        detector.process_event(event);
        return std::get<ExecveEvent>(event).suspected_pid.has_value();
    };
    EXPECT_TRUE(started(listLabel(0)));
    EXPECT_TRUE(started(listLabel(1)));
    // small.plist would fit in the half list of room that remains, but it comes after the list
    // that ended the load.
    for (const std::string& label : {listLabel(2), listLabel(3), std::string("com.example.small"),
                                     std::string("com.example.huge")}) {
        EXPECT_FALSE(started(label)) << label;
    }
    EXPECT_EQ(occurrences(log.out.str(), "DelegateDetector"), 1u) << log.out.str();
    // The three left are the third and fourth padded lists and small.plist; the oversized one is
    // not among them.
    EXPECT_NE(log.out.str().find("left 3 of"), std::string::npos) << log.out.str();
}

}  // namespace
}  // namespace macOS_hips

#include "ETWMonitorCommon/Utility/FileLogReporting.h"

#include <boost/regex.hpp>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"
#include "platform/sigar/sigar_control.h"
#include "support/FakeEnvironment.h"
#include "support/TempRoot.h"
#include "support/TestPaths.h"

namespace {

namespace sfs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;
using utils::FileLogReporting;

utils::TimePoint localTime(int year, int month, int day, int hour = 10) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return *utils::fromTm(tm, true);
}

// A data folder under a scratch root, the machine figures of the fixture files, and a
// clock the test sets.
class FileLogTest : public ::testing::Test {
protected:
    FileLogTest() {
        platform_control::setSigarSources(test_support::dataPath("sigar/cpuinfo"),
                                          test_support::dataPath("sigar/meminfo"));
    }
    ~FileLogTest() override { platform_control::setSigarSources(std::nullopt, std::nullopt); }

    ConfigurationManager& configure(const std::string& agentSettings) {
        sfs::create_directories(root.bundle());
        writeFile(root.bundle() / "hvconnector.ini", "[Agent]\n" + agentSettings);
        config = std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent,
                                                        std::nullopt, std::nullopt, &environment);
        return *config;
    }
    std::unique_ptr<FileLogReporting> makeSink(const std::string& agentSettings = "") {
        return std::make_unique<FileLogReporting>(&configure(agentSettings), "Agent", std::nullopt,
                                                  std::nullopt, [this] { return now; });
    }
    sfs::path logs() const { return root.agentDataDir() / "Logs"; }
    sfs::path logFile(const char* date) const {
        return logs() / fmt::format("norvs_hva-{}.log", date);
    }
    std::vector<std::string> logNames() const {
        std::vector<std::string> names;
        for (const auto& entry : sfs::directory_iterator(logs())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void oldFile(const std::string& name, int ageDays) {
        writeFile(logs() / name, "old\n");
        sfs::last_write_time(logs() / name,
                             sfs::file_time_type::clock::now() - std::chrono::hours(24 * ageDays));
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    std::unique_ptr<ConfigurationManager> config;
    utils::TimePoint now = localTime(2025, 3, 7);
};

const boost::regex kLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [0-9a-f]{5,} (Debug|Info|Error|Critical|Persistent): .*)");

using test_support::splitLines;

TEST_F(FileLogTest, FirstMessageStartsTheDaysFileWithTheHeader) {
    auto sink = makeSink();
    EXPECT_TRUE(sfs::is_directory(logs()));
    sink->reportIfEnabled(ReportingLevelDebug, "not at level 1");
    EXPECT_FALSE(sfs::exists(logFile("2025-03-07")));
    sink->reportIfEnabled(ReportingLevelInfo, "hello");

    const std::string text = readFile(logFile("2025-03-07"));
    const std::string id = makeTelemetryClientIdentification(nullptr).machineId;
    const boost::regex header(
        R"(Version: 3\.0\.5767 \([A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\)
Compiled with: .+ Version: .+
Npm: .*
HardwareInfo: CPU: IntelCore\(TM\) i7-9750H CPU @ 2\.60GHz, cores: 4, RAM: 16GB
TelemetryId: Server )" +
        id + R"(
2025-03-07 10:00:00 [0-9a-f]{5,} Info: hello
)");
    EXPECT_TRUE(boost::regex_match(text, header)) << text;
}

TEST_F(FileLogTest, TelemetryIdentifierIsTheHostNameHash) {
    const std::string expected = test_support::runPython(
        "import hashlib, socket\n"
        "print(hashlib.sha1(socket.gethostname().encode('utf-32-le')).hexdigest())\n");
    const telemetry::TelemetryClientIdentification id = makeTelemetryClientIdentification(nullptr);
    EXPECT_EQ(id.application, ApplicationKind::Server);
    EXPECT_EQ(id.machineId + "\n", expected);
}

TEST_F(FileLogTest, NoHeaderWithoutMachineFigures) {
    platform_control::setSigarSources("/nonexistent", test_support::dataPath("sigar/meminfo"));
    auto sink = makeSink();
    sink->report(ReportingLevelError, "x");
    EXPECT_TRUE(
        boost::regex_match(readFile(logFile("2025-03-07")), boost::regex(R"(.* Error: x\n)")));
}

TEST_F(FileLogTest, EachDateGetsItsOwnFile) {
    auto sink = makeSink();
    sink->report(ReportingLevelInfo, "one");
    now = localTime(2025, 3, 7, 23);
    sink->report(ReportingLevelInfo, "two");
    now = localTime(2025, 3, 8, 0);
    sink->report(ReportingLevelInfo, "three");
    // A month later on the same day of the month: a new file, not the old one.
    now = localTime(2025, 4, 8);
    sink->report(ReportingLevelInfo, "four");

    EXPECT_EQ(logNames(),
              (std::vector<std::string>{"norvs_hva-2025-03-07.log", "norvs_hva-2025-03-08.log",
                                        "norvs_hva-2025-04-08.log"}));
    const auto first = splitLines(readFile(logFile("2025-03-07")));
    ASSERT_EQ(first.size(), 7u);
    EXPECT_TRUE(first[0].starts_with("Version: "));
    EXPECT_TRUE(boost::regex_match(first[5], kLine));
    EXPECT_TRUE(first[6].ends_with("Info: two"));
    for (const char* date : {"2025-03-08", "2025-04-08"}) {
        const auto lines = splitLines(readFile(logFile(date)));
        ASSERT_EQ(lines.size(), 6u) << date;
        EXPECT_TRUE(lines[0].starts_with("Version: "));
    }
}

TEST_F(FileLogTest, NewDayPrunesOldestFilesOfTheStem) {
    auto sink = makeSink("LogFilesInHistory=3\n");
    oldFile("NORVS_HVA-2025-03-01.log", 6);  // letter case does not matter
    oldFile("norvs_hva-2025-03-02.log", 5);
    oldFile("norvs_hva-2025-03-03.log", 4);
    oldFile("other.log", 30);
    sink->report(ReportingLevelInfo, "x");
    EXPECT_EQ(logNames(),
              (std::vector<std::string>{"norvs_hva-2025-03-02.log", "norvs_hva-2025-03-03.log",
                                        "norvs_hva-2025-03-07.log", "other.log"}));
}

TEST_F(FileLogTest, HistoryZeroKeepsOnlyTheNewFile) {
    auto sink = makeSink("LogFilesInHistory=0\n");
    oldFile("norvs_hva-2025-03-01.log", 6);
    oldFile("norvs_hva-2025-03-02.log", 5);
    sink->report(ReportingLevelInfo, "x");
    EXPECT_EQ(logNames(), std::vector<std::string>{"norvs_hva-2025-03-07.log"});
}

TEST_F(FileLogTest, ExistingDayFileIsAppendedWithoutPruning) {
    auto sink = makeSink("LogFilesInHistory=1\n");
    oldFile("norvs_hva-2025-03-01.log", 6);
    oldFile("norvs_hva-2025-03-07.log", 0);
    sink->report(ReportingLevelInfo, "restart");
    EXPECT_EQ(logNames().size(), 2u);
    const auto lines = splitLines(readFile(logFile("2025-03-07")));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_TRUE(lines[1].starts_with("Version: "));
}

TEST_F(FileLogTest, FullFileTakesNoMoreMessagesThatDay) {
    auto sink = makeSink("LogFileMaxSize=1\n");
    const std::string message(300, 'm');
    for (int i = 0; i < 6; ++i) {
        sink->report(ReportingLevelInfo, message);
    }
    const auto lines = splitLines(readFile(logFile("2025-03-07")));
    // The header, then lines until the one that crosses 1024 bytes, then the notice.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "Maximum log size exceeded");
    const std::size_t written = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("Info: " + std::string(300, 'm'));
    });
    EXPECT_EQ(written, 3u);
    EXPECT_GE(sfs::file_size(logFile("2025-03-07")), 1024u);

    now = localTime(2025, 3, 8);
    sink->report(ReportingLevelInfo, "next day");
    EXPECT_TRUE(splitLines(readFile(logFile("2025-03-08"))).back().ends_with("Info: next day"));
}

TEST_F(FileLogTest, LevelFromSettings) {
    struct Case {
        const char* setting;
        int level;
    };
    for (const Case& c :
         {Case{"LoggingLevel=7\n", 1}, Case{"LoggingLevel=-1\n", 1}, Case{"LoggingLevel=0\n", 0},
          Case{"LoggingLevel=4\n", 4}, Case{"LoggingLevel=x\n", 1}, Case{"", 1}}) {
        EXPECT_EQ(makeSink(c.setting)->getLevel(), c.level) << c.setting;
    }
}

TEST_F(FileLogTest, UnusableFolderLosesMessagesQuietly) {
    sfs::create_directories(root.agentDataDir());
    writeFile(logs(), "a file where the folder should be");
    auto sink = makeSink();
    sink->report(ReportingLevelError, "lost");
    EXPECT_EQ(readFile(logs()), "a file where the folder should be");
}

// A full disk loses the messages and nothing else: a line longer than the stream's buffer
// comes up short at once, and the caller is whatever thread logged.
TEST_F(FileLogTest, AFullDiskLosesMessagesWithoutThrowing) {
    sfs::create_directories(logs());
    sfs::create_symlink("/dev/full", logFile("2025-03-07"));
    auto sink = makeSink();
    for (const std::size_t length : {8192U, 10U, 8192U}) {
        EXPECT_NO_THROW(sink->report(ReportingLevelError, std::string(length, 'j'))) << length;
    }
    now = localTime(2025, 3, 8);
    sink->report(ReportingLevelInfo, "next day");
    EXPECT_TRUE(splitLines(readFile(logFile("2025-03-08"))).back().ends_with("Info: next day"));
}

TEST_F(FileLogTest, PersistentMessagesGoToBothFolders) {
    ConfigurationManager& settings = configure("LoggingLevel=0\nPersistentLogFilesInHistory=1\n");
    const sfs::path regular = root.path() / "Logs";
    const sfs::path persistent = root.path() / "PersistentLog";
    utils::PersistentFileLogReporting sink(&settings, "Agent", regular, persistent,
                                           [this] { return now; });
    EXPECT_EQ(sink.getLevel(), 0);
    sink.reportIfEnabled(ReportingLevelDebug, "debug");
    sink.reportIfEnabled(ReportingLevelPersistent, "kept");
    const auto regularLines = splitLines(readFile(regular / "norvs_hva-2025-03-07.log"));
    const auto persistentLines = splitLines(readFile(persistent / "norvs_hva-2025-03-07.log"));
    EXPECT_TRUE(regularLines[regularLines.size() - 2].ends_with("Debug: debug"));
    EXPECT_TRUE(regularLines.back().ends_with("Persistent: kept"));
    EXPECT_TRUE(persistentLines.back().ends_with("Persistent: kept"));
    EXPECT_EQ(persistentLines.size(), 6u);

    // Its own history: one file kept.
    now = localTime(2025, 3, 8);
    sink.setLevel(ReportingLevelPersistent);
    sink.reportIfEnabled(ReportingLevelError, "dropped");
    sink.reportIfEnabled(ReportingLevelPersistent, "next");
    EXPECT_FALSE(sfs::exists(persistent / "norvs_hva-2025-03-07.log"));
    EXPECT_TRUE(sfs::exists(regular / "norvs_hva-2025-03-07.log"));
    EXPECT_TRUE(
        splitLines(readFile(regular / "norvs_hva-2025-03-08.log")).back().ends_with("next"));
}

}  // namespace

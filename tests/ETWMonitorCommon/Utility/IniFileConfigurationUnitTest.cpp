/*
 * Checks how configuration values travel between memory and an INI file. A unit of kind Main
 * follows a file that others edit and reloads it on sync when its modification time has moved
 * forward. A unit of kind Policy holds changes made in memory and writes them on sync or, at the
 * latest, on destruction. Python's configparser serves as an independent reader and writer of the
 * format, and the failure tests check that neither the loaded values nor the file on disk are
 * lost.
 */
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/property_tree/ini_parser.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationTestSupport.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

namespace sfs = std::filesystem;
using Kind = ConfigurationUnit::Kind;
using test_support::readFile;
using test_support::runPython;
using test_support::writeFile;

using test_support::valueOr;

using test_support::touch;

// Directory iteration has no defined order, so the names are sorted. Comparing the whole list also
// reveals a temporary file left behind by a save.
std::vector<std::string> folderEntries(const sfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : sfs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(IniFileConfigurationUnit, PolicyFileReadsBackInConfigparser) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "hvconnector.policy.ini";
    {
        IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
        policy.importText(L"[Agent]\nName = caf\u00e9 \u65e5\u672c\nPath=/a b/c=d\n");
        policy.setValue(L"Agent.LogToFile", true);
        // Server is not in the imported text, so this value creates a new section, while
        // Agent.LogToFile joins the existing one behind its imported keys.
        policy.setValue(L"Server.Port", std::uint32_t{8443});
        EXPECT_TRUE(policy.sync());
    }
    // The doubled braces become single ones after fmt has run. Replacing optionxform keeps the
    // case of the keys, which configparser would otherwise lower, and printing the values as hex
    // keeps the comparison independent of the console encoding: 8443 appears as 38343433.
    const std::string dump = runPython(fmt::format(R"(
import configparser
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c.read('{}', encoding='utf-8')
for s in c.sections():
    for k, v in c.items(s):
        print(f'{{s}}|{{k}}|{{v.encode().hex()}}')
)",
                                                   file.string()));
    EXPECT_EQ(dump,
              "Agent|Name|"
              "636166c3a920e697a5e69cac\n"
              "Agent|Path|"
              "2f6120622f633d64\n"
              "Agent|LogToFile|"
              "74727565\n"
              "Server|Port|"
              "38343433\n");
}

// The reader drops the blanks around a value, so the running agent must not see them either:
// a value stored now reads the same before and after the next start.
TEST(IniFileConfigurationUnit, StoredTextReadsTheSameAfterARestart) {
    test_support::TempDir dir;
    const std::string file = (dir.path() / "p.policy.ini").string();
    // The blanks cover both ends, tabs and a value made of nothing else; the last text has none
    // and serves as the control.
    const std::wstring texts[] = {L" db2 ", L"\tspaced value\t", L"  ", L"kept"};
    IniFileConfigurationUnit policy(nullptr, file, Kind::Policy);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        ASSERT_TRUE(policy.setValue(fmt::format(L"Agent.K{}", i), texts[i]));
    }
    ASSERT_TRUE(policy.sync());
    // A second unit on the same file stands in for the restarted process, as it can know only what
    // was written.
    const IniFileConfigurationUnit restarted(nullptr, file, Kind::Policy);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::wstring path = fmt::format(L"Agent.K{}", i);
        EXPECT_EQ(valueOr(policy, path), valueOr(restarted, path)) << i;
    }
    // The loop would also pass if both units lost the value, so one result is pinned to its actual
    // text.
    EXPECT_EQ(valueOr(policy, L"Agent.K0"), L"db2");
}

TEST(IniFileConfigurationUnit, ReadsFileWrittenByConfigparser) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "hvconnector.ini";
    runPython(fmt::format(R"(
import configparser
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c['Agent'] = {{'LogToFile': 'true', 'Name': 'caf\u00e9', 'Spaced': '  a b  '}}
c['Empty'] = {{}}
c['Server'] = {{'Port': '8443'}}
with open('{}', 'w', encoding='utf-8') as f:
    f.write('; comment\n# another\n')
    c.write(f)
)",
                          file.string()));
    RecordingReporting log;
    IniFileConfigurationUnit main(&log, file.string(), Kind::Main);
    // The path is in lower case while the file says LogToFile, so the lookup must ignore case.
    EXPECT_EQ(valueOr(main, L"agent.logtofile"), L"true");
    EXPECT_EQ(valueOr(main, L"Agent.Name"), L"caf\u00e9");
    EXPECT_EQ(valueOr(main, L"Agent.Spaced"), L"a b");
    EXPECT_EQ(valueOr(main, L"Server.Port"), L"8443");
    EXPECT_FALSE(main.hasPath(L"Empty"));  // a section without keys is dropped
    EXPECT_TRUE(log.lines.empty());
}

TEST(IniFileConfigurationUnit, MainReloadFollowsModificationTime) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "main.ini";
    writeFile(file, "[A]\nk=1\n");
    // Modification times are set explicitly, since writes made during the test could fall into the
    // same second and go unnoticed.
    touch(file, "2024-01-01 10:00:00");
    IniFileConfigurationUnit main(nullptr, file.string(), Kind::Main);
    EXPECT_EQ(valueOr(main, L"A.k"), L"1");
    EXPECT_FALSE(main.sync());

    writeFile(file, "[A]\nk=2\n");
    touch(file, "2024-01-01 10:00:00.900");  // same whole second: not seen
    EXPECT_FALSE(main.sync());
    touch(file, "2023-12-31 10:00:00");  // set back: not seen
    EXPECT_FALSE(main.sync());
    // One whole second later is enough to count as changed, and the content written earlier is
    // only now loaded.
    touch(file, "2024-01-01 10:00:01");
    EXPECT_TRUE(main.sync());
    EXPECT_EQ(valueOr(main, L"A.k"), L"2");
    EXPECT_FALSE(main.sync());

    // A file that disappears is not a change: sync reports false and the last loaded values stay
    // in force.
    sfs::remove(file);
    EXPECT_FALSE(main.sync());
    EXPECT_EQ(valueOr(main, L"A.k"), L"2");
}

TEST(IniFileConfigurationUnit, FileCreatedLaterCountsAsChanged) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "main.ini";
    RecordingReporting log;
    IniFileConfigurationUnit main(&log, file.string(), Kind::Main);
    EXPECT_FALSE(main.hasPath(L"A"));
    EXPECT_TRUE(log.lines.empty());  // a missing file is no error
    writeFile(file, "[A]\nk=1\n");
    // The modification time is exactly 0 here, so a missing file must not be remembered as time 0,
    // or its later appearance would look like no change.
    touch(file, "1970-01-01 00:00:00 UTC");
    EXPECT_TRUE(main.sync());
    EXPECT_EQ(valueOr(main, L"A.k"), L"1");
}

TEST(IniFileConfigurationUnit, UnparsableMainFileKeepsValuesAndIsNotRetried) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "main.ini";
    writeFile(file, "[A]\nk=1\n");
    touch(file, "2024-01-01 10:00:00");
    RecordingReporting log;
    IniFileConfigurationUnit main(&log, file.string(), Kind::Main);

    // The third line has no '=', so the whole file is refused. The good first key does not matter,
    // because no part of a broken file is applied.
    writeFile(file, "[A]\nk=1\nbroken line\n");
    touch(file, "2024-01-01 10:00:05");
    EXPECT_FALSE(main.sync());
    EXPECT_EQ(valueOr(main, L"A.k"), L"1");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, ReportingLevelError);
    EXPECT_EQ(log.lines[0].second, "Failed to parse INI file. File: " + file.string() +
                                       ". <unspecified file>(3): '=' character not found in line");
    // The time of the refused file is remembered, so it is neither parsed nor reported again until
    // it changes once more.
    EXPECT_FALSE(main.sync());
    EXPECT_EQ(log.lines.size(), 1u);

    // Bytes that are not UTF-8 make the file unreadable as a whole: a broken sequence, and
    // forms a lax decoder takes (overlong, a surrogate, beyond U+10FFFF).
    int second = 10;
    // Each round sets a time one second later than the last, because a file with an unchanged time
    // would not be read at all and nothing would be logged.
    for (const char* bytes : {"\xC3(", "\xC1\xAF", "\xED\xB0\x80", "\xF4\x9F\x98\x80"}) {
        writeFile(file, std::string("[A]\nk=") + bytes + "\n");
        touch(file, fmt::format("2024-01-01 10:00:{}", second++).c_str());
        const std::size_t logged = log.lines.size();
        EXPECT_FALSE(main.sync());
        EXPECT_EQ(valueOr(main, L"A.k"), L"1");
        ASSERT_EQ(log.lines.size(), logged + 1);
        EXPECT_NE(log.lines.back().second.find("read error"), std::string::npos)
            << log.lines.back().second;
    }
}

TEST(IniFileConfigurationUnit, UnwritablePolicyKeepsChangesForLaterSyncs) {
    test_support::TempDir dir;
    const sfs::path folder = dir.path() / "data";
    // A regular file occupies the name of the folder, so the policy file cannot be created beneath
    // it, whatever the user's rights.
    writeFile(folder, "a file where the folder should be");
    IniFileConfigurationUnit policy(nullptr, (folder / "p.ini").string(), Kind::Policy);
    policy.setValue(L"A.k", true);
    EXPECT_FALSE(policy.sync());
    EXPECT_FALSE(policy.sync());  // tried again, fails again

    sfs::remove(folder);
    sfs::create_directory(folder);
    // The value set before the two failed attempts is still pending and is written without being
    // set again.
    EXPECT_TRUE(policy.sync());
    EXPECT_EQ(readFile(folder / "p.ini"), "[A]\nk=true\n");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"p.ini"});
}

TEST(IniFileConfigurationUnit, PolicyWithoutChangesLeavesFileAlone) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "p.ini";
    {
        // The unit starts without a file and without changes, so neither sync nor the destructor
        // may create one.
        IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
        EXPECT_FALSE(policy.sync());
    }
    EXPECT_FALSE(sfs::exists(file));  // not even at destruction

    writeFile(file, "[A]\nk = 1\n");
    IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
    EXPECT_EQ(valueOr(policy, L"A.k"), L"1");
    EXPECT_FALSE(policy.sync());
    // A save would write "k=1" without the blanks, so the unchanged text shows that the file was
    // not rewritten.
    EXPECT_EQ(readFile(file), "[A]\nk = 1\n");
}

TEST(IniFileConfigurationUnit, DestructorSavesPendingChanges) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "p.ini";
    {
        IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
        policy.setValue(L"Agent.Key", std::uint32_t{7});
        // An INI file knows only sections and keys, so a path with a third part is refused when it
        // is set and does not appear in the saved file.
        EXPECT_FALSE(policy.setValue(L"Agent.Deeper.Key", true));  // the file cannot keep it
    }
    EXPECT_EQ(readFile(file), "[Agent]\nKey=7\n");
}

// A save that fails half way must leave the previous policy whole: the new content is
// written beside it and only renamed over it once complete on disk.
TEST(IniFileConfigurationUnit, FailedSaveLeavesPreviousPolicyWhole) {
    test_support::TempDir dir;
    const sfs::path file = dir.path() / "hvconnector.policy.ini";
    const std::string previous = "[Agent]\nLogToFile=true\nLevel=2\n";
    writeFile(file, previous);
    ::chmod(file.c_str(), 0600);

    IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
    policy.importText(L"[Agent]\nLogToFile=true\nLevel=2\n");
    // The added keys make the content far larger than the 16 bytes allowed below, so the save is
    // certain to fail part of the way through. The last key is looked for later as proof of a
    // complete write.
    for (std::uint32_t i = 0; i < 64; ++i) {
        policy.setValue(fmt::format(L"Rules.Key{}", i), i);
    }

    // The disk fills up after 16 bytes of any file this process writes.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here and checked once the limit is lifted, because the limit
    // applies to the whole process, including any test output that goes to a file.
    const bool saved16 = policy.sync();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved16);
    EXPECT_EQ(readFile(file), previous);
    // The partly written new file must be removed as well, so the folder still holds nothing but
    // the policy.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{file.filename().string()});

    // The failed save has not marked the changes as stored, so the next sync writes them all.
    EXPECT_TRUE(policy.sync());
    EXPECT_NE(readFile(file).find("Key63=63\n"), std::string::npos);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{file.filename().string()});
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);  // permissions survive the replacement
}

// The policy holds pushed settings: a new file is the owner's only, and so becomes one an older
// version left readable by all.
TEST(IniFileConfigurationUnit, PolicyFileIsTheOwnersOnly) {
    test_support::TempDir dir;
    const sfs::path fresh = dir.path() / "fresh.ini";
    const sfs::path older = dir.path() / "older.ini";
    writeFile(older, "[A]\nk=1\n");
    ::chmod(older.c_str(), 0644);
    // With a mask of 0 the system takes no permission bits away, so the 0600 below must come from
    // the code that saves the file. The mask belongs to the whole process and is put back at the
    // end.
    const mode_t savedMask = ::umask(0);
    // The first file does not exist yet and the second is readable by all, which covers both
    // creating a file and replacing one.
    for (const sfs::path& file : {fresh, older}) {
        IniFileConfigurationUnit policy(nullptr, file.string(), Kind::Policy);
        policy.setValue(L"Proxy.Address", L"proxy.test");
        EXPECT_TRUE(policy.sync());
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
    ::umask(savedMask);
}

TEST(IniFileConfigurationUnit, ReportsItsPath) {
    RecordingReporting log;
    // The folder need not exist: nothing is changed, so neither the constructor nor the destructor
    // has anything to write or report, and the path line stays the only message.
    IniFileConfigurationUnit policy(&log, "/nowhere/p.ini", Kind::Policy);
    EXPECT_EQ(policy.getConfigFilePath(), "/nowhere/p.ini");
    policy.reportConfigPath();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Policy ini path: '/nowhere/p.ini'"});
}

}  // namespace

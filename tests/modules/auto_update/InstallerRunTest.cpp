// The installer run against a python3 recorder standing in for the platform's installer: it
// writes its arguments, its parent's pid and the SigIgn mask of /proc/self/status, after a
// pause that outlasts runInstaller's return. The package's mode is read by Debian's stat.
#include "modules/auto_update/InstallerRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/process/exception.hpp>

#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallerRecorder =
    "#!/usr/bin/python3\n"
    "import os, sys, time\n"
    "status = open('/proc/self/status').read().splitlines()\n"
    "ignored = [line.split()[1] for line in status if line.startswith('SigIgn:')][0]\n"
    "time.sleep(float(os.environ.get('INSTALLER_LINGER', '0')))\n"
    "out = os.environ['INSTALLER_RECORD']\n"
    "with open(out + '.part', 'w') as f:\n"
    "    f.write('\\n'.join([str(os.getppid()), ignored] + sys.argv[1:]))\n"
    "os.rename(out + '.part', out)\n";

// The file's permission bits as Debian's stat prints them.
std::string statMode(const fs::path& path) {
    return test_support::runPython(
        "import subprocess,sys\n"
        "print(subprocess.run(['stat', '-c', '%a', sys.stdin.read().strip()], check=True,"
        " capture_output=True, text=True).stdout.strip())\n",
        path.string())[0];
}

// The children of this process that have ended and were not reaped.
int zombieChildren() {
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool zombie = false;
        bool ours = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0)
                zombie = line.find('Z') != std::string::npos;
            if (line.rfind("PPid:", 0) == 0) {
                std::istringstream fields(line.substr(5));
                std::string parent;
                fields >> parent;
                ours = parent == self;
            }
        }
        zombies += zombie && ours ? 1 : 0;
    }
    return zombies;
}

// Whether a process of the user "nobody" can put a file of its own in place of `target`: the
// swap between the check and the run that an installer folder open to others allows.
bool nobodyCanReplace(const fs::path& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const std::string swapped = target.string() + ".swap";
        const int descriptor = ::open(swapped.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
        ::_exit(descriptor >= 0 && ::rename(swapped.c_str(), target.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class InstallerRunSuite : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(downloads_);
        test_support::writeFile(recorder_.string(), kInstallerRecorder);
        fs::permissions(recorder_, fs::perms::owner_all);
    }
    fs::path download(const std::string& name, const std::string& content) const {
        const fs::path path = downloads_ / name;
        test_support::writeFile(path.string(), content);
        return path;
    }
    // The recorder's lines, once it has written them (at most ten seconds).
    std::vector<std::string> recorded() const {
        for (int i = 0; i < 200 && !fs::exists(record_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(record_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test_support::TempDir root_;
    const fs::path downloads_ = fs::path(root_.path()) / "tmp";
    const fs::path recorder_ = fs::path(root_.path()) / "installer.py";
    const fs::path record_ = fs::path(root_.path()) / "record.txt";
    test_support::ScopedEnvironment environment_{
        {{"INSTALLER_RECORD", record_.string()}, {"INSTALLER_LINGER", "1"}}};
    RecordingReporting reporting_;
    const auto_update::InstallerLauncher recorderLauncher_{recorder_.string()};
    const auto_update::InstallerLauncher trueLauncher_{"/bin/true"};
};

TEST_F(InstallerRunSuite, StartsTheInstallerDetachedOnTheMovedPackage) {
    const fs::path work = fs::path(root_.path()) / "AutoUpdate";
    const fs::path package = download("PCU1234.tmp", "package bytes");
    auto_update::runInstaller(package.string(), work.string(), reporting_, recorderLauncher_);

    // Returned before the installer finished, and nothing of it is left to reap.
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(zombieChildren(), 0);
    const fs::path target = work / "Installer" / "PCU1234.pkg";
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(test_support::readFile(target.string()), "package bytes");
    EXPECT_EQ(statMode(target), "500");
    EXPECT_EQ(
        reporting_.messagesAt(ReportingLevelInfo),
        std::vector<std::string>{"AutoUpdateTask: Starting installer \"" + target.string() + "\""});

    const std::vector<std::string> lines = recorded();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0], std::to_string(::getpid()));
    constexpr unsigned long long kSigchldBit = 1ull << (17 - 1);
    EXPECT_NE(std::stoull(lines[1], nullptr, 16) & kSigchldBit, 0u) << lines[1];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"-pkg", target.string(), "-target", "/"}));
    EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(InstallerRunSuite, PackageNamesFoldersAndARepeatedPackage) {
    const fs::path work = fs::path(root_.path()) / "AutoUpdate";
    const fs::path installer = work / "Installer";
    fs::create_directories(installer);
    test_support::writeFile((installer / "kept.txt").string(), "kept");

    auto_update::runInstaller(download("x", "first").string(), work.string(), reporting_,
                              trueLauncher_);
    EXPECT_EQ(test_support::readFile((installer / "x.pkg").string()), "first");
    // The same package again replaces the first copy, read-only as it is.
    auto_update::runInstaller(download("x.tmp", "second").string(), work.string(), reporting_,
                              trueLauncher_);
    EXPECT_EQ(test_support::readFile((installer / "x.pkg").string()), "second");
    EXPECT_EQ(statMode(installer / "x.pkg"), "500");
    EXPECT_EQ(test_support::readFile((installer / "kept.txt").string()), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(installer), fs::directory_iterator()), 2);
    EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(InstallerRunSuite, InstallerFolderIsTheAgentsAloneWhateverWasThere) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // An older version left the folder open to everyone, below folders that all may enter.
    const fs::path work = fs::path(root_.path()) / "AutoUpdate";
    const fs::path installer = work / "Installer";
    fs::create_directories(installer);
    fs::permissions(root_.path(),
                    fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(installer, fs::perms::all);
    const fs::path target = installer / "PCU7.pkg";
    test_support::writeFile(target.string(), "old");
    ASSERT_TRUE(nobodyCanReplace(target)) << "the fixture must show the swap";
    fs::remove(target.string() + ".swap");

    auto_update::runInstaller(download("PCU7.tmp", "checked").string(), work.string(), reporting_,
                              trueLauncher_);
    EXPECT_EQ(statMode(installer), "700");
    EXPECT_FALSE(nobodyCanReplace(target));
    EXPECT_EQ(test_support::readFile(target.string()), "checked");

    // A link in the folder's place is refused, and nothing is moved or run.
    const fs::path linked = fs::path(root_.path()) / "Linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(installer, linked / "Installer");
    const fs::path package = download("PCU8.tmp", "p");
    auto_update::runInstaller(package.string(), linked.string(), reporting_, trueLauncher_);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              std::vector<std::string>{"AutoUpdateTask: Failed creating directory for installer"});
    EXPECT_TRUE(fs::exists(package));
}

TEST_F(InstallerRunSuite, QuotedPathIsEscapedInTheLogAndPassedUnchanged) {
    const fs::path work = fs::path(root_.path()) / "Auto \"Update\" & more";
    auto_update::runInstaller(download("p.tmp", "p").string(), work.string(), reporting_,
                              recorderLauncher_);
    const fs::path target = work / "Installer" / "p.pkg";
    EXPECT_EQ(
        reporting_.messagesAt(ReportingLevelInfo),
        std::vector<std::string>{"AutoUpdateTask: Starting installer \"" + root_.path().string() +
                                 "/Auto &\"Update&\" && more/Installer/p.pkg\""});
    const std::vector<std::string> lines = recorded();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], target.string());
}

TEST_F(InstallerRunSuite, WorkingFolderOnAnotherFileSystem) {
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    std::string pattern = "/dev/shm/norvs-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path work = pattern;
    auto_update::runInstaller(download("PCU9.tmp", "across").string(), work.string(), reporting_,
                              trueLauncher_);
    EXPECT_EQ(test_support::readFile((work / "Installer" / "PCU9.pkg").string()), "across");
    EXPECT_EQ(statMode(work / "Installer" / "PCU9.pkg"), "500");
    EXPECT_FALSE(fs::exists(downloads_ / "PCU9.tmp"));
    fs::remove_all(work);
}

TEST_F(InstallerRunSuite, FailuresAreLoggedOrRaised) {
    // A working folder that is a file: no installer folder, the package stays where it was.
    const fs::path file = fs::path(root_.path()) / "not-a-folder";
    test_support::writeFile(file.string(), "");
    const fs::path package = download("q.tmp", "q");
    auto_update::runInstaller(package.string(), file.string(), reporting_, recorderLauncher_);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              std::vector<std::string>{"AutoUpdateTask: Failed creating directory for installer"});
    EXPECT_TRUE(fs::exists(package));

    const fs::path work = fs::path(root_.path()) / "AutoUpdate";
    EXPECT_THROW(auto_update::runInstaller((downloads_ / "none.tmp").string(), work.string(),
                                           reporting_, recorderLauncher_),
                 fs::filesystem_error);

    // A program that cannot be loaded is an error after the start was logged.
    const auto_update::InstallerLauncher missing{(fs::path(root_.path()) / "none").string()};
    EXPECT_THROW(auto_update::runInstaller(package.string(), work.string(), reporting_, missing),
                 boost::process::process_error);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo).size(), 1u);
    EXPECT_EQ(zombieChildren(), 0);
    EXPECT_FALSE(fs::exists(record_));
}

}  // namespace

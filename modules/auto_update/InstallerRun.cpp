#include "modules/auto_update/InstallerRun.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "modules/LogPathText.h"
#include "update/engine/UpdaterFiles.h"

namespace auto_update {

namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;

// Replace, fall back to copy-and-delete (the temporary folder and the working folder may lie on
// different file systems) and create a missing folder.
constexpr std::uint32_t kInstallerPackageMove = 75;
static_assert(kInstallerPackageMove ==
              (kMoveReplace | kMoveCopyFallback | kMoveCreateFolder | 0x40));

// Runs in the new process before the program image is loaded: the program ignores SIGCHLD,
// and the process boost.process made forks once more and leaves at once, so that the program
// is adopted by the system and reaped there. Only async-signal-safe calls: the agent has
// threads. A failed exec in the program still reaches the parent through boost.process's
// error pipe, whose write end the program holds until its exec.
struct DetachedStart : bp::extend::handler {
    template <typename Executor>
    void on_exec_setup(Executor&) const {
        ::signal(SIGCHLD, SIG_IGN);
        const pid_t program = ::fork();
        if (program != 0)
            ::_exit(program < 0 ? 1 : 0);
    }
    // boost.process reaps a process whose program failed to load without waiting (and not at
    // all when it throws), which misses a starter that has not ended yet; it ends right after
    // its fork.
    template <typename Executor>
    void on_error(Executor& executor, const std::error_code&) const {
        if (executor.pid > 0)
            ::waitpid(executor.pid, nullptr, 0);
    }
};

// The package is run as root by its path after the update engine checked it: a folder that
// another user may write would let them swap it in between. The folder is made, or kept,
// the agent's own with mode 0700 whatever an older version left; a link in its place or a
// folder of another owner is refused.
bool makeInstallerFolderPrivate(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) {
        fs::create_directories(folder.parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
        return false;
    return (status.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

void InstallerLauncher::launch(const std::vector<std::string>& arguments) const {
    // With an error code boost.process reports a failed start instead of throwing past its
    // handlers, so the starter is always reaped.
    std::error_code error;
    bp::child starter(bp::exe = program_, bp::args = arguments, DetachedStart{}, error);
    if (error)
        throw bp::process_error(error, "AutoUpdateTask: the installer could not be started");
    // The starter ends right after its fork; waiting for it reaps it, not the program.
    starter.wait();
    if (starter.exit_code() != 0)
        throw bp::process_error(std::error_code(EAGAIN, std::generic_category()),
                                "AutoUpdateTask: the installer process could not be forked");
}

void runInstaller(const std::string& packagePath, const std::string& workingFolder,
                  IReporting& reporting, const InstallerLauncher& launcher) {
    const fs::path folder = fs::path(workingFolder) / "Installer";
    if (!makeInstallerFolderPrivate(folder)) {
        logFormatted(&reporting, ReportingLevelError,
                     "AutoUpdateTask: Failed creating directory for installer");
        return;
    }

    const fs::path target = folder / fs::path(packagePath).filename().replace_extension("pkg");
    if (MoveFileEx(packagePath.c_str(), target.c_str(), kInstallerPackageMove) != 0)
        throw fs::filesystem_error("AutoUpdateTask: moving the installer package failed",
                                   fs::path(packagePath), target,
                                   std::error_code(errno, std::generic_category()));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);

    logFormatted(&reporting, ReportingLevelInfo, "AutoUpdateTask: Starting installer {}",
                 quotedLogPath(target.string()));
    launcher.launch({"-pkg", target.string(), "-target", "/"});
}

}  // namespace auto_update

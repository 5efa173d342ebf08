#pragma once
// The last step of the agent's self-update: the downloaded package, whose hash the update
// engine has already checked, is moved into the "Installer" folder of the auto-update working
// folder, which only the agent may write, made readable and executable by its owner only, and
// the platform's package installer is started on it. The agent does not wait for the installer,
// which replaces the agent.
//
// The installer is started from an argument vector, never through a shell, so a path with
// quotes or '&' reaches it unchanged. It is detached: it outlives the agent, and it is adopted
// by the system rather than left as this process's zombie.

#include <string>
#include <utility>
#include <vector>

class IReporting;

namespace auto_update {

// Starts one program, by default the platform's package installer.
class InstallerLauncher {
public:
    explicit InstallerLauncher(std::string program = "/usr/sbin/installer")
        : program_(std::move(program)) {}

    const std::string& program() const { return program_; }

    // Starts the program with these arguments, the agent's environment and standard streams,
    // and SIGCHLD ignored in it; returns once its image is loaded, without waiting for it.
    // Throws boost::process::process_error when it cannot be started.
    void launch(const std::vector<std::string>& arguments) const;

private:
    std::string program_;
};

// Moves the package to "<working folder>/Installer/<name>.pkg" (replacing an earlier one, also
// across file systems), sets its mode to 0500 and starts the installer with "-pkg", that path,
// "-target", "/". The "Installer" folder is the agent's own with mode 0700 (an existing one is
// set so), so that nobody else can swap the package before the installer reads it. A folder
// that cannot be made so (a link or another owner's folder in its place) is logged and nothing
// is moved; a failed move or
// mode change throws std::filesystem::filesystem_error, a failed start the launcher's error.
void runInstaller(const std::string& packagePath, const std::string& workingFolder,
                  IReporting& reporting, const InstallerLauncher& launcher = InstallerLauncher());

}  // namespace auto_update

#pragma once
// The auto-update handler over the update engine: one engine instance over the working folder,
// a settings block filled for agent packages, and the state callback that answers the engine
// (state lines, the updater name of the user agent, the operating-system description) and
// starts the installer on a downloaded package.
//
// The engine calls the callback only from inside the handler's own check and download, on the
// caller's thread; the callback context lives as long as the handler. An error raised by the
// installer start passes back through the engine to the caller of `performUpdate`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "modules/auto_update/AutoUpdateConfig.h"
#include "modules/auto_update/IAutoUpdateHandler.h"
#include "modules/auto_update/InstallerRun.h"

class IReporting;
struct UPDATER_SETTINGS;

namespace auto_update {

// What a handler takes from the machine: the running system's description and the program
// started on a downloaded package.
struct HandlerHost {
    std::function<machine_data::OsDescription()> osDescription = machine_data::currentOsDescription;
    InstallerLauncher launcher = InstallerLauncher();
};

// The state callback's user data. Code 41 needs the reporting sink.
struct CallbackContext {
    IReporting* reporting = nullptr;
    std::string workingFolder;  // UTF-8
    machine_data::OsDescription os;
    InstallerLauncher launcher = InstallerLauncher();
};

// Fills a zeroed block: the repository URL in UTF-8 ("AUTOSELECT" when empty, cut to 255
// bytes), the callback and its context, "en-us" and the agent's product identifier, version
// and number. Everything else stays zero.
void fillAutoUpdateSettingsBlock(UPDATER_SETTINGS& block, const HandlerConfig& config,
                                 CallbackContext& context);

// 0 when the code was handled (6, 15, 31, 41), else 3. `context` is a CallbackContext.
std::int64_t updaterStateCallback(std::uint32_t code, void* payload, std::uintptr_t context);

// A handler with its own engine instance; throws std::runtime_error "AutoUpdateHandler: Failed
// initializing updater" when the engine refuses the folders.
std::unique_ptr<IAutoUpdateHandler> createAutoUpdateHandler(
    IReporting* reporting, const HandlerConfig& config, const HandlerHost& host = HandlerHost());

}  // namespace auto_update

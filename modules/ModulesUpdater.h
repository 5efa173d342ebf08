#pragma once
// What the agent's start-up asks of the modules updater: its settings, one modules update with
// the reload at start-up, and the periodic task "UpdateModules".
//
// A run creates its own update engine instance over the settings' download folder and the
// framework's modules folder, answers the engine's state callback with the framework (progress
// lines, the updater name, the module list, containers opened through the restricted host
// entry, the loader pinned), and destroys the instance before the modules are reloaded. Its
// TLS connections check update servers against the trust lists cached in the download
// folder's "certificates" before the platform's verification decides, and its state lies in
// the download folder's "updater_state.ini".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/transport/ConnectionSettings.h"

class ConfigurationManager;
class INorvModulesFramework;
class IReporting;
class PeriodicTask;
struct UPDATER_SETTINGS;

struct ModulesUpdaterSettings {
    std::string url = "AUTOSELECT";
    std::int32_t channel = 0;  // 0 Generic, 1 Prerelease, 2 Deferred
    std::filesystem::path tempDownloadDir;
    // The maker's modules location is on this host ("Updater.ModulesHost"), which has no
    // built-in value: without it the engine has no default server.
    std::string modulesHost;
    // The services' proxy (service 1); empty and off unless a proxy is enabled.
    ServiceProxyConfig proxy;
};

// "Updater.URL" (default "AUTOSELECT"), "Updater.Channel" by name or number (default 0),
// "Updater.TempModuleUpdaterDownloadDir" (default the application-data folder's "Updater") and
// the services' proxy.
ModulesUpdaterSettings readModulesUpdaterSettings(const ConfigurationManager& configuration);

// One engine run over a fresh instance; true when the engine's result counts as success (0,
// 0x7002, 0x5003, 0x5008, 0x500A, 0x500C).
bool runModulesUpdate(IReporting* reporting, INorvModulesFramework* framework,
                      const ModulesUpdaterSettings& settings);

// The default server the engine is given: the modules location on the settings' host; empty
// without a host.
std::string modulesUpdateLocation(const ModulesUpdaterSettings& settings);
// The engine's state store: "file://" and the file "updater_state.ini" of the download folder.
std::string modulesUpdaterStateStoreLocation(const ModulesUpdaterSettings& settings);

// What the state callback works with during one run.
struct UpdaterCallbackContext {
    IReporting* reporting = nullptr;
    INorvModulesFramework* framework = nullptr;
    std::string_view updaterName = "hva_updater";
    std::string lastFileName;
};

// The engine's settings block of one run (zeroed by the caller); the proxy fields stay zero
// unless the proxy is enabled.
void fillModulesUpdaterSettingsBlock(UPDATER_SETTINGS& block,
                                     const ModulesUpdaterSettings& settings,
                                     UpdaterCallbackContext& context);

// The engine's state callback; `context` is an UpdaterCallbackContext.
std::int64_t onModulesUpdaterStateChanged(std::uint32_t code, void* payload,
                                          std::uintptr_t context);

// Downloads the modules and loads them; true when both succeeded.
bool updateAndLoadModules(IReporting* reporting, INorvModulesFramework* framework,
                          const ModulesUpdaterSettings& settings);

namespace norv_modules_framework {

// The periodic task "UpdateModules", every "Updater.FrequencyMin" minutes (default 60; 0 is
// refused for the default with an Error line); its first run is one interval away when
// `delayFirstRun`, else due at once. A run is skipped while the database is migrated; after a
// successful engine run the modules are reloaded and `onUpdated` (may be empty) is called.
std::unique_ptr<PeriodicTask> createUpdater(IReporting* reporting, INorvModulesFramework* framework,
                                            ConfigurationManager* configuration,
                                            std::function<void()> onUpdated, bool delayFirstRun);

}  // namespace norv_modules_framework

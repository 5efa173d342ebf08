#pragma once
// What the agent's start-up asks of the modules updater: its settings, one download-and-load at
// start-up, and the periodic task "UpdateModules".
//
// This build carries no update engine, so modules cannot be downloaded: `updateAndLoadModules`
// says so and answers false, and each run of the task says so at Debug level. The settings are
// read in full so that what the engine will be given is settled and testable now.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ETWMonitorCommon/transport/ConnectionSettings.h"

class ConfigurationManager;
class INorvModulesFramework;
class IReporting;
class PeriodicTask;

struct ModulesUpdaterSettings {
    std::string url = "AUTOSELECT";
    std::int32_t channel = 0;  // 0 Generic, 1 Prerelease, 2 Deferred
    std::filesystem::path tempDownloadDir;
    // The services' proxy (service 1); empty and off unless a proxy is enabled.
    ServiceProxyConfig proxy;
};

// "Updater.URL" (default "AUTOSELECT"), "Updater.Channel" by name or number (default 0),
// "Updater.TempModuleUpdaterDownloadDir" (default the application-data folder's "Updater") and
// the services' proxy.
ModulesUpdaterSettings readModulesUpdaterSettings(const ConfigurationManager& configuration);

// Downloads the modules and loads them; true when both succeeded.
bool updateAndLoadModules(IReporting* reporting, INorvModulesFramework* framework,
                          const ModulesUpdaterSettings& settings);

namespace norv_modules_framework {

// The periodic task "UpdateModules", every "Updater.FrequencyMin" minutes (default 60; 0 is
// refused for the default with an Error line); its first run is one interval away when
// `delayFirstRun`, else due at once. `onUpdated` (may be empty) is called after a run that
// downloaded and reloaded the modules.
std::unique_ptr<PeriodicTask> createUpdater(IReporting* reporting, INorvModulesFramework* framework,
                                            const ConfigurationManager* configuration,
                                            std::function<void()> onUpdated, bool delayFirstRun);

}  // namespace norv_modules_framework

#pragma once
// Follows the configuration's and the console policy's automatic-update settings for the agent
// itself: the start-up tells it once and the machine-state manager after every applied policy.
// While "Agent.EnableAutoUpdates" is present and true it keeps one periodic task
// "RozerededAutoUpdateTask" in the scheduler, which checks at once and then once per
// "Agent.AutoUpdatetaskInterval"; a change of the repository URL, the folders or
// "Agent.UpdateUpToVersion" replaces the task (and so checks again at once).
//
// None of the four pointers is owned; all must outlive the listener, and the scheduler's tasks
// read the configuration, which must outlive the scheduler. The destructor does not touch the
// scheduler. Evaluations may come from several threads; they run one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ETWMonitorCommon/Utility/VersionAndSize.h"
#include "endpoint/IPolicyChangeListener.h"
#include "modules/auto_update/AutoUpdateConfig.h"
#include "modules/auto_update/IAutoUpdateHandler.h"

class ConfigurationManager;
class INorvModulesFramework;
class IPeriodicScheduler;
class IReporting;

namespace auto_update {

// Makes the handler of one check; the production one makes the engine's.
using HandlerCreator =
    std::function<std::unique_ptr<IAutoUpdateHandler>(IReporting*, const HandlerConfig&)>;

class AutoUpdatePolicyChangeListener final : public IPolicyChangeListener {
public:
    // Reads the current settings; starts nothing. An empty `createHandler` is the engine's.
    AutoUpdatePolicyChangeListener(IPeriodicScheduler* scheduler,
                                   ConfigurationManager* configuration, IReporting* reporting,
                                   INorvModulesFramework* modulesFramework,
                                   HandlerCreator createHandler = {});

    void onPolicyChanged() override;

    // "Agent.AutoUpdateRepositoryUrl" (default "AUTOSELECT"), the "AutoUpdate" folder of the
    // application data folder, the framework's modules folder and "Agent.UpdateUpToVersion".
    AutoUpdateConfig readSettings() const;
    // "Agent.ServerVersion" as read now; none when absent or not a version.
    std::optional<utils::NorvProductVersion> serverVersion() const;

    IPeriodicScheduler* scheduler() const { return scheduler_; }
    ConfigurationManager* configuration() const { return configuration_; }
    IReporting* reporting() const { return reporting_; }
    INorvModulesFramework* modulesFramework() const { return modulesFramework_; }

private:
    void startTask();
    void stopTask();
    void restartTask();

    IPeriodicScheduler* scheduler_;
    ConfigurationManager* configuration_;
    IReporting* reporting_;
    INorvModulesFramework* modulesFramework_;
    HandlerCreator createHandler_;
    std::mutex evaluation_;
    AutoUpdateConfig settings_;
};

}  // namespace auto_update

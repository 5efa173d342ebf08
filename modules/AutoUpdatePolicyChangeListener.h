#pragma once
// Follows the console policy's automatic-update setting for the agent itself: the start-up
// tells it once and the machine-state manager after every applied policy. While this build
// carries no update engine, a policy change starts and stops nothing; the listener only keeps
// what it will need to schedule its check.
//
// None of the four pointers is owned; all must outlive the listener. The destructor does not
// touch the scheduler.

#include "endpoint/IPolicyChangeListener.h"

class ConfigurationManager;
class INorvModulesFramework;
class IPeriodicScheduler;
class IReporting;

namespace auto_update {

class AutoUpdatePolicyChangeListener final : public IPolicyChangeListener {
public:
    AutoUpdatePolicyChangeListener(IPeriodicScheduler* scheduler,
                                   ConfigurationManager* configuration, IReporting* reporting,
                                   INorvModulesFramework* modulesFramework)
        : scheduler_(scheduler),
          configuration_(configuration),
          reporting_(reporting),
          modulesFramework_(modulesFramework) {}

    void onPolicyChanged() override {}

    IPeriodicScheduler* scheduler() const { return scheduler_; }
    ConfigurationManager* configuration() const { return configuration_; }
    IReporting* reporting() const { return reporting_; }
    INorvModulesFramework* modulesFramework() const { return modulesFramework_; }

private:
    IPeriodicScheduler* scheduler_;
    ConfigurationManager* configuration_;
    IReporting* reporting_;
    INorvModulesFramework* modulesFramework_;
};

}  // namespace auto_update

#pragma once
// Turns the block actions of detection rules (block a process's executable, block a module,
// block a process's suspicious modules) into remediation records for the endpoint security
// product, which pulls them over the local IPC and applies the blocks itself. One record per
// action, appended to the rule-action store as a serialised
// GetRemediationActionsResponse.RemediationAction.
//
// The converter starts off unless "RemediationStorage.Enabled" is set; the product's first
// export request switches it on for good. While off, every event passes by untouched. The
// store, the configuration and the module information cache are borrowed and outlive it.

#include <memory>

#include "ETWMonitorCommon/events/IControllableConsumer.h"

class ConfigurationManager;
class IModuleInfoCache;

namespace events_storage {
class IRewindableStorage;
}

// consume answers true for the three block actions while on, false for everything else.
std::unique_ptr<IControllableConsumer> createRemediationConverter(
    events_storage::IRewindableStorage* store, ConfigurationManager* configuration,
    IModuleInfoCache* moduleInfoCache);

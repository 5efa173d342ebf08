#pragma once
// Follows whether the agent holds Full Disk Access (macOS 10.14 and later) by trying to
// read the probe files of Agent.FullDiskAccessPaths, and publishes the answer as the
// MACOS_FULL_DISK_ACCESS component status: once at creation, then every minute.

#include <memory>

class ConfigurationManager;
class IMachineStateManager;
class IReporting;
class PeriodicTask;

// Probes once and returns the periodic task that probes again every 60 s (first run now).
// On a system older than 10.14 the status is set on and no task is needed (null).
std::unique_ptr<PeriodicTask> createFullDiskAccessCheckerTask(IReporting* reporting,
                                                              IMachineStateManager* machineState,
                                                              ConfigurationManager* config);

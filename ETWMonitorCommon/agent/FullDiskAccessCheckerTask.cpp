#include "ETWMonitorCommon/agent/FullDiskAccessCheckerTask.h"

#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "endpoint/IMachineStateManager.h"

namespace {

constexpr const char* kDefaultPaths =
    "/Library/Application Support/com.apple.TCC/TCC.db:"
    "/Library/Preferences/com.apple.TimeMachine.plist";
constexpr utils::Duration kInterval(60000000);

// The probe state lives in the task's body, which the base keeps until its destructor
// has waited for a running check; members of this class would be gone by then.
class FullDiskAccessCheckerTask final : public PeriodicTask {
public:
    FullDiskAccessCheckerTask(IReporting* reporting, IMachineStateManager* machineState,
                              std::vector<std::string> paths)
        : PeriodicTask([reporting, machineState,
                        paths = std::move(paths)] { check(reporting, machineState, paths); },
                       reporting, "FullDiskAccessCheckerTask", Action(), kInterval,
                       utils::systemNow()) {}

    static void check(IReporting* reporting, IMachineStateManager* machineState,
                      const std::vector<std::string>& paths) {
        machineState->setComponentStatus(MACOS_FULL_DISK_ACCESS,
                                         machine_data::hasFullDiskAccess(paths, reporting));
    }
};

}  // namespace

std::unique_ptr<PeriodicTask> createFullDiskAccessCheckerTask(IReporting* reporting,
                                                              IMachineStateManager* machineState,
                                                              ConfigurationManager* config) {
    if (!machine_data::isFullDiskAccessSupported()) {
        machineState->setComponentStatus(MACOS_FULL_DISK_ACCESS, true);
        return nullptr;
    }
    // Empty pieces stay: they never exist and so count for nothing.
    std::vector<std::string> paths = utils::splitString(
        config->findProperty(L"Agent.FullDiskAccessPaths").value_or(kDefaultPaths), ':');
    FullDiskAccessCheckerTask::check(reporting, machineState, paths);
    return std::make_unique<FullDiskAccessCheckerTask>(reporting, machineState, std::move(paths));
}

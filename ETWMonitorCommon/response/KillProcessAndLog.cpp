#include "ETWMonitorCommon/response/KillProcessAndLog.h"

#include <exception>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "endpoint/IEndpointClient.h"

bool killProcessAndLog(IReporting* reporting, IEndpointClient* endpointClient, std::uint32_t pid,
                       const UniqueModuleIdentifier& id) {
    try {
        const auto result = endpointClient->killProcess(pid, id);
        if (result == IEndpointClient::KillProcessResult::Killed) {
            logFormatted(reporting, ReportingLevelInfo, "Process {} was successfully killed", pid);
            return true;
        }
        logFormatted(reporting, ReportingLevelInfo, "Failed killing process {} ({})", pid,
                     killProcessResultText(result));
    } catch (const std::exception& e) {
        logFormatted(reporting, e, ReportingLevelError, "Failing killing process {}", pid);
    }
    return false;
}

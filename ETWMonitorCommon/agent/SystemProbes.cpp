#include "ETWMonitorCommon/agent/SystemProbes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "platform/Foundation/Foundation.h"
#include "platform/Foundation/NSProcessInfo.h"

bool isOperatingSystemAtLeast(int major, int minor, int patch) {
    return platform::foundation::isOperatingSystemAtLeastVersion({major, minor, patch});
}

bool hasFullDiskAccess(const std::vector<std::string>& paths, IReporting* reporting) {
    bool anyExists = false;
    for (const std::string& path : paths) {
        const std::string onDisk = platform::foundation::systemPath(path);
        struct stat status {};
        if (::stat(onDisk.c_str(), &status) != 0) {
            continue;
        }
        if (::access(onDisk.c_str(), R_OK) != 0) {
            return false;
        }
        anyExists = true;
    }
    if (!anyExists) {
        logFormatted(reporting, ReportingLevelError,
                     "Full Disk Access couldn't be verified, no file from the specified list "
                     "exists!");
    }
    return anyExists;
}

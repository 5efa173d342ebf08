#include "ETWMonitorCommon/agent/PurgeIfRequested.h"

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

void purgeIfRequested(ConfigurationManager& configuration, const std::wstring& path,
                      const std::function<void()>& action) {
    if (!configuration.getBool(path, false)) {
        return;
    }
    action();
    if (configuration.setPolicyValue(path, false)) {
        configuration.sync();
    }
}

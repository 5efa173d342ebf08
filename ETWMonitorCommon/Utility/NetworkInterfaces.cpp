#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

namespace machine_data {

bool collectNetworkInterfaces(std::vector<NetworkInterface>& interfaces) {
    return platform::copyNetworkInterfaces(interfaces);
}

}  // namespace machine_data

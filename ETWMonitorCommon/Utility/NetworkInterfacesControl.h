#pragma once
// Test-only steering of machine_data::collectNetworkInterfaces. Not for production code.

#include <functional>
#include <vector>

#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

namespace machine_data_control {

using NetworkInterfacesSource =
    std::function<bool(std::vector<machine_data::NetworkInterface>& interfaces)>;

// Makes collectNetworkInterfaces answer through `source`; an empty function returns to
// the system's interfaces.
void setNetworkInterfacesSource(NetworkInterfacesSource source);

}  // namespace machine_data_control

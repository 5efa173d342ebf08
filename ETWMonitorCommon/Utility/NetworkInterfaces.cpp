#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "ETWMonitorCommon/Utility/NetworkInterfacesControl.h"

namespace {

std::mutex sourceMutex;
machine_data_control::NetworkInterfacesSource sourceOverride;

bool readSystemInterfaces(std::vector<machine_data::NetworkInterface>& interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const auto& known) { return known.name == entry->ifa_name; });
        if (it == interfaces.end()) {
            interfaces.push_back({entry->ifa_name, {}, {}});
            it = interfaces.end() - 1;
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            machine_data::InterfaceIpv4Address v4{};
            v4.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (entry->ifa_netmask != nullptr) {
                v4.mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
            }
            it->ipv4.push_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            it->ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        }
    }
    return true;
}

}  // namespace

namespace machine_data {

bool collectNetworkInterfaces(std::vector<NetworkInterface>& interfaces) {
    interfaces.clear();
    machine_data_control::NetworkInterfacesSource source;
    {
        std::lock_guard lock(sourceMutex);
        source = sourceOverride;
    }
    const bool ok = source ? source(interfaces) : readSystemInterfaces(interfaces);
    if (!ok) {
        interfaces.clear();
    }
    return ok;
}

}  // namespace machine_data

namespace machine_data_control {

void setNetworkInterfacesSource(NetworkInterfacesSource source) {
    std::lock_guard lock(sourceMutex);
    sourceOverride = std::move(source);
}

}  // namespace machine_data_control

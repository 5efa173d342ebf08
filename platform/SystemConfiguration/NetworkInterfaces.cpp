#include "platform/SystemConfiguration/NetworkInterfaces.h"

#include <linux/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "platform/ifaddrs/ifaddrs.h"
#include "platform/net/if_dl.h"

namespace {

struct Override {
    std::vector<platform::NetworkInterface> interfaces;
    bool readable;
};

std::mutex overrideMutex;
std::optional<Override> interfacesOverride;
std::optional<std::string> networkClassFolderOverride;

constexpr const char* kNetworkClassFolder = "/sys/class/net";

std::filesystem::path networkClassFolder() {
    std::lock_guard lock(overrideMutex);
    return networkClassFolderOverride.value_or(kNetworkClassFolder);
}

// The kind and the built-in flag of the interface from its kernel folder; an interface the
// folder does not know stays of no kind and not built in.
void readInterfaceKind(const std::filesystem::path& classFolder, platform::NetworkInterface& into) {
    namespace fs = std::filesystem;
    if (into.name.empty() || into.name == "." || into.name == ".." ||
        into.name.find('/') != std::string::npos) {
        return;
    }
    const fs::path folder = classFolder / into.name;
    int linkType = -1;
    std::ifstream(folder / "type") >> linkType;
    std::error_code ignored;
    if (linkType == ARPHRD_ETHER) {
        into.type =
            fs::exists(folder / "wireless", ignored) || fs::exists(folder / "phy80211", ignored)
                ? platform::kNetworkInterfaceTypeIEEE80211
            : fs::exists(folder / "bridge", ignored) ? platform::kNetworkInterfaceTypeBridge
                                                     : platform::kNetworkInterfaceTypeEthernet;
    }
    std::error_code error;
    const fs::path device = fs::canonical(folder / "device", error);
    if (error) {
        return;
    }
    into.builtIn = std::none_of(device.begin(), device.end(), [](const fs::path& part) {
        return part.native().rfind("usb", 0) == 0;
    });
}

// The link-layer address of a link entry in the system configuration's spelling; an
// address of zero length (a tunnel, for one) gives no text.
std::string linkLayerAddressText(const sockaddr_dl& link) {
    std::string text;
    const auto* address = reinterpret_cast<const unsigned char*>(LLADDR(&link));
    for (std::size_t i = 0; i < link.sdl_alen; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ":%02x", address[i]);
        text += byte;
    }
    return text;
}

bool readSystemInterfaces(std::vector<platform::NetworkInterface>& interfaces) {
    ifaddrs* list = nullptr;
    if (platform::getInterfaceAddresses(&list) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, decltype(&platform::freeInterfaceAddresses)> owner(
        list, &platform::freeInterfaceAddresses);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        // getifaddrs lists one entry per address; gather them by interface.
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const auto& known) { return known.name == entry->ifa_name; });
        if (it == interfaces.end()) {
            interfaces.push_back({entry->ifa_name, {}, {}, {}});
            it = interfaces.end() - 1;
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_LINK) {
            it->hardwareAddress =
                linkLayerAddressText(*reinterpret_cast<const sockaddr_dl*>(entry->ifa_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            platform::InterfaceIpv4Address v4{};
            v4.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (entry->ifa_netmask != nullptr) {
                v4.mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
            }
            it->ipv4.push_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            it->ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        }
    }
    const std::filesystem::path classFolder = networkClassFolder();
    for (platform::NetworkInterface& interface : interfaces) {
        readInterfaceKind(classFolder, interface);
    }
    return true;
}

}  // namespace

namespace platform {

bool copyNetworkInterfaces(std::vector<NetworkInterface>& interfaces) {
    interfaces.clear();
    {
        std::lock_guard lock(overrideMutex);
        if (interfacesOverride) {
            if (interfacesOverride->readable) {
                interfaces = interfacesOverride->interfaces;
            }
            return interfacesOverride->readable;
        }
    }
    if (!readSystemInterfaces(interfaces)) {
        interfaces.clear();
        return false;
    }
    return true;
}

}  // namespace platform

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setNetworkInterfaces(std::optional<std::vector<platform::NetworkInterface>> interfaces,
                          bool readable) {
    std::lock_guard lock(overrideMutex);
    if (interfaces) {
        interfacesOverride = Override{std::move(*interfaces), readable};
    } else {
        interfacesOverride.reset();
    }
}

void setNetworkClassFolder(std::optional<std::string> folder) {
    std::lock_guard lock(overrideMutex);
    networkClassFolderOverride = std::move(folder);
}

}  // namespace platform_control
#endif

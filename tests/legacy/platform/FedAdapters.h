#pragma once
// Network adapters fed to the interface-address seam (their hardware addresses) and to the
// system-configuration stand-in (their kinds, built-in flags and address texts) at once, for
// the tests of the layer's network interfaces and of the hardware GUID. The layer's kept
// interface kinds are forgotten on both ends.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "legacy/platform/OsNetworkInterfaces_control.h"
#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "platform/ifaddrs/ifaddrs_control.h"

namespace test_support {

struct FedAdapter {
    std::string name;
    // The address bytes in memory order from the low byte: 0x0000AA565000 is 00:50:56:AA:00:00.
    std::uint64_t address;
    std::string type;  // the system configuration's kind: "Ethernet", "IEEE80211", ...
    bool builtIn = false;
};

// The system configuration's text of the address: "00:50:56:aa:00:00", upper-case if asked.
inline std::string hardwareText(std::uint64_t address, bool upper = false) {
    char text[18];
    std::snprintf(
        text, sizeof text,
        upper ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02x:%02x:%02x:%02x:%02x:%02x",
        static_cast<unsigned>(address & 0xFF), static_cast<unsigned>(address >> 8 & 0xFF),
        static_cast<unsigned>(address >> 16 & 0xFF), static_cast<unsigned>(address >> 24 & 0xFF),
        static_cast<unsigned>(address >> 32 & 0xFF), static_cast<unsigned>(address >> 40 & 0xFF));
    return text;
}

inline std::vector<std::uint8_t> hardwareBytes(std::uint64_t address) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 6; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    }
    return bytes;
}

// Feeds the adapters for the life of the object; the layer reads their kinds afresh.
class FedAdapters {
public:
    FedAdapters() { legacy_control::forgetNetworkInterfaceKinds(); }
    explicit FedAdapters(const std::vector<FedAdapter>& adapters) : FedAdapters() {
        feed(adapters);
    }
    ~FedAdapters() {
        platform_control::setInterfaceAddresses(std::nullopt);
        platform_control::setNetworkInterfaces(std::nullopt);
        legacy_control::forgetNetworkInterfaceKinds();
    }
    FedAdapters(const FedAdapters&) = delete;
    FedAdapters& operator=(const FedAdapters&) = delete;

    // Both lists at once; the layer reads the kinds afresh.
    void feed(const std::vector<FedAdapter>& adapters) {
        legacy_control::forgetNetworkInterfaceKinds();
        std::vector<platform_control::FedInterfaceAddress> addresses;
        std::vector<platform::NetworkInterface> interfaces;
        for (const FedAdapter& adapter : adapters) {
            addresses.push_back({adapter.name, AF_PACKET, hardwareBytes(adapter.address), {}});
            platform::NetworkInterface interface {
                adapter.name, hardwareText(adapter.address), {}, {}
            };
            interface.type = adapter.type;
            interface.builtIn = adapter.builtIn;
            interfaces.push_back(interface);
        }
        feedAddresses(std::move(addresses));
        feedConfiguration(std::move(interfaces));
    }
    void feedAddresses(std::vector<platform_control::FedInterfaceAddress> addresses,
                       int error = 0) {
        platform_control::setInterfaceAddresses(std::move(addresses), error);
    }
    void feedConfiguration(std::vector<platform::NetworkInterface> interfaces) {
        platform_control::setNetworkInterfaces(std::move(interfaces));
    }
};

}  // namespace test_support

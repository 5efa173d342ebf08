#include "legacy/platform/OsNetworkInterfaces.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/platform/OsEventLog.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsNetworkInterfaces_control.h"
#include "platform/SystemConfiguration/NetworkInterfaces.h"
#include "platform/ifaddrs/ifaddrs.h"
#include "platform/net/if_dl.h"
#include "platform/net/if_types.h"

namespace {

constexpr std::uint32_t kInterfacesBadArgument = 10;
constexpr std::uint32_t kInterfacesNoneFound = 11;
constexpr std::uint32_t kInterfacesTooSmall = 8;
constexpr int kInterfacesTableExit = 71;                     // EX_OSERR
constexpr std::uint32_t kInterfacesTableEvent = 0x14100002;  // out of memory
constexpr std::size_t kHardwareAddressBytes = 6;
// The system configuration's hardware-address text: six hexadecimal pairs joined by ':'.
constexpr std::size_t kHardwareTextLength = 17;
constexpr std::size_t kHardwareTextBuffer = 128;

// The kind of one interface of the system configuration, found by its hardware address.
struct InterfaceKind {
    std::uint32_t type;
    std::uint64_t address;
    bool builtIn;
};

std::mutex interfaceKindsMutex;
std::optional<std::vector<InterfaceKind>> interfaceKinds;
#ifdef NORVS_TEST_CONTROL
bool failInterfaceKindsBuild = false;  // guarded by interfaceKindsMutex
#endif

std::uint64_t hardwareWord(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, kHardwareAddressBytes);
    return word;
}

// The address of a system-configuration text, or none when the text is not one. Bytes from
// the first one that does not read on stay 0, as long as the first one reads.
std::optional<std::uint64_t> hardwareWordOfText(const std::string& text) {
    if (text.size() >= kHardwareTextBuffer || text.size() != kHardwareTextLength) {
        return std::nullopt;
    }
    std::uint8_t bytes[kHardwareAddressBytes] = {};
    if (std::sscanf(text.c_str(), "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &bytes[0], &bytes[1],
                    &bytes[2], &bytes[3], &bytes[4], &bytes[5]) < 1) {
        return std::nullopt;
    }
    return hardwareWord(bytes);
}

std::uint32_t interfaceKindOfType(const std::string& type) {
    if (type == platform::kNetworkInterfaceTypeEthernet) {
        return kOsInterfaceEthernet;
    }
    if (type == platform::kNetworkInterfaceTypeIEEE80211) {
        return kOsInterfaceWireless;
    }
    return kOsInterfaceOther;
}

// The kinds of the system configuration's interfaces; a list that cannot be read gives none
// (and is not kept). Throws std::bad_alloc.
std::vector<InterfaceKind> readInterfaceKinds(bool& readable) {
#ifdef NORVS_TEST_CONTROL
    if (std::exchange(failInterfaceKindsBuild, false)) {
        throw std::bad_alloc();
    }
#endif
    std::vector<platform::NetworkInterface> interfaces;
    readable = platform::copyNetworkInterfaces(interfaces);
    std::vector<InterfaceKind> kinds;
    for (const platform::NetworkInterface& interface : interfaces) {
        if (const std::optional<std::uint64_t> address =
                hardwareWordOfText(interface.hardwareAddress)) {
            kinds.push_back({interfaceKindOfType(interface.type), *address, interface.builtIn});
        }
    }
    return kinds;
}

OsInterfaceAddress* newInterfaceAddress(const char* name, std::uint32_t kind) {
    auto* record = new (std::nothrow) OsInterfaceAddress{};
    if (record != nullptr) {
        std::strncpy(record->name, name, sizeof record->name - 1);
        record->kind = kind;
    }
    return record;
}

bool holdsLinkAddress(const OsInterfaceAddress* list, const char* name,
                      const std::uint8_t* hardware) {
    for (; list != nullptr; list = list->next) {
        if (list->kind == kOsInterfaceLinkLayer &&
            std::strncmp(list->name, name, sizeof list->name - 1) == 0 &&
            std::memcmp(list->value.hardware, hardware, kHardwareAddressBytes) == 0) {
            return true;
        }
    }
    return false;
}

// The record the system's entry gives, or null when it gives none (or memory ran out).
OsInterfaceAddress* interfaceAddressOf(const ifaddrs& entry, const OsInterfaceAddress* kept) {
    const sockaddr* address = entry.ifa_addr;
    if (address == nullptr || entry.ifa_name == nullptr) {
        return nullptr;
    }
    OsInterfaceAddress* record = nullptr;
    if (address->sa_family == AF_INET) {
        record = newInterfaceAddress(entry.ifa_name, kOsInterfaceIpv4);
        if (record != nullptr) {
            record->value.ipv4.address = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            if (entry.ifa_netmask != nullptr) {
                record->value.ipv4.netmask =
                    reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr;
            }
        }
    } else if (address->sa_family == AF_INET6) {
        record = newInterfaceAddress(entry.ifa_name, kOsInterfaceIpv6);
        if (record != nullptr) {
            record->value.ipv6.address = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            if (entry.ifa_netmask != nullptr) {
                record->value.ipv6.netmask =
                    reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr;
            }
        }
    } else if (address->sa_family == AF_LINK) {
        const auto& link = *reinterpret_cast<const sockaddr_dl*>(address);
        const auto* hardware = reinterpret_cast<const std::uint8_t*>(LLADDR(&link));
        if (link.sdl_type != IFT_ETHER || link.sdl_alen != kHardwareAddressBytes ||
            holdsLinkAddress(kept, entry.ifa_name, hardware)) {
            return nullptr;
        }
        record = newInterfaceAddress(entry.ifa_name, kOsInterfaceLinkLayer);
        if (record != nullptr) {
            std::memcpy(record->value.hardware, hardware, kHardwareAddressBytes);
        }
    }
    return record;
}

// The kind of the address's interface: the first one with the same address.
const InterfaceKind* interfaceKindOf(const std::vector<InterfaceKind>& kinds,
                                     std::uint64_t address) {
    for (const InterfaceKind& kind : kinds) {
        if (kind.address == address) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace

OsInterfaceAddress* OsGetInterfaceAddresses() {
    ifaddrs* system = nullptr;
    if (platform::getInterfaceAddresses(&system) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return nullptr;
    }
    OsInterfaceAddress* first = nullptr;
    OsInterfaceAddress* last = nullptr;
    for (const ifaddrs* entry = system; entry != nullptr; entry = entry->ifa_next) {
        OsInterfaceAddress* record = interfaceAddressOf(*entry, first);
        if (record == nullptr) {
            continue;
        }
        (last == nullptr ? first : last->next) = record;
        last = record;
    }
    platform::freeInterfaceAddresses(system);
    if (first == nullptr) {
        OsSetLastErrorCode(kInterfacesNoneFound);
    }
    return first;
}

void OsFreeInterfaceAddresses(OsInterfaceAddress* list) {
    while (list != nullptr) {
        OsInterfaceAddress* next = list->next;
        delete list;
        list = next;
    }
}

int OsGetNetworkInterfaces(OsNetworkInterface* interfaces, std::size_t* length) {
    if (length == nullptr) {
        OsSetLastErrorCode(kInterfacesBadArgument);
        return -1;
    }
    OsInterfaceAddress* addresses = OsGetInterfaceAddresses();
    if (addresses == nullptr) {
        return -1;
    }
    const std::size_t room = interfaces == nullptr ? 0 : *length / sizeof(OsNetworkInterface);
    std::size_t found = 0;
    bool fits = true;
    {
        std::lock_guard lock(interfaceKindsMutex);
        std::vector<InterfaceKind> unkept;
        try {
            if (!interfaceKinds) {
                bool readable = false;
                std::vector<InterfaceKind> read = readInterfaceKinds(readable);
                // A list the system could not give now is asked for again next time.
                if (readable) {
                    interfaceKinds = std::move(read);
                } else {
                    unkept = std::move(read);
                }
            }
        } catch (const std::bad_alloc&) {
            // Out of memory in the first call's set-up: reported to the event log above, and
            // the process ends as the framework's own out-of-memory exit ends it.
            OsFatalExit(kInterfacesTableExit, kInterfacesTableEvent);
        }
        const std::vector<InterfaceKind>& kinds = interfaceKinds ? *interfaceKinds : unkept;
        for (const OsInterfaceAddress* at = addresses; at != nullptr; at = at->next) {
            if (at->kind != kOsInterfaceLinkLayer) {
                continue;
            }
            if (found < room) {
                OsNetworkInterface& entry = interfaces[found];
                entry.hardwareAddress = hardwareWord(at->value.hardware);
                entry.addressLength = kHardwareAddressBytes;
                const InterfaceKind* kind = interfaceKindOf(kinds, entry.hardwareAddress);
                entry.type = kind != nullptr ? kind->type : kOsInterfaceOther;
                entry.builtIn = kind != nullptr && kind->builtIn ? 1 : 0;
            } else {
                fits = false;
            }
            ++found;
        }
    }
    OsFreeInterfaceAddresses(addresses);
    *length = found * sizeof(OsNetworkInterface);
    if (!fits) {
        OsSetLastErrorCode(kInterfacesTooSmall);
        return -1;
    }
    return 0;
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace legacy_control {

void forgetNetworkInterfaceKinds() {
    std::lock_guard lock(interfaceKindsMutex);
    interfaceKinds.reset();
}

void failNextNetworkInterfaceKindsBuild() {
    std::lock_guard lock(interfaceKindsMutex);
    interfaceKinds.reset();
    failInterfaceKindsBuild = true;
}

}  // namespace legacy_control
#endif

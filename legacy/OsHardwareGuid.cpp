#include "legacy/OsHardwareGuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsNetworkInterfaces.h"

namespace {

constexpr std::uint64_t kGuidVmwarePrefix = 0x290C00;   // 00:0C:29 in memory order
constexpr std::uint64_t kGuidVirtualPrefix = 0x565000;  // 00:50:56
constexpr std::uint64_t kGuidPrefixMask = 0xFFFFFF;
constexpr std::uint64_t kGuidNeverChosen[] = {0xEEEEEEEEEEEE, 0xFFFFFFFFFFFF};
constexpr std::size_t kGuidFirstFetch = 4;
constexpr std::uint32_t kGuidBufferTooSmall = 8;
constexpr std::uint32_t kGuidBadArgument = 10;
constexpr std::uint32_t kGuidNoAdapter = 11;
constexpr std::uint32_t kGuidOutOfMemory = 2;

int guidRankOf(const OsNetworkInterface& adapter, bool preferBuiltIn) {
    const std::uint64_t prefix = adapter.hardwareAddress & kGuidPrefixMask;
    if (adapter.addressLength < 3 || prefix == kGuidVmwarePrefix || prefix == kGuidVirtualPrefix) {
        return 1;
    }
    const int rank = adapter.type == kOsInterfaceEthernet   ? 6
                     : adapter.type == kOsInterfaceWireless ? 4
                                                            : 2;
    return rank + (preferBuiltIn && adapter.builtIn != 0 ? 1 : 0);
}

bool guidMayUse(std::uint64_t address) {
    return std::find(std::begin(kGuidNeverChosen), std::end(kGuidNeverChosen), address) ==
           std::end(kGuidNeverChosen);
}

// Every adapter, asked for with room for four and again with the room the layer reports
// while that is too little: true, or false with the last error set.
bool fetchGuidAdapters(std::vector<OsNetworkInterface>& adapters) {
    adapters.resize(kGuidFirstFetch);
    for (;;) {
        std::size_t length = adapters.size() * sizeof(OsNetworkInterface);
        if (OsGetNetworkInterfaces(adapters.data(), &length) == 0) {
            adapters.resize(length / sizeof(OsNetworkInterface));
            return true;
        }
        if (OsGetLastError() != kGuidBufferTooSmall) {
            return false;
        }
        adapters.resize(length / sizeof(OsNetworkInterface));
    }
}

// Whether the buffer holds a GUID text; false with the last error set.
bool guidBufferUsable(const char* buffer, std::size_t size) {
    if (buffer == nullptr || size <= kGuidTextLength) {
        OsSetLastErrorCode(buffer == nullptr ? kGuidBadArgument : kGuidBufferTooSmall);
        return false;
    }
    return true;
}

int guidOrZeroText(char* buffer, std::size_t size, int preferBuiltIn, const char* wanted,
                   std::vector<std::uint64_t>* addresses, int form) {
    if (!guidBufferUsable(buffer, size)) {
        return -1;
    }
    if (OsHardwareGuidFromAdapters(buffer, size, preferBuiltIn, wanted, addresses, form) != 0) {
        std::memcpy(buffer, kZeroGuidText, sizeof kZeroGuidText);
    }
    return 0;
}

}  // namespace

void OsGuidTextFromAddress(char* buffer, std::size_t size, std::uint64_t address, int form) {
    if (buffer == nullptr || size <= kGuidTextLength) {
        return;
    }
    if (form == kGuidAddressMixed) {
        address = (address >> 16) ^ (address << 16);
    }
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(address >> (8 * i));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &digestLength, EVP_md5(), nullptr) != 1 ||
        digestLength != 16) {
        std::memcpy(buffer, kZeroGuidText, sizeof kZeroGuidText);
        return;
    }
    std::snprintf(buffer, size, "%04X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  0x100u, d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12],
                  d[13], d[14], d[15]);
}

int OsHardwareGuidFromAdapters(char* buffer, std::size_t size, int preferBuiltIn,
                               const char* wanted, std::vector<std::uint64_t>* addresses,
                               int form) {
    if (!guidBufferUsable(buffer, size)) {
        return -1;
    }
    try {
        std::vector<OsNetworkInterface> adapters;
        if (!fetchGuidAdapters(adapters)) {
            return -1;
        }
        if (adapters.empty()) {
            OsSetLastErrorCode(kGuidNoAdapter);
            return -1;
        }
        int best = 0;
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            const int rank = guidRankOf(adapters[i], preferBuiltIn != 0);
            if (addresses != nullptr) {
                addresses->push_back(adapters[i].hardwareAddress);
            }
            if (rank > best) {
                best = rank;
                kept.clear();
            }
            if (rank == best) {
                kept.push_back(i);
            }
        }
        std::uint64_t largest = 0;
        for (const std::size_t i : kept) {
            const std::uint64_t address = adapters[i].hardwareAddress;
            if (!guidMayUse(address)) {
                continue;
            }
            if (wanted != nullptr) {
                OsGuidTextFromAddress(buffer, size, address, form);
                if (std::strcmp(buffer, wanted) == 0) {
                    return 0;
                }
            }
            largest = std::max(largest, address);
        }
        OsGuidTextFromAddress(buffer, size, largest, form);
        return 0;
    } catch (const std::bad_alloc&) {
        OsSetLastErrorCode(kGuidOutOfMemory);
        return -1;
    }
}

int OsHardwareGuid(char* buffer, std::size_t size, int preferBuiltIn, const char* wanted,
                   std::vector<std::uint64_t>* addresses) {
    return guidOrZeroText(buffer, size, preferBuiltIn, wanted, addresses, kGuidAddressPlain);
}

int OsHardwareGuidMixed(char* buffer, std::size_t size) {
    return guidOrZeroText(buffer, size, 1, nullptr, nullptr, kGuidAddressMixed);
}

#include "ETWMonitorCommon/telemetry/crash/MachineGuid.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

namespace {

constexpr std::uint64_t kGuidVmwarePrefix = 0x290C00;   // 00:0C:29 in memory order
constexpr std::uint64_t kGuidVirtualPrefix = 0x565000;  // 00:50:56
constexpr std::uint64_t kGuidPrefixMask = 0xFFFFFF;
constexpr std::uint64_t kGuidNeverChosen[] = {0xEEEEEEEEEEEE, 0xFFFFFFFFFFFF};

int guidRankOf(const HardwareAddressRecord& record, bool preferBuiltIn) {
    const std::uint64_t prefix = record.address & kGuidPrefixMask;
    if (record.length < 3 || prefix == kGuidVmwarePrefix || prefix == kGuidVirtualPrefix) {
        return 1;
    }
    const int rank = record.type == kHardwareAddressEthernet   ? 6
                     : record.type == kHardwareAddressWireless ? 4
                                                               : 2;
    return rank + (preferBuiltIn && record.builtIn ? 1 : 0);
}

bool guidMayUse(std::uint64_t address) {
    for (const std::uint64_t never : kGuidNeverChosen) {
        if (address == never) {
            return false;
        }
    }
    return true;
}

}  // namespace

void OsGuidTextFromAddress(char* buffer, std::size_t size, std::uint64_t address, int form) {
    if (buffer == nullptr || size <= kGuidTextLength) {
        return;
    }
    if (form == kGuidAddressMixed) {
        address = (address >> 16) ^ (address << 16);
    }
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    md5_context context{};
    md5_init(&context);
    md5_update(&context, bytes.data(), bytes.size());
    std::array<std::uint8_t, 16> d{};
    md5_final(&context, d.data(), d.size());
    std::snprintf(buffer, size, "%04X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  0x100u, d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12],
                  d[13], d[14], d[15]);
}

int OsHardwareGuidFromRecords(const std::vector<HardwareAddressRecord>& records, char* buffer,
                              std::size_t size, bool preferBuiltIn, const char* wanted,
                              std::vector<std::uint64_t>* addresses, int form) {
    if (records.empty() || buffer == nullptr || size <= kGuidTextLength) {
        return -1;
    }
    int best = 0;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int rank = guidRankOf(records[i], preferBuiltIn);
        if (addresses != nullptr) {
            addresses->push_back(records[i].address);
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
        const std::uint64_t address = records[i].address;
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
}

std::vector<HardwareAddressRecord> machineHardwareAddresses() {
    std::vector<machine_data::InterfaceData> interfaces;
    std::vector<HardwareAddressRecord> records;
    if (!machine_data::collectNetworkInterfaces(interfaces)) {
        return records;
    }
    for (const machine_data::InterfaceData& adapter : interfaces) {
        HardwareAddressRecord record;
        const machine_data::MacAddress& mac = adapter.macAddress;
        if (mac.value != 0) {
            // The interface list holds the first byte highest; the record, lowest.
            record.length = mac.eui64 ? 8 : 6;
            for (std::uint64_t i = 0; i < record.length; ++i) {
                const std::uint64_t byte = (mac.value >> (8 * (record.length - 1 - i))) & 0xFF;
                record.address |= byte << (8 * i);
            }
        }
        records.push_back(record);
    }
    return records;
}

int OsGetMachineGuid(char* buffer, std::size_t size) {
    if (buffer == nullptr || size <= kGuidTextLength) {
        return -1;
    }
    if (OsHardwareGuidFromRecords(machineHardwareAddresses(), buffer, size, false, nullptr, nullptr,
                                  kGuidAddressPlain) != 0) {
        std::memcpy(buffer, kZeroGuidText, sizeof kZeroGuidText);
    }
    return 0;
}

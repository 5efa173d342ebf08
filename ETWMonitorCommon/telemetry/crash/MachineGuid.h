#pragma once
// The machine's identity for the crash-report service: a GUID text made from the MD5 of one
// network hardware address, so that it stays the same across starts without being stored.
//
// The address is chosen by rank: an Ethernet adapter over a wireless one over any other, and
// virtual-machine adapters (00:0C:29, 00:50:56) and addresses shorter than three bytes last;
// among equals the largest address value. This platform's interface list names no adapter
// type and no built-in flag, so every adapter with an address counts as "other" there and
// the prefer-built-in choice has nothing to act on.
//
// Pure functions over the records given, and a reader of the interfaces; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One network adapter's hardware address: its bytes in memory order from the low byte of
// `address` (the top bytes zero for a 6-byte address).
struct HardwareAddressRecord {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::uint32_t type = 0;  // kHardwareAddressEthernet, kHardwareAddressWireless or 0
    bool builtIn = false;
};

inline constexpr std::uint32_t kHardwareAddressEthernet = 1;
inline constexpr std::uint32_t kHardwareAddressWireless = 7;
inline constexpr char kZeroGuidText[] = "00000000-0000-0000-0000-000000000000";
inline constexpr std::size_t kGuidTextLength = sizeof(kZeroGuidText) - 1;

// Address forms of OsGuidTextFromAddress.
inline constexpr int kGuidAddressPlain = 0;
inline constexpr int kGuidAddressMixed = 1;

// Writes the GUID text of the address ("0100" and MD5 bytes 2 to 15 of its eight bytes, in
// groups 8-4-4-4-12, upper-case). Nothing when the buffer cannot hold the text and its NUL.
void OsGuidTextFromAddress(char* buffer, std::size_t size, std::uint64_t address, int form);

// The GUID text of the best-ranked record (see above), or of the one whose text equals
// `wanted` among the best-ranked; every record's address is appended to `addresses` when
// given. 0; -1 when there is no record or the buffer cannot hold the text.
int OsHardwareGuidFromRecords(const std::vector<HardwareAddressRecord>& records, char* buffer,
                              std::size_t size, bool preferBuiltIn, const char* wanted,
                              std::vector<std::uint64_t>* addresses, int form);

// This machine's adapters, one record per distinct hardware address (an interface without
// one gives a record of length 0); empty when the interfaces cannot be read.
std::vector<HardwareAddressRecord> machineHardwareAddresses();

// The machine's GUID text from its adapters; the zero GUID text when no address can be read.
// Returns 0, or -1 when the buffer cannot hold a GUID text.
int OsGetMachineGuid(char* buffer, std::size_t size);

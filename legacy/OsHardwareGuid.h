#pragma once
// The machine's identity as a GUID text made from the MD5 of one network hardware address,
// so that it stays the same across starts without being stored (the crash-report service
// knows the machine by it).
//
// The address is chosen by rank among the Ethernet-type hardware addresses of
// OsGetNetworkInterfaces (legacy/platform/OsNetworkInterfaces.h): an Ethernet adapter over a
// wireless one over any other, one higher still when built in and that is preferred, and
// virtual-machine adapters (00:0C:29, 00:50:56) and addresses shorter than three bytes last;
// among equals the largest address value. The broadcast-like addresses EE:EE:EE:EE:EE:EE
// and FF:FF:FF:FF:FF:FF are never chosen. Reentrant.

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr char kZeroGuidText[] = "00000000-0000-0000-0000-000000000000";
inline constexpr std::size_t kGuidTextLength = sizeof(kZeroGuidText) - 1;

// Address forms of OsGuidTextFromAddress: the value itself, or (value >> 16) ^ (value << 16).
inline constexpr int kGuidAddressPlain = 0;
inline constexpr int kGuidAddressMixed = 1;

// Writes the GUID text of the address ("0100" and MD5 bytes 2 to 15 of its eight
// little-endian bytes, in groups 8-4-4-4-12, upper-case). Nothing when the buffer cannot hold
// the text and its terminator.
void OsGuidTextFromAddress(char* buffer, std::size_t size, std::uint64_t address, int form);

// The GUID text of the best-ranked address, or of the one among the best-ranked whose text
// equals `wanted` (may be null). Every address is appended to `addresses` (may be null) in
// the order of the interfaces. 0; -1 with the last error set when the interfaces cannot be
// read or there is none (layer code 11), when memory runs out (2), or when the buffer cannot
// hold a GUID text (8; 10 for a null buffer).
int OsHardwareGuidFromAdapters(char* buffer, std::size_t size, int preferBuiltIn,
                               const char* wanted, std::vector<std::uint64_t>* addresses, int form);

// OsHardwareGuidFromAdapters with the plain form, with the zero GUID text in the buffer when
// no GUID can be made: 0, or -1 when the buffer cannot hold a GUID text.
int OsHardwareGuid(char* buffer, std::size_t size, int preferBuiltIn, const char* wanted,
                   std::vector<std::uint64_t>* addresses);

// OsHardwareGuid of the mixed form, built-in adapters preferred.
int OsHardwareGuidMixed(char* buffer, std::size_t size);

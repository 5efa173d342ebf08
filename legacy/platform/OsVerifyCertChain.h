#pragma once
// Certificate-chain checks of the platform layer, handed to the system's trust evaluation
// (MacSslImplementation::VerifyCertChainMacImpl), whose chain form, flag bits, status and
// result these keep unchanged. The chain is the peer chain buffer: entries of a 32-bit length
// in host order and that many DER bytes, the server's own certificate first.

#include <cstddef>
#include <cstdint>

// The layer's own choice of checks: flag word 251, every flag bit from 0 to 7 but bit 2.
inline constexpr std::uint32_t kOsVerifyCertChainFlags = 251;

int OsVerifyCertChain(const void* chain, std::size_t length, const char* host,
                      std::uint32_t* status);
int OsVerifyCertChainFlags(const void* chain, std::size_t length, std::uint32_t flags,
                           const char* host, std::uint32_t* status);

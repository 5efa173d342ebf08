#include "legacy/platform/OsVerifyCertChain.h"

#include "certificates/MacSslImplementation.h"

int OsVerifyCertChain(const void* chain, std::size_t length, const char* host,
                      std::uint32_t* status) {
    return OsVerifyCertChainFlags(chain, length, kOsVerifyCertChainFlags, host, status);
}

int OsVerifyCertChainFlags(const void* chain, std::size_t length, std::uint32_t flags,
                           const char* host, std::uint32_t* status) {
    return MacSslImplementation::VerifyCertChainMacImpl(chain, length, flags, host, status,
                                                        nullptr);
}

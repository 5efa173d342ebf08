#pragma once
// Builders of module identities for tests.

#include <cstdint>
#include <numeric>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace test_support {

// first, first + 1, ... in every byte.
template <std::size_t N>
StaticBufferHash<N> countingBytes(std::uint8_t first) {
    StaticBufferHash<N> bytes;
    std::iota(bytes.data(), bytes.data() + N, first);
    return bytes;
}

inline Sha1Hash sha1Of(std::uint8_t first) {
    return Sha1Hash(countingBytes<20>(first));
}

inline Sha256Hash sha256Of(std::uint8_t first) {
    return Sha256Hash(countingBytes<32>(first));
}

}  // namespace test_support

#include "legacy/ModuleRecordScrambler.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

namespace {

#define MODULE_RECORD_KEY(name, ...) constexpr std::uint8_t name[] = {__VA_ARGS__};
#include "legacy/ModuleRecordKeys.def"
#undef MODULE_RECORD_KEY

#define MODULE_RECORD_KEY(name, ...) std::span<const std::uint8_t>(name),
constexpr std::span<const std::uint8_t> kModuleRecordKeys[] = {
#include "legacy/ModuleRecordKeys.def"
};
#undef MODULE_RECORD_KEY

constexpr std::size_t kModuleRecordKeyCount = std::size(kModuleRecordKeys);
static_assert(kModuleRecordKeyCount == 6);

// Tables of one length would move in step and act as one.
constexpr bool moduleRecordKeyLengthsDiffer() {
    for (std::size_t i = 0; i < kModuleRecordKeyCount; ++i) {
        for (std::size_t j = i + 1; j < kModuleRecordKeyCount; ++j) {
            if (kModuleRecordKeys[i].size() == kModuleRecordKeys[j].size()) {
                return false;
            }
        }
    }
    return true;
}
static_assert(moduleRecordKeyLengthsDiffer());

// The buffer goes in runs of this many bytes, each XORed with one slice of every table. A
// table is stored followed by its own first bytes again, so that a slice starting anywhere
// in it reads on without wrapping: the run's loop has a fixed count and no branches, which
// the compiler turns into vector code. Measured with bench/ScrambleBench.cpp (-O2, 64 KiB
// and 1 MiB): 185 MB/s byte by byte with six wrapping indexes, 4.0 GB/s in runs.
constexpr std::size_t kModuleRecordRun = 64;

template <std::size_t Length>
constexpr std::array<std::uint8_t, Length + kModuleRecordRun> repeatModuleRecordKey(
    const std::uint8_t (&key)[Length]) {
    std::array<std::uint8_t, Length + kModuleRecordRun> repeated{};
    for (std::size_t i = 0; i < repeated.size(); ++i) {
        repeated[i] = key[i % Length];
    }
    return repeated;
}

#define MODULE_RECORD_KEY(name, ...) constexpr auto name##Repeated = repeatModuleRecordKey(name);
#include "legacy/ModuleRecordKeys.def"
#undef MODULE_RECORD_KEY

#define MODULE_RECORD_KEY(name, ...) name##Repeated.data(),
constexpr const std::uint8_t* kModuleRecordRepeated[] = {
#include "legacy/ModuleRecordKeys.def"
};
#undef MODULE_RECORD_KEY

// XORs `count` (at most one run) bytes with the tables' slices at `offsets`.
template <typename Count>
void xorModuleRecordRun(std::uint8_t* bytes,
                        const std::array<std::size_t, kModuleRecordKeyCount>& offsets,
                        Count count) {
    const std::uint8_t* k0 = kModuleRecordRepeated[0] + offsets[0];
    const std::uint8_t* k1 = kModuleRecordRepeated[1] + offsets[1];
    const std::uint8_t* k2 = kModuleRecordRepeated[2] + offsets[2];
    const std::uint8_t* k3 = kModuleRecordRepeated[3] + offsets[3];
    const std::uint8_t* k4 = kModuleRecordRepeated[4] + offsets[4];
    const std::uint8_t* k5 = kModuleRecordRepeated[5] + offsets[5];
    for (std::size_t j = 0; j < count; ++j) {
        bytes[j] ^= static_cast<std::uint8_t>(k0[j] ^ k1[j] ^ k2[j] ^ k3[j] ^ k4[j] ^ k5[j]);
    }
}

}  // namespace

void descrambleModuleRecord(void* buffer, std::uint64_t start, std::size_t length) {
    std::array<std::size_t, kModuleRecordKeyCount> offsets{};
    for (std::size_t t = 0; t < kModuleRecordKeyCount; ++t) {
        offsets[t] = static_cast<std::size_t>(start % kModuleRecordKeys[t].size());
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    for (; length - done >= kModuleRecordRun; done += kModuleRecordRun) {
        xorModuleRecordRun(bytes + done, offsets,
                           std::integral_constant<std::size_t, kModuleRecordRun>{});
        for (std::size_t t = 0; t < kModuleRecordKeyCount; ++t) {
            offsets[t] = (offsets[t] + kModuleRecordRun) % kModuleRecordKeys[t].size();
        }
    }
    xorModuleRecordRun(bytes + done, offsets, length - done);
}

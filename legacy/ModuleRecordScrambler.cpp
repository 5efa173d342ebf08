#include "legacy/ModuleRecordScrambler.h"

#include <array>
#include <cstdint>
#include <span>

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

}  // namespace

void descrambleModuleRecord(void* buffer, std::uint64_t start, std::size_t length) {
    std::array<std::size_t, kModuleRecordKeyCount> index{};
    for (std::size_t t = 0; t < kModuleRecordKeyCount; ++t) {
        index[t] = static_cast<std::size_t>(start % kModuleRecordKeys[t].size());
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t key = 0;
        for (std::size_t t = 0; t < kModuleRecordKeyCount; ++t) {
            key ^= kModuleRecordKeys[t][index[t]];
            if (++index[t] == kModuleRecordKeys[t].size()) {
                index[t] = 0;
            }
        }
        bytes[i] ^= key;
    }
}

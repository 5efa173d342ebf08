#pragma once
// Blocks kept by module identifier, for the library entries and the library loads' field sets:
// a map of every module's block, bounded, and in front of it the block found last in each of
// a few slots that the identifier's first digest bytes pick. A machine loads the same few
// dozen libraries again and again, so nearly every lookup is settled by one identifier
// comparison, without hashing both digests and walking a bucket's chain. Blocks stay where they
// are until the table starts again from none (past kMaxBlocks modules), which empties every
// slot. One thread at a time.
//
// Included by the adapters' source files only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace ecs_management::adapters {

template <typename Block>
class EcsModuleBlockTable {
public:
    // Past this many modules the blocks start again from none, a bound on their memory.
    static constexpr std::size_t kMaxBlocks = 4096;

    // The module's block, a default one made if it has none.
    Block& blockOf(const UniqueModuleIdentifier& module) {
        Recent& recentOne = recent_[recentSlotOf(module)];
        if (recentOne.module != nullptr && *recentOne.module == module) {
            return *recentOne.block;
        }
        auto found = byModule_.find(module);
        if (found == byModule_.end()) {
            if (byModule_.size() >= kMaxBlocks) {
                byModule_.clear();
                recent_.fill(Recent{});
            }
            found = byModule_.emplace(module, Block{}).first;
        }
        recentOne = Recent{&found->first, &found->second};
        return found->second;
    }

private:
    // The block found last for a slot, with the key it is kept under (the map's nodes stay
    // where they are until the map is emptied).
    struct Recent {
        const UniqueModuleIdentifier* module = nullptr;
        Block* block = nullptr;
    };
    static constexpr unsigned kRecentSlotBits = 6;

    // The first bytes of the identifier's first digest: digests are spread evenly, and a module
    // named by its SHA-1 alone or by both shares a slot, which its identifier then decides.
    static std::size_t recentSlotOf(const UniqueModuleIdentifier& id) {
        std::uint64_t word = 0;
        std::memcpy(&word, id.primaryHashData(), sizeof word);
        return static_cast<std::size_t>(word & ((std::uint64_t{1} << kRecentSlotBits) - 1));
    }

    std::unordered_map<UniqueModuleIdentifier, Block> byModule_;
    std::array<Recent, std::size_t{1} << kRecentSlotBits> recent_{};
};

}  // namespace ecs_management::adapters

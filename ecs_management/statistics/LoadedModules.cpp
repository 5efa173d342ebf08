#include "ecs_management/statistics/LoadedModules.h"

#include <atomic>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index_container.hpp>

namespace ecs_management {

// Not file-local: the container type of LoadedModules::Members, which has linkage, names them.
namespace loaded_modules_detail {

// A member's key under one hash: that hash alone when the member has it, otherwise the whole
// identifier. The two alternatives never compare equal, so a member named by a hash and one
// named without it cannot collide.
template <class HashValue>
using LoadedModuleKey = std::variant<HashValue, UniqueModuleIdentifier>;

struct LoadedModuleSha1Key {
    using result_type = LoadedModuleKey<Sha1Hash>;
    result_type operator()(const UniqueModuleIdentifier& module) const {
        return module.sha1().isValid() ? result_type(module.sha1()) : result_type(module);
    }
};

struct LoadedModuleSha256Key {
    using result_type = LoadedModuleKey<Sha256Hash>;
    result_type operator()(const UniqueModuleIdentifier& module) const {
        return module.sha256().isValid() ? result_type(module.sha256()) : result_type(module);
    }
};

struct LoadedModuleKeyHash {
    template <class HashValue>
    std::size_t operator()(const LoadedModuleKey<HashValue>& key) const {
        if (const auto* hash = std::get_if<HashValue>(&key)) {
            const auto& buffer = hash->buffer();
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
        }
        return std::hash<UniqueModuleIdentifier>{}(std::get<UniqueModuleIdentifier>(key));
    }
};

}  // namespace loaded_modules_detail

using loaded_modules_detail::LoadedModuleKeyHash;
using loaded_modules_detail::LoadedModuleSha1Key;
using loaded_modules_detail::LoadedModuleSha256Key;

struct LoadedModules::Members {
    using Set = boost::multi_index_container<
        UniqueModuleIdentifier,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<LoadedModuleSha1Key, LoadedModuleKeyHash>,
            boost::multi_index::hashed_unique<LoadedModuleSha256Key, LoadedModuleKeyHash>>>;
    Set set;
};

namespace {

// Sets are made and changed on several threads (each set by one at a time).
std::uint64_t nextStamp() {
    static std::atomic<std::uint64_t> stamps{0};
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

LoadedModules::LoadedModules() : stamp_(nextStamp()) {}
LoadedModules::~LoadedModules() = default;
// A moved-from set is empty, as the container's owner alone was moved before.
LoadedModules::LoadedModules(LoadedModules&& other) noexcept
    : single_(std::exchange(other.single_, std::nullopt)),
      members_(std::move(other.members_)),
      stamp_(std::exchange(other.stamp_, nextStamp())) {}

LoadedModules& LoadedModules::operator=(LoadedModules&& other) noexcept {
    single_ = std::exchange(other.single_, std::nullopt);
    members_ = std::move(other.members_);
    stamp_ = std::exchange(other.stamp_, nextStamp());
    return *this;
}

LoadedModules::SingleChange LoadedModules::changeOf(const UniqueModuleIdentifier& member,
                                                    const UniqueModuleIdentifier& module) {
    const bool hasSha1 = module.sha1().isValid();
    const bool hasSha256 = module.sha256().isValid();
    const bool sha1KeyEqual = LoadedModuleSha1Key{}(member) == LoadedModuleSha1Key{}(module);
    const bool sha256KeyEqual = LoadedModuleSha256Key{}(member) == LoadedModuleSha256Key{}(module);
    const bool found = (hasSha1 && sha1KeyEqual) || (hasSha256 && sha256KeyEqual);
    if (!found) {
        // The container refuses a member whose key another member holds.
        return sha1KeyEqual || sha256KeyEqual ? SingleChange::None : SingleChange::Insert;
    }
    if (!hasSha1 || !hasSha256 || member == module) {
        return SingleChange::None;
    }
    return SingleChange::Replace;
}

bool LoadedModules::add(const UniqueModuleIdentifier& module) {
    const bool changed = addMember(module);
    if (changed) {
        stamp_ = nextStamp();
    }
    return changed;
}

bool LoadedModules::addMember(const UniqueModuleIdentifier& module) {
    if (!members_) {
        if (!single_) {
            single_ = module;
            return true;
        }
        switch (changeOf(*single_, module)) {
            case SingleChange::None:
                return false;
            case SingleChange::Replace:
                *single_ = module;
                return true;
            case SingleChange::Insert:
                break;
        }
        auto members = std::make_unique<Members>();
        members->set.insert(*single_);
        members->set.insert(module);
        members_ = std::move(members);
        single_.reset();
        return true;
    }
    auto& bySha1 = members_->set.get<0>();
    auto& bySha256 = members_->set.get<1>();
    const bool hasSha1 = module.sha1().isValid();
    const bool hasSha256 = module.sha256().isValid();

    auto found = hasSha1 ? bySha1.find(LoadedModuleSha1Key{}(module)) : bySha1.end();
    if (hasSha256) {
        if (auto sha256Match = bySha256.find(LoadedModuleSha256Key{}(module));
            sha256Match != bySha256.end()) {
            auto asSha1 = members_->set.project<0>(sha256Match);
            if (found == bySha1.end()) {
                found = asSha1;
            } else if (asSha1 != found) {
                // Erased first: the member found by SHA-1 is about to take this SHA-256, and
                // the index refuses a replacement whose key another member still holds.
                bySha256.erase(sha256Match);
                stamp_ = nextStamp();
            }
        }
    }

    if (found == bySha1.end()) {
        return members_->set.insert(module).second;
    }
    if (!hasSha1 || !hasSha256 || *found == module) {
        return false;
    }
    return bySha1.replace(found, module);
}

std::size_t LoadedModules::size() const {
    if (single_) {
        return 1;
    }
    return members_ ? members_->set.size() : 0;
}

void LoadedModules::forEachOf(void* context,
                              void (*visit)(void*, const UniqueModuleIdentifier&)) const {
    if (single_) {
        visit(context, *single_);
    }
    if (!members_) {
        return;
    }
    for (const auto& module : members_->set) {
        visit(context, module);
    }
}

}  // namespace ecs_management

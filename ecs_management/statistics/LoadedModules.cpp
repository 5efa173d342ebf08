#include "ecs_management/statistics/LoadedModules.h"

#include <string_view>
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

LoadedModules::LoadedModules() : members_(std::make_unique<Members>()) {}
LoadedModules::~LoadedModules() = default;
LoadedModules::LoadedModules(LoadedModules&&) noexcept = default;
LoadedModules& LoadedModules::operator=(LoadedModules&&) noexcept = default;

bool LoadedModules::add(const UniqueModuleIdentifier& module) {
    if (!members_) {
        members_ = std::make_unique<Members>();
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
    return members_ ? members_->set.size() : 0;
}

void LoadedModules::forEach(
    const std::function<void(const UniqueModuleIdentifier&)>& function) const {
    if (!members_) {
        return;
    }
    for (const auto& module : members_->set) {
        function(module);
    }
}

}  // namespace ecs_management

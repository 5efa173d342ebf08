#pragma once
// The modules one process has loaded, each named once although events name a module by its
// SHA-1, its SHA-256 or both.
//
// Members are kept unique under two keys: the SHA-1 key of an identifier is its SHA-1 when it
// has one, otherwise the whole identifier; the SHA-256 key likewise. Adding M looks up the
// member with M's SHA-1 key (when M has a SHA-1) and the one with M's SHA-256 key (when M has
// a SHA-256); the SHA-1 match wins and a different SHA-256 match is dropped, then:
// - a match and M holds both hashes: the match becomes M (it gains the hash it lacked, or
//   takes M's other hash);
// - a match and M lacks a hash: nothing changes;
// - no match: M is added. An identifier with neither hash is added only while the set holds
//   no such identifier.
// So a module named by its SHA-1 in one event and by both hashes in another ends as one member.
//
// The set has no order. Not thread-safe: one owner thread. The container lives in the .cpp so
// that readers of the statistics do not parse boost.multi_index.

#include <cstddef>
#include <functional>
#include <memory>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace ecs_management {

class LoadedModules {
public:
    LoadedModules();
    ~LoadedModules();
    LoadedModules(LoadedModules&&) noexcept;
    LoadedModules& operator=(LoadedModules&&) noexcept;
    LoadedModules(const LoadedModules&) = delete;
    LoadedModules& operator=(const LoadedModules&) = delete;

    // True when the set changed (a member was added, completed or re-hashed).
    bool add(const UniqueModuleIdentifier& module);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Every member once, in no particular order.
    void forEach(const std::function<void(const UniqueModuleIdentifier&)>& function) const;

private:
    struct Members;
    std::unique_ptr<Members> members_;
};

}  // namespace ecs_management

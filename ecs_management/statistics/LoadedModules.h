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
//
// A set of at most one member holds it in place and makes the container only for a second:
// every process the ECS pipeline counts has a set, most load one module, and an empty
// container with its two bucket arrays took some 1,100 bytes (massif, BM_AgentEventPath/ecs:1
// over 6,000 processes: 7.0 MB of the heap's peak of 37.9 MB, 31.1 MB after; peak RSS at a
// million packets 314.4 MiB before, 251.6 MiB after). The container is then filled as it would
// have been from the start, so members come in the order they always came.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // A number that no other state of this set or of any other set in the process's life has:
    // what was made of the members may be used again while it stands.
    std::uint64_t stamp() const { return stamp_; }
    // Every member once, in no particular order, to `visit` (called with each).
    template <class Visit>
    void forEach(Visit visit) const {
        forEachOf(&visit, [](void* context, const UniqueModuleIdentifier& module) {
            (*static_cast<Visit*>(context))(module);
        });
    }

private:
    // The walk behind forEach, which keeps the container out of this header. Through a
    // std::function, the 2,402 vendor process blocks, which walk their libraries, took 3.59 M
    // instructions, 3.55 M so, and the converters 34.92 M to 34.87 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes; the path 86.85 M to 86.76 M).
    void forEachOf(void* context, void (*visit)(void*, const UniqueModuleIdentifier&)) const;

    // add without the new stamp.
    bool addMember(const UniqueModuleIdentifier& module);
    // The change that `module` makes to a set holding `member` alone, as the container makes it.
    enum class SingleChange { None, Replace, Insert };
    static SingleChange changeOf(const UniqueModuleIdentifier& member,
                                 const UniqueModuleIdentifier& module);

    struct Members;
    // Set while the set holds one member and no container.
    std::optional<UniqueModuleIdentifier> single_;
    std::unique_ptr<Members> members_;
    std::uint64_t stamp_;
};

}  // namespace ecs_management

#pragma once
// The module references a writer's worker already knows, found by SHA-1 or by SHA-256, so that
// events naming one module by either hash reuse one module row. Each entry is filed under its
// SHA-1 and under its SHA-256 (an entry lacking a hash is filed there under its whole
// identifier); no two entries share a key in either index.
//
// A lookup with both hashes also mends what earlier lookups with one hash each left: when the
// SHA-1 finds one entry and the SHA-256 another, the SHA-256 entry goes (its reference with it)
// and the SHA-1 entry answers; the entry that answers then carries both hashes.
//
// Lives as long as the worker; used by its thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ModuleReference;
class ProcessCache;

struct ModuleIndexEntry {
    UniqueModuleIdentifier identifier;
    std::shared_ptr<ModuleReference> reference;
};

class ModuleIndex {
public:
    // Each index starts with this many buckets.
    static constexpr std::size_t kInitialBuckets = 53;

    ModuleIndex();
    ~ModuleIndex();
    ModuleIndex(const ModuleIndex&) = delete;
    ModuleIndex& operator=(const ModuleIndex&) = delete;

    // The entry that `identifier` names, SHA-1 first; may erase or re-key entries as above.
    std::optional<ModuleIndexEntry> find(const UniqueModuleIdentifier& identifier);
    // Adds the entry when `find` finds nothing and neither of its keys is taken; an entry is
    // never replaced. True when it was added.
    bool insert(const UniqueModuleIdentifier& identifier,
                const std::shared_ptr<ModuleReference>& reference);
    // Files the image module of every process that `processes` holds (processes without an
    // image are passed over), as a new worker starts.
    void insertImageModules(const ProcessCache& processes);
    // Every entry, in the SHA-1 index's order.
    void forEach(const std::function<void(const ModuleIndexEntry&)>& visit) const;
    std::size_t size() const;

private:
    struct Entries;
    std::unique_ptr<Entries> entries_;
};

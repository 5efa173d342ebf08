#include "server/eventwriter/worker/ModuleIndex.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple.hpp>

#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReference.h"

// Named, not anonymous: the container is a member of ModuleIndex::Entries.
namespace module_index_detail {

// The key of an entry in its SHA-1 index: the identifier reduced to its SHA-1, or the whole
// identifier when it has none.
struct Sha1IndexKey {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const ModuleIndexEntry& entry) const {
        return entry.identifier.sha1().isValid()
                   ? UniqueModuleIdentifier(entry.identifier.sha1(), Sha256Hash())
                   : entry.identifier;
    }
};

struct Sha256IndexKey {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const ModuleIndexEntry& entry) const {
        return entry.identifier.sha256().isValid()
                   ? UniqueModuleIdentifier(Sha1Hash(), entry.identifier.sha256())
                   : entry.identifier;
    }
};

struct BySha1 {};
struct BySha256 {};

namespace bmi = boost::multi_index;

using IdentifierHash = std::hash<UniqueModuleIdentifier>;
using IdentifierEqual = std::equal_to<UniqueModuleIdentifier>;
using ModuleIndexContainer = bmi::multi_index_container<
    ModuleIndexEntry,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<BySha1>, Sha1IndexKey, IdentifierHash, IdentifierEqual>,
        bmi::hashed_unique<bmi::tag<BySha256>, Sha256IndexKey, IdentifierHash, IdentifierEqual>>>;

}  // namespace module_index_detail

struct ModuleIndex::Entries {
    Entries()
        : container(boost::make_tuple(
              boost::make_tuple(kInitialBuckets, module_index_detail::Sha1IndexKey(),
                                module_index_detail::IdentifierHash(),
                                module_index_detail::IdentifierEqual()),
              boost::make_tuple(kInitialBuckets, module_index_detail::Sha256IndexKey(),
                                module_index_detail::IdentifierHash(),
                                module_index_detail::IdentifierEqual()))) {}

    module_index_detail::ModuleIndexContainer container;
};

ModuleIndex::ModuleIndex() : entries_(std::make_unique<Entries>()) {}

ModuleIndex::~ModuleIndex() = default;

std::optional<ModuleIndexEntry> ModuleIndex::find(const UniqueModuleIdentifier& identifier) {
    auto& bySha1 = entries_->container.get<module_index_detail::BySha1>();
    auto& bySha256 = entries_->container.get<module_index_detail::BySha256>();
    const bool hasSha1 = identifier.sha1().isValid();
    const bool hasSha256 = identifier.sha256().isValid();

    auto sha256Match = bySha256.end();
    if (hasSha256) {
        sha256Match = bySha256.find(UniqueModuleIdentifier(Sha1Hash(), identifier.sha256()));
    }
    auto sha1Match = bySha1.end();
    if (hasSha1) {
        sha1Match = bySha1.find(UniqueModuleIdentifier(identifier.sha1(), Sha256Hash()));
    }

    auto result = sha1Match;
    if (sha1Match != bySha1.end()) {
        if (sha256Match != bySha256.end() && &*sha256Match != &*sha1Match) {
            bySha256.erase(sha256Match);
        }
    } else if (sha256Match != bySha256.end()) {
        result = entries_->container.project<module_index_detail::BySha1>(sha256Match);
    } else {
        return std::nullopt;
    }

    if (hasSha1 && hasSha256 && !(result->identifier == identifier)) {
        // Neither new key can be taken by another entry (any holder of the SHA-256 was erased
        // above, a holder of the SHA-1 would have been the SHA-1 match), so the entry is
        // re-filed and never lost; replace keeps it as it was should that ever fail.
        bySha1.replace(result, ModuleIndexEntry{identifier, result->reference});
    }
    return *result;
}

bool ModuleIndex::insert(const UniqueModuleIdentifier& identifier,
                         const std::shared_ptr<ModuleReference>& reference) {
    if (find(identifier)) {
        return false;
    }
    return entries_->container.insert(ModuleIndexEntry{identifier, reference}).second;
}

void ModuleIndex::insertImageModules(const ProcessCache& processes) {
    processes.forEachProcess([this](const std::shared_ptr<ProcessReference>& process) {
        if (std::shared_ptr<ModuleReference> image = process->imageModule()) {
            insert(image->identifier(), image);
        }
    });
}

void ModuleIndex::forEach(const std::function<void(const ModuleIndexEntry&)>& visit) const {
    for (const ModuleIndexEntry& entry : entries_->container) {
        visit(entry);
    }
}

std::size_t ModuleIndex::size() const {
    return entries_->container.size();
}

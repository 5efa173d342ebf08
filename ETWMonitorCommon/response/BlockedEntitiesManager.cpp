/*
 * Turns the blocked-hash policy into a deduplicated list and pushes that list to the endpoint
 * client from a periodic task. applyPolicy builds a new list, swaps it in when it differs, raises
 * the generation and marks it dirty. synchronize copies the dirty list under the mutex, talks to
 * the endpoint without the mutex, and clears the mark only if the generation is still the one it
 * copied. Policies may arrive before start; they are kept and sent by the first run of the task.
 */
#include "ETWMonitorCommon/response/BlockedEntitiesManager.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index_container.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "endpoint/IEndpointClient.h"

namespace riri {

namespace {
// The numbers are the policy's own status values. kListedOnly entries stay in the list but are not
// sent to the endpoint. It is also the upper bound checked in applyPolicy, so a new status has to
// move that bound.
enum BlockStatus : std::uint32_t { kBlock = 0, kBlockAndClean = 1, kListedOnly = 2 };
}  // namespace

// Named, not anonymous: the manager's member type is made of these.
namespace blocked_list {

// One listed module, indexed by both of its hashes. Each key must be unique, so a hash can belong
// to one entry at most.
struct BlockedEntity {
    UniqueModuleIdentifier id;
    std::uint32_t status = kBlock;

    // The SHA-1 alone, or the whole identifier when it has none.
    UniqueModuleIdentifier sha1Key() const {
        // Without the fallback, all entries lacking a SHA-1 would share one empty key, and the
        // unique index would accept just the first of them.
        return id.sha1().isValid() ? UniqueModuleIdentifier(id.sha1(), Sha256Hash()) : id;
    }
    // The SHA-256 alone, or the whole identifier when it has none.
    UniqueModuleIdentifier sha256Key() const {
        return id.sha256().isValid() ? UniqueModuleIdentifier(Sha1Hash(), id.sha256()) : id;
    }
};

namespace bmi = boost::multi_index;

using BlockListContainer = bmi::multi_index_container<
    BlockedEntity,
    bmi::indexed_by<bmi::hashed_unique<bmi::const_mem_fun<BlockedEntity, UniqueModuleIdentifier,
                                                          &BlockedEntity::sha1Key>,
                                       std::hash<UniqueModuleIdentifier>>,
                    bmi::hashed_unique<bmi::const_mem_fun<BlockedEntity, UniqueModuleIdentifier,
                                                          &BlockedEntity::sha256Key>,
                                       std::hash<UniqueModuleIdentifier>>>>;

}  // namespace blocked_list

namespace {

using blocked_list::BlockedEntity;
using blocked_list::BlockListContainer;

// N is the hash size in bytes, so the text must have 40 digits for SHA-1 and 64 for SHA-256.
// Missing or empty text is silently no hash, while malformed text is logged. An entry with one bad
// hash survives if its other hash parses.
template <std::size_t N>
std::optional<Hash<StaticBufferHash<N>>> parsePolicyHash(IReporting* reporting,
                                                         const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    if (text->size() != 2 * N) {
        logFormatted(reporting, ReportingLevelDebug,
                     "BlockedEntities: wrong hash format - invalid size {} does not match "
                     "required {}",
                     text->size(), 2 * N);
        return std::nullopt;
    }
    try {
        const std::string bytes = utils::fromHex(text->data(), text->size());
        std::array<std::uint8_t, N> buffer{};
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return Hash<StaticBufferHash<N>>(StaticBufferHash<N>(buffer));
    } catch (const std::runtime_error& e) {
        logFormatted(reporting, e, ReportingLevelDebug,
                     "BlockedEntities: failure during hash parsing");
        return std::nullopt;
    }
}

// Compares contents regardless of order. With equal sizes and unique keys, finding each stored
// entry in the new list is enough.
bool sameBlockList(const BlockListContainer& stored, const BlockListContainer& fresh) {
    if (stored.size() != fresh.size()) {
        return false;
    }
    for (const auto& entity : stored) {
        const auto found = fresh.find(entity.sha1Key());
        // The lookup key leaves out the SHA-256 when a SHA-1 exists, so the whole identifier is
        // compared as well to notice a changed SHA-256.
        if (found == fresh.end() || !(found->id == entity.id) || found->status != entity.status) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct BlockedEntitiesManager::BlockList {
    BlockListContainer entities;
};

BlockedEntitiesManager::BlockedEntitiesManager(IEndpointClient* endpointClient,
                                               IPeriodicScheduler* scheduler, IReporting* reporting)
    : endpointClient_(endpointClient), scheduler_(scheduler), reporting_(reporting) {}

// Defined after BlockList, because destroying the owned list needs the complete type.
BlockedEntitiesManager::~BlockedEntitiesManager() = default;

// Replaces the whole list; it does not merge. A missing policy counts as an empty list, which
// unblocks everything on the next synchronisation. Invalid entries are skipped one by one and the
// result is true regardless.
bool BlockedEntitiesManager::applyPolicy(const BlockedEntitiesPolicy& policy) {
    auto fresh = std::make_unique<BlockList>();
    if (policy) {
        for (const auto& entry : *policy) {
            if (!entry.blockStatus) {
                logFormatted(reporting_, ReportingLevelInfo,
                             "BlockedEntities: block status not present in policy, ignoring entry");
                continue;
            }
            if (*entry.blockStatus < 0 || *entry.blockStatus > kListedOnly) {
                logFormatted(
                    reporting_, ReportingLevelInfo,
                    "BlockedEntities: block status has invalid value of {}, ignoring entry",
                    *entry.blockStatus);
                continue;
            }
            const auto sha1 = parsePolicyHash<20>(reporting_, entry.sha1);
            const auto sha256 = parsePolicyHash<32>(reporting_, entry.sha256);
            if (!sha1 && !sha256) {
                logFormatted(reporting_, ReportingLevelInfo,
                             "BlockedEntities: no hashes provided, ignoring entry");
                continue;
            }
            BlockedEntity entity{
                UniqueModuleIdentifier(sha1.value_or(Sha1Hash()), sha256.value_or(Sha256Hash())),
                static_cast<std::uint32_t>(*entry.blockStatus)};
            auto& bySha1 = fresh->entities;
            // A repeated single hash takes the later status; any other overlap with a listed
            // entry is refused by the unique indexes and the later entry is dropped.
            const auto listed = bySha1.find(entity.id);
            if (listed != bySha1.end()) {
                // Container elements are read-only outside modify. The status is part of neither
                // key, so this change cannot collide with another entry.
                bySha1.modify(listed, [&](BlockedEntity& e) { e.status = entity.status; });
            } else {
                bySha1.insert(std::move(entity));
            }
        }
    }

    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // The first policy counts as a change even when it is empty, so the endpoint's list is
        // reset once. An identical later policy leaves the generation and the dirty mark alone.
        if (!stored_ || !sameBlockList(stored_->entities, fresh->entities)) {
            stored_ = std::move(fresh);
            ++generation_;
            dirty_ = true;
            changed = true;
        }
    }
    if (changed) {
        logFormatted(reporting_, ReportingLevelDebug, "BlockedEntities: applying policy update");
        // Runs after the mutex is released, since the scheduled task takes the same mutex in
        // synchronize. Before start there is no task to advance.
        if (started_ && scheduler_->findTask(kTaskName) != nullptr) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "BlockedEntities: endpoint update task speedup");
            // Brings the next run forward to one second from now, instead of waiting out the rest
            // of the ten-minute period.
            scheduler_->advanceTask(kTaskName, utils::systemNow() + std::chrono::seconds(1));
        }
    }
    return true;
}

void BlockedEntitiesManager::synchronize() {
    BlockListContainer copy;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_ || !stored_) {
            return;
        }
        // Working on a copy lets applyPolicy go on while the endpoint calls below take their time.
        copy = stored_->entities;
        generation = generation_;
    }

    // Read once, so a single client, or none, serves the whole pass.
    IEndpointClient* const killClient = killClient_.load();
    bool failed = false;
    try {
        // The endpoint list is rebuilt from empty, which is how entries dropped from the policy
        // disappear. Change ids therefore restart at 1 on each pass; for statuses met in the order
        // 0, 2, 1 the ids are 1, none and 2.
        endpointClient_->resetBlacklist();
        std::int64_t changeId = 0;
        for (const auto& entity : copy) {
            if (entity.status == kListedOnly) {
                continue;
            }
            ++changeId;
            endpointClient_->addFileHashToBlacklist(entity.id, changeId);
            // A missing kill client or any result other than Killed is logged but does not fail
            // the pass, so the kill is not retried for that reason. An exception does abort the
            // pass.
            if (killClient == nullptr ||
                killClient->killProcess(entity.id) != IEndpointClient::KillProcessResult::Killed) {
                logFormatted(reporting_, ReportingLevelError,
                             "BlockedEntities: blocked hash failed to trigger successful kill.");
            }
            if (entity.status == kBlockAndClean) {
                endpointClient_->addFileHashToBlacklistAndClean(entity.id, changeId);
            }
        }
    } catch (const std::runtime_error& e) {
        // The endpoint may now hold part of the list. Staying dirty makes the next run start over
        // from the reset.
        failed = true;
        logFormatted(reporting_, e, ReportingLevelInfo,
                     "BlockedEntities: failure during Endpoint synchronization");
    }

    std::lock_guard lock(mutex_);
    if (failed) {
        dirty_ = true;
    } else if (generation_ == generation) {
        dirty_ = false;
    }
}

// Adds the task at most once, due immediately and then every ten minutes. The task holds a bare
// pointer to the manager, so stop has to remove it before the manager is destroyed.
void BlockedEntitiesManager::start() {
    logFormatted(reporting_, ReportingLevelDebug, "BlockedEntities: creating endpoint update task");
    if (scheduler_->findTask(kTaskName) == nullptr) {
        scheduler_->addTask(std::make_unique<PeriodicTask>(
            [this] { synchronize(); }, reporting_, kTaskName, PeriodicTask::Action(),
            std::chrono::minutes(10), utils::systemNow()));
    }
    started_.exchange(true);
}

// Keeps the list and its dirty mark, so a later start sends only what had not been synchronised.
void BlockedEntitiesManager::stop() {
    logFormatted(reporting_, ReportingLevelDebug, "BlockedEntities: removing endpoint update task");
    if (scheduler_->findTask(kTaskName) != nullptr) {
        scheduler_->removeTask(kTaskName);
    }
    started_.exchange(false);
}

// The setting is read once, at creation, and defaults to off. Callers get a usable object either
// way and need no null check.
std::unique_ptr<IBlockedEntitiesManager> createBlockedEntitiesManager(
    ConfigurationManager* configuration, IEndpointClient* endpointClient,
    IPeriodicScheduler* scheduler, IReporting* reporting) {
    if (configuration->getBool(L"Agent", L"RiriBlockedEntitiesEnabled", false)) {
        logFormatted(reporting, ReportingLevelDebug,
                     "BlockedEntities: enabled, creating component");
        return std::make_unique<BlockedEntitiesManager>(endpointClient, scheduler, reporting);
    }
    return std::make_unique<DisabledBlockedEntities>();
}

}  // namespace riri

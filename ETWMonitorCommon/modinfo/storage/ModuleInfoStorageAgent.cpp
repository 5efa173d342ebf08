/*
 * Keeps module metadata, cloud data and refresh counts in three local leveldb databases, and
 * decides which cloud records are due for a refresh. A record is encoded as an event, put under
 * the module's hash keys, and read back by replaying it into a visitor that copies the payload
 * out. Rule updates load a record, change it and collect the rewritten form in one batch with the
 * new version. A stale scan fills the in-memory counts and storing cloud data afterwards persists
 * them, so the interval grows from one refresh to the next.
 */
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"

#include <cmath>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoRecords.h"

namespace {

// Clock ticks are taken as microseconds. An hour already exceeds 32 bits, so interval arithmetic
// has to stay in 64 bits.
constexpr std::int64_t kStoreHour = 3'600'000'000;
constexpr std::int64_t kStoreDay = 24 * kStoreHour;
// Equals the cap in refreshInterval, so a larger stored count would not lengthen the interval.
constexpr std::int32_t kMaxStoredRefreshCount = 5;

std::shared_ptr<ModuleMetadata> trackedMetadataCopy(const ModuleMetadata& metadata) {
    return std::allocate_shared<ModuleMetadata>(
        hvalloc::track::LoggingAllocator<ModuleMetadata, ModuleMetadata>(), metadata);
}

// Path and path source stay empty, since loadMetadata takes nothing but the metadata from the
// event.
std::string metadataRecord(utils::TimePoint time, const ModuleMetadata& metadata) {
    MetadataEvent event(time, trackedMetadataCopy(metadata), Path(), PathSourceField::None);
    return encodeModuleRecord(event);
}

// How long a module's cloud data stays fresh. Well-reputed modules are refreshed by
// popularity; the reputation is compared unsigned, so a negative one counts as well-reputed.
std::int64_t refreshInterval(const cloudutils::CloudData& data, std::int32_t count) {
    const auto reputation = data.hvReputation();
    // With reputation 9, popularity 1 gives one day, popularity 4 gives 7 days, and popularity 5
    // or an unknown one gives 30 days.
    if (reputation && static_cast<std::uint32_t>(*reputation) >= 8) {
        const auto popularity = data.hvPopularity();
        if (popularity && *popularity < 5) {
            return *popularity < 2 ? kStoreDay : 7 * kStoreDay;
        }
        return 30 * kStoreDay;
    }
    // Count 1 gives 2^3 = 8 hours and count 3 gives 2^5 = 32. The cap holds the result at 2^7 =
    // 128 hours and keeps the 32-bit cast in range.
    const std::int32_t n = count < 5 ? count : 5;
    return static_cast<std::int32_t>(std::pow(2.0, n + 2)) * kStoreHour;
}

}  // namespace

ModuleInfoStorageAgent::ModuleInfoStorageAgent(
    IReporting* reporting, const boost::filesystem::path& applicationDataDirectory, Clock clock)
    : reporting_(reporting), clock_(std::move(clock)) {
    counts_.max_load_factor(1.0f);
    const boost::filesystem::path cache = applicationDataDirectory / "cache";
    metadataDb_ = std::make_unique<utils::levelDb::Database>(reporting, cache / "metadata", true);
    cloudDb_ = std::make_unique<utils::levelDb::Database>(reporting, cache / "nimbra", true);
    countDb_ =
        std::make_unique<utils::levelDb::Database>(reporting, cache / "nimbraCounters", true);
}

ModuleInfoStorageAgent::~ModuleInfoStorageAgent() = default;

void ModuleInfoStorageAgent::storeMetadata(const UniqueModuleIdentifier& id,
                                           const ModuleMetadata& metadata) {
    writeUnderModuleKeys(*metadataDb_, id, metadataRecord(clock_(), metadata));
}

std::optional<ModuleMetadata> ModuleInfoStorageAgent::loadMetadata(
    const UniqueModuleIdentifier& id) {
    const auto value = lookUpModule(*metadataDb_, id);
    if (!value) {
        return std::nullopt;
    }
    // Stays empty when the replay delivers no metadata, so an unreadable record looks the same to
    // callers as a missing one.
    std::optional<ModuleMetadata> result;
    MetadataVisitor visitor([&result](MetadataEvent* event) {
        if (event->metadata) {
            result = *event->metadata;
        }
    });
    processModuleInfoFromDb(*value, &visitor);
    return result;
}

std::optional<TimedCloudData> ModuleInfoStorageAgent::loadNimbra(const UniqueModuleIdentifier& id) {
    const auto value = lookUpModule(*cloudDb_, id);
    if (!value) {
        return std::nullopt;
    }
    std::optional<TimedCloudData> result;
    NimbraVisitor visitor([&result](NimbraEvent* event) {
        if (event->cloudData) {
            // The event carries the time that storeNimbra was given, so record age counts from
            // there. The third field is not stored and comes back as 0.
            result = TimedCloudData{*event->cloudData, event->timestamp, 0};
        }
    });
    processModuleInfoFromDb(*value, &visitor);
    return result;
}

std::optional<ModuleInfo> ModuleInfoStorageAgent::load(const UniqueModuleIdentifier& id) {
    auto metadata = loadMetadata(id);
    auto cloud = loadNimbra(id);
    if (!metadata && !cloud) {
        return std::nullopt;
    }
    // Cloud data alone is enough for a result; the metadata then starts from the identifier asked
    // for.
    return ModuleInfo{metadata ? std::move(*metadata) : ModuleMetadata(id), std::move(cloud)};
}

std::vector<ModuleInfo> ModuleInfoStorageAgent::loadMultiple(
    const std::vector<UniqueModuleIdentifier>& ids) {
    std::vector<ModuleInfo> found;
    for (const auto& id : ids) {
        // Unknown modules are left out, so positions in the result need not match those in ids,
        // though the order is kept.
        if (auto info = load(id)) {
            found.push_back(std::move(*info));
        }
    }
    return found;
}

void ModuleInfoStorageAgent::storeNimbra(const UniqueModuleIdentifier& id,
                                         const TimedCloudData& cloud, bool /*insertWhenMissing*/) {
    NimbraEvent event(cloud.time, id, std::make_shared<cloudutils::CloudData>(cloud.data));
    writeUnderModuleKeys(*cloudDb_, id, encodeModuleRecord(event));

    std::lock_guard lock(mutex_);
    const auto count = counts_.find(id);
    // Counts enter the map through a scan, so a module that no scan has met gets no count written.
    // When a scan has raised 5 to 6, nothing is written and the database keeps 5.
    if (count != counts_.end() && count->second <= kMaxStoredRefreshCount) {
        writeUnderModuleKeys(*countDb_, id, std::to_string(count->second));
    }
}

// Looks in the map, then in the counter database, and falls back to 1, also for a value that does
// not parse. The result is put in the map, which the scan relies on when it increments the entry.
std::int32_t ModuleInfoStorageAgent::queryCount(const UniqueModuleIdentifier& id) {
    if (const auto held = counts_.find(id); held != counts_.end()) {
        return held->second;
    }
    std::int32_t count = 1;
    if (const auto stored = lookUpModule(*countDb_, id)) {
        if (const auto parsed = utils::levelDb::Codec<std::int32_t>::decode(*stored)) {
            count = *parsed;
        } else {
            logFormatted(reporting_, ReportingLevelError,
                         "AbstractDatabase: value conversion failed for {}", *stored);
        }
    }
    counts_[id] = count;
    return count;
}

void ModuleInfoStorageAgent::getModulesWithStaleNimbraInfo(
    std::unordered_set<UniqueModuleIdentifier>* out) {
    std::lock_guard lock(mutex_);
    // Drops counts that the previous scan raised but storeNimbra did not persist, so a module
    // whose refresh never arrived does not move to a longer interval.
    counts_.clear();
    const std::int64_t now = clock_().time_since_epoch().count();
    forEachNimbraEntry(cloudDb_.get(), [&](NimbraEvent* record) {
        if (!record->cloudData) {
            return;
        }
        const cloudutils::CloudData& data = *record->cloudData;
        const auto reputation = data.hvReputation();
        // Has to stay the same test as in refreshInterval, which ignores the count for these
        // modules. The 0 passed for them would otherwise mean a 4-hour interval.
        const bool byPopularity = reputation && static_cast<std::uint32_t>(*reputation) >= 8;
        const std::int32_t count = byPopularity ? 0 : queryCount(record->umid);
        const std::int64_t elapsed = now - record->timestamp.time_since_epoch().count();
        // A record exactly as old as its interval is still fresh, and so is one dated in the
        // future, whose elapsed time is negative.
        if (elapsed <= refreshInterval(data, count)) {
            return;
        }
        out->insert(record->umid);
        // Modules judged by popularity skipped the lookup above; without this call their increment
        // would start from 0. Example for a low reputation: with no stored count the scan uses 1
        // (8 hours) and leaves 2, storeNimbra persists the 2, and the next scan allows 16 hours.
        queryCount(record->umid);
        ++counts_[record->umid];
    });
}

std::vector<int> ModuleInfoStorageAgent::getSafeFlagTargets(const UniqueModuleIdentifier&) {
    return {};
}

// A failure is logged and not returned. The version travels in the same batch, so the version
// getters keep giving the old number.
void ModuleInfoStorageAgent::applyBatch(utils::levelDb::Batch& batch, const char* what) {
    if (!metadataDb_->writeBatch(batch)) {
        logFormatted(reporting_, ReportingLevelError, "Error while writing {} to levelDB", what);
    }
}

void ModuleInfoStorageAgent::updateSafeFlags(
    const da::ChangedRuleEngineData<da::SafeFlagInfo>& changes) {
    utils::levelDb::Batch batch;
    for (const auto& change : changes.changes) {
        ModuleMetadata metadata =
            loadMetadata(change.identifier).value_or(ModuleMetadata(change.identifier));
        // An unset flag differs from false, so a first explicit false is still written.
        if (metadata.safeFlag == change.safe) {
            continue;
        }
        metadata.safeFlag = change.safe;
        addUnderModuleKeys(batch, metadata.identifier, metadataRecord(clock_(), metadata));
    }
    // Added even when no record changed, so that the stored version still advances.
    utils::levelDb::putVersionInBatch(batch, kSafeFlagVersionKey, changes);
    applyBatch(batch, "safe flags");
}

int ModuleInfoStorageAgent::safeFlagVersion() {
    return metadataDb_->readValue<std::int32_t>(kSafeFlagVersionKey).value_or(0);
}

void ModuleInfoStorageAgent::resetSafeFlags() {
    utils::levelDb::Batch batch;
    batch.remove(kSafeFlagVersionKey);
    forEachMetadataEntry(metadataDb_.get(), [&batch](MetadataEvent* event) {
        if (!event->metadata || event->metadata->safeFlag != true) {
            return;
        }
        // The edit goes into a copy that replaces the event's metadata. Encoding the same event
        // keeps its original timestamp, whereas updateSafeFlags stamps the record with the current
        // time.
        auto metadata = trackedMetadataCopy(*event->metadata);
        metadata->safeFlag.reset();
        event->metadata = metadata;
        addUnderModuleKeys(batch, metadata->identifier, encodeModuleRecord(*event));
    });
    if (metadataDb_->writeBatch(batch)) {
        logFormatted(reporting_, ReportingLevelDebug, "Safe flags has been successfully reset");
    } else {
        logFormatted(reporting_, ReportingLevelError,
                     "Error while resetting safe flags in levelDB");
    }
}

std::optional<std::set<utils::ciwstring>> ModuleInfoStorageAgent::getModuleTags(
    const UniqueModuleIdentifier&) {
    return std::nullopt;
}

void ModuleInfoStorageAgent::updateModulesTags(
    const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) {
    utils::levelDb::Batch batch;
    for (const auto& change : changes.changes) {
        ModuleMetadata metadata =
            loadMetadata(change.identifier).value_or(ModuleMetadata(change.identifier));
        bool changed = false;
        for (const auto& tag : change.tags) {
            // Lower-casing first makes "Admin" and "admin" the same tag, whichever spelling the
            // rules use.
            utils::ciwstring name(utils::toLower(utils::utf8ToWide(tag.name)));
            if (tag.removed) {
                // The right side of |= is evaluated every time, so each tag is applied even after
                // the first change. Removing an absent tag or adding a present one leaves the flag
                // alone and causes no rewrite.
                changed |= metadata.tags.erase(name) != 0;
            } else {
                changed |= metadata.tags.insert(std::move(name)).second;
            }
        }
        if (changed) {
            addUnderModuleKeys(batch, metadata.identifier, metadataRecord(clock_(), metadata));
        }
    }
    utils::levelDb::putVersionInBatch(batch, kModulesTagsVersionKey, changes);
    applyBatch(batch, "modules tags");
}

int ModuleInfoStorageAgent::modulesTagsVersion() {
    return metadataDb_->readValue<std::int32_t>(kModulesTagsVersionKey).value_or(0);
}

void ModuleInfoStorageAgent::resetDatabases() {
    {
        // Clearing the counts keeps a later storeNimbra from writing a count of an earlier scan
        // into the emptied database.
        std::lock_guard lock(mutex_);
        counts_.clear();
    }
    metadataDb_->destroy();
    cloudDb_->destroy();
    countDb_->destroy();
    logFormatted(reporting_, ReportingLevelInfo,
                 "Module info databases has been successfully reset");
}

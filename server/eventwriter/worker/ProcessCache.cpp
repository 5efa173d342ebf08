/*
 * Holds running processes by start key, stored command lines by interned identity, and the event
 * records carried from one batch to the next. Lookups check the cached image against the event's,
 * since an exec can change the image under an unchanged key. At the end of a batch
 * keepPendingRecords fills the carried list, and restorePendingRecords must put it at the front of
 * the next batch before the references' positions are used again.
 */
#include "server/eventwriter/worker/ProcessCache.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReference.h"

namespace {

utils::Duration cacheLifetime(const ConfigurationManager* configuration, const wchar_t* path,
                              std::uint64_t defaultValue) {
    const std::uint64_t micros =
        configuration != nullptr ? configuration->getUnsigned64(path, defaultValue) : defaultValue;
    // A lifetime beyond the clock's range keeps entries for good.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Cutting to the signed maximum matters: 2^64-1 cast directly would become -1, and expire
    // would then drop even an entry of age zero.
    return utils::Duration(static_cast<std::int64_t>(std::min(micros, limit)));
}

// A reference without an image module matches nothing, so findProcess treats it like one with a
// different image.
bool imageMatches(const ProcessReference& reference, const ProcessInfo& process) {
    const std::shared_ptr<ModuleReference> image = reference.imageModule();
    return image != nullptr && image->identifier().matches(process.umid);
}

std::int64_t startKeyOf(const ProcessInfo& process) {
    return static_cast<std::int64_t>(process.startKey);
}

}  // namespace

ProcessCache::ProcessCache(const ConfigurationManager* configuration, Clock clock)
    : processLifetime_(
          cacheLifetime(configuration, L"Server.CachedProcessLifeTime", kDefaultProcessLifetime)),
      commandLineLifetime_(cacheLifetime(configuration, L"Server.CachedCmdLineLifeTime",
                                         kDefaultCommandLineLifetime)),
      clock_(std::move(clock)) {
    runningProcesses_.max_load_factor(1.0f);
    cachedCommandLines_.max_load_factor(1.0f);
}

ProcessCache::~ProcessCache() = default;

void ProcessCache::expire() {
    // Read once, so that all entries are judged against the same instant. Processes age from their
    // last use, command lines from their insertion, which findCommandLine does not renew.
    const utils::TimePoint current = now();
    std::erase_if(runningProcesses_, [&](const auto& entry) {
        return current - entry.second.lastUsed > processLifetime_;
    });
    std::erase_if(cachedCommandLines_, [&](const auto& entry) {
        return current - entry.second.insertedAt > commandLineLifetime_;
    });
}

std::shared_ptr<ProcessReference> ProcessCache::findProcess(const ProcessInfo& process) {
    const auto found = runningProcesses_.find(startKeyOf(process));
    if (found == runningProcesses_.end()) {
        return nullptr;
    }
    // A handle of its own, so the reference stays alive whatever happens to the map entry.
    const std::shared_ptr<ProcessReference> cached = found->second.reference;
    if (imageMatches(*cached, process)) {
        found->second.lastUsed = now();
        return cached;
    }
    // An event may still name the image from before an exec. The origin answers for it while the
    // newer image stays cached; only one step back is tried, and lastUsed is not renewed.
    if (std::shared_ptr<ProcessReference> origin = cached->execOrigin();
        origin != nullptr && imageMatches(*origin, process)) {
        return origin;
    }
    runningProcesses_.erase(found);
    return nullptr;
}

void ProcessCache::addProcess(const ProcessInfo& process,
                              const std::shared_ptr<ProcessReference>& reference) {
    const std::int64_t key = startKeyOf(process);
    runningProcesses_.try_emplace(key, RunningProcess{reference, now()});
    // Set even when try_emplace kept an older entry, because evictChain finds the entries of
    // replaced images through this key.
    reference->setCacheKey(key);
}

bool ProcessCache::eraseProcess(std::int64_t startKey) {
    return runningProcesses_.erase(startKey) != 0;
}

void ProcessCache::evictChain(std::int64_t startKey) {
    const auto found = runningProcesses_.find(startKey);
    if (found == runningProcesses_.end()) {
        return;
    }
    // The loop's handle keeps each origin alive after its map entry is erased, so the next link
    // can still be read.
    for (std::shared_ptr<ProcessReference> origin =
             found->second.reference->sameProcessExecOrigin();
         origin != nullptr; origin = origin->sameProcessExecOrigin()) {
        // An origin sharing the start key is skipped, as that entry goes after the loop. Erasing a
        // key that is not in the map does nothing.
        if (origin->cacheKey() != startKey) {
            runningProcesses_.erase(origin->cacheKey());
        }
    }
    runningProcesses_.erase(startKey);
}

// The visitor must not add or erase cached processes while the map is being walked.
void ProcessCache::forEachProcess(
    const std::function<void(const std::shared_ptr<ProcessReference>&)>& visit) const {
    for (const auto& [key, entry] : runningProcesses_) {
        visit(entry.reference);
    }
}

std::optional<std::int64_t> ProcessCache::findCommandLine(const CommandLine& commandLine) const {
    const auto found = cachedCommandLines_.find(commandLine);
    if (found == cachedCommandLines_.end()) {
        return std::nullopt;
    }
    return found->second.rowId;
}

void ProcessCache::addCommandLine(const CommandLine& commandLine, std::int64_t rowId) {
    cachedCommandLines_.try_emplace(commandLine, CachedCommandLine{rowId, now()});
}

void ProcessCache::keepPendingRecords(const SqlEventRecords& records) {
    for (const auto& [key, entry] : runningProcesses_) {
        entry.reference->keepPendingRecords(records, carryOverRecords_);
    }
    // A list that held one large batch would otherwise keep its storage for good; shrinking
    // only below a third of the capacity keeps small ups and downs from reallocating each time.
    if (3 * carryOverRecords_.size() < carryOverRecords_.capacity()) {
        // With a capacity of 900, 299 records give 897 and lead here, while 300 give 900 and leave
        // the list alone.
        try {
            CarryOverRecords trimmed;
            trimmed.reserve(carryOverRecords_.size());
            std::move(carryOverRecords_.begin(), carryOverRecords_.end(),
                      std::back_inserter(trimmed));
            // After the swap, trimmed owns the large old storage and frees it on leaving the
            // block.
            carryOverRecords_.swap(trimmed);
        } catch (const std::bad_alloc&) {
            // Nothing moved yet: reserve is the only step that allocates, and moving a record
            // cannot throw.
        }
    }
}

std::size_t ProcessCache::restorePendingRecords(SqlEventRecords& records, IReporting* reporting) {
    const std::size_t count = carryOverRecords_.size();
    // Carried records go in first and in order, so the record at carried position 2 becomes batch
    // record 2. The references rely on this when they turn one position into the other.
    records.insert(records.begin(), std::make_move_iterator(carryOverRecords_.begin()),
                   std::make_move_iterator(carryOverRecords_.end()));
    // The moved-from elements are still in the list; without clearing, the next batch's carried
    // positions would not start at 0.
    carryOverRecords_.clear();
    for (const auto& [key, entry] : runningProcesses_) {
        entry.reference->restorePendingRecords();
    }
    if (count != 0) {
        logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                     "SqlWriter: Restore {} events from previous batches", count);
    }
    return count;
}

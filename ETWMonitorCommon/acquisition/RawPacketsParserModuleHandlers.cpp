// Module loads, modules found loaded, and module files dropped on disk. Which library loads
// are reported is the module filter's choice (Agent/ProcessDlls, Agent/MonitoredDlls,
// Agent/WhitelistedReputation); a module whose kind is not yet known gets one guessed from
// its path, which its real metadata later replaces.

#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

namespace {

constexpr std::uint32_t kImportedModuleType = 1;
constexpr std::uint32_t kLoadedModuleType = 3;

// Guessed flags carry the provisional bit, so that the product's own flags replace them.
constexpr std::uint32_t kGuessedMachoFlags = 0x80000200;
constexpr std::uint32_t kGuessedDylibFlags = 0x80001200;
constexpr std::uint32_t kGuessedBundleFlags = 0x80002200;

enum class ModuleKind { Native, Library, Other };

ModuleKind moduleKindOf(const ModuleMetadata& metadata) {
    if (metadata.isNative().value_or(false)) {
        return ModuleKind::Native;
    }
    return metadata.hasLibraryFlag().value_or(false) ? ModuleKind::Library : ModuleKind::Other;
}

// The cache's change function of the module handlers: guesses the flags of a module whose
// flags are unknown; `changed` tells whether it did.
std::function<bool(ModuleMetadata*)> guessModuleFlags(const Path& path, bool& changed) {
    changed = false;
    return [&path, &changed](ModuleMetadata* metadata) {
        if (metadata->moduleFlags) {
            changed = false;
            return false;
        }
        metadata->moduleFlags = moduleFlagsFromPath(path);
        changed = metadata->moduleFlags.has_value();
        return changed;
    };
}

// What guessModuleFlags asks first, so that the cache need not copy a record to find its flags
// set, as almost every load does.
bool wantsModuleFlags(const ModuleMetadata& metadata) {
    return !metadata.moduleFlags.has_value();
}

}  // namespace

std::optional<std::uint32_t> moduleFlagsFromPath(const Path& path) {
    const std::wstring_view extension = path.extension();
    if (extension == L"o") {
        return kGuessedMachoFlags;
    }
    if (extension == L"dylib") {
        return kGuessedDylibFlags;
    }
    if (extension == L"bundle") {
        return kGuessedBundleFlags;
    }
    if (!extension.empty()) {
        return std::nullopt;
    }
    const std::wstring_view folder = path.directoryPrefix();
    if (folder.ends_with(L".app/contents/macos/") || folder.ends_with(L".bundle/contents/macos/")) {
        return kGuessedBundleFlags;
    }
    return kGuessedMachoFlags;
}

bool RawPacketsParser::isMonitoredModule(const Path& path) const {
    if (path.isEmpty()) {
        return false;
    }
    return configuration_.moduleFilter->isMonitored(path.fileName());
}

bool RawPacketsParser::isFilteredLibrary(const ModuleMetadata& metadata, const Path& path) const {
    if (moduleKindOf(metadata) != ModuleKind::Library || !isOnline_) {
        return false;
    }
    switch (configuration_.moduleFilter->mode()) {
        case ProcessDllsMode::None:
            return true;
        case ProcessDllsMode::Untrusted:
            return !isMonitoredModule(path) && metadata.isWhitelisted();
        default:
            return false;
    }
}

void RawPacketsParser::logFilteredModule(const Path& path, const UniqueModuleIdentifier& id) {
    if (configuration_.debugModules) {
        logFormatted(log(), ReportingLevelDebug,
                     "Module has been filtered out, name: '{}', hash: {}",
                     utils::wideToUtf8(path.fileNameW()), id);
    }
}

void RawPacketsParser::checkBlockingCall(const char* operation, const UniqueModuleIdentifier& id,
                                         SteadyTime start) {
    const auto elapsed = clock_() - start;
    if (elapsed > kBlockingModuleCallLimit) {
        logFormatted(log(), ReportingLevelError,
                     "RawPacketsParser: {} for {} held packet processing for {} (limit {})",
                     operation, moduleHexText(id),
                     utils::formatDuration(
                         std::chrono::duration_cast<std::chrono::microseconds>(elapsed), true),
                     utils::formatDuration(kBlockingModuleCallLimit, true));
    }
}

std::shared_ptr<const ModuleMetadata> RawPacketsParser::updateModuleMetadata(
    const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change,
    bool (*wanted)(const ModuleMetadata&)) {
    if (moduleInfoCache_ == nullptr) {
        // Without a cache nothing is remembered: the change runs on a fresh record.
        auto record = std::make_shared<ModuleMetadata>(id);
        if (wanted == nullptr || wanted(*record)) {
            change(record.get());
        }
        return record;
    }
    const SteadyTime start = clock_();
    auto record = wanted == nullptr
                      ? moduleInfoCache_->updateModuleMetadata(id, std::move(change))
                      : moduleInfoCache_->updateModuleMetadataWhere(id, wanted, std::move(change));
    checkBlockingCall("Module metadata update", id, start);
    return record ? record : std::make_shared<const ModuleMetadata>(id);
}

std::optional<cloudutils::CloudData> RawPacketsParser::moduleCloudData(
    const UniqueModuleIdentifier& id) {
    if (moduleInfoCache_ == nullptr) {
        return std::nullopt;
    }
    const SteadyTime start = clock_();
    cloudutils::CloudData data;
    const bool found = moduleInfoCache_->getCloudData(id, &data);
    checkBlockingCall("Cloud data lookup", id, start);
    return found ? std::optional(std::move(data)) : std::nullopt;
}

const RawPacketsParser::ModuleCacheAnswers& RawPacketsParser::loadedModuleAnswers(
    const UniqueModuleIdentifier& id, const Path& path, std::size_t& slot, bool& metadataChanged) {
    metadataChanged = false;
    // The processes of a machine load the same few libraries again and again, each load asking
    // the cache twice under its lock for what it answered the last time. While the cache's
    // generation stands, the answers are taken from the last asks (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 400 loads 1.95 M instructions before,
    // 1.75-1.76 M after; their asks 0.65 M before, 0.47 M after in 32-48 asks, most of it the
    // store's writes of the 16 new modules).
    // Read before asking: an ask that changes the cache moves it past what is kept.
    const std::optional<std::uint64_t> generation =
        moduleInfoCache_ != nullptr ? moduleInfoCache_->changeGeneration() : std::nullopt;
    // A slot holds only the answers of a module whose hash picks it: the one the path's last
    // load used, when it holds this module's, is the one the hash would pick, and the
    // identifier is not hashed again (callgrind with its cache model, BM_AgentEventPath/ecs:1
    // over 2,000 processes: the 2,000 loads' answers 0.75 M instructions and 47.6 k
    // first-level instruction misses before, 0.62 M and 40.8 k after).
    const bool slotHolds = slot < kKeptModuleAnswers && keptModuleAnswers_[slot].id == id;
    if (!slotHolds) {
        slot = std::hash<UniqueModuleIdentifier>{}(id) % kKeptModuleAnswers;
    }
    ModuleCacheAnswers& answers = generation ? keptModuleAnswers_[slot] : unkeptModuleAnswers_;
    const bool standing =
        generation && answers.generation == *generation && (slotHolds || answers.id == id);
    if (!standing) {
        // Nothing of another module's or generation's answers is kept should an ask throw.
        answers.metadataKept = false;
        answers.cloudDataKept = false;
    }
    if (!answers.metadataKept) {
        answers.metadata =
            updateModuleMetadata(id, guessModuleFlags(path, metadataChanged), wantsModuleFlags);
    }
    if (!answers.cloudDataKept) {
        answers.cloudData = moduleCloudData(id);
    }
    if (!standing) {
        answers.id = id;
        answers.generation = generation.value_or(0);
    }
    // A record without flags would have them guessed again from the next load's own path; a
    // module without cloud data may be asked of the cloud again by a cache that queries it.
    answers.metadataKept = generation.has_value() && !wantsModuleFlags(*answers.metadata);
    answers.cloudDataKept = generation.has_value() &&
                            (answers.cloudData.has_value() || !moduleInfoCache_->queriesCloud());
    return answers;
}

void RawPacketsParser::onLoadModule(EventHandlerContext& context) {
    const ModuleFilter& filter = *configuration_.moduleFilter;
    if (filter.mode() == ProcessDllsMode::None) {
        return;
    }
    const std::uint32_t pid = context.requireProcessPid();
    // Read once, for the filter's lookups as for the event: the text is the packet's own
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 400 loads 5.56 M instructions
    // before, 5.19 M after with the drains' cut; the delivering thread 33.21 M to 32.38 M, the
    // whole path 126.02 M to 125.18 M).
    // Used where it is kept, as nothing below reads another path: only the event's path is
    // copied out (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 400 loads 4.17 M
    // instructions before, 3.90 M after).
    const auto attribute = context.reader.find(hv::ATT_PROCESS_FILE1);
    if (!attribute) {
        throw MissingRawPacketProperties({hv::ATT_PROCESS_FILE1});
    }
    PathReading& reading = readPath(*attribute, false);
    const RawPacketPathRecord& module = reading.record;
    const std::wstring& text = module.text;
    // Kept with the reading, as the libraries loaded again and again are (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 400 loads 3.81 M instructions before, 3.44 M
    // after with their events).
    if (!reading.rootPath) {
        reading.rootPath.emplace(known_path_ids::kMacRoot, text);
    }
    const Path& lookupPath = *reading.rootPath;
    const ModuleHashes hashes =
        readModuleHashes(log(), context.reader, context.eventType, lookupPath.fileName(), text);
    bool metadataChanged = false;
    const ModuleCacheAnswers& answers =
        loadedModuleAnswers(hashes.id, lookupPath, reading.moduleAnswersSlot, metadataChanged);
    const std::shared_ptr<const ModuleMetadata>& metadata = answers.metadata;
    const ModuleKind kind = moduleKindOf(*metadata);
    const std::optional<cloudutils::CloudData>& cloudData = answers.cloudData;

    bool filtered = false;
    if (isOnline_) {
        if (kind != ModuleKind::Library) {
            filtered = true;
        } else {
            switch (filter.mode()) {
                case ProcessDllsMode::All:
                    break;
                case ProcessDllsMode::Untrusted:
                    // The threshold is a setting read anew at each call: read it only for a
                    // module with cloud data to compare. Read for every library load, it was
                    // 3.3 k of the 94 k instructions an event of the agent's whole event path
                    // (callgrind, BM_AgentEventPath/ecs:1, whose modules have no cloud data).
                    filtered =
                        !isMonitoredModule(lookupPath) &&
                        (metadata->isWhitelisted() ||
                         (cloudData &&
                          isReputationAtLeast(cloudData, configuration_.whitelistedReputation())));
                    break;
                default:  // turned off by a policy change since the first test
                    filtered = true;
                    break;
            }
        }
    }
    if (filtered) {
        if (configuration_.debugModules) {
            const auto process = findProcess(pid, receiveTimeCount());
            logFormatted(log(), ReportingLevelDebug,
                         "Module has been filtered out, dllname: '{}', hash: '{}', process's "
                         "hash: '{}'",
                         utils::wideToUtf8(text), moduleHexText(hashes.id),
                         process ? moduleHexText(process->umid) : std::string());
        }
        return;
    }

    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid);
    if (!hashes.fakeHash) {
        // While the generation read before the asks stands, the record they answered is what
        // the cache would answer again, and is asked instead of it (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the 400 loads' waits 97 k instructions
        // before, 21 k after; the loads 1.75 M to 1.67 M).
        const bool asked = moduleInfoCache_ != nullptr &&
                           answers.generation == moduleInfoCache_->changeGeneration();
        dependencies.waitForFinalMetadata(hashes.id, module.normalized,
                                          asked ? metadata.get() : nullptr);
    }
    if (dependencies.commit()) {
        return;
    }
    // The record the wait found is the one the table would answer again within this packet:
    // asked again only when the wait did not look or found none (callgrind with its cache
    // model, BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000 loads' own work 2.76 M
    // instructions and 152 k first-level instruction misses before, 2.59 M and 141 k after).
    const std::shared_ptr<ProcessInfo> process =
        dependencies.waitedProcess() ? dependencies.waitedProcess() : packetProcess(context, pid);
    if (!process || process->imagePath.equals(module.path)) {
        return;
    }
    if (metadataChanged) {
        MetadataEvent event(packetTimestamp_, std::make_shared<ModuleMetadata>(*metadata),
                            Path(module.path), PathSourceField::None);
        send(event);
    }
    send(std::make_unique<DllLoadEvent>(process, packetTimestamp_,
                                        context.eventType == hv::EVENT_PROCESS_STARTED_AND_EXIST_DLL
                                            ? kImportedModuleType
                                            : kLoadedModuleType,
                                        Path(module.path), hashes.id, hashes.fakeHash));
}

void RawPacketsParser::onModuleDrop(EventHandlerContext& context) {
    const std::uint32_t pid = context.requireProcessPid();
    const UniqueModuleIdentifier id = readModuleIdentifier(context.reader);
    RawPacketPathRecord module = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1);
    bool metadataChanged = false;
    const std::shared_ptr<const ModuleMetadata> metadata =
        updateModuleMetadata(id, guessModuleFlags(module.path, metadataChanged), wantsModuleFlags);
    if (isFilteredLibrary(*metadata, module.path)) {
        return;
    }
    PacketDependencies dependencies(context);
    dependencies.waitForProcess(pid).waitForFinalMetadata(id, module.normalized);
    if (dependencies.commit()) {
        return;
    }
    const auto process = packetProcess(context, pid);
    if (!process) {
        return;
    }
    if (metadataChanged) {
        MetadataEvent event(packetTimestamp_, std::make_shared<ModuleMetadata>(*metadata),
                            Path(module.path), PathSourceField::None);
        send(event);
    }
    ModuleDropEvent event(process, packetTimestamp_, id);
    event.path = std::move(module.path);
    send(event);
}

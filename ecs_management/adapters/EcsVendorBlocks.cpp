// The vendor blocks that describe the computer and a process: the group path of the host, the
// process with the tree around it, and the executable and reputation blocks of a module that
// the process block and the indicator records share.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/nimbra_findings.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/adapters/EcsModuleBlockTable.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "platform/base/HexText.h"
#include "server/groups/IGroupsManager.h"

namespace ecs_management::adapters {

namespace {

struct VendorIntegrityName {
    std::uint32_t value;
    std::string_view text;
};

constexpr std::array<VendorIntegrityName, 6> kVendorIntegrityNames{{
    {0x0000, "untrusted"},
    {0x1000, "low"},
    {0x2000, "medium"},
    {0x3000, "high"},
    {0x4000, "system"},
    {0x5000, "protected"},
}};

std::optional<std::string_view> vendorIntegrityOf(const ProcessInfo& process) {
    if (!process.integrityLevel) {
        return std::nullopt;
    }
    return integrityLevelText(static_cast<std::uint32_t>(*process.integrityLevel));
}

bool vendorHasHash(const UniqueModuleIdentifier& id) {
    return id.sha1().isValid() || id.sha256().isValid();
}

// Halves away from zero, as the console's reputation scale expects.
double vendorTwoDecimals(double value) {
    return std::round(value * 100.0) / 100.0;
}

// The hexadecimal digits of a digest of type H.
template <class H>
constexpr std::size_t vendorDigitsOf =
    2 * std::remove_cvref_t<decltype(std::declval<const H&>().buffer())>::size();

// Texts of the fields set from a few names, made once: set from a literal, each library's block
// made a text of its own to copy into the field (callgrind,
// BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/200: the record of a process with 200
// libraries 575 k to 559 k instructions).
const std::string kVendorFormatElf = "elf";
const std::string kVendorFormatPe = "pe";
const std::string kVendorFormatMacho = "macho";

void fillVendorTreeNode(const ProcessInfo& process, ecs::norv::v1::Process_ProcessTreeNode& node) {
    if (process.uuid) {
        setEcsUuidText(*node.mutable_id(), *process.uuid);
    }
    node.set_terminated(process.exited);
    node.set_pid(process.pid);
    node.set_name(utils::wideToUtf8(process.imagePath.fileName()));
    if (const auto level = vendorIntegrityOf(process)) {
        node.set_integrity_level(std::string(*level));
    }
    node.set_subprocesses_count(process.childrenCount());
}

std::string_view vendorWhitelistText(hv::AndvarWhitelistType type) {
    switch (type) {
        case hv::AndvarWhitelistType::Scanner:
            return "threat-scanner";
        case hv::AndvarWhitelistType::Nimbra:
            return "nimbra";
        case hv::AndvarWhitelistType::Certificate:
            return "certificate";
        default:
            return {};
    }
}

// The caller's reputation data, else the cache's; nothing when neither has any.
std::optional<cloudutils::CloudData> vendorCloudDataOf(
    IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
    const std::optional<cloudutils::CloudData>& cloudData) {
    if (cloudData) {
        return cloudData;
    }
    if (cache != nullptr) {
        cloudutils::CloudData fromCache;
        if (cache->getCloudData(id, &fromCache)) {
            return fromCache;
        }
    }
    return std::nullopt;
}

double vendorPopularityShare(std::int32_t popularity) {
    return vendorTwoDecimals(popularity / 11.0);
}

double vendorReputationShare(std::int32_t reputation) {
    return vendorTwoDecimals((reputation - 1) / 8.0);
}

// The findings' shares of the ranks that occur, computed once by the functions above: the
// popularity's 0 to 11 (hvPopularity gives no other) and the reputation scale's -5 to 10
// (ratings 0 to 15, and the verdicts' 1 and 9); a value outside them is computed as it comes.
// Computed for every library's block, the divisions and roundings made a block's findings 142
// instructions, 101 so (callgrind, BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/200: 28.3 k
// to 20.2 k of the record of a process with 200 libraries).
struct VendorFindingShares {
    static constexpr std::int32_t kMaxPopularity = 11;
    static constexpr std::int32_t kMinReputation = -5;
    static constexpr std::int32_t kMaxReputation = 10;
    std::array<double, kMaxPopularity + 1> popularity{};
    std::array<double, kMaxReputation - kMinReputation + 1> reputation{};

    VendorFindingShares() {
        for (std::int32_t rank = 0; rank <= kMaxPopularity; ++rank) {
            popularity[static_cast<std::size_t>(rank)] = vendorPopularityShare(rank);
        }
        for (std::int32_t value = kMinReputation; value <= kMaxReputation; ++value) {
            reputation[static_cast<std::size_t>(value - kMinReputation)] =
                vendorReputationShare(value);
        }
    }

    double popularityOf(std::int32_t rank) const {
        return rank >= 0 && rank <= kMaxPopularity ? popularity[static_cast<std::size_t>(rank)]
                                                   : vendorPopularityShare(rank);
    }
    double reputationOf(std::int32_t value) const {
        return value >= kMinReputation && value <= kMaxReputation
                   ? reputation[static_cast<std::size_t>(value - kMinReputation)]
                   : vendorReputationShare(value);
    }
};

void fillVendorFindings(const cloudutils::CloudData& data,
                        ecs::norv::v1::NimbraFindings& findings) {
    // Made at first use: a record built while the program's statics are made finds it whole.
    static const VendorFindingShares shares;
    if (data.age) {
        findings.set_age_days(*data.age);
    }
    if (const auto popularity = data.hvPopularity()) {
        findings.set_popularity(shares.popularityOf(*popularity));
    }
    if (const auto reputation = data.hvReputation()) {
        findings.set_reputation(shares.reputationOf(*reputation));
    }
}

// A hashed module's identifier as its executable block's texts, the digits written once: its
// SHA-1's, '_', its SHA-256's (either left out when the identifier lacks it). The block's id is
// the whole text, and its hash field set, most often made of the same identifier, shows the two
// digests again. Written for the id and again for the hash, each into a field grown from empty
// (zero-filled, then written; the id's sized for both digests), the record of a process with
// 200 libraries took 510 k instructions, 496 k so (callgrind,
// BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/200). Each field then gets a text made whole
// and moved in: assigned into the field's own empty text, each took the assignment's checks
// besides the allocation, and the record 402 k instructions outside malloc, 374 k so (484 k
// and 456 k with it; malloc's count moves with the heap's state from run to run).
class VendorIdTexts {
public:
    explicit VendorIdTexts(const UniqueModuleIdentifier& id)
        : hasSha1_(id.sha1().isValid()), hasSha256_(id.sha256().isValid()) {
        char* at = text_.data();
        if (hasSha1_) {
            at = platform_base::writeHexText(at, id.sha1().buffer().data(),
                                             id.sha1().buffer().size(), false);
        }
        sha1End_ = static_cast<std::size_t>(at - text_.data());
        *at++ = '_';
        if (hasSha256_) {
            at = platform_base::writeHexText(at, id.sha256().buffer().data(),
                                             id.sha256().buffer().size(), false);
        }
        end_ = static_cast<std::size_t>(at - text_.data());
    }

    std::string_view id() const { return {text_.data(), end_}; }

    // The hash field set fillEcsHash makes of the identifier, without related values.
    void fillHash(ecs::v8::Hash& hash) const {
        if (hasSha1_) {
            hash.set_sha1(std::string(text_.data(), sha1End_));
        }
        if (hasSha256_) {
            hash.set_sha256(std::string(text_.data() + sha1End_ + 1, end_ - sha1End_ - 1));
        }
    }

private:
    std::array<char, vendorDigitsOf<Sha1Hash> + 1 + vendorDigitsOf<Sha256Hash>> text_;
    bool hasSha1_;
    bool hasSha256_;
    std::size_t sha1End_ = 0;
    std::size_t end_ = 0;
};

// The executable block written into `executable`: false, with it untouched, when there is no
// process and no hash (maybeNorvExecutableFrom's nothing).
bool fillVendorExecutableOf(ecs::norv::v1::Executable& executable, const ProcessInfo* process,
                            IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
                            const std::optional<cloudutils::CloudData>& cloudData);

// `data`: the reputation data vendorCloudDataOf gave; `idTexts`: those of `id`.
void fillVendorExecutable(ecs::norv::v1::Executable& executable, const ProcessInfo* process,
                          const ModuleMetadata& entry, const UniqueModuleIdentifier& id,
                          const VendorIdTexts& idTexts,
                          const std::optional<cloudutils::CloudData>& data) {
    if (data) {
        fillVendorFindings(*data, *executable.mutable_nimbra_findings());
    }
    if (entry.isElf().value_or(false)) {
        executable.set_file_format(kVendorFormatElf);
    } else if (entry.isPe().value_or(false)) {
        executable.set_file_format(kVendorFormatPe);
    } else if (entry.isMacho().value_or(false)) {
        executable.set_file_format(kVendorFormatMacho);
    }
    executable.set_marked_safe(entry.safeFlag.value_or(false));

    // The block's hashes do not reach the record's related values. An entry is most often
    // kept under the identifier it was asked with, whose digits are written already.
    if (entry.identifier.isValid() || entry.md5.isValid()) {
        if (entry.identifier == id) {
            ecs::v8::Hash& hash = *executable.mutable_hash();
            idTexts.fillHash(hash);
            if (entry.md5.isValid()) {
                std::array<char, vendorDigitsOf<Md5Hash>> md5;
                platform_base::writeHexText(md5.data(), entry.md5.buffer().data(),
                                            entry.md5.buffer().size(), false);
                hash.set_md5(std::string(md5.data(), md5.size()));
            }
        } else {
            fillEcsModuleHash(entry, *executable.mutable_hash(), nullptr);
        }
    } else if (id.isValid()) {
        idTexts.fillHash(*executable.mutable_hash());
    }

    executable.set_is_dynamically_linked_library(entry.hasLibraryFlag().value_or(false));
    const auto* pe = boost::get<PEMetadata>(&entry.moduleTypeMetaData);
    if (pe != nullptr) {
        const PEMetadata::FileVersionInfo& info = pe->fileVersionInfo;
        if (info.internalName && !info.internalName->empty()) {
            executable.set_pe_internal_name(utils::wideToUtf8(*info.internalName));
        }
        if (info.productVersion) {
            executable.set_product_version(utils::wideToUtf8(*info.productVersion));
        }
    }
    executable.set_pe_is_native(entry.isNative().value_or(false));
    if (entry.whitelistType) {
        const std::string_view text = vendorWhitelistText(*entry.whitelistType);
        if (!text.empty()) {
            executable.set_whitelist_type(std::string(text));
        }
    }
    if (process != nullptr) {
        std::string name = utils::wideToUtf8(process->imagePath.fileName());
        if (!name.empty()) {
            executable.set_name(std::move(name));
        }
    } else if (pe != nullptr && pe->fileVersionInfo.originalFileName &&
               !pe->fileVersionInfo.originalFileName->empty()) {
        executable.set_name(utils::wideToUtf8(*pe->fileVersionInfo.originalFileName));
    }
    if (entry.fileSize) {
        executable.set_size(static_cast<std::int64_t>(*entry.fileSize));
    }
    if (entry.packerName) {
        executable.set_packer_name(utils::wideToUtf8(*entry.packerName));
    }
    if (entry.sfxName) {
        executable.set_sfx_name(utils::wideToUtf8(*entry.sfxName));
    }
    if (entry.lastNearMissReport) {
        *executable.mutable_last_nearmiss_time() =
            utils::toProtoTimestamp(entry.lastNearMissReport->timePoint);
    }
}

// A hashed module's executable block: its id, and with an entry what the entry and `data`
// (vendorCloudDataOf's) give.
void fillVendorHashedExecutable(ecs::norv::v1::Executable& executable, const ProcessInfo* process,
                                const ModuleMetadata* entry, const UniqueModuleIdentifier& id,
                                const std::optional<cloudutils::CloudData>& data) {
    const VendorIdTexts idTexts(id);
    executable.set_id(std::string(idTexts.id()));
    if (entry != nullptr) {
        fillVendorExecutable(executable, process, *entry, id, idTexts, data);
    }
}

}  // namespace

std::optional<std::string_view> integrityLevelText(std::uint32_t level) {
    for (const VendorIntegrityName& row : kVendorIntegrityNames) {
        if (row.value == level) {
            return row.text;
        }
    }
    return std::nullopt;
}

UniqueModuleIdentifier imageIdentifierOf(const ProcessInfo& process) {
    return process.fakeHash ? UniqueModuleIdentifier() : process.umid;
}

ecs::norv::v1::Host norvHostFrom(IGroupsManager* groupsManager, const MachineInfo& machine) {
    ecs::norv::v1::Host host;
    fillNorvHost(groupsManager, machine, host);
    return host;
}

namespace {

// The names of the groups above the computer's node, nearest first, as the manager gives them.
void vendorHostGroupNames(IGroupsManager* groupsManager, const MachineInfo& machine,
                          std::vector<std::wstring>& names) {
    names.clear();
    if (groupsManager != nullptr) {
        // The node is the computer itself; the groups are the nodes above it.
        bool own = true;
        forEachAncestor(groupsManager->getGroupByUuid(machine.uuid),
                        [&](const std::shared_ptr<INode>& node) {
                            if (!own) {
                                names.push_back(node->getNodeInfo().name);
                            }
                            own = false;
                        });
    }
}

// Whether vendorHostGroupNames would give `names` now, asked of the manager as it asks.
bool sameVendorHostGroupNames(IGroupsManager* groupsManager, const MachineInfo& machine,
                              const std::vector<std::wstring>& names) {
    if (groupsManager == nullptr) {
        return names.empty();
    }
    const std::shared_ptr<INode> own = groupsManager->getGroupByUuid(machine.uuid);
    if (!own) {
        return names.empty();
    }
    std::size_t count = 0;
    for (std::shared_ptr<INode> group = own->getParent(); group; group = group->getParent()) {
        if (count == names.size() || group->getNodeInfo().name != names[count]) {
            return false;
        }
        ++count;
    }
    return count == names.size();
}

void fillNorvHostFromNames(const MachineInfo& machine, const std::vector<std::wstring>& names,
                           ecs::norv::v1::Host& host) {
    host.set_id(boost::uuids::to_string(machine.uuid.value()));
    std::vector<std::string> groups;
    groups.reserve(names.size());
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        groups.push_back(utils::wideToUtf8(*name));
    }
    if (groups.empty()) {
        groups.emplace_back("All");
    }
    moveToRepeatedField(groups, host.mutable_group_path());
}

}  // namespace

void fillNorvHost(IGroupsManager* groupsManager, const MachineInfo& machine,
                  ecs::norv::v1::Host& host) {
    std::vector<std::wstring> names;
    vendorHostGroupNames(groupsManager, machine, names);
    fillNorvHostFromNames(machine, names, host);
}

struct EcsVendorHostBlock::State {
    bool made = false;
    IGroupsManager* groupsManager = nullptr;
    // The manager's change generation read before the names were last asked for, if it has one.
    std::optional<std::uint64_t> generation;
    boost::uuids::uuid id{};
    std::vector<std::wstring> names;
    std::vector<std::wstring> namesNow;
    std::string bytes;
};

EcsVendorHostBlock::EcsVendorHostBlock() : state_(std::make_unique<State>()) {}

EcsVendorHostBlock::~EcsVendorHostBlock() = default;

const std::string& EcsVendorHostBlock::bytesFor(IGroupsManager* groupsManager,
                                                const MachineInfo& machine) {
    State& state = *state_;
    const boost::uuids::uuid id = machine.uuid.value();
    // Read before the ask: a change after it makes the next record ask again. Asked for every
    // record, under the manager's lock, the 2,400 records' host blocks took 0.43 M instructions,
    // 0.15 M with the generation read (callgrind, BM_AgentEventPath/ecs:1 over 400 processes).
    const std::optional<std::uint64_t> generation =
        groupsManager != nullptr ? groupsManager->changeGeneration() : std::nullopt;
    const bool sameSource = state.made && state.groupsManager == groupsManager && state.id == id;
    if (sameSource && generation && state.generation == generation) {
        return state.bytes;
    }
    // The names compared where the nodes hold them: copied out through the visitor of each
    // ancestor and compared afterwards, the 2,400 records' host blocks took 0.66 M instructions,
    // so 0.43 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the records' frame
    // 10.27 M to 10.07 M, the path 61.87 M to 61.67 M).
    if (sameSource && sameVendorHostGroupNames(groupsManager, machine, state.names)) {
        state.generation = generation;
        return state.bytes;
    }
    vendorHostGroupNames(groupsManager, machine, state.namesNow);
    if (!state.made || state.groupsManager != groupsManager || state.id != id ||
        state.names != state.namesNow) {
        ecs::norv::v1::Host host;
        fillNorvHostFromNames(machine, state.namesNow, host);
        state.made = false;
        host.SerializeToString(&state.bytes);
        state.groupsManager = groupsManager;
        state.id = id;
        state.names.swap(state.namesNow);
        state.made = true;
    }
    state.generation = generation;
    return state.bytes;
}

std::optional<ecs::norv::v1::NimbraFindings> maybeNorvFindingsFrom(
    IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
    const std::optional<cloudutils::CloudData>& cloudData) {
    const std::optional<cloudutils::CloudData> data = vendorCloudDataOf(cache, id, cloudData);
    if (!data) {
        return std::nullopt;
    }
    ecs::norv::v1::NimbraFindings findings;
    fillVendorFindings(*data, findings);
    return findings;
}

namespace {

bool fillVendorExecutableOf(ecs::norv::v1::Executable& executable, const ProcessInfo* process,
                            IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
                            const std::optional<cloudutils::CloudData>& cloudData) {
    const bool hashed = vendorHasHash(id);
    if (process == nullptr && !hashed) {
        return false;
    }
    if (!hashed) {
        return true;
    }
    const std::shared_ptr<const ModuleMetadata> entry =
        cache != nullptr ? cache->getMetadata(id) : nullptr;
    fillVendorHashedExecutable(executable, process, entry.get(), id,
                               entry ? vendorCloudDataOf(cache, id, cloudData) : std::nullopt);
    return true;
}

}  // namespace

struct EcsLibraryBlocks::Blocks {
    // What a library's block is made of besides its identifier, and the entry it made.
    struct Block {
        IModuleInfoCache* cache = nullptr;
        std::shared_ptr<const ModuleMetadata> entry;
        std::optional<cloudutils::CloudData> data;
        std::string bytes;
    };

    // Found by the module's recent slot before the map: found in the map, each of a record's
    // libraries hashed both its digests and compared whole identifiers along a bucket's chain
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 2,000 library entries 1.92 M
    // to 1.72 M instructions, the vendor process blocks 3.51 M to 3.30 M; the converters
    // 33.56 M to 33.37 M).
    EcsModuleBlockTable<Block> byModule;

    // The entries of a run that may be used again and what they were made of: the libraries
    // with a hash in the order their set gave them, the cache and its change generation read
    // before the first ask. Processes that load the same libraries share it: the cache would
    // answer each of them alike while the generation stands, as it would a process's own
    // records. Made again for each process, the 400 processes' first runs asked the cache and
    // copied the libraries' blocks again; shared, the 2,000 runs took 0.73 M instructions to
    // 0.54 M, the vendor process blocks 2.25 M to 2.07 M (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes of sixteen libraries; the path 53.56 M to 53.26 M).
    struct SharedRun {
        IModuleInfoCache* cache = nullptr;
        std::uint64_t generation = 0;
        std::vector<UniqueModuleIdentifier> members;
        std::string bytes;
    };
    // Past this many shared runs they start again from none; the processes' runs keep theirs.
    static constexpr std::size_t kMaxSharedRuns = 256;
    // Keyed by a hash of what they were made of, only to find them.
    std::unordered_multimap<std::size_t, std::shared_ptr<const SharedRun>> sharedRuns;
    // The libraries with a hash of the set being looked up, kept for the next.
    std::vector<UniqueModuleIdentifier> members;

    static std::size_t sharedRunHash(IModuleInfoCache* cache, std::uint64_t generation,
                                     const std::vector<UniqueModuleIdentifier>& members) {
        std::size_t hash = std::hash<const void*>{}(cache) ^ generation;
        for (const UniqueModuleIdentifier& member : members) {
            hash ^= std::hash<UniqueModuleIdentifier>{}(member) + 0x9E3779B97F4A7C15ULL +
                    (hash << 6) + (hash >> 2);
        }
        return hash;
    }

    // A process's library entries as appendEntries last appended them, and what they were
    // made with. Found by the set's address, which its stamp then decides; `shared` holds the
    // bytes of a run that may be used again, `bytes` those of one that may not.
    struct Run {
        std::uint64_t stamp = 0;
        IModuleInfoCache* cache = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<const SharedRun> shared;
        std::string bytes;
    };
    // The runs by their sets' addresses, one slot each, which a set that takes its slot makes
    // again in the room the last one left (a bound on their memory besides). Kept in a map, each
    // process's run was a node allocated for it and found by a lookup, and the 12,000 records'
    // runs took 2.12 M instructions (2.03 M with the last one found kept aside), 1.40 M so
    // (callgrind, BM_AgentEventPath/ecs:1, the default stream, 2,000 processes).
    struct RunSlot {
        const LoadedModules* modules = nullptr;
        Run run;
    };
    static constexpr unsigned kRunSlotBits = kProcessSlotBits;
    std::array<RunSlot, std::size_t{1} << kRunSlotBits> runs;
};

EcsLibraryBlocks::EcsLibraryBlocks() : blocks_(std::make_unique<Blocks>()) {}

EcsLibraryBlocks::~EcsLibraryBlocks() = default;

void EcsLibraryBlocks::appendEntry(IModuleInfoCache* cache, const UniqueModuleIdentifier& module,
                                   std::string& out) {
    appendEntryOf(cache, module, out);
}

void EcsLibraryBlocks::appendEntries(IModuleInfoCache* cache, const LoadedModules& modules,
                                     std::string& out) {
    const std::string_view lent = lendEntries(cache, modules, out);
    out.append(lent);
}

std::string_view EcsLibraryBlocks::lendEntries(IModuleInfoCache* cache,
                                               const LoadedModules& modules, std::string& out) {
    // Every record of a process lists its libraries again, which rarely change between them:
    // asked of the cache for each library of each record, its metadata and its cloud data
    // under its lock, the 2,000 library entries of 2,400 records took 1.40 M instructions with
    // their walk, so 0.90 M, and the records' frame 10.88 M to 10.27 M with the image entries
    // below (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the serializer's thread
    // 35.12 M to 34.13 M, the path 63.06 M to 61.87 M).
    // The generation is read before the first ask: a change after it, even one of the asks
    // themselves, makes the next run new.
    const std::optional<std::uint64_t> generation =
        cache != nullptr ? cache->changeGeneration() : std::optional<std::uint64_t>(0);
    if (!generation) {
        modules.forEach([&](const UniqueModuleIdentifier& module) {
            if (vendorHasHash(module)) {
                appendEntryOf(cache, module, out);
            }
        });
        return {};
    }
    // A run is made in its own text and lent from there: made in the caller's text and copied
    // into the run, then each reuse copied back, the 2,000 runs of 2,400 records took 0.91 M
    // instructions, 0.79 M so, and the telemetry converter 17.72 M to 17.62 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes; the path 55.64 M to 55.27 M).
    Blocks::RunSlot& slot = blocks_->runs[addressSlot(&modules, Blocks::kRunSlotBits)];
    Blocks::Run& run = slot.run;
    if (slot.modules == &modules && run.stamp == modules.stamp() && run.cache == cache &&
        run.generation == *generation) {
        return run.shared->bytes;
    }
    slot.modules = &modules;
    // Never matched while it is made, nor after it when it may not be used again: stamps
    // start at one.
    run.stamp = 0;
    run.shared.reset();
    std::vector<UniqueModuleIdentifier>& members = blocks_->members;
    members.clear();
    modules.forEach([&members](const UniqueModuleIdentifier& module) {
        if (vendorHasHash(module)) {
            members.push_back(module);
        }
    });
    const std::size_t hash = Blocks::sharedRunHash(cache, *generation, members);
    for (auto [at, end] = blocks_->sharedRuns.equal_range(hash); at != end; ++at) {
        const Blocks::SharedRun& shared = *at->second;
        if (shared.cache == cache && shared.generation == *generation &&
            shared.members == members) {
            run.shared = at->second;
            run.stamp = modules.stamp();
            run.cache = cache;
            run.generation = *generation;
            return shared.bytes;
        }
    }
    run.bytes.clear();
    bool reusable = true;
    const bool queriesCloud = cache != nullptr && cache->queriesCloud();
    for (const UniqueModuleIdentifier& module : members) {
        if (!appendEntryOf(cache, module, run.bytes) && queriesCloud) {
            reusable = false;
        }
    }
    if (!reusable) {
        return run.bytes;
    }
    if (blocks_->sharedRuns.size() >= Blocks::kMaxSharedRuns) {
        blocks_->sharedRuns.clear();
    }
    auto shared = std::make_shared<Blocks::SharedRun>();
    shared->cache = cache;
    shared->generation = *generation;
    shared->members = members;
    shared->bytes = std::move(run.bytes);
    blocks_->sharedRuns.emplace(hash, shared);
    run.shared = std::move(shared);
    run.stamp = modules.stamp();
    run.cache = cache;
    run.generation = *generation;
    return run.shared->bytes;
}

bool EcsLibraryBlocks::appendEntryOf(IModuleInfoCache* cache, const UniqueModuleIdentifier& module,
                                     std::string& out) {
    // The cache is asked as fillVendorExecutableOf asks it, for a library (no process).
    std::shared_ptr<const ModuleMetadata> entry =
        cache != nullptr ? cache->getMetadata(module) : nullptr;
    std::optional<cloudutils::CloudData> data;
    if (entry) {
        data = vendorCloudDataOf(cache, module, std::nullopt);
    }
    Blocks::Block& block = blocks_->byModule.blockOf(module);
    if (block.bytes.empty() || block.cache != cache || block.entry != entry || block.data != data) {
        ecs::norv::v1::Executable executable;
        fillVendorHashedExecutable(executable, nullptr, entry.get(), module, data);
        block.bytes.clear();
        const std::size_t size = executable.ByteSizeLong();
        // The entry's tag and length, then the block.
        appendWireVarint(
            block.bytes,
            static_cast<std::uint64_t>(ecs::norv::v1::Process::kLoadedLibrariesFieldNumber) << 3 |
                2);
        appendWireVarint(block.bytes, size);
        executable.AppendToString(&block.bytes);
        block.cache = cache;
        block.entry = std::move(entry);
        block.data = std::move(data);
    }
    out.append(block.bytes);
    return block.entry == nullptr || block.data.has_value();
}

std::optional<ecs::norv::v1::Executable> maybeNorvExecutableFrom(
    const ProcessInfo* process, IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
    const std::optional<cloudutils::CloudData>& cloudData) {
    ecs::norv::v1::Executable executable;
    if (!fillVendorExecutableOf(executable, process, cache, id, cloudData)) {
        return std::nullopt;
    }
    return executable;
}

void norvProcessChildrenFrom(const ProcessInfo& process, ecs::norv::v1::Process& target) {
    // Runs under the parent's lock; each node takes its child's lock, parent before child.
    process.forEachChild(
        [&](const ProcessInfo& child) { fillVendorTreeNode(child, *target.add_children()); });
}

std::optional<ecs::norv::v1::Process> norvProcessFrom(const std::shared_ptr<ProcessInfo>& process,
                                                      IModuleInfoCache* cache,
                                                      const UniqueModuleIdentifier& image,
                                                      EcsLocalStatisticsCounter* localStatistics,
                                                      bool treeAndLibraries) {
    if (!process) {
        return std::nullopt;
    }
    ecs::norv::v1::Process result;
    fillNorvProcess(process, cache, image, localStatistics, treeAndLibraries, result);
    return result;
}

namespace {

// The vendor process block's first fields, those EcsVendorProcessHeads keeps.
void setVendorProcessHead(const ProcessInfo& process, ecs::norv::v1::Process& result) {
    static_assert(ecs::norv::v1::Process::kIdFieldNumber == 1 &&
                      ecs::norv::v1::Process::kUsernameFieldNumber == 2 &&
                      ecs::norv::v1::Process::kIntegrityLevelFieldNumber == 3 &&
                      ecs::norv::v1::Process::kLnkPathFieldNumber == 4 &&
                      ecs::norv::v1::Process::kNimbraFindingsFieldNumber == 5,
                  "the head is the block's first fields, written before all others");
    if (process.uuid) {
        setEcsUuidText(*result.mutable_id(), *process.uuid);
    }
    result.set_username(utils::wideToUtf8(process.owner.userName));
    if (const auto level = vendorIntegrityOf(process)) {
        result.set_integrity_level(std::string(*level));
    }
    std::string lnkPath = utils::wideToUtf8(process.lnkPath.toString(false));
    if (!lnkPath.empty()) {
        result.set_lnk_path(std::move(lnkPath));
    }
}

}  // namespace

struct EcsVendorProcessHeads::Heads {
    // What setVendorProcessHead reads of a process but its UUID, and the bytes it made of it:
    // the user name, integrity level and shortcut path, the same for most processes of one
    // user. Made for each process, converted and written again, the 2,400 heads
    // asked for took 0.76 M instructions, shared 0.62 M, the vendor process blocks 2.07 M to
    // 1.92 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of one user; the path
    // 53.26 M to 53.18 M).
    struct Tail {
        std::wstring userName;
        // The level itself, which names the integrity text.
        decltype(ProcessInfo::integrityLevel) integrity;
        std::uint32_t lnkPathId = 0;
        std::wstring lnkPathRemainder;
        std::string bytes;

        explicit Tail(const ProcessInfo& process)
            : userName(process.owner.userName),
              integrity(process.integrityLevel),
              lnkPathId(process.lnkPath.knownPathId()),
              lnkPathRemainder(process.lnkPath.remainderW()) {
            const std::string name = utils::wideToUtf8(process.owner.userName);
            const std::optional<std::string_view> level = vendorIntegrityOf(process);
            const std::string lnkPath = utils::wideToUtf8(process.lnkPath.toString(false));
            bytes.resize(3 * kWireEntryRoom + name.size() + (level ? level->size() : 0) +
                         lnkPath.size());
            WireCursor cursor{bytes.data()};
            cursor.text(ecs::norv::v1::Process::kUsernameFieldNumber, name);
            if (level) {
                cursor.text(ecs::norv::v1::Process::kIntegrityLevelFieldNumber, *level);
            }
            if (!lnkPath.empty()) {
                cursor.text(ecs::norv::v1::Process::kLnkPathFieldNumber, lnkPath);
            }
            bytes.resize(static_cast<std::size_t>(cursor.at - bytes.data()));
        }

        bool sameInputs(const ProcessInfo& process) const {
            // The shortcut's text is its known folder's token and its remainder.
            return integrity == process.integrityLevel &&
                   lnkPathId == process.lnkPath.knownPathId() &&
                   userName == process.owner.userName &&
                   lnkPathRemainder == process.lnkPath.remainderW();
        }
    };

    // A process's head: its UUID's entry in front of its tail's.
    struct Head {
        std::optional<boost::uuids::uuid> uuid;
        std::shared_ptr<const Tail> tail;
        std::string bytes;

        bool sameInputs(const ProcessInfo& process) const {
            return uuid == process.uuid && tail->sameInputs(process);
        }
    };

    // The tail a process's inputs make: the last one made, or one made now.
    const std::shared_ptr<const Tail>& tailFor(const ProcessInfo& process) {
        for (const std::shared_ptr<const Tail>& tail : tails) {
            if (tail->sameInputs(process)) {
                return tail;
            }
        }
        if (tails.size() >= kMaxTails) {
            tails.erase(tails.begin());
        }
        tails.push_back(std::make_shared<const Tail>(process));
        return tails.back();
    }

    // The heads by the processes' addresses, one slot each, which a process that takes its slot
    // makes again in the room the last one left (a bound on their memory besides). Kept in a
    // map, each process's head was a node and a text allocated for it, and the 12,000 heads
    // asked for took 2.83 M instructions, 1.74 M so (callgrind, BM_AgentEventPath/ecs:1, the
    // default stream, 2,000 processes).
    struct Slot {
        const ProcessInfo* process = nullptr;
        Head head;
    };
    static constexpr unsigned kSlotBits = kProcessSlotBits;
    std::array<Slot, std::size_t{1} << kSlotBits> slots;

    // The tails made last, the oldest first: a machine's processes belong to a few users, and
    // most have neither an integrity level nor a shortcut.
    static constexpr std::size_t kMaxTails = 8;
    std::vector<std::shared_ptr<const Tail>> tails;
};

EcsVendorProcessHeads::EcsVendorProcessHeads() : heads_(std::make_unique<Heads>()) {}

EcsVendorProcessHeads::~EcsVendorProcessHeads() = default;

const std::string& EcsVendorProcessHeads::bytesFor(const ProcessInfo& process) {
    // The process's slot, found without a lookup; its inputs decide whether the head in it is
    // the process's.
    Heads::Slot& slot = heads_->slots[addressSlot(&process, Heads::kSlotBits)];
    Heads::Head& head = slot.head;
    if (slot.process == &process && head.tail && head.sameInputs(process)) {
        return head.bytes;
    }
    // Never found for the process should the making throw part-way.
    slot.process = nullptr;
    // The fields setVendorProcessHead sets, written as protobuf writes them (each set text field,
    // empty or not, as its tag, its length and its bytes, in the order of their numbers): made as
    // a message and serialised, the 400 heads took 0.83 M instructions (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 2,400 heads asked for 1.28 M to 0.78 M;
    // the whole path 93.90 M to 93.51 M).
    // Sized once and written through a pointer, and known again by the integrity level itself:
    // appended text by text into room for the usual head, each head asked for naming its level
    // again, the 2,400 heads asked for took 0.80 M instructions, so 0.75 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes).
    if (!head.tail || !head.tail->sameInputs(process)) {
        head.tail = heads_->tailFor(process);
    }
    std::string& bytes = head.bytes;
    bytes.clear();
    if (process.uuid) {
        // The text, 36 characters long, behind its tag and length.
        static_assert(ecs::norv::v1::Process::kIdFieldNumber < 16, "the id's tag is one byte");
        bytes.reserve(2 + 36 + head.tail->bytes.size());
        bytes.push_back(static_cast<char>(ecs::norv::v1::Process::kIdFieldNumber << 3 | 2));
        bytes.push_back(static_cast<char>(36));
        appendEcsUuidText(bytes, *process.uuid);
    }
    bytes += head.tail->bytes;
    head.uuid = process.uuid;
    slot.process = &process;
    return bytes;
}

namespace {

std::size_t wireVarintSize(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) {
        ++size;
    }
    return size;
}

// One `ancestors` or `children` entry, as protobuf writes the node fillVendorTreeNode makes:
// each field it sets, in the order of their numbers.
void appendVendorTreeNodeEntry(std::string& out, int field, const ProcessInfo& process) {
    using Node = ecs::norv::v1::Process_ProcessTreeNode;
    static_assert(Node::kTerminatedFieldNumber < Node::kSubprocessesCountFieldNumber &&
                      Node::kSubprocessesCountFieldNumber < Node::kNameFieldNumber &&
                      Node::kNameFieldNumber < Node::kIntegrityLevelFieldNumber &&
                      Node::kIntegrityLevelFieldNumber < Node::kPidFieldNumber &&
                      Node::kPidFieldNumber < Node::kIdFieldNumber && Node::kIdFieldNumber < 16,
                  "a node's fields are written in the order of their numbers, each tag a byte");
    constexpr std::size_t kIdTextSize = 36;
    const std::string name = utils::wideToUtf8(process.imagePath.fileName());
    const std::optional<std::string_view> level = vendorIntegrityOf(process);
    const std::uint32_t children = process.childrenCount();
    const auto pid = static_cast<std::uint64_t>(process.pid);
    const std::size_t body = 2 + 1 + wireVarintSize(children) + 1 + wireVarintSize(name.size()) +
                             name.size() +
                             (level ? 1 + wireVarintSize(level->size()) + level->size() : 0) + 1 +
                             wireVarintSize(pid) + (process.uuid ? 2 + kIdTextSize : 0);
    const std::size_t start = out.size();
    out.resize(start + kWireEntryRoom + body);
    WireCursor cursor{out.data() + start};
    cursor.head(field, body);
    cursor.number(Node::kTerminatedFieldNumber, process.exited ? 1 : 0);
    cursor.number(Node::kSubprocessesCountFieldNumber, children);
    cursor.text(Node::kNameFieldNumber, name);
    if (level) {
        cursor.text(Node::kIntegrityLevelFieldNumber, *level);
    }
    cursor.number(Node::kPidFieldNumber, pid);
    if (process.uuid) {
        cursor.head(Node::kIdFieldNumber, kIdTextSize);
        out.resize(static_cast<std::size_t>(cursor.at - out.data()));
        appendEcsUuidText(out, *process.uuid);
    } else {
        out.resize(static_cast<std::size_t>(cursor.at - out.data()));
    }
}

// The vendor process block's fields from `threat_detection_performance_excluded` to its
// `children`, as protobuf writes those fillNorvProcess sets (each set number, zero or not).
void appendVendorProcessTail(const ProcessInfo& process, const ProcessStatistics* statistics,
                             bool tree, std::string& out) {
    using Process = ecs::norv::v1::Process;
    static_assert(
        Process::kExecutableFieldNumber < Process::kThreatDetectionPerformanceExcludedFieldNumber &&
            Process::kThreatDetectionPerformanceExcludedFieldNumber <
                Process::kModifiedRegistryCountFieldNumber &&
            Process::kModifiedRegistryCountFieldNumber <
                Process::kDroppedExecutableCountFieldNumber &&
            Process::kDroppedExecutableCountFieldNumber <
                Process::kSpawnedChildProcessCountFieldNumber &&
            Process::kSpawnedChildProcessCountFieldNumber < Process::kHttpRequestCountFieldNumber &&
            Process::kHttpRequestCountFieldNumber < Process::kDnsQueryCountFieldNumber &&
            Process::kDnsQueryCountFieldNumber < Process::kNetworkConnectionCountFieldNumber &&
            Process::kNetworkConnectionCountFieldNumber < Process::kAncestorsFieldNumber &&
            Process::kAncestorsFieldNumber < Process::kChildrenFieldNumber &&
            Process::kChildrenFieldNumber < Process::kLoadedLibrariesFieldNumber,
        "the fields are written in the order of their numbers, before the libraries");
    // Written on the stack and appended once: written where they stay, in room made with the
    // text's zero fill and cut back after, the 2,400 blocks' tails took 0.20 M instructions in
    // the resizes alone, and the vendor process blocks 2.58 M, 2.45 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes).
    char numbers[7 * kWireEntryRoom];
    WireCursor cursor{numbers};
    cursor.number(Process::kThreatDetectionPerformanceExcludedFieldNumber,
                  process.performanceExcluded ? 1 : 0);
    // Without statistics every count is there as zero.
    const auto count = [statistics](std::uint32_t ProcessStatistics::*member) {
        return statistics != nullptr ? statistics->*member : 0;
    };
    cursor.number(Process::kModifiedRegistryCountFieldNumber,
                  count(&ProcessStatistics::registryCount));
    cursor.number(Process::kDroppedExecutableCountFieldNumber,
                  count(&ProcessStatistics::droppedExecutableCount));
    cursor.number(Process::kSpawnedChildProcessCountFieldNumber,
                  count(&ProcessStatistics::childProcessCount));
    cursor.number(Process::kHttpRequestCountFieldNumber,
                  count(&ProcessStatistics::httpRequestCount));
    cursor.number(Process::kDnsQueryCountFieldNumber, count(&ProcessStatistics::dnsQueryCount));
    cursor.number(Process::kNetworkConnectionCountFieldNumber,
                  count(&ProcessStatistics::outboundConnectionCount));
    out.append(numbers, static_cast<std::size_t>(cursor.at - numbers));
    if (!tree) {
        return;
    }
    for (const ProcessInfo* ancestor = process.parent().get(); ancestor != nullptr;
         ancestor = ancestor->parent().get()) {
        appendVendorTreeNodeEntry(out, Process::kAncestorsFieldNumber, *ancestor);
    }
    // Runs under the parent's lock; each node takes its child's lock, parent before child.
    process.forEachChild([&out](const ProcessInfo& child) {
        appendVendorTreeNodeEntry(out, Process::kChildrenFieldNumber, child);
    });
}

}  // namespace

bool fillNorvProcess(const std::shared_ptr<ProcessInfo>& process, IModuleInfoCache* cache,
                     const UniqueModuleIdentifier& image,
                     EcsLocalStatisticsCounter* localStatistics, bool treeAndLibraries,
                     ecs::norv::v1::Process& result, EcsLibraryBlocks* libraryBlocks,
                     std::string* libraryEntries, EcsVendorProcessHeads* heads,
                     const std::string** lentHead, std::string_view* lentLibraries) {
    // Every branch below that sets a field of `result` sets this.
    bool wrote = false;
    if (heads != nullptr && lentHead != nullptr) {
        *lentHead = &heads->bytesFor(*process);
    } else {
        setVendorProcessHead(*process, result);
        wrote = true;
    }
    // The image's entry and reputation data asked once for the block's findings and its
    // executable block, which fillVendorExecutableOf would ask again: asked twice, the 2,400
    // records' vendor process blocks took 1.679 M instructions, 1.668 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes).
    const std::shared_ptr<const ModuleMetadata> imageEntry =
        vendorHasHash(image) && cache != nullptr ? cache->getMetadata(image) : nullptr;
    if (imageEntry) {
        const std::optional<cloudutils::CloudData> data =
            vendorCloudDataOf(cache, image, std::nullopt);
        if (data) {
            fillVendorFindings(*data, *result.mutable_nimbra_findings());
        }
        // With a process the block is always there.
        fillVendorHashedExecutable(*result.mutable_executable(), process.get(), imageEntry.get(),
                                   image, data);
        wrote = true;
    }
    const bool asBytes = libraryBlocks != nullptr && libraryEntries != nullptr;
    const ProcessStatistics* statistics =
        localStatistics != nullptr ? localStatistics->processStatistics(process) : nullptr;
    if (asBytes) {
        // Every field from here on written as bytes in front of the libraries' entries, all
        // of them behind the block's own fields: set on the arena and serialised with the
        // lent head and libraries spliced in, the 2,400 vendor process blocks' serialisations
        // took 1.32 M instructions, 0.52 M so, their builds 0.45 M more, and the converters
        // 29.76 M to 29.41 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path
        // 64.43 M to 64.39 M, with how the threads cut their passes).
        appendVendorProcessTail(*process, statistics, treeAndLibraries, *libraryEntries);
        if (statistics != nullptr && treeAndLibraries) {
            if (lentLibraries != nullptr) {
                *lentLibraries =
                    libraryBlocks->lendEntries(cache, statistics->loadedModules, *libraryEntries);
            } else {
                libraryBlocks->appendEntries(cache, statistics->loadedModules, *libraryEntries);
            }
        }
        return wrote;
    }
    result.set_threat_detection_performance_excluded(process->performanceExcluded);

    if (treeAndLibraries) {
        for (const ProcessInfo* ancestor = process->parent().get(); ancestor != nullptr;
             ancestor = ancestor->parent().get()) {
            fillVendorTreeNode(*ancestor, *result.add_ancestors());
        }
        norvProcessChildrenFrom(*process, result);
    }

    if (statistics != nullptr) {
        result.set_modified_registry_count(statistics->registryCount);
        result.set_dropped_executable_count(statistics->droppedExecutableCount);
        result.set_spawned_child_process_count(statistics->childProcessCount);
        result.set_http_request_count(statistics->httpRequestCount);
        result.set_dns_query_count(statistics->dnsQueryCount);
        result.set_network_connection_count(statistics->outboundConnectionCount);
        if (treeAndLibraries) {
            // Each library's block is written where it stays: built aside and moved in, every
            // block was made twice and freed once (BM_EcsTelemetryRecordBuild<ProcessEvent>/200).
            // The visit holds one pointer, which the function keeps in place: with its five
            // references it was an allocation and a free a record (callgrind,
            // BM_AgentEventPath/ecs:1 over 400 processes: the 2,402 vendor process blocks 5.78 M
            // to 5.36 M instructions).
            struct Libraries {
                IModuleInfoCache* cache;
                ecs::norv::v1::Process& result;
                EcsLibraryBlocks* blocks;
                std::string* entries;
            } libraries{cache, result, libraryBlocks, libraryEntries};
            statistics->loadedModules.forEach([&libraries](const UniqueModuleIdentifier& module) {
                if (!vendorHasHash(module)) {
                    return;
                }
                if (libraries.blocks != nullptr && libraries.entries != nullptr) {
                    libraries.blocks->appendEntry(libraries.cache, module, *libraries.entries);
                } else {
                    fillVendorExecutableOf(*libraries.result.add_loaded_libraries(), nullptr,
                                           libraries.cache, module, std::nullopt);
                }
            });
        }
    } else {
        result.set_modified_registry_count(0);
        result.set_dropped_executable_count(0);
        result.set_spawned_child_process_count(0);
        result.set_http_request_count(0);
        result.set_dns_query_count(0);
        result.set_network_connection_count(0);
    }
    return true;
}

}  // namespace ecs_management::adapters

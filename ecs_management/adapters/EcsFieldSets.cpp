// The field sets that many record kinds share (destination, hash, dll and the module-entry
// blocks), the command-line splitter, and the field-set visitors over them.

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ecs/v8/code_signature.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/pe.pb.h"
#include "ecs_management/adapters/EcsEndpointFieldSet.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "ecs_management/adapters/EcsModuleBlockTable.h"
#include "ecs_management/adapters/EcsTcpIpOperations.h"
#include "platform/base/HexText.h"

namespace ecs_management::adapters {

namespace {

// Written into the field's own string: a text of its own, moved in, was an allocation more
// for every hash of a record (a library's block has three).
void setUpperHex(std::string& field, const std::uint8_t* bytes, std::size_t length) {
    field.clear();
    platform_base::appendHexText(field, bytes, length, false);
}

std::wstring_view viewOfCaseless(const utils::ciwstring& text) {
    return std::wstring_view(text.data(), text.size());
}

std::string utf8Of(const std::wstring& text) {
    return utils::wideToUtf8(text);
}

}  // namespace

std::optional<ecs::v8::Destination> maybeEcsDestinationFrom(
    const std::optional<IpEndpoint>& endpoint, const std::optional<machine_data::MacAddress>& mac,
    const std::optional<std::wstring_view>& name, RelatedValues& related) {
    return maybeEcsEndpointFieldSetFrom<ecs::v8::Destination>(endpoint, mac, name, related);
}

bool fillEcsHash(const UniqueModuleIdentifier& id, ecs::v8::Hash& hash, RelatedValues* related) {
    if (!id.isValid()) {
        return false;
    }
    if (id.sha1().isValid()) {
        setUpperHex(*hash.mutable_sha1(), id.sha1().buffer().data(), id.sha1().buffer().size());
        if (related != nullptr) {
            related->addHash(hash.sha1());
        }
    }
    if (id.sha256().isValid()) {
        setUpperHex(*hash.mutable_sha256(), id.sha256().buffer().data(),
                    id.sha256().buffer().size());
        if (related != nullptr) {
            related->addHash(hash.sha256());
        }
    }
    return true;
}

bool fillEcsModuleHash(const ModuleMetadata& entry, ecs::v8::Hash& hash, RelatedValues* related) {
    const bool identified = fillEcsHash(entry.identifier, hash, related);
    if (!entry.md5.isValid()) {
        return identified;
    }
    setUpperHex(*hash.mutable_md5(), entry.md5.buffer().data(), entry.md5.buffer().size());
    if (related != nullptr) {
        related->addHash(hash.md5());
    }
    return true;
}

std::optional<ecs::v8::Hash> maybeEcsHashFrom(const UniqueModuleIdentifier& id,
                                              RelatedValues& related) {
    ecs::v8::Hash hash;
    if (!fillEcsHash(id, hash, &related)) {
        return std::nullopt;
    }
    return hash;
}

ecs::v8::CodeSignature ecsCodeSignatureFrom(const ModuleMetadata& entry) {
    ecs::v8::CodeSignature signature;
    if (entry.processSignType) {
        const ModuleSignType type = *entry.processSignType;
        signature.set_exists(type != ModuleSignType::None);
        std::string status(signatureTypeName(type));
        for (char& c : status) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        signature.set_status(std::move(status));
        signature.set_trusted(type == ModuleSignType::Valid || type == ModuleSignType::Trusted);
        signature.set_valid(type == ModuleSignType::Adhoc || type == ModuleSignType::Valid ||
                            type == ModuleSignType::Trusted);
    }
    if (entry.processSignerName) {
        signature.set_subject_name(utf8Of(*entry.processSignerName));
    }
    if (const auto* macho = boost::get<MachoMetadata>(&entry.moduleTypeMetaData)) {
        if (macho->signatureId) {
            signature.set_signing_id(utf8Of(*macho->signatureId));
        }
        if (macho->machoFileSignatureInfo && macho->machoFileSignatureInfo->userId) {
            signature.set_team_id(utf8Of(*macho->machoFileSignatureInfo->userId));
        }
    }
    return signature;
}

std::optional<ecs::v8::Hash> maybeEcsModuleHashFrom(const ModuleMetadata& entry,
                                                    RelatedValues& related) {
    ecs::v8::Hash hash;
    if (!fillEcsModuleHash(entry, hash, &related)) {
        return std::nullopt;
    }
    return hash;
}

std::optional<ecs::v8::Pe> maybeEcsPeFrom(const ModuleMetadata& entry) {
    const auto* pe = boost::get<PEMetadata>(&entry.moduleTypeMetaData);
    if (pe == nullptr) {
        return std::nullopt;
    }
    ecs::v8::Pe result;
    const PEMetadata::FileVersionInfo& info = pe->fileVersionInfo;
    if (info.companyName) {
        result.set_company(utf8Of(*info.companyName));
    }
    if (info.fileVersion) {
        result.set_file_version(utf8Of(*info.fileVersion));
    }
    if (info.originalFileName) {
        result.set_original_file_name(utf8Of(*info.originalFileName));
    }
    if (info.productName) {
        result.set_product(utf8Of(*info.productName));
    }
    if (info.fileDescription) {
        result.set_description(utf8Of(*info.fileDescription));
    }
    if (entry.moduleFlags) {
        // The first of the three architecture bits that is set decides, in this order.
        const hv::ScannerModuleFlags flags = *entry.moduleFlags;
        if ((flags & 0x40) != 0) {
            result.set_architecture("x86");
        } else if ((flags & 0x20) != 0) {
            result.set_architecture("x64");
        } else if ((flags & 0x80) != 0) {
            result.set_architecture("arm");
        }
    }
    return result;
}

std::optional<ecs::v8::Dll> ecsDllFrom(const DllLoadEvent& event, IModuleInfoCache* cache,
                                       RelatedValues& related) {
    ecs::v8::Dll dll;
    fillEcsDll(event, cache, related, dll);
    return dll;
}

namespace {

// A load with a measured identity: its module entry is asked of the cache.
bool dllHasIdentity(const DllLoadEvent& event) {
    return !event.fakeHash && event.umid.isValid();
}

std::shared_ptr<const ModuleMetadata> dllEntryOf(const DllLoadEvent& event,
                                                 IModuleInfoCache* cache) {
    return cache != nullptr ? cache->getMetadata(event.umid) : nullptr;
}

// fillEcsDll with the module entry already asked for, when there is an identity.
void fillEcsDllWithEntry(const DllLoadEvent& event,
                         const std::shared_ptr<const ModuleMetadata>& entry, RelatedValues& related,
                         ecs::v8::Dll& dll) {
    dll.set_name(utils::wideToUtf8(event.modulePath.fileName()));
    dll.set_path(utf8Of(event.modulePath.remainderW()));
    if (dllHasIdentity(event)) {
        if (entry) {
            *dll.mutable_code_signature() = ecsCodeSignatureFrom(*entry);
            moveIfPresent(dll, &ecs::v8::Dll::mutable_hash,
                          maybeEcsModuleHashFrom(*entry, related));
            moveIfPresent(dll, &ecs::v8::Dll::mutable_pe, maybeEcsPeFrom(*entry));
        } else {
            moveIfPresent(dll, &ecs::v8::Dll::mutable_hash, maybeEcsHashFrom(event.umid, related));
        }
    }
}

}  // namespace

void fillEcsDll(const DllLoadEvent& event, IModuleInfoCache* cache, RelatedValues& related,
                ecs::v8::Dll& dll) {
    fillEcsDllWithEntry(event, dllHasIdentity(event) ? dllEntryOf(event, cache) : nullptr, related,
                        dll);
}

struct EcsDllBlocks::Blocks {
    // What a module's field set is made of besides its identifier, and what it made.
    struct Block {
        bool made = false;
        IModuleInfoCache* cache = nullptr;
        std::shared_ptr<const ModuleMetadata> entry;
        std::uint32_t pathId = 0;
        std::wstring pathRemainder;
        std::string bytes;
        std::vector<std::string> relatedHashes;
        // The cache's change generation read before `entry` was last asked for, if it has one.
        std::optional<std::uint64_t> generation;
    };

    // Found by the module's recent slot before the map, as the library entries' blocks are, and
    // a standing entry left where it is: found in the map, the entry copied out and compared
    // again, the 2,000 library loads' field sets took 0.77 M instructions, 0.59 M so, and missed
    // the first-level instruction cache 55.8 k times, 38.4 k so (a 64-way model, set conflicts
    // left out); the loads' visits 7.82 M to 7.66 M (callgrind --cache-sim=yes,
    // BM_AgentEventPath/ecs:1, the default stream, sixteen libraries).
    EcsModuleBlockTable<Block> byModule;
};

EcsDllBlocks::EcsDllBlocks() : blocks_(std::make_unique<Blocks>()) {}

EcsDllBlocks::~EcsDllBlocks() = default;

bool EcsDllBlocks::takes(const DllLoadEvent& event) {
    return dllHasIdentity(event);
}

const std::string& EcsDllBlocks::bytesFor(const DllLoadEvent& event, IModuleInfoCache* cache,
                                          RelatedValues& related) {
    // Hashes lent by an earlier call are taken in before any block can be replaced.
    static_cast<void>(related.ownHashes());
    // Read before the ask: a change after it, the ask's own among them, makes the next load ask
    // again. While it stands, the entry the cache would hand out is the one asked for last
    // (the process blocks' image entries likewise). Asked for every load under the cache's
    // lock, the 400 loads' field sets took 0.33 M instructions, 0.27 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the telemetry converter 17.98 M to 17.94 M;
    // the path 59.29 M to 59.25 M).
    const std::optional<std::uint64_t> generation =
        cache != nullptr ? cache->changeGeneration() : std::nullopt;
    Blocks::Block& block = blocks_->byModule.blockOf(event.umid);
    const bool entryStands =
        block.made && generation && block.generation == generation && block.cache == cache;
    // A standing entry is the block's own, neither copied nor compared.
    std::shared_ptr<const ModuleMetadata> asked;
    if (!entryStands) {
        asked = dllEntryOf(event, cache);
    }
    block.generation = generation;
    // The field set's texts are the path's: its known folder and its remainder.
    if (!block.made || block.cache != cache || (!entryStands && block.entry != asked) ||
        block.pathId != event.modulePath.knownPathId() ||
        block.pathRemainder != event.modulePath.remainderW()) {
        if (entryStands) {
            asked = block.entry;
        }
        block.made = false;
        ecs::v8::Dll dll;
        RelatedValues own;
        fillEcsDllWithEntry(event, asked, own, dll);
        dll.SerializeToString(&block.bytes);
        block.relatedHashes.assign(own.hashes().begin(), own.hashes().end());
        block.cache = cache;
        block.entry = std::move(asked);
        block.pathId = event.modulePath.knownPathId();
        block.pathRemainder = event.modulePath.remainderW();
        block.made = true;
    }
    // Lent, not copied: see appendEcsRelatedBytes.
    related.addModuleBlockHashes(block.relatedHashes);
    return block.bytes;
}

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    // The rules of boost's escaped_list_separator with backslash, space and tab, and both
    // quotes, which program_options' split_unix also uses: either quote opens and closes a
    // quoted run, a backslash passes on the next character when it is a quote, a separator or
    // itself, and turns "n" into a line feed. Written out, as boost's tokenizer copied the line
    // and grew every argument by a character at a time: 15 % of a process-start record's
    // build (callgrind, BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/0).
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (c == '\\') {
            if (++i == commandLine.size()) {
                // Half a command line would misname the arguments, so none are given.
                return {};
            }
            const char escaped = commandLine[i];
            if (escaped == 'n') {
                arg += '\n';
            } else if (escaped == '\'' || escaped == '"' || escaped == ' ' || escaped == '\t' ||
                       escaped == '\\') {
                arg += escaped;
            } else {
                return {};
            }
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (!arg.empty()) {
                args.push_back(std::move(arg));
                arg.clear();
            }
        } else if (c == '\'' || c == '"') {
            quoted = !quoted;
        } else {
            arg += c;
        }
    }
    if (!arg.empty()) {
        args.push_back(std::move(arg));
    }
    return args;
}

// ---- MaybeEcsDestinationFromVisitor ----

bool MaybeEcsDestinationFromVisitor::store(std::optional<ecs::v8::Destination>&& value) {
    result = std::move(value);
    return result.has_value();
}

bool MaybeEcsDestinationFromVisitor::visitTcpIpEvent(const TcpIpEvent* event) {
    if (!ecsTcpIpOperation(event->type).destination) {
        return store(std::nullopt);
    }
    return store(maybeEcsDestinationFrom(event->endpoint, std::nullopt,
                                         viewOfCaseless(event->hostName), related_));
}

bool MaybeEcsDestinationFromVisitor::visitTcpIpProtocolIdentifiedEvent(
    const TcpIpProtocolIdentifiedEvent* event) {
    if (event->isInbound.value_or(false)) {
        return store(std::nullopt);
    }
    return store(maybeEcsDestinationFrom(event->endpoint, std::nullopt,
                                         viewOfCaseless(event->hostName), related_));
}

bool MaybeEcsDestinationFromVisitor::visitHttpEvent(const HttpEvent* event) {
    return store(maybeEcsDestinationFrom(event->endpoint, std::nullopt,
                                         std::wstring_view(event->url), related_));
}

bool MaybeEcsDestinationFromVisitor::visitMalwareAlarmEvent(const MalwareAlarmEvent* event) {
    return store(maybeEcsDestinationFrom(std::nullopt, std::nullopt, std::wstring_view(event->uri),
                                         related_));
}

bool MaybeEcsDestinationFromVisitor::visitFirewallDetectionAlarmEvent(
    const FirewallDetectionAlarmEvent* event) {
    return store(
        maybeEcsDestinationFrom(event->destination, event->destinationMac, std::nullopt, related_));
}

bool MaybeEcsDestinationFromVisitor::visitBlockedAddressAlarmEvent(
    const BlockedAddressAlarmEvent* event) {
    return store(maybeEcsDestinationFrom(event->address, std::nullopt, std::nullopt, related_));
}

bool MaybeEcsDestinationFromVisitor::visitOriginUrlEvent(const OriginUrlEvent* event) {
    return store(maybeEcsDestinationFrom(std::nullopt, std::nullopt, std::wstring_view(event->url),
                                         related_));
}

bool MaybeEcsDestinationFromVisitor::visitUserRemoteLogonActivityEvent(
    const UserRemoteLogonActivityEvent* event) {
    std::optional<std::wstring_view> name;
    if (event->hostName) {
        name = std::wstring_view(*event->hostName);
    }
    return store(maybeEcsDestinationFrom(event->address, std::nullopt, name, related_));
}

// ---- MaybeEcsDllFrom ----

bool MaybeEcsDllFrom::visitDllLoadEvent(const DllLoadEvent* event) {
    result = ecsDllFrom(*event, cache_, related_);
    return result.has_value();
}

// ---- MaybeEcsFileFrom ----

bool MaybeEcsFileFrom::store(const std::optional<UniqueModuleIdentifier>& id, const Path& path) {
    result = ecsFileFrom(cache_, id, path, related_);
    return true;
}

bool MaybeEcsFileFrom::visitFileIoCreateEvent(const FileIoCreateEvent* event) {
    return store(std::nullopt, event->path);
}

bool MaybeEcsFileFrom::visitFileIoInfoEvent(const FileIoInfoEvent* event) {
    return store(std::nullopt, event->path);
}

bool MaybeEcsFileFrom::visitFileRenameEvent(const FileRenameEvent* event) {
    return store(event->umid, event->newPath);
}

bool MaybeEcsFileFrom::visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) {
    return store(std::nullopt, event->path);
}

bool MaybeEcsFileFrom::visitModuleDropEvent(const ModuleDropEvent* event) {
    return store(event->umid, event->path);
}

bool MaybeEcsFileFrom::visitDriverEvent(const DriverEvent* event) {
    // A made-up identifier names no file the cache could know.
    return store(event->fakeHash ? std::nullopt : std::optional(event->umid), event->driverPath);
}

bool MaybeEcsFileFrom::visitFileAttributeEvent(const FileAttributeEvent* event) {
    return store(std::nullopt, event->path);
}

// ---- MaybeEcsNetworkFrom ----

bool MaybeEcsNetworkFrom::clearResult() {
    result.reset();
    return false;
}

bool MaybeEcsNetworkFrom::visitTcpIpEvent(const TcpIpEvent*) {
    return clearResult();
}

bool MaybeEcsNetworkFrom::visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent*) {
    return clearResult();
}

bool MaybeEcsNetworkFrom::visitHttpEvent(const HttpEvent*) {
    return clearResult();
}

bool MaybeEcsNetworkFrom::visitDnsResolveEvent(const DnsResolveEvent*) {
    return clearResult();
}

bool MaybeEcsNetworkFrom::visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent*) {
    return clearResult();
}

}  // namespace ecs_management::adapters

#pragma once
// What every ECS record builder shares: the context a converter hands to a builder, the
// accumulator of a record's related values, the two ways a built part reaches a generated
// message, and the field-set builders that the record kinds call.
//
// Builders are pure functions of their arguments and of the services named in the context;
// they keep nothing between calls and may run on any thread, one record per thread at a time.
// They report no errors: a missing input leaves its field unset, text that cannot be written
// as UTF-8 becomes the empty text, and only a failure to allocate reaches the caller.
//
// The generated messages are only declared here; the files that call a builder include the
// field sets they read (each `.pb.h` pulls in a good part of the schema).

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/events/AgentEvents.h"

class IModuleInfoCache;
class IGroupsManager;
class ModuleMetadata;
class ProcessInfo;
class AlarmEvent;
class RuleActivatedAlarmEvent;
class MalwareAlarmEvent;
class ExploitDetectedAlarmEvent;
class CryptoBlockerDetectionAlarmEvent;
class FirewallDetectionAlarmEvent;
class BlockedAddressAlarmEvent;
class BehavioralEvent;
class CodeInjectionEvent;
class DllLoadEvent;
class DriverEvent;
class ModuleDropEvent;
class OpenProcessEvent;
class ProcessEvent;
class SystemApiCallEvent;
class UserLogonActivityEvent;
class RegistryEvent;
class FileIoCreateEvent;
class FileIoInfoEvent;
class FileRenameEvent;
class FileIoReadWriteEvent;
class FileAttributeEvent;
class VolumeShadowCopyDeleteEvent;
class USBMountEvent;
class AmsiTriggerEvent;
class WmiPersistenceEvent;
class WmiExecutionEvent;
class WmiQueryEvent;
class WinServicesActivityEvent;
class WinScheduledTaskEvent;
class WinVirtualDiskMountedEvent;
class BitsJobAddFileEvent;
class TcpIpEvent;
class TcpIpProtocolIdentifiedEvent;
class HttpEvent;
class DnsResolveEvent;
class UserManagementActivityEvent;
class UserRemoteLogonActivityEvent;
class UserInGroupManagementActivityEvent;
class Path;
class UniqueModuleIdentifier;
struct IpEndpoint;
struct MachineInfo;

namespace cloudutils {
struct CloudData;
}

namespace ecs_management {
class LoadedModules;
}

namespace google::protobuf {
class Message;
class Struct;
class Value;
}  // namespace google::protobuf

namespace ecs::v8 {
class Agent;
class CodeSignature;
class Destination;
class Dll;
class Ecs;
class Event;
class File;
class Hash;
class Host;
class Pe;
class Process;
class Related;
class Source;
class Url;
}  // namespace ecs::v8

namespace ecs::norv::v1 {
class Executable;
class Host;
class IncidentIndicatorLog;
class IncidentIndicatorLog_NorvExtension;
class NimbraFindings;
class Process;
class TelemetryEventLog;
class Telemetry_ExecutableReference;
class Telemetry_ProcessReference;
class Telemetry_UserLogonEvent;
}  // namespace ecs::norv::v1

namespace ecs_management {
class EcsLocalStatisticsCounter;
}

namespace ecs_management::adapters {

class EcsDllBlocks;
class EcsFileBlocks;

// A connection's endpoint field set as its bytes, serialised as protobuf serialises the
// `destination` or `source` it fills (both have the same fields), and which of the two a
// record has (EventLogAdapterCtx::lentEndpoint). Cleared by the converter for each record.
struct EcsLentEndpoint {
    std::string bytes;
    bool destination = false;
    bool source = false;
};

// A time field's entry as protobuf writes it (its tag, its length, its body), for a field whose
// tag takes one byte: 24 bytes at most.
struct EcsWireTimeEntry {
    std::array<char, 24> bytes{};
    std::size_t size = 0;
    // The seconds of the last time written, whose bytes end at `secondsEnd` (0 before the
    // first), where they are kept for the next time of the same second.
    std::int64_t seconds = 0;
    std::uint8_t secondsEnd = 0;

    std::string_view entry() const { return {bytes.data(), size}; }
};

// A telemetry record's `event` field set, when its kind's texts are kept, as its three pieces:
// the bytes in front of the creation time and those behind it, both kept with the texts and
// good until the record is stored, and the creation time's entry (EventLogAdapterCtx::
// lentEventPieces). Their bytes one after the other are the field set's body.
struct EcsLentEventPieces {
    std::string_view head;
    std::string_view tail;
    EcsWireTimeEntry created;
    // Whether the frame wrote the pieces for the record being built.
    bool set = false;

    std::string_view createdEntry() const { return created.entry(); }
    std::size_t size() const { return head.size() + created.size + tail.size(); }
    // The body in one text, for a record that is written otherwise than piece by piece.
    void assignTo(std::string& out) const {
        out.clear();
        out.reserve(size());
        out.append(head).append(createdEntry()).append(tail);
    }
};
class EcsHostBlock;
class EcsProcessBlocks;
class EcsLibraryBlocks;
class EcsVendorHostBlock;
class EcsVendorProcessHeads;

// The slot that an object's address picks in a table of 2^`bits` slots kept by address:
// Fibonacci hashing, since allocations are aligned and an address's low bits say little.
inline std::size_t addressSlot(const void* address, unsigned bits) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) *
         0x9E3779B97F4A7C15ULL) >>
        (64 - bits));
}

// The tables kept by a process's address have 2^kProcessSlotBits slots, one block each: two
// processes whose records alternate and share a slot make their blocks again at each turn (1-2 k
// instructions each), where the maps before the slots found theirs among up to 4,096. A machine
// runs a few hundred processes, some dozens of them busy at once: forty busy processes share
// about three slots in pairs among 256 slots, and one pair in five such sets among 4,096. The
// default stream, whose records come a process at a time, takes 0.2 M instructions more with
// 4,096 (callgrind, BM_AgentEventPath/ecs:1: 166.38 M against 166.59 M): its 2,000 processes'
// vendor heads each find a slot never used, where among 256 they reuse a text's room.
inline constexpr unsigned kProcessSlotBits = 12;

// Protobuf's base-128 varint, for the field sets written as bytes: `out` must have room for
// ten bytes; the end of what was written is returned.
inline char* writeWireVarint(char* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}
// Appended by their length: appended as a range of pointers, which takes the text's general
// replacement, the varints and the text fields' heads took the telemetry converter 0.27 M
// instructions more over 2,402 records (callgrind, BM_AgentEventPath/ecs:1 over 400
// processes of the replay stream: 24.51 M to 24.23-24.26 M).
inline void appendWireVarint(std::string& out, std::uint64_t value) {
    char bytes[10];
    out.append(bytes, static_cast<std::size_t>(writeWireVarint(bytes, value) - bytes));
}
// A set text field as protobuf writes it: its tag, its length and its bytes. The tag and the
// length are appended in one piece: each on its own, the process blocks' first builds, the
// vendor process heads and the file field sets took 5.19 M instructions, so 5.00 M
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the telemetry records' frame
// 13.59 M to 13.41 M).
inline void appendWireText(std::string& out, int field, std::string_view text) {
    char head[20];
    char* end = writeWireVarint(head, static_cast<std::uint64_t>(field) << 3 | 2);
    end = writeWireVarint(end, text.size());
    out.append(head, static_cast<std::size_t>(end - head)).append(text);
}
// A tag and a length take 15 bytes at most, a tag and a number as many.
inline constexpr std::size_t kWireEntryRoom = 15;

// The bytes protobuf writes for `text` as the text field `field` (or an entry of it).
inline std::size_t wireTextEntrySize(int field, std::string_view text) {
    char head[20];
    char* end = writeWireVarint(head, static_cast<std::uint64_t>(field) << 3 | 2);
    end = writeWireVarint(end, text.size());
    return static_cast<std::size_t>(end - head) + text.size();
}

// Fields written through a pointer into room made for them beforehand.
struct WireCursor {
    char* at;

    void head(int field, std::size_t length) {
        at = writeWireVarint(at, static_cast<std::uint64_t>(field) << 3 | 2);
        at = writeWireVarint(at, length);
    }
    void raw(std::string_view bytes) {
        if (!bytes.empty()) {
            std::memcpy(at, bytes.data(), bytes.size());
            at += bytes.size();
        }
    }
    void text(int field, std::string_view value) {
        head(field, value.size());
        raw(value);
    }
    // Kept inline where it is written, so that the field's tag is a constant stored as it is.
    // Called out of line, the 16,800 numbers of the 2,400 vendor process blocks took 0.22 M
    // instructions and the blocks 1.88 M, 1.67 M so; the ECS converters 20.66 M to 20.32 M
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path 46.95 M to 46.25 M).
    [[gnu::always_inline]] void number(int field, std::uint64_t value) {
        at = writeWireVarint(at, static_cast<std::uint64_t>(field) << 3);
        at = writeWireVarint(at, value);
    }
};

// A google.protobuf.Timestamp's body as protobuf writes it (each number left out when zero):
// `out` must have room for 22 bytes; the end of what was written is returned.
char* writeWireTimestampBody(char* out, utils::TimePoint time);
// The entry of the time field `field` (below 16, its tag a byte) holding `time`.
void setWireTimeEntry(EcsWireTimeEntry& entry, int field, utils::TimePoint time);

// Filled by a converter for each event and passed by value; the builders only read it.
// Every pointer is borrowed from the converter, which outlives the build.
struct EventLogAdapterCtx {
    IModuleInfoCache* moduleInfoCache = nullptr;
    IGroupsManager* groupsManager = nullptr;
    const MachineInfo* machineIdentity = nullptr;
    // The last machine data seen; absent until the first machine-data event.
    std::optional<MachineOsData> osData;
    EcsLocalStatisticsCounter* localStatistics = nullptr;
    // When set, the host field set made from the machine data and identity once, which the
    // frame takes in place of building it from `osData` (which the converters then leave
    // empty) and `machineIdentity`.
    const EcsHostBlock* hostBlock = nullptr;
    // With a host block: the record's host is the block's own field set, lent rather than
    // copied, set as the build's last step. The caller must take it back
    // (unsafe_arena_release_host) before the record goes; a converter does so once it has
    // serialised the record.
    bool lendHost = false;
    // With the host lent and both set, a telemetry record is built without its `event` field
    // set and the flag pointed to is set: the field set's bytes, as protobuf writes them, its
    // four constant texts written in as the bytes serialised once
    // (ecsTelemetryEventConstantBytes), are written to the text pointed to
    // (appendTelemetryEventBytes), for the converter to write in where protobuf writes the
    // field. Set for every record, each constant an allocation on the arena, a copy, a clean-up
    // and a UTF-8 check at serialisation, they were some 800 instructions a record (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the converters 68.9 M to 67.1 M instructions
    // over the 2,402 records; EcsConverterConsume 18.9 k to 17.5 k a process start, 21.7 k to
    // 20.9 k a file read/write).
    bool* eventConstantsLeftOut = nullptr;
    std::string* lentEvent = nullptr;
    // With those two also set, the `event` field set of a kind whose texts are kept is handed
    // back as its pieces instead (the text above left empty), for the converter to write
    // straight into the stored record. Assembled into the text and copied again from there,
    // the 12,000 telemetry records' frames took 24.39 M instructions, 22.92 M so, and their
    // storing 12.10 M, 13.01 M so (two copies more a record where it writes them): the
    // telemetry converter 51.12 M to 50.87 M (callgrind with its cache model,
    // BM_AgentEventPath/ecs:1, the default stream; the path 162.37 M to 161.85 M).
    EcsLentEventPieces* lentEventPieces = nullptr;
    // With the host lent and set, a telemetry record is built without its time: the whole
    // field, as protobuf writes it (its tag included), is written to the text pointed to for
    // the converter to write in; the entry is left as it was (empty) for a record without one.
    // Made on the arena for every record, set, sized and serialised, the 2,400 records' times
    // took the converters 0.24 M instructions more (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the converters 34.69 M to 34.45 M, the records' storing 4.18 M to 3.85 M; the
    // path 77.45 M to 77.22 M). Assigned to a text and copied from it, the 12,000 records'
    // frames took 22.92 M instructions, 22.25 M so, and the telemetry converter 48.87 M, 48.17 M
    // so (callgrind with its cache model, BM_AgentEventPath/ecs:1, the default stream).
    EcsWireTimeEntry* lentTimestamp = nullptr;
    // With the host lent and both set, a telemetry record of an event with a process is built
    // without its `process` field set: the serialised field set comes from the blocks, its
    // related texts are added as fillEcsProcess adds them, and the bytes, good until the
    // blocks' next call, are handed back through the second pointer for the converter to write
    // in where protobuf writes the field.
    EcsProcessBlocks* processBlocks = nullptr;
    const std::string** lentProcessBlock = nullptr;
    // With the host lent and both set, a telemetry record is built without its `related`
    // field set, whose bytes are handed back through the first pointer for the converter to
    // write in where protobuf writes the field: with the process block lent and the record's
    // related texts the process block's and the host block's alone, the serialised field set
    // made once for the process block (EcsProcessBlocks::relatedBytesWithHost); otherwise the
    // field set's bytes (appendEcsRelatedBytes), written to the text the second points to.
    const std::string** lentRelated = nullptr;
    std::string* relatedBytes = nullptr;
    // With the host lent and both set, the vendor process block of a telemetry record is built
    // without its fields from `threat_detection_performance_excluded` on: their entries, as
    // serialised, the loaded libraries last (EcsLibraryBlocks::appendEntry), are appended to
    // the text pointed to, for the converter to write in behind the block's own fields.
    EcsLibraryBlocks* libraryBlocks = nullptr;
    std::string* lentLibraryEntries = nullptr;
    // With those two, the libraries' entries when EcsLibraryBlocks::lendEntries lends them, for
    // the converter to write in behind the text above.
    std::string_view* lentLibraryRun = nullptr;
    // With the host lent and both set, the vendor process block of a telemetry record is built
    // without its first fields: their bytes (EcsVendorProcessHeads::bytesFor), good until the
    // heads' next call, are handed back for the converter to write in where protobuf writes
    // them.
    EcsVendorProcessHeads* vendorProcessHeads = nullptr;
    const std::string** lentVendorProcessHead = nullptr;
    // With a record on an arena and both set, a library load's record is built without its
    // `dll` field set when the blocks take the event (EcsDllBlocks::takes): the serialised
    // field set, good until the blocks' next call, is handed back for the converter to write in
    // where protobuf writes the field.
    EcsDllBlocks* dllBlocks = nullptr;
    const std::string** lentDll = nullptr;
    // With both set, a telemetry record about a file that comes without an identity of its own
    // is built without its `file` field set when the blocks take it: the serialised field set,
    // made once for the path (EcsFileBlocks::bytesFor), is handed back through the second
    // pointer for the converter to write in where protobuf writes the field.
    EcsFileBlocks* fileBlocks = nullptr;
    const std::string** lentFile = nullptr;
    // With a telemetry record and this set, a connection's record is built without its
    // `destination` and `source` field sets, made of the one endpoint alike: the field set's
    // bytes, and which of the two the record has, are handed back for the converter to write
    // in where protobuf writes the fields.
    EcsLentEndpoint* lentEndpoint = nullptr;
    // With the host lent and both set, a telemetry record's vendor block is built without its
    // host: the serialised vendor host (EcsVendorHostBlock::bytesFor), good until the block's
    // next call, is handed back for the converter to write in.
    EcsVendorHostBlock* vendorHostBlock = nullptr;
    const std::string** lentVendorHost = nullptr;
    // With the host lent and set, a telemetry record whose vendor telemetry block holds its
    // kept vendor event name alone is built without the block: the block's kept bytes are
    // handed back for the converter to write in.
    const std::string** lentTelemetry = nullptr;
    // With the vendor host and the telemetry block lent and both set, a telemetry record on an
    // arena is built without its vendor block, which holds nothing else but its process: the
    // process (when the event has one) is made on the record's arena on its own and handed back
    // for the converter to write the block of the three, and the flag is set.
    ecs::norv::v1::Process** lentVendorProcess = nullptr;
    // When set, an empty process on the record's arena that is filled and handed back there
    // instead of one made for the record: the converter keeps it for its next record while it
    // stays empty.
    ecs::norv::v1::Process* emptyVendorProcess = nullptr;
    // With lentVendorProcess, set when the builder wrote none of the handed-back process's own
    // fields (its head and libraries all lent), so that the converter need not size it to
    // learn that it is empty.
    bool* lentVendorProcessEmpty = nullptr;
    bool* vendorBlockLeftOut = nullptr;
    // With the host lent and set, a telemetry record is built without the host, agent and
    // schema version that lendEcsConstantBlocks would lend it, and the flag is set: the
    // converter writes in their bytes.
    bool* constantBlocksLeftOut = nullptr;
    // When set, the telemetry record is built into this empty message instead of a new one
    // (and norvTelemetryEventLogFrom returns an empty record): a converter's record on an arena,
    // whose field sets are then allocated on the arena too and freed with it at once. Allocating
    // and freeing them one by one (a hundred allocations a record, the related addresses the
    // most) was a third of a record's conversion (callgrind, EcsConverterConsume).
    ecs::norv::v1::TelemetryEventLog* telemetryRecord = nullptr;
    // The telemetry record is for a triggering-event block, which strips its agent, host,
    // related values, schema version and timestamp, the vendor host and the vendor process's
    // ancestors, children and loaded libraries (stripTriggeringRecord): the frame leaves them
    // out rather than build them for nothing.
    bool forTriggeringEvent = false;
};

// The texts of a record's `related` field set, gathered while its other field sets are built:
// four sets in byte-wise order without duplicates. Empty texts are never kept, so a builder
// may hand over whatever it wrote.
class RelatedValues {
public:
    void addHash(std::string text) { insert(hashes_, std::move(text)); }
    void addHost(std::string text) { insert(hosts_, std::move(text)); }
    void addIp(std::string text) {
        // A connection's record has one address of its own: held beside the set until the set
        // is read, it makes no tree node to free again with the record. Put in the set, the
        // 2,000 connections' visits took 9.02 M instructions, so 8.40 M, and the four telemetry
        // kinds' visits 46.50 M, so 46.30 M (each other record pays about ten for the text held
        // here), 1,451 fewer allocations (callgrind --cache-sim=yes, BM_AgentEventPath/ecs:1,
        // the default stream; over 400 processes the visits 9.77 M to 9.68 M).
        if (ips_.empty() && loneIp_.empty()) {
            loneIp_ = std::move(text);
            return;
        }
        foldLoneIp();
        insert(ips_, std::move(text));
    }
    void addUser(std::string text) { insert(users_, std::move(text)); }
    // The host and IP texts of a host block, kept by reference and merged in only when the
    // sets are read: a host block adds the same dozen addresses to every record. The block
    // must outlive the values (or the next clear).
    void addHostBlock(const EcsHostBlock& block) { hostBlock_ = &block; }
    // Forgets a pending block's texts, for a writer that adds them itself.
    void dropHostBlock() { hostBlock_ = nullptr; }
    // The hash and user texts of a process block (each sorted, without duplicates or empty
    // texts), kept by reference and merged in only when the sets are read, as a host block's.
    // The texts must outlive the values (or the next clear).
    void addProcessBlockTexts(const std::vector<std::string>& hashes,
                              const std::vector<std::string>& users) {
        mergeProcessBlock();
        blockHashes_ = &hashes;
        blockUsers_ = &users;
    }
    // The hash texts of a module's block (sorted, without duplicates or empty texts), kept by
    // reference as a process block's. The texts must outlive the values (or the next clear).
    void addModuleBlockHashes(const std::vector<std::string>& hashes) {
        mergeModuleBlock();
        moduleHashes_ = &hashes;
    }

    const std::set<std::string>& hashes() const {
        mergeProcessBlock();
        mergeModuleBlock();
        return hashes_;
    }
    const std::set<std::string>& hosts() const {
        mergeHostBlock();
        return hosts_;
    }
    const std::set<std::string>& ips() const {
        mergeHostBlock();
        foldLoneIp();
        return ips_;
    }
    const std::set<std::string>& users() const {
        mergeProcessBlock();
        return users_;
    }
    // The block's texts not yet merged into hosts() and ips(); null once they are.
    const EcsHostBlock* pendingHostBlock() const { return hostBlock_; }
    // The host and IP sets without a pending block's texts.
    const std::set<std::string>& ownHosts() const { return hosts_; }
    const std::set<std::string>& ownIps() const {
        foldLoneIp();
        return ips_;
    }
    // The record's one address of its own while it is held beside the set and the set is
    // empty (no pending block's addresses merged in); null otherwise, ownIps() then telling.
    const std::string* loneOwnIp() const {
        return ips_.empty() && !loneIp_.empty() ? &loneIp_ : nullptr;
    }
    // A process block's texts not yet merged into hashes() and users(); null once they are.
    const std::vector<std::string>* pendingBlockHashes() const { return blockHashes_; }
    const std::vector<std::string>* pendingBlockUsers() const { return blockUsers_; }
    // A module block's hashes not yet merged into hashes() and ownHashes(); null once they are.
    const std::vector<std::string>* pendingModuleHashes() const { return moduleHashes_; }
    // The hash and user sets without a pending process block's texts (a module block's hashes
    // merged in).
    const std::set<std::string>& ownHashes() const {
        mergeModuleBlock();
        return hashes_;
    }
    const std::set<std::string>& ownUsers() const { return users_; }
    // The hashes added one by one, without any pending block's.
    const std::set<std::string>& addedHashes() const { return hashes_; }
    bool empty() const;
    void clear() {
        // Most records' sets are all empty (their texts are the blocks' and lent): each tree
        // cleared unasked, the 12,000 telemetry records' frames took 27.83 M instructions,
        // 27.20 M so, and the telemetry converter 54.58 M to 53.84 M (callgrind,
        // BM_AgentEventPath/ecs:1, the default stream).
        // Each set asked by name: looped over as a list of the four, the 12,000 frames' clears
        // took 0.47 M instructions, 0.13 M so (callgrind --cache-sim=yes --LL=1048576,16,64,
        // BM_AgentEventPath/ecs:1, the default stream).
        clearHeld(hashes_);
        clearHeld(hosts_);
        clearHeld(ips_);
        clearHeld(users_);
        loneIp_.clear();
        hostBlock_ = nullptr;
        blockHashes_ = nullptr;
        blockUsers_ = nullptr;
        moduleHashes_ = nullptr;
    }

private:
    static void clearHeld(std::set<std::string>& set) {
        if (!set.empty()) {
            set.clear();
        }
    }
    static void insert(std::set<std::string>& set, std::string&& text) {
        if (!text.empty()) {
            set.insert(std::move(text));
        }
    }
    // Each merge is asked for on every read of a set, and nearly always finds nothing pending:
    // the check is inline and only a pending block's merge a call. Called for each check, the
    // 24,000 checks of the process block in the replay stream's 12,000 records took 0.53 M
    // instructions and missed the first-level instruction cache 20 k times (callgrind
    // --cache-sim=yes, BM_AgentEventPath/ecs:1, default stream).
    void foldLoneIp() const {
        if (!loneIp_.empty()) {
            ips_.insert(std::move(loneIp_));
            loneIp_.clear();
        }
    }
    void mergeHostBlock() const {
        if (hostBlock_ != nullptr) {
            takeInHostBlock();
        }
    }
    void mergeProcessBlock() const {
        if (blockHashes_ != nullptr || blockUsers_ != nullptr) {
            takeInProcessBlock();
        }
    }
    void mergeModuleBlock() const {
        if (moduleHashes_ != nullptr) {
            takeInModuleBlock();
        }
    }
    void takeInHostBlock() const;
    void takeInProcessBlock() const;
    void takeInModuleBlock() const;

    // With the process block's texts once they are read.
    mutable std::set<std::string> hashes_;
    // With the host block's texts once they are read.
    mutable std::set<std::string> hosts_;
    mutable std::set<std::string> ips_;
    // An address added to an empty ips_, not yet put in it (addIp).
    mutable std::string loneIp_;
    mutable std::set<std::string> users_;
    mutable const EcsHostBlock* hostBlock_ = nullptr;
    mutable const std::vector<std::string>* blockHashes_ = nullptr;
    mutable const std::vector<std::string>* blockUsers_ = nullptr;
    mutable const std::vector<std::string>* moduleHashes_ = nullptr;
};

// Moves a built part into its place in a message: `moveIfPresent(process,
// &ecs::v8::Process::mutable_hash, std::move(hash))`. An empty optional leaves the target
// field as it was, an earlier value included. Within one arena the contents are exchanged;
// across arenas the generated move assignment copies.
template <typename Target, typename Field>
void moveIfPresent(Target& target, Field* (Target::*mutableField)(), std::optional<Field>&& value) {
    if (value) {
        *(target.*mutableField)() = std::move(*value);
    }
}

// Appends the texts in order to a repeated text field, moving each, after one reservation.
template <typename Texts, typename RepeatedField>
void moveToRepeatedField(Texts&& texts, RepeatedField* field) {
    field->Reserve(field->size() + static_cast<int>(std::size(texts)));
    for (auto& text : texts) {
        field->Add(std::move(text));
    }
}

// The records, one instance per event class; the instances live with their record kind.
template <typename Event>
ecs::norv::v1::IncidentIndicatorLog norvIncidentIndicatorLogFrom(const Event* event,
                                                                 EventLogAdapterCtx ctx);
// The telemetry record of `event`, built into `record`, an empty message: the builders.
template <typename Event>
void fillNorvTelemetryEventLog(const Event* event, const EventLogAdapterCtx& ctx,
                               ecs::norv::v1::TelemetryEventLog& record);
// The same as a record of its own, or built into ctx.telemetryRecord when that is set (an empty
// record returned). Instantiated for every class that has a builder.
template <typename Event>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom(const Event* event,
                                                           EventLogAdapterCtx ctx);

// The incident-indicator records of the alarm kinds.
#define NORVS_ECS_INDICATOR_RECORD(Class)                                    \
    template <>                                                              \
    ecs::norv::v1::IncidentIndicatorLog norvIncidentIndicatorLogFrom<Class>( \
        const Class* event, EventLogAdapterCtx ctx);
NORVS_ECS_INDICATOR_RECORD(RuleActivatedAlarmEvent)
NORVS_ECS_INDICATOR_RECORD(MalwareAlarmEvent)
NORVS_ECS_INDICATOR_RECORD(ExploitDetectedAlarmEvent)
NORVS_ECS_INDICATOR_RECORD(CryptoBlockerDetectionAlarmEvent)
NORVS_ECS_INDICATOR_RECORD(FirewallDetectionAlarmEvent)
NORVS_ECS_INDICATOR_RECORD(BlockedAddressAlarmEvent)
#undef NORVS_ECS_INDICATOR_RECORD

// The records of process and module events.
#define NORVS_ECS_TELEMETRY_RECORD(Class)                                                    \
    template <>                                                                              \
    void fillNorvTelemetryEventLog<Class>(const Class* event, const EventLogAdapterCtx& ctx, \
                                          ecs::norv::v1::TelemetryEventLog& record);
NORVS_ECS_TELEMETRY_RECORD(ProcessEvent)
NORVS_ECS_TELEMETRY_RECORD(OpenProcessEvent)
NORVS_ECS_TELEMETRY_RECORD(DllLoadEvent)
NORVS_ECS_TELEMETRY_RECORD(ModuleDropEvent)
NORVS_ECS_TELEMETRY_RECORD(CodeInjectionEvent)
NORVS_ECS_TELEMETRY_RECORD(DriverEvent)
NORVS_ECS_TELEMETRY_RECORD(SystemApiCallEvent)
NORVS_ECS_TELEMETRY_RECORD(BehavioralEvent)
// The records of file, registry and device events.
NORVS_ECS_TELEMETRY_RECORD(RegistryEvent)
NORVS_ECS_TELEMETRY_RECORD(FileIoCreateEvent)
NORVS_ECS_TELEMETRY_RECORD(FileIoInfoEvent)
NORVS_ECS_TELEMETRY_RECORD(FileRenameEvent)
NORVS_ECS_TELEMETRY_RECORD(FileIoReadWriteEvent)
NORVS_ECS_TELEMETRY_RECORD(FileAttributeEvent)
NORVS_ECS_TELEMETRY_RECORD(VolumeShadowCopyDeleteEvent)
NORVS_ECS_TELEMETRY_RECORD(USBMountEvent)
// The records of script, WMI, service, scheduled-task, virtual-disk and transfer-job events.
NORVS_ECS_TELEMETRY_RECORD(AmsiTriggerEvent)
NORVS_ECS_TELEMETRY_RECORD(WmiPersistenceEvent)
NORVS_ECS_TELEMETRY_RECORD(WmiExecutionEvent)
NORVS_ECS_TELEMETRY_RECORD(WmiQueryEvent)
NORVS_ECS_TELEMETRY_RECORD(WinServicesActivityEvent)
NORVS_ECS_TELEMETRY_RECORD(WinScheduledTaskEvent)
NORVS_ECS_TELEMETRY_RECORD(WinVirtualDiskMountedEvent)
NORVS_ECS_TELEMETRY_RECORD(BitsJobAddFileEvent)
// The records of network and user events.
NORVS_ECS_TELEMETRY_RECORD(TcpIpEvent)
NORVS_ECS_TELEMETRY_RECORD(TcpIpProtocolIdentifiedEvent)
NORVS_ECS_TELEMETRY_RECORD(HttpEvent)
NORVS_ECS_TELEMETRY_RECORD(DnsResolveEvent)
NORVS_ECS_TELEMETRY_RECORD(UserManagementActivityEvent)
NORVS_ECS_TELEMETRY_RECORD(UserLogonActivityEvent)
NORVS_ECS_TELEMETRY_RECORD(UserRemoteLogonActivityEvent)
NORVS_ECS_TELEMETRY_RECORD(UserInGroupManagementActivityEvent)
#undef NORVS_ECS_TELEMETRY_RECORD

// ---- The record frame ----

// The product version and build, and "endpoint-detection-response".
ecs::v8::Agent ecsAgent();
// "8.17".
ecs::v8::Ecs ecsSchemaVersion();
// The values every indicator's `event` shares: creation time, alarm id, kind "alert", module,
// outcome, risk score and severity.
void setCommonIndicatorEventValues(ecs::v8::Event& event, const AlarmEvent& alarm);
// The values every telemetry record's `event` shares: creation time, dataset
// "norv.telemetry", kind "event", module and outcome.
void setCommonTelemetryEventValues(ecs::v8::Event& event);
// Of those, the creation time alone, and the four constant texts alone.
void setTelemetryEventCreated(ecs::v8::Event& event);
void setTelemetryEventConstants(ecs::v8::Event& event);
// The four constant texts serialised, a run of fields from `dataset` (its number) to
// `outcome` that protobuf writes together when neither `id` nor `ingested` is set between them.
const std::string& ecsTelemetryEventConstantBytes();
// The host from the machine data, when there is some, and from the computer's identity.
ecs::v8::Host ecsHostFrom(const std::optional<MachineOsData>& osData, const MachineInfo& identity,
                          RelatedValues& related);

// What ecsHostFrom makes of one machine data and identity: the field set and the related
// texts it adds, in byte-wise order. The texts of a host (sixteen addresses on a machine with
// eight interfaces, each formatted anew) took a third of the time of the whole event path with
// the ECS converters on (callgrind, 400 processes of the replay stream): a converter makes the
// block once for each machine data it sees and hands it to every record through the context.
class EcsHostBlock {
public:
    EcsHostBlock(const std::optional<MachineOsData>& osData, const MachineInfo& identity);
    ~EcsHostBlock();
    EcsHostBlock(const EcsHostBlock&) = delete;
    EcsHostBlock& operator=(const EcsHostBlock&) = delete;

    const ecs::v8::Host& host() const { return *host_; }
    const std::vector<std::string>& hostTexts() const { return hostTexts_; }
    const std::vector<std::string>& ipTexts() const { return ipTexts_; }
    // The host serialised, for a writer that copies it into each record it lends the host to.
    const std::string& hostBytes() const { return hostBytes_; }
    // The hosts and addresses of a related field set that holds the block's texts alone, as
    // serialised (each text with its tag).
    const std::string& relatedHostsBytes() const { return relatedHostsBytes_; }
    // Where each text's entry starts in those bytes, hosts' from the start and addresses' from
    // the first address's entry, with the end of the last behind them: a writer that merges
    // other texts in between copies the block's entries in runs without sizing them again.
    const std::vector<std::size_t>& hostEntryStarts() const { return hostEntryStarts_; }
    const std::vector<std::size_t>& ipEntryStarts() const { return ipEntryStarts_; }
    // Distinct for every block made in the agent's life, never 0: a block's texts never change,
    // so a writer that keeps what it made of them knows them again by it.
    std::uint64_t serial() const { return serial_; }

private:
    std::uint64_t serial_ = 0;
    std::unique_ptr<ecs::v8::Host> host_;
    std::string hostBytes_;
    std::string relatedHostsBytes_;
    std::vector<std::string> hostTexts_;
    std::vector<std::string> ipTexts_;
    std::vector<std::size_t> hostEntryStarts_;
    std::vector<std::size_t> ipEntryStarts_;
};

// Asked by the frame of every record, nearly all of which hold a host block's texts, which
// settle it: asked out of line and that last, the 12,000 telemetry frames' asks took 0.20 M
// instructions and 15.6 k first-level instruction misses, inline and that first 0.07 M and
// 0.2 k (callgrind --cache-sim=yes --LL=1048576,16,64, BM_AgentEventPath/ecs:1, the default
// stream).
inline bool RelatedValues::empty() const {
    if (hostBlock_ != nullptr &&
        (!hostBlock_->hostTexts().empty() || !hostBlock_->ipTexts().empty())) {
        return false;
    }
    return hashes_.empty() && hosts_.empty() && ips_.empty() && loneIp_.empty() && users_.empty() &&
           (blockHashes_ == nullptr || blockHashes_->empty()) &&
           (blockUsers_ == nullptr || blockUsers_->empty()) &&
           (moduleHashes_ == nullptr || moduleHashes_->empty());
}

// The `process` field sets of the processes a converter saw lately, serialised, with the related
// texts each adds: a process's events come in runs, and making its field set afresh for every
// record (hashes and identifiers in hexadecimal, paths and the command line converted and
// split, its parent's the same) was 6.5 k instructions a record, a sixth of the whole ECS step
// (callgrind, BM_AgentEventPath/ecs:1, 400 processes; the whole path went from 253.0 M to
// 245.3 M instructions, the blocks made once for each of the 400 processes). A block is used again
// only when every input fillEcsProcess reads is unchanged: the module entry the cache hands out now
// (entries are never changed once handed out, so the same entry means the same contents; the block
// holds it, so its address cannot be reused), the identifier, the end, the image path, command
// line, UUID, pid and start of the process and of its parent, and the owner's name and SID. The
// cache is asked for the entry exactly as fillEcsProcess asks. One thread at a time.
class EcsProcessBlocks {
public:
    EcsProcessBlocks();
    ~EcsProcessBlocks();
    EcsProcessBlocks(const EcsProcessBlocks&) = delete;
    EcsProcessBlocks& operator=(const EcsProcessBlocks&) = delete;

    // What fillEcsProcess writes for `process`, serialised, good until the next call; its
    // related texts are lent to `related` (RelatedValues::addProcessBlockTexts), also good until
    // the next call.
    const std::string& blockFor(IModuleInfoCache* cache, const ProcessInfo& process,
                                RelatedValues& related);
    // The `related` field set, serialised, of a record whose related texts are those the last
    // blockFor lent to `related`, those of its pending host block and those of a pending module
    // block, and no others; null when `related` holds any other text. Made once for each block,
    // host and module texts, good until the next call. A record with one address of its own
    // besides (no module block's) gets those bytes with the address's entry spliced in, written
    // to `spliced`.
    const std::string* relatedBytesWithHost(const RelatedValues& related, std::string& spliced);

private:
    struct Blocks;
    std::unique_ptr<Blocks> blocks_;
};

// The executable blocks of the libraries that vendor process blocks list, serialised, by module:
// every record of a process lists all of its libraries again, and making each block afresh
// (identifiers and hashes in hexadecimal, the module entry's texts), before its serialisation, was
// 2.8 k instructions a library, 1.1 k of them the cache's two answers, which are still asked
// for (callgrind, BM_AgentEventPath/ecs:1, 400 processes: the whole path went from 245.3 M to
// 242.8 M instructions). A block is used again only while the cache hands out the same module entry
// (entries are never changed once handed out; the block holds it) and the same reputation data;
// the cache is asked for both exactly as the builder asks. One thread at a time.
class EcsLibraryBlocks {
public:
    EcsLibraryBlocks();
    ~EcsLibraryBlocks();
    EcsLibraryBlocks(const EcsLibraryBlocks&) = delete;
    EcsLibraryBlocks& operator=(const EcsLibraryBlocks&) = delete;

    // Appends the module's entry of a vendor process block's `loaded_libraries`, as serialised
    // (tag, length and the block fillNorvProcess writes for the module), to `out`.
    void appendEntry(IModuleInfoCache* cache, const UniqueModuleIdentifier& module,
                     std::string& out);
    // The entries of a process's libraries, those with a hash, in the order the set gives them,
    // as appendEntry appends each. Appended again without asking the cache while the set's
    // stamp and the cache's change generation stand, or while the generation stands under
    // which the same libraries in the same order were asked for, unless a library with an
    // entry had no cloud data from a cache that may then ask the cloud service: it is asked
    // every time.
    void appendEntries(IModuleInfoCache* cache, const LoadedModules& modules, std::string& out);
    // The same entries, lent: kept from the last run or made anew, they are handed back, good
    // until the blocks' next call, and `out` is left as it was; without a change generation of
    // the cache, to tell a kept run by, they are appended to `out` and none are handed back.
    std::string_view lendEntries(IModuleInfoCache* cache, const LoadedModules& modules,
                                 std::string& out);

private:
    // appendEntry; false when the module has an entry without cloud data, which a cache may
    // ask the cloud service for at a later ask.
    bool appendEntryOf(IModuleInfoCache* cache, const UniqueModuleIdentifier& module,
                       std::string& out);

    struct Blocks;
    std::unique_ptr<Blocks> blocks_;
};

// The `dll` field sets of library loads, serialised, by module: a machine loads the same few
// libraries again and again. A module's bytes (and the related hashes they add) are used again
// only while the cache hands out the same module entry (entries are never changed once handed
// out; the block holds it) and the library's path is the same; the cache is asked for the entry
// exactly as fillEcsDll asks it. One thread at a time.
class EcsDllBlocks {
public:
    EcsDllBlocks();
    ~EcsDllBlocks();
    EcsDllBlocks(const EcsDllBlocks&) = delete;
    EcsDllBlocks& operator=(const EcsDllBlocks&) = delete;

    // Whether bytesFor takes the event: a load with a measured identity.
    static bool takes(const DllLoadEvent& event);
    // The field set fillEcsDll writes for the event, serialised, its related hashes lent to
    // `related` (RelatedValues::addModuleBlockHashes); both good until the next call.
    const std::string& bytesFor(const DllLoadEvent& event, IModuleInfoCache* cache,
                                RelatedValues& related);

private:
    struct Blocks;
    std::unique_ptr<Blocks> blocks_;
};

// The `file` field sets of records about a file that comes without an identity, serialised, by
// path: a process writes the same file again and again. Made as a field set for every record,
// its texts converted and each an arena text, then checked for UTF-8 at serialisation, the 802
// file read/write records' field sets took 2.19 M instructions to build and 0.86 M more to
// serialise; kept and written as bytes, 1.39 M (callgrind, BM_AgentEventPath/ecs:1 over 400
// processes: the telemetry converter 32.47 M to 30.64 M, the path 91.99 M to 89.79 M). The
// last few paths are kept, each by its exact text (its known folder's id and its remainder),
// of which alone the field set is made. One thread at a time.
class EcsFileBlocks {
public:
    EcsFileBlocks();
    ~EcsFileBlocks();
    EcsFileBlocks(const EcsFileBlocks&) = delete;
    EcsFileBlocks& operator=(const EcsFileBlocks&) = delete;

    // Whether bytesFor takes a file with `id`: none, or one that is not valid (fillEcsFile then
    // asks no cache and adds no related text).
    static bool takes(const std::optional<UniqueModuleIdentifier>& id);
    // The field set fillEcsFile writes for `path` without an identity, serialised; good until
    // the next call.
    const std::string& bytesFor(const Path& path);

private:
    struct Blocks;
    std::unique_ptr<Blocks> blocks_;
};

// The first fields of the vendor process blocks (id, user name, integrity level and shortcut
// path), serialised, by process: the same record after record of a process, and written afresh
// (the id in hexadecimal, the texts converted, each an arena text, then checked for UTF-8 at
// serialisation) they took the converters 1.3 M instructions more over 2,402 records (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the converters 49.45 M to 48.15 M, the path
// 129.68 M to 128.39 M). A process's bytes are used again only while every input they are made
// of is the same; keyed by the process's address only to find them. One thread at a time.
class EcsVendorProcessHeads {
public:
    EcsVendorProcessHeads();
    ~EcsVendorProcessHeads();
    EcsVendorProcessHeads(const EcsVendorProcessHeads&) = delete;
    EcsVendorProcessHeads& operator=(const EcsVendorProcessHeads&) = delete;

    // The fields' entries as serialised (tags included), as fillNorvProcess writes them for the
    // process; good until the next call.
    const std::string& bytesFor(const ProcessInfo& process);

private:
    struct Heads;
    std::unique_ptr<Heads> heads_;
};

// The vendor host block of the records, serialised: the computer's id and the names of the groups
// above it are the same record after record, and making the block afresh (the id in hexadecimal,
// each name converted, the list turned root first) was 1.7 k instructions a record (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the converters 81.3 M to 76.9 M instructions). The
// groups manager is asked as fillNorvHost asks it, for every record, but while its change
// generation stands since it was last asked (IGroupsManager::changeGeneration); the block is made
// again whenever the manager, the computer's id or any name differs. One thread at a time.
class EcsVendorHostBlock {
public:
    EcsVendorHostBlock();
    ~EcsVendorHostBlock();
    EcsVendorHostBlock(const EcsVendorHostBlock&) = delete;
    EcsVendorHostBlock& operator=(const EcsVendorHostBlock&) = delete;

    // What fillNorvHost writes, serialised; good until the next call.
    const std::string& bytesFor(IGroupsManager* groupsManager, const MachineInfo& machine);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The record's host: the context's host block when it has one, else ecsHostFrom of its
// machine data and `identity`.
void setEcsHost(ecs::v8::Host& target, const EventLogAdapterCtx& ctx, const MachineInfo& identity,
                RelatedValues& related);

// The agent and schema-version field sets of every record, made once; a converter lends them
// with the host.
const ecs::v8::Agent& ecsAgentBlock();
const ecs::v8::Ecs& ecsSchemaVersionBlock();
// The two serialised.
const std::string& ecsAgentBlockBytes();
const std::string& ecsSchemaVersionBlockBytes();

// Whether the record's host, agent and schema version are lent (lendEcsConstantBlocks) rather
// than set.
inline bool lendsEcsHost(const EventLogAdapterCtx& ctx) {
    return ctx.lendHost && ctx.hostBlock != nullptr;
}
// The block's host and the constant agent and schema version as the record's own, without a
// copy; the last step of a build, so that nothing can throw before the caller holds the record.
// Copying the host (sixteen addresses and eight hardware addresses on an eight-interface
// machine) and freeing the copy took a fifth of a telemetry record's conversion (callgrind,
// EcsConverterConsume<ProcessEvent>: 70.8 k to 57.8 k instructions a record).
template <typename Record>
void lendEcsConstantBlocks(Record& record, const EventLogAdapterCtx& ctx) {
    record.unsafe_arena_set_allocated_host(const_cast<ecs::v8::Host*>(&ctx.hostBlock->host()));
    record.unsafe_arena_set_allocated_agent(const_cast<ecs::v8::Agent*>(&ecsAgentBlock()));
    record.unsafe_arena_set_allocated_ecs(const_cast<ecs::v8::Ecs*>(&ecsSchemaVersionBlock()));
}
// Takes the lent blocks back out of the record, so that it never frees them.
template <typename Record>
void returnEcsConstantBlocks(Record& record, const EcsHostBlock* hostBlock) {
    if (hostBlock != nullptr && record.has_host() &&
        static_cast<const void*>(&record.host()) == static_cast<const void*>(&hostBlock->host())) {
        record.unsafe_arena_release_host();
    }
    if (record.has_agent() && &record.agent() == &ecsAgentBlock()) {
        record.unsafe_arena_release_agent();
    }
    if (record.has_ecs() && &record.ecs() == &ecsSchemaVersionBlock()) {
        record.unsafe_arena_release_ecs();
    }
}
// Nothing for a null process.
std::optional<ecs::v8::Process> maybeEcsProcessFrom(IModuleInfoCache* cache,
                                                    const ProcessInfo* process,
                                                    RelatedValues& related);
// The four sets, leaving the accumulator empty; nothing when all are empty.
std::optional<ecs::v8::Related> maybeEcsRelatedFrom(RelatedValues& related);
// The same two field sets written into an empty message of the caller's, where they stay: a
// record on an arena then allocates them on it (see EventLogAdapterCtx::telemetryRecord).
void fillEcsProcess(IModuleInfoCache* cache, const ProcessInfo& process, RelatedValues& related,
                    ecs::v8::Process& result);
void fillEcsRelated(RelatedValues& related, ecs::v8::Related& result);
// Appends the bytes protobuf writes for the field set fillEcsRelated makes of `related`,
// which is left as it is.
void appendEcsRelatedBytes(const RelatedValues& related, std::string& out);
// Appends the bytes protobuf writes for the field set fillEcsProcess makes of `process`, with
// the same related texts added and the cache asked as fillEcsProcess asks it.
void appendEcsProcessBytes(IModuleInfoCache* cache, const ProcessInfo& process,
                           RelatedValues& related, std::string& out);

// Narrow text that enters a record as it is: itself when it is valid UTF-8, else the empty
// text, as a wide text that cannot be converted becomes.
std::string validUtf8OrEmpty(std::string text);

// ---- Shared field-set builders ----

// Nothing unless an endpoint or a hardware address is given, or the name is not empty; the
// name only decides presence and is written nowhere.
std::optional<ecs::v8::Destination> maybeEcsDestinationFrom(
    const std::optional<IpEndpoint>& endpoint, const std::optional<machine_data::MacAddress>& mac,
    const std::optional<std::wstring_view>& name, RelatedValues& related);
// The same inputs and rules, for the side a connection came from.
std::optional<ecs::v8::Source> maybeEcsSourceFrom(
    const std::optional<IpEndpoint>& endpoint, const std::optional<machine_data::MacAddress>& mac,
    const std::optional<std::wstring_view>& name, RelatedValues& related);
// The URL field set of an RFC 3986 URI reference, percent-decoded but otherwise as written;
// `full` and `original` keep the text unchanged but for a password, which is written nowhere
// (the text loses it and its ":", and `password` stays unset). Nothing for an empty text or
// one that is no URI reference.
// The port is the reference's own when it names one from 0 to 65535, else `fallbackPort`,
// else none. A non-empty user name also reaches the related users.
std::optional<ecs::v8::Url> ecsUrlFromText(std::wstring_view text,
                                           std::optional<std::uint16_t> fallbackPort,
                                           RelatedValues& related);
// The identifier's hashes in upper-case hexadecimal; nothing when it holds neither.
std::optional<ecs::v8::Hash> maybeEcsHashFrom(const UniqueModuleIdentifier& id,
                                              RelatedValues& related);
// The same hashes written into `hash`, and into `related` unless it is null; false, with
// `hash` untouched, when the identifier holds neither. Filling a hash in place spares the
// vendor blocks a message and a set of related texts they would throw away, per loaded
// library of a process (see norvProcessFrom).
bool fillEcsHash(const UniqueModuleIdentifier& id, ecs::v8::Hash& hash, RelatedValues* related);
// maybeEcsModuleHashFrom written into `hash` in the same way.
bool fillEcsModuleHash(const ModuleMetadata& entry, ecs::v8::Hash& hash, RelatedValues* related);
// Always a value: name and path of the module, and what the cache knows of it.
std::optional<ecs::v8::Dll> ecsDllFrom(const DllLoadEvent& event, IModuleInfoCache* cache,
                                       RelatedValues& related);
// The same written into an empty message of the caller's, where it stays (see fillEcsProcess).
void fillEcsDll(const DllLoadEvent& event, IModuleInfoCache* cache, RelatedValues& related,
                ecs::v8::Dll& dll);
ecs::v8::CodeSignature ecsCodeSignatureFrom(const ModuleMetadata& entry);
std::optional<ecs::v8::Hash> maybeEcsModuleHashFrom(const ModuleMetadata& entry,
                                                    RelatedValues& related);
// Nothing unless the entry holds PE details.
std::optional<ecs::v8::Pe> maybeEcsPeFrom(const ModuleMetadata& entry);
// A command line cut into arguments the way a Unix shell quotes them (space and tab separate,
// ' and " quote, backslash escapes). An escape the splitter rejects (a backslash before any
// other character, or at the end) gives no arguments at all rather than a guess.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// ---- Vendor host, process and executable blocks ----

// The computer's id and the names of the groups above its node, root first; ["All"] when the
// manager knows no node or the node has no group above it.
ecs::norv::v1::Host norvHostFrom(IGroupsManager* groupsManager, const MachineInfo& machine);
// The same written into an empty host of the caller's.
void fillNorvHost(IGroupsManager* groupsManager, const MachineInfo& machine,
                  ecs::norv::v1::Host& host);
// The process with its tree, image, reputation, counters and loaded libraries; nothing for a
// null process. `image` is the identity of the process's image as the caller may use it
// (imageIdentifierOf). Without `treeAndLibraries`, the ancestors, children and loaded
// libraries are left out.
std::optional<ecs::norv::v1::Process> norvProcessFrom(const std::shared_ptr<ProcessInfo>& process,
                                                      IModuleInfoCache* cache,
                                                      const UniqueModuleIdentifier& image,
                                                      EcsLocalStatisticsCounter* localStatistics,
                                                      bool treeAndLibraries = true);
// The same for a process that is there, written into an empty block of the caller's.
// With `libraryBlocks` and `libraryEntries`, the fields from
// `threat_detection_performance_excluded` on (the counts, ancestors, children and loaded
// libraries, the libraries by EcsLibraryBlocks::appendEntry) are appended to `libraryEntries`
// as serialised entries instead, and the block keeps only the fields before them.
// With `heads` and `lentHead`, the first fields are left out and their bytes
// (EcsVendorProcessHeads::bytesFor) handed back through `lentHead`. With `lentLibraries` too,
// the libraries' entries are lent (EcsLibraryBlocks::lendEntries) rather than appended, and
// go behind `libraryEntries`. Returns whether it set any field of `result`.
bool fillNorvProcess(const std::shared_ptr<ProcessInfo>& process, IModuleInfoCache* cache,
                     const UniqueModuleIdentifier& image,
                     EcsLocalStatisticsCounter* localStatistics, bool treeAndLibraries,
                     ecs::norv::v1::Process& result, EcsLibraryBlocks* libraryBlocks = nullptr,
                     std::string* libraryEntries = nullptr, EcsVendorProcessHeads* heads = nullptr,
                     const std::string** lentHead = nullptr,
                     std::string_view* lentLibraries = nullptr);
// The vendor block of an indicator: host, the executable and process blocks of `process` (the
// alarm's process, may be null), the triggering event of a rule alarm and the severity text of
// the alarm's score. `ruleCloudData`, when given, stands in for the cache's reputation data of
// the executable. Always a value.
std::optional<ecs::norv::v1::IncidentIndicatorLog_NorvExtension> norvIndicatorExtensionFrom(
    const AlarmEvent& alarm, const std::shared_ptr<ProcessInfo>& process,
    const std::optional<cloudutils::CloudData>& ruleCloudData, EventLogAdapterCtx ctx);
// One tree node per child still alive, in the order they were attached.
void norvProcessChildrenFrom(const ProcessInfo& process, ecs::norv::v1::Process& target);
// Nothing without a process and without a hash; with a process but no hash, an empty block.
// `cloudData`, when given, stands in for the cache's reputation data.
std::optional<ecs::norv::v1::Executable> maybeNorvExecutableFrom(
    const ProcessInfo* process, IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
    const std::optional<cloudutils::CloudData>& cloudData);
// Nothing when neither the caller nor the cache has reputation data for the module.
std::optional<ecs::norv::v1::NimbraFindings> maybeNorvFindingsFrom(
    IModuleInfoCache* cache, const UniqueModuleIdentifier& id,
    const std::optional<cloudutils::CloudData>& cloudData);
// The image identifier of the process, or an empty one when the process's identifier is a
// substitute that names no real file.
UniqueModuleIdentifier imageIdentifierOf(const ProcessInfo& process);
// The text of an integrity level: "untrusted", "low", "medium", "high", "system" or
// "protected"; nothing for any other value.
std::optional<std::string_view> integrityLevelText(std::uint32_t level);

// ---- Field helpers ----

// The 36 lower-case hex digits and dashes (8-4-4-4-12) of `uuid`, as boost::uuids::to_string
// writes them, written over `out`.
void setEcsUuidText(std::string& out, const boost::uuids::uuid& uuid);
// The same text appended to `out`.
void appendEcsUuidText(std::string& out, const boost::uuids::uuid& uuid);
// The same text written at `out`, which must have room for its 36 bytes; their end is returned.
char* writeEcsUuidText(char* out, const boost::uuids::uuid& uuid);

// The file at `path`; with a valid module identifier also its signature, hashes, PE details and
// size, from the cache's entry or, without one, the identifier's own hashes.
ecs::v8::File ecsFileFrom(IModuleInfoCache* cache, const std::optional<UniqueModuleIdentifier>& id,
                          const Path& path, RelatedValues& related);
// The same written into an empty message of the caller's, where it stays (see fillEcsProcess).
void fillEcsFile(IModuleInfoCache* cache, const std::optional<UniqueModuleIdentifier>& id,
                 const Path& path, RelatedValues& related, ecs::v8::File& file);
ecs::norv::v1::Telemetry_ExecutableReference executableReferenceFrom(
    const Path& image, const UniqueModuleIdentifier& id, std::string_view commandLine,
    const Path& workingDirectory, RelatedValues& related);
std::optional<ecs::norv::v1::Telemetry_ProcessReference> maybeProcessReferenceFrom(
    const ProcessInfo* process);
// Always a value; covers the remote logon too.
std::optional<ecs::norv::v1::Telemetry_UserLogonEvent> userLogonEventFrom(
    const UserLogonActivityEvent& event);

// The enumerator name of the value, or its decimal digits when it has none.
std::string logonTypeText(std::uint32_t logonType);
std::string dnsReplyCodeText(std::uint16_t replyCode);
std::string dnsReplyTypeText(std::uint32_t recordType);
std::string decimalText(std::int32_t value);

// The message as one JSON text in a Value; nothing when printing fails.
std::optional<google::protobuf::Value> jsonValueFrom(const google::protobuf::Message& message);
// Sets (or replaces) the field `key`, moving the value in.
void setStructField(google::protobuf::Struct& object, const std::string& key,
                    google::protobuf::Value&& value);

}  // namespace ecs_management::adapters

// The blocks every ECS record is framed with: agent, host, process, related and the schema
// version, and the event values each record kind shares.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/v8/agent.pb.h"
#include "ecs/v8/ecs.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "platform/base/HexText.h"

namespace ecs_management::adapters {

namespace {

// The last component of the image path, as `process.name` shows it.
std::string frameImageFileName(const ProcessInfo& process) {
    return utils::wideToUtf8(process.imagePath.fileName());
}

std::string frameAsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Steps shared by a process and its parent: arguments, command line, ids, image and start.
template <typename Target>
void setProcessCommonFields(Target& target, const ProcessInfo& process) {
    std::string image = utils::wideToUtf8(process.imagePath.toString(false));
    const std::string commandLine = utils::wideToUtf8(process.commandLineText());
    if (commandLine.empty()) {
        target.set_args_count(0);
        target.set_command_line(image);
    } else {
        std::vector<std::string> args = splitCommandLine(commandLine);
        target.set_args_count(static_cast<std::int64_t>(args.size()));
        moveToRepeatedField(std::move(args), target.mutable_args());
        // Joined in the field itself, sized once.
        std::string& line = *target.mutable_command_line();
        line.clear();
        line.reserve(image.size() + 1 + commandLine.size());
        line.append(image).append(1, ' ').append(commandLine);
    }
    if (process.uuid) {
        target.set_entity_id(boost::uuids::to_string(*process.uuid));
    }
    target.set_executable(std::move(image));
    target.set_name(frameImageFileName(process));
    target.set_pid(process.pid);
    *target.mutable_start() = utils::toProtoTimestamp(utils::toTimePoint(process.startTime));
}

}  // namespace

std::string validUtf8OrEmpty(std::string text) {
    // The wide conversion refuses exactly what is no valid UTF-8 (stray continuation bytes,
    // overlong forms, surrogates, values past U+10FFFF).
    if (!text.empty() && utils::utf8ToWide(text).empty()) {
        text.clear();
    }
    return text;
}

ecs::v8::Agent ecsAgent() {
    static const std::string buildText = std::to_string(build_info::versionBuild());
    ecs::v8::Agent agent;
    agent.set_version(std::string(build_info::versionString()));
    agent.set_type("endpoint-detection-response");
    agent.mutable_build()->set_original(buildText);
    return agent;
}

ecs::v8::Ecs ecsSchemaVersion() {
    ecs::v8::Ecs ecs;
    ecs.set_version("8.17");
    return ecs;
}

const ecs::v8::Agent& ecsAgentBlock() {
    static const ecs::v8::Agent agent = ecsAgent();
    return agent;
}

const ecs::v8::Ecs& ecsSchemaVersionBlock() {
    static const ecs::v8::Ecs ecs = ecsSchemaVersion();
    return ecs;
}

const std::string& ecsAgentBlockBytes() {
    static const std::string bytes = ecsAgentBlock().SerializeAsString();
    return bytes;
}

const std::string& ecsSchemaVersionBlockBytes() {
    static const std::string bytes = ecsSchemaVersionBlock().SerializeAsString();
    return bytes;
}

void setCommonIndicatorEventValues(ecs::v8::Event& event, const AlarmEvent& alarm) {
    *event.mutable_created() = utils::toProtoTimestamp(utils::systemNow());
    event.set_id(boost::uuids::to_string(alarm.alarmUuid));
    event.set_kind("alert");
    event.set_module("norv");
    event.set_outcome("success");
    event.set_risk_score(static_cast<float>(alarm.severityScore));
    event.set_severity(severityFromScore(alarm.severityScore));
}

void setCommonTelemetryEventValues(ecs::v8::Event& event) {
    setTelemetryEventCreated(event);
    setTelemetryEventConstants(event);
}

void setTelemetryEventCreated(ecs::v8::Event& event) {
    // Set where it is, as the record's own time is: made aside and copied in, the two took
    // the frame of 2,400 records 0.9 M instructions more (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes of the replay stream: the frame 20.41 M to 19.51 M).
    utils::setProtoTimestamp(*event.mutable_created(), utils::systemNow());
}

void setTelemetryEventConstants(ecs::v8::Event& event) {
    event.set_dataset("norv.telemetry");
    event.set_kind("event");
    event.set_module("norv");
    event.set_outcome("success");
}

const std::string& ecsTelemetryEventConstantBytes() {
    static const std::string bytes = [] {
        ecs::v8::Event event;
        setTelemetryEventConstants(event);
        return event.SerializeAsString();
    }();
    return bytes;
}

ecs::v8::Host ecsHostFrom(const std::optional<MachineOsData>& osData, const MachineInfo& identity,
                          RelatedValues& related) {
    ecs::v8::Host host;
    if (osData) {
        // Only the two architectures the machine data knows have a name; anything else is
        // left out rather than guessed.
        if (osData->osArchitecture == machine_data::X86_32) {
            host.set_architecture("x86-32");
        } else if (osData->osArchitecture == machine_data::X86_64) {
            host.set_architecture("x86-64");
        }
        for (const machine_data::InterfaceData& interface : osData->interfaces) {
            for (const machine_data::IPv4Address& address : interface.ipv4Addresses) {
                std::string text = machine_data::ipv4ToString(address.address);
                related.addIp(text);
                host.add_ip(std::move(text));
            }
            for (const in6_addr& address : interface.ipv6Addresses) {
                std::string text = machine_data::ipv6ToString(address);
                related.addIp(text);
                host.add_ip(std::move(text));
            }
            host.add_mac(machine_data::formatMacAddress(interface.macAddress));
        }
        ecs::v8::Os* os = host.mutable_os();
        os->set_name(validUtf8OrEmpty(osData->osName));
        switch (osData->osFamily) {
            case 0:
                os->set_type("windows");
                break;
            case 1:
                os->set_type("macos");
                break;
            case 2:
                os->set_type("linux");
                break;
            default:
                break;
        }
        os->set_version(validUtf8OrEmpty(osData->osVersion.text()));
        host.set_type(osData->osIsServer ? "server" : "workstation");
    }

    std::string name = utils::wideToUtf8(identity.name);
    // A dot that opens or closes the name separates nothing: ".local" is a name, not a domain.
    const std::size_t dot = name.size() > 1 ? name.find('.', 1) : std::string::npos;
    if (dot != std::string::npos && dot + 1 < name.size()) {
        host.set_hostname(name.substr(0, dot));
        host.set_domain(name.substr(dot + 1));
    } else {
        host.set_hostname(name);
    }
    host.set_name(frameAsciiLower(name));
    host.set_id(boost::uuids::to_string(identity.uuid.value()));
    related.addHost(std::move(name));
    return host;
}

EcsHostBlock::EcsHostBlock(const std::optional<MachineOsData>& osData,
                           const MachineInfo& identity) {
    static std::atomic<std::uint64_t> made{0};
    serial_ = made.fetch_add(1, std::memory_order_relaxed) + 1;
    RelatedValues related;
    host_ = std::make_unique<ecs::v8::Host>(ecsHostFrom(osData, identity, related));
    hostTexts_.assign(related.hosts().begin(), related.hosts().end());
    ipTexts_.assign(related.ips().begin(), related.ips().end());
    host_->SerializeToString(&hostBytes_);
    ecs::v8::Related blockTexts;
    for (const std::string& text : hostTexts_) {
        blockTexts.add_hosts(text);
    }
    for (const std::string& text : ipTexts_) {
        blockTexts.add_ip(text);
    }
    blockTexts.SerializeToString(&relatedHostsBytes_);
    const auto startsOf = [](int field, const std::vector<std::string>& texts,
                             std::vector<std::size_t>& starts) {
        starts.reserve(texts.size() + 1);
        std::size_t at = 0;
        for (const std::string& text : texts) {
            starts.push_back(at);
            at += wireTextEntrySize(field, text);
        }
        starts.push_back(at);
    };
    startsOf(ecs::v8::Related::kHostsFieldNumber, hostTexts_, hostEntryStarts_);
    startsOf(ecs::v8::Related::kIpFieldNumber, ipTexts_, ipEntryStarts_);
}

EcsHostBlock::~EcsHostBlock() = default;

void setEcsHost(ecs::v8::Host& target, const EventLogAdapterCtx& ctx, const MachineInfo& identity,
                RelatedValues& related) {
    if (ctx.hostBlock != nullptr) {
        target = ctx.hostBlock->host();
        related.addHostBlock(*ctx.hostBlock);
    } else {
        target = ecsHostFrom(ctx.osData, identity, related);
    }
}

void RelatedValues::takeInProcessBlock() const {
    if (blockHashes_ != nullptr) {
        hashes_.insert(blockHashes_->begin(), blockHashes_->end());
        blockHashes_ = nullptr;
    }
    if (blockUsers_ != nullptr) {
        users_.insert(blockUsers_->begin(), blockUsers_->end());
        blockUsers_ = nullptr;
    }
}

void RelatedValues::takeInModuleBlock() const {
    hashes_.insert(moduleHashes_->begin(), moduleHashes_->end());
    moduleHashes_ = nullptr;
}

void RelatedValues::takeInHostBlock() const {
    hosts_.insert(hostBlock_->hostTexts().begin(), hostBlock_->hostTexts().end());
    ips_.insert(hostBlock_->ipTexts().begin(), hostBlock_->ipTexts().end());
    hostBlock_ = nullptr;
}

namespace {

// The module entry fillEcsProcess reads for the process: asked of the cache only for a valid
// identifier.
std::shared_ptr<const ModuleMetadata> frameProcessEntry(IModuleInfoCache* cache,
                                                        const ProcessInfo& process) {
    return process.umid.isValid() && cache != nullptr ? cache->getMetadata(process.umid) : nullptr;
}

// fillEcsProcess with the entry already asked for.
void fillEcsProcessWithEntry(const std::shared_ptr<const ModuleMetadata>& entry,
                             const ProcessInfo& process, RelatedValues& related,
                             ecs::v8::Process& result) {
    // What the module entry tells (or the identifier's own hashes), written first; the end
    // time only with it.
    bool identified = false;
    if (process.umid.isValid()) {
        if (entry) {
            identified = true;
            *result.mutable_code_signature() = ecsCodeSignatureFrom(*entry);
            if (entry->identifier.isValid() || entry->md5.isValid()) {
                fillEcsModuleHash(*entry, *result.mutable_hash(), &related);
            }
            moveIfPresent(result, &ecs::v8::Process::mutable_pe, maybeEcsPeFrom(*entry));
        } else {
            // A valid identifier always gives a hash.
            fillEcsHash(process.umid, *result.mutable_hash(), &related);
            identified = true;
        }
    }
    if (identified && process.stop) {
        *result.mutable_end() =
            utils::toProtoTimestamp(utils::toTimePoint(process.stop->stoppedAt));
    }

    setProcessCommonFields(result, process);

    if (const std::shared_ptr<ProcessInfo>& parent = process.parent()) {
        setProcessCommonFields(*result.mutable_parent(), *parent);
    }

    std::string userName = utils::wideToUtf8(process.owner.userName);
    std::string userId = utils::wideToUtf8(process.owner.sid);
    ecs::v8::User* user = result.mutable_user();
    const std::size_t backslash = userName.find('\\');
    if (backslash != std::string::npos && userName.find('\\', backslash + 1) == std::string::npos) {
        user->set_domain(userName.substr(0, backslash));
        user->set_name(userName.substr(backslash + 1));
        related.addUser(user->name());
    } else {
        user->set_name(userName);
    }
    user->set_id(userId);
    related.addUser(std::move(userId));
    related.addUser(std::move(userName));
}

}  // namespace

void fillEcsProcess(IModuleInfoCache* cache, const ProcessInfo& process, RelatedValues& related,
                    ecs::v8::Process& result) {
    fillEcsProcessWithEntry(frameProcessEntry(cache, process), process, related, result);
}

namespace {

// A Timestamp's seconds and nanos, each as protobuf writes it (left out when zero).
char* writeWireTimestampSeconds(char* out, std::int64_t seconds) {
    if (seconds != 0) {
        *out++ = static_cast<char>(google::protobuf::Timestamp::kSecondsFieldNumber << 3);
        out = writeWireVarint(out, static_cast<std::uint64_t>(seconds));
    }
    return out;
}

char* writeWireTimestampNanos(char* out, std::int32_t nanos) {
    if (nanos != 0) {
        *out++ = static_cast<char>(google::protobuf::Timestamp::kNanosFieldNumber << 3);
        // An int32 is written as its int64's varint, ten bytes when negative.
        out = writeWireVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
    }
    return out;
}

}  // namespace

char* writeWireTimestampBody(char* out, utils::TimePoint time) {
    const utils::ProtoTimestampFields fields = utils::protoTimestampFields(time);
    return writeWireTimestampNanos(writeWireTimestampSeconds(out, fields.seconds), fields.nanos);
}

void setWireTimeEntry(EcsWireTimeEntry& entry, int field, utils::TimePoint time) {
    // Its tag and its length, of 22 at most, take a byte each; the body is written behind them.
    char* const start = entry.bytes.data();
    const utils::ProtoTimestampFields fields = utils::protoTimestampFields(time);
    // The seconds' bytes stand from the entry's last time while the second is the same, as it
    // is for runs of records: written for every time (two a record), the 12,000 telemetry
    // records' frames took 22.25 M instructions, 21.43 M so, and the telemetry converter
    // 48.17 M, 47.48 M so (callgrind with its cache model, BM_AgentEventPath/ecs:1, the default
    // stream; the path 159.20 M to 158.90 M).
    char* out = start + 2;
    if (entry.secondsEnd != 0 && entry.seconds == fields.seconds) {
        out = start + entry.secondsEnd;
    } else {
        out = writeWireTimestampSeconds(out, fields.seconds);
        entry.seconds = fields.seconds;
        entry.secondsEnd = static_cast<std::uint8_t>(out - start);
    }
    out = writeWireTimestampNanos(out, fields.nanos);
    start[0] = static_cast<char>(field << 3 | 2);
    start[1] = static_cast<char>(out - start - 2);
    entry.size = static_cast<std::size_t>(out - start);
}

namespace {

// The fields of a field set as protobuf writes them: each set field as its tag and value, in
// the order of the fields' numbers, a text or a field set also with its length.
void appendWireTag(std::string& out, int field, int wireType) {
    appendWireVarint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wireType));
}

void appendWireMessage(std::string& out, int field, const google::protobuf::MessageLite& message) {
    appendWireTag(out, field, 2);
    appendWireVarint(out, message.ByteSizeLong());
    message.AppendPartialToString(&out);
}

// A field set written in place: its tag and a byte held for its length, which endWireField
// sets (widened in place when the body passes 127 bytes) once the body is written.
std::size_t beginWireField(std::string& out, int field) {
    appendWireTag(out, field, 2);
    out.push_back('\0');
    return out.size();
}

void endWireField(std::string& out, std::size_t bodyStart) {
    const std::size_t length = out.size() - bodyStart;
    if (length < 0x80) {
        out[bodyStart - 1] = static_cast<char>(length);
        return;
    }
    char bytes[10];
    out.replace(bodyStart - 1, 1, bytes,
                static_cast<std::size_t>(writeWireVarint(bytes, length) - bytes));
}

// The texts setProcessCommonFields makes of a process: its image, command line, arguments and
// name.
struct ProcessCommonTexts {
    std::string image;
    std::string commandLine;
    std::vector<std::string> args;
    std::string name;

    explicit ProcessCommonTexts(const ProcessInfo& process)
        : image(utils::wideToUtf8(process.imagePath.toString(false))),
          commandLine(utils::wideToUtf8(process.commandLineText())),
          name(frameImageFileName(process)) {
        if (!commandLine.empty()) {
            args = splitCommandLine(commandLine);
        }
    }
};

using ecs::v8::Process;
using ecs::v8::Process_Parent;
static_assert(+Process::kArgsFieldNumber == +Process_Parent::kArgsFieldNumber &&
                  +Process::kArgsCountFieldNumber == +Process_Parent::kArgsCountFieldNumber &&
                  +Process::kCommandLineFieldNumber == +Process_Parent::kCommandLineFieldNumber &&
                  +Process::kEntityIdFieldNumber == +Process_Parent::kEntityIdFieldNumber &&
                  +Process::kExecutableFieldNumber == +Process_Parent::kExecutableFieldNumber &&
                  +Process::kNameFieldNumber == +Process_Parent::kNameFieldNumber &&
                  +Process::kPidFieldNumber == +Process_Parent::kPidFieldNumber &&
                  +Process::kStartFieldNumber == +Process_Parent::kStartFieldNumber,
              "a process and its parent share the numbers of their common fields");
static_assert(Process::kArgsFieldNumber < Process::kArgsCountFieldNumber &&
                  Process::kArgsCountFieldNumber < Process::kCommandLineFieldNumber &&
                  Process::kCommandLineFieldNumber < Process::kEntityIdFieldNumber &&
                  Process::kEntityIdFieldNumber < Process::kExecutableFieldNumber &&
                  Process::kExecutableFieldNumber < Process::kNameFieldNumber &&
                  Process::kNameFieldNumber < Process::kPidFieldNumber &&
                  Process::kPidFieldNumber < Process::kStartFieldNumber,
              "the common fields are written in the order of their numbers");

// The common fields are written in four runs: the arguments and command line, the entity id,
// the executable and name, the pid and start. The first and third depend on the image and the
// command line alone, which a process block's shape keeps; the others are each process's own.
//
// Each run sized once and written through a pointer: appended field by field, each tag,
// length and text on its own, the 400 process blocks' common fields took 0.95 M instructions,
// so 0.63 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the blocks' first builds
// 2.34 M to 2.03 M, the converters 33.37 M to 33.15 M).
void appendProcessCommandBytes(std::string& out, const ProcessCommonTexts& texts) {
    std::size_t room = 2 * kWireEntryRoom + texts.image.size() + 1 + texts.commandLine.size();
    for (const std::string& arg : texts.args) {
        room += kWireEntryRoom + arg.size();
    }
    const std::size_t start = out.size();
    out.resize(start + room);
    WireCursor cursor{out.data() + start};
    if (texts.commandLine.empty()) {
        cursor.number(Process::kArgsCountFieldNumber, 0);
        cursor.text(Process::kCommandLineFieldNumber, texts.image);
    } else {
        for (const std::string& arg : texts.args) {
            cursor.text(Process::kArgsFieldNumber, arg);
        }
        cursor.number(Process::kArgsCountFieldNumber, texts.args.size());
        cursor.head(Process::kCommandLineFieldNumber,
                    texts.image.size() + 1 + texts.commandLine.size());
        cursor.raw(texts.image);
        cursor.raw(" ");
        cursor.raw(texts.commandLine);
    }
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
}

// The entity id's entry written at `out`, which must have room for kProcessEntityIdRoom bytes;
// its end is returned.
constexpr std::size_t kProcessEntityIdRoom = kWireEntryRoom + 36;
char* writeProcessEntityIdBytes(char* out, const ProcessInfo& process) {
    if (process.uuid) {
        // Its text, 36 characters long, written in place behind its tag and length.
        WireCursor cursor{out};
        cursor.head(Process::kEntityIdFieldNumber, 36);
        out = writeEcsUuidText(cursor.at, *process.uuid);
    }
    return out;
}

void appendProcessEntityIdBytes(std::string& out, const ProcessInfo& process) {
    char bytes[kProcessEntityIdRoom];
    out.append(bytes, static_cast<std::size_t>(writeProcessEntityIdBytes(bytes, process) - bytes));
}

void appendProcessImageBytes(std::string& out, const ProcessCommonTexts& texts) {
    const std::size_t start = out.size();
    out.resize(start + 2 * kWireEntryRoom + texts.image.size() + texts.name.size());
    WireCursor cursor{out.data() + start};
    cursor.text(Process::kExecutableFieldNumber, texts.image);
    cursor.text(Process::kNameFieldNumber, texts.name);
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
}

// The pid's and the start's entries written at `out`, which must have room for
// kProcessPidStartRoom bytes (the start's body takes 22 at most); their end is returned.
constexpr std::size_t kProcessPidStartRoom = 2 * kWireEntryRoom + 22;
char* writeProcessPidStartBytes(char* out, const ProcessInfo& process) {
    WireCursor cursor{out};
    cursor.number(Process::kPidFieldNumber, process.pid);
    char* const startHead = cursor.at;
    cursor.at = writeWireTimestampBody(startHead + 2, utils::toTimePoint(process.startTime));
    static_assert(Process::kStartFieldNumber < 16, "the start's tag is one byte");
    startHead[0] = static_cast<char>(Process::kStartFieldNumber << 3 | 2);
    startHead[1] = static_cast<char>(cursor.at - startHead - 2);
    return cursor.at;
}

void appendProcessPidStartBytes(std::string& out, const ProcessInfo& process) {
    char bytes[kProcessPidStartRoom];
    out.append(bytes, static_cast<std::size_t>(writeProcessPidStartBytes(bytes, process) - bytes));
}

// setProcessCommonFields as bytes: the fields a process and its parent share.
void appendProcessCommonBytes(std::string& out, const ProcessInfo& process) {
    const ProcessCommonTexts texts(process);
    appendProcessCommandBytes(out, texts);
    appendProcessEntityIdBytes(out, process);
    appendProcessImageBytes(out, texts);
    appendProcessPidStartBytes(out, process);
}

// The hash field set fillEcsModuleHash (with `md5`) or fillEcsHash (without) makes, as bytes,
// with the same related texts (added to a RelatedValues or to a process block's lists).
template <typename Related>
void appendHashBytes(std::string& out, const UniqueModuleIdentifier& id, const Md5Hash* md5,
                     Related& related) {
    using ecs::v8::Hash;
    static_assert(Hash::kSha1FieldNumber < Hash::kSha256FieldNumber &&
                      Hash::kSha256FieldNumber < Hash::kMd5FieldNumber,
                  "the hashes are written in the order of their numbers");
    static_assert(Hash::kMd5FieldNumber < 16, "each digest's tag is one byte");
    // Written in place, then copied into the related texts: written aside and copied in, as
    // the entity id was too, the 400 process blocks took 3.29 M instructions, so 3.03 M
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the telemetry records' frame
    // 13.97 M to 13.70 M). Sized once, each digest's text taking a byte for its tag and one for
    // its length, and written through a pointer: appended piece by piece behind a length set
    // afterwards, the 400 blocks' hashes took 0.44 M instructions, so 0.31 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the blocks' first builds 1.92 M to 1.84 M).
    const bool sha1 = id.isValid() && id.sha1().isValid();
    const bool sha256 = id.isValid() && id.sha256().isValid();
    const bool withMd5 = md5 != nullptr && md5->isValid();
    const std::size_t body = (sha1 ? 2 + 2 * id.sha1().buffer().size() : 0) +
                             (sha256 ? 2 + 2 * id.sha256().buffer().size() : 0) +
                             (withMd5 ? 2 + 2 * md5->buffer().size() : 0);
    const std::size_t start = out.size();
    out.resize(start + kWireEntryRoom + body);
    WireCursor cursor{out.data() + start};
    cursor.head(ecs::v8::Process::kHashFieldNumber, body);
    const auto writeHex = [&cursor, &related](int field, const auto& digest) {
        const std::size_t length = 2 * digest.buffer().size();
        cursor.head(field, length);
        char* const text = cursor.at;
        cursor.at = platform_base::writeHexText(text, digest.buffer().data(),
                                                digest.buffer().size(), false);
        related.addHash(std::string(text, length));
    };
    if (sha1) {
        writeHex(Hash::kSha1FieldNumber, id.sha1());
    }
    if (sha256) {
        writeHex(Hash::kSha256FieldNumber, id.sha256());
    }
    if (withMd5) {
        writeHex(Hash::kMd5FieldNumber, *md5);
    }
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
}

// The fields fillEcsProcessWithEntry writes behind the common ones, up to the end, as bytes:
// the code signature, hash, parent, PE header and user, with the same related texts added.
// Whether the process counts as identified (its end is written then) is returned.
template <typename Related>
bool appendEcsProcessTailBytes(const std::shared_ptr<const ModuleMetadata>& entry,
                               const ProcessInfo& process, Related& related, std::string& out) {
    static_assert(Process::kStartFieldNumber < Process::kCodeSignatureFieldNumber &&
                      Process::kCodeSignatureFieldNumber < Process::kHashFieldNumber &&
                      Process::kHashFieldNumber < Process::kParentFieldNumber &&
                      Process::kParentFieldNumber < Process::kPeFieldNumber &&
                      Process::kPeFieldNumber < Process::kUserFieldNumber &&
                      Process::kUserFieldNumber < Process::kEndFieldNumber,
                  "the field sets are written in the order of their numbers");
    static_assert(ecs::v8::User::kDomainFieldNumber < ecs::v8::User::kIdFieldNumber &&
                      ecs::v8::User::kIdFieldNumber < ecs::v8::User::kNameFieldNumber,
                  "the user's fields are written in the order of their numbers");
    bool identified = false;
    std::optional<ecs::v8::Pe> pe;
    if (process.umid.isValid()) {
        identified = true;
        if (entry) {
            appendWireMessage(out, Process::kCodeSignatureFieldNumber,
                              ecsCodeSignatureFrom(*entry));
            if (entry->identifier.isValid() || entry->md5.isValid()) {
                appendHashBytes(out, entry->identifier, &entry->md5, related);
            }
            pe = maybeEcsPeFrom(*entry);
        } else {
            // A valid identifier always gives a hash.
            appendHashBytes(out, process.umid, nullptr, related);
        }
    }
    if (const std::shared_ptr<ProcessInfo>& parent = process.parent()) {
        const std::size_t body = beginWireField(out, Process::kParentFieldNumber);
        appendProcessCommonBytes(out, *parent);
        endWireField(out, body);
    }
    if (pe) {
        appendWireMessage(out, Process::kPeFieldNumber, *pe);
    }

    std::string userName = utils::wideToUtf8(process.owner.userName);
    std::string userId = utils::wideToUtf8(process.owner.sid);
    const std::size_t backslash = userName.find('\\');
    const bool withDomain =
        backslash != std::string::npos && userName.find('\\', backslash + 1) == std::string::npos;
    const std::string_view whole(userName);
    const std::string_view shownName = withDomain ? whole.substr(backslash + 1) : whole;
    // Sized once, its length known ahead, and written through a pointer: appended text by text
    // behind a length set afterwards, the users took the 400 blocks' first builds 0.10 M
    // instructions more (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 2.03 M to
    // 1.92 M).
    std::size_t userBody = wireTextEntrySize(ecs::v8::User::kIdFieldNumber, userId) +
                           wireTextEntrySize(ecs::v8::User::kNameFieldNumber, shownName);
    if (withDomain) {
        userBody +=
            wireTextEntrySize(ecs::v8::User::kDomainFieldNumber, whole.substr(0, backslash));
    }
    const std::size_t userStart = out.size();
    out.resize(userStart + kWireEntryRoom + userBody);
    WireCursor cursor{out.data() + userStart};
    cursor.head(Process::kUserFieldNumber, userBody);
    if (withDomain) {
        cursor.text(ecs::v8::User::kDomainFieldNumber, whole.substr(0, backslash));
    }
    cursor.text(ecs::v8::User::kIdFieldNumber, userId);
    cursor.text(ecs::v8::User::kNameFieldNumber, shownName);
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
    if (withDomain) {
        related.addUser(userName.substr(backslash + 1));
    }
    related.addUser(std::move(userId));
    related.addUser(std::move(userName));
    return identified;
}

// The end's entry, for a process that counts as identified, written at `out`, which must have
// room for kProcessEndRoom bytes (the body takes 22 at most); its end is returned.
constexpr std::size_t kProcessEndRoom = kWireEntryRoom + 22;
char* writeProcessEndBytes(char* out, bool identified, const ProcessInfo& process) {
    if (identified && process.stop) {
        // The body's length, of 22 at most, takes a byte.
        char* const length =
            writeWireVarint(out, static_cast<std::uint64_t>(Process::kEndFieldNumber) << 3 | 2);
        char* const body = length + 1;
        char* const end = writeWireTimestampBody(body, utils::toTimePoint(process.stop->stoppedAt));
        *length = static_cast<char>(end - body);
        return end;
    }
    return out;
}

void appendProcessEndBytes(std::string& out, bool identified, const ProcessInfo& process) {
    char bytes[kProcessEndRoom];
    out.append(bytes,
               static_cast<std::size_t>(writeProcessEndBytes(bytes, identified, process) - bytes));
}

// fillEcsProcessWithEntry as bytes: what protobuf writes for the field set it makes, with the
// same related texts added.
void appendEcsProcessBytesWithEntry(const std::shared_ptr<const ModuleMetadata>& entry,
                                    const ProcessInfo& process, RelatedValues& related,
                                    std::string& out) {
    // Room for the usual block at once: grown text by text, it was copied several times over.
    out.reserve(out.size() + 512);
    appendProcessCommonBytes(out, process);
    appendProcessEndBytes(out, appendEcsProcessTailBytes(entry, process, related, out), process);
}

}  // namespace

void appendEcsProcessBytes(IModuleInfoCache* cache, const ProcessInfo& process,
                           RelatedValues& related, std::string& out) {
    appendEcsProcessBytesWithEntry(frameProcessEntry(cache, process), process, related, out);
}

struct EcsProcessBlocks::Blocks {
    // What setProcessCommonFields reads of a process.
    struct CommonInputs {
        std::uint32_t pathId = 0;
        std::wstring path;
        // The interned text itself, not a copy: equal command lines share one entry, so the
        // entry's identity is the text's, and the reference held keeps it from being reused.
        // Copied and compared as wide texts, the 2,000 records' checks of their process's and
        // parent's inputs took 0.42 M instructions, so 0.37 M (callgrind, BM_AgentEventPath/ecs:1
        // over 400 processes: the process blocks 2.84 M to 2.78 M, the telemetry converter
        // 17.61 M to 17.56 M; the path 55.27 M to 55.22 M).
        CommandLine commandLine;
        std::optional<boost::uuids::uuid> uuid;
        std::uint32_t pid = 0;
        std::int64_t startTime = 0;

        explicit CommonInputs(const ProcessInfo& process)
            : pathId(process.imagePath.knownPathId()),
              path(process.imagePath.remainderW()),
              commandLine(process.commandLine),
              uuid(process.uuid),
              pid(process.pid),
              startTime(process.startTime) {}

        bool sameAs(const ProcessInfo& process) const {
            return pid == process.pid && startTime == process.startTime && uuid == process.uuid &&
                   pathId == process.imagePath.knownPathId() &&
                   path == process.imagePath.remainderW() && commandLine == process.commandLine;
        }
    };

    // What a block is made of but the process's own UUID, pid, start and end: the module entry
    // (entries are never changed once handed out, so the same entry means the same contents;
    // the shape holds it, so its address cannot be reused), the identifier, the image path and
    // command line, the owner's name and SID and the parent's common inputs, and the bytes and
    // related texts made of them. Processes of one program started by one parent for one user
    // share it: made for each process, the same texts converted, split and written again, the
    // 400 blocks' first builds took 1.70 M instructions and their related field sets were made
    // 400 times; with the eight programs' shapes kept, the process blocks took 2.80 M to 1.71 M,
    // the related field sets 0.33 M to 0.12 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of eight programs; the path 54.88 M to 53.56 M).
    struct Shape {
        std::shared_ptr<const ModuleMetadata> entry;
        UniqueModuleIdentifier umid;
        std::uint32_t pathId = 0;
        std::wstring path;
        CommandLine commandLine;
        std::wstring userName;
        std::wstring userId;
        std::optional<CommonInputs> parent;
        std::size_t hash = 0;
        // The arguments and command line; the executable and name; the fields from the code
        // signature to the user. A block is the three with its process's own fields between
        // and behind them.
        std::string command;
        std::string image;
        std::string tail;
        bool identified = false;
        std::vector<std::string> relatedHashes;
        std::vector<std::string> relatedUsers;
        // The related field set of these texts and the serial of the host block it was made with.
        std::uint64_t relatedHostSerial = 0;
        std::string relatedBytes;
        // Where the host block's entries start in relatedBytes (after the hashes').
        std::size_t relatedHostsAt = 0;
        // The same with a module block's hashes besides (relatedBytesWithHost): the last two
        // made, and the one the next replaces.
        struct ModuleRelated {
            bool made = false;
            std::vector<std::string> moduleHashes;
            std::uint64_t hostSerial = 0;
            std::string bytes;
        };
        std::array<ModuleRelated, 2> moduleRelated;
        std::size_t nextModuleRelated = 0;

        Shape(std::shared_ptr<const ModuleMetadata> processEntry, const ProcessInfo& process,
              std::size_t inputsHash)
            : entry(std::move(processEntry)),
              umid(process.umid),
              pathId(process.imagePath.knownPathId()),
              path(process.imagePath.remainderW()),
              commandLine(process.commandLine),
              userName(process.owner.userName),
              userId(process.owner.sid),
              hash(inputsHash) {
            if (const std::shared_ptr<ProcessInfo>& up = process.parent()) {
                parent.emplace(*up);
            }
            const ProcessCommonTexts texts(process);
            appendProcessCommandBytes(command, texts);
            appendProcessImageBytes(image, texts);
            // Written as bytes: made as a field set on an arena and serialised, with each text
            // checked for UTF-8, the 400 blocks took 4.23 M instructions, so 3.24 M (callgrind,
            // BM_AgentEventPath/ecs:1 over 400 processes: the telemetry records' frame 15.82 M
            // to 14.51 M, the path 93.01 M to 91.76 M).
            // The related texts go straight into the shape's lists, sorted and made unique as a
            // RelatedValues' sets give them: gathered in its sets and copied out, each text was
            // a set node and a copy more, freed again (callgrind, BM_AgentEventPath/ecs:1 over
            // 400 processes: the 400 blocks' first builds 2.77 M to 2.33 M instructions, the
            // process blocks 4.23 M to 3.80 M; the path 77.51 M to 76.64 M).
            // At most three of each: the hashes of the identifier and MD5, the user's name, its
            // domain's part and its id.
            relatedHashes.reserve(3);
            relatedUsers.reserve(3);
            BlockTexts related{relatedHashes, relatedUsers};
            tail.reserve(384);
            identified = appendEcsProcessTailBytes(entry, process, related, tail);
            related.settle();
        }

        // Whatever the shape's inputs, the same steps: the entry and identifier first, the
        // process's own texts, then its parent's.
        bool sameAs(const std::shared_ptr<const ModuleMetadata>& processEntry,
                    const ProcessInfo& process) const {
            return entry == processEntry && umid == process.umid && sameTexts(process);
        }

        // sameAs for a process whose entry and identifier are known to be the shape's.
        bool sameTexts(const ProcessInfo& process) const {
            if (pathId != process.imagePath.knownPathId() ||
                path != process.imagePath.remainderW() || commandLine != process.commandLine ||
                userName != process.owner.userName || userId != process.owner.sid) {
                return false;
            }
            const std::shared_ptr<ProcessInfo>& up = process.parent();
            return up ? parent && parent->sameAs(*up) : !parent;
        }
    };

    // Finds a shape among the kept ones; equality of every input decides. The texts are
    // hashed by their lengths and last characters, where programs' paths and users' names
    // differ, not byte by byte: hashed whole, the path and the user name took the 2,003 lookups
    // of the default stream's processes (eight shapes) 0.79 M instructions, 0.54 M so
    // (callgrind --cache-sim=yes, BM_AgentEventPath/ecs:1, the default stream).
    static std::size_t textEndsHash(std::wstring_view text) {
        static_assert(4 * sizeof(wchar_t) == 2 * sizeof(std::uint64_t),
                      "four characters, two words");
        std::size_t hash = text.size();
        if (text.size() >= 4) {
            std::uint64_t last[2];
            std::memcpy(last, text.data() + text.size() - 4, sizeof last);
            hash ^= std::hash<std::uint64_t>{}(last[0] * 0x9E3779B97F4A7C15ULL ^ last[1]);
        } else {
            for (const wchar_t c : text) {
                hash = hash * 31 + static_cast<std::size_t>(c);
            }
        }
        return hash;
    }

    static std::size_t shapeHash(const ModuleMetadata* entry, const ProcessInfo& process) {
        std::size_t hash = 0;
        const auto mix = [&hash](std::size_t value) {
            hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
        };
        mix(std::hash<const void*>{}(entry));
        mix(process.imagePath.knownPathId());
        mix(textEndsHash(process.imagePath.remainderW()));
        mix(std::hash<const void*>{}(&process.commandLine.get()));
        mix(textEndsHash(process.owner.userName));
        if (const std::shared_ptr<ProcessInfo>& up = process.parent()) {
            mix(up->pid);
            mix(static_cast<std::size_t>(up->startTime));
        }
        return hash;
    }

    // A process block's related texts as RelatedValues would hold them: without empty
    // texts, sorted, each once.
    struct BlockTexts {
        std::vector<std::string>& hashes;
        std::vector<std::string>& users;

        void addHash(std::string text) { add(hashes, std::move(text)); }
        void addUser(std::string text) { add(users, std::move(text)); }
        void settle() {
            for (std::vector<std::string>* texts : {&hashes, &users}) {
                std::sort(texts->begin(), texts->end());
                texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
            }
        }

    private:
        static void add(std::vector<std::string>& texts, std::string&& text) {
            if (!text.empty()) {
                texts.push_back(std::move(text));
            }
        }
    };

    // Every input of fillEcsProcess but the process's address, and what it made of them.
    struct Block {
        IModuleInfoCache* cache = nullptr;
        std::shared_ptr<Shape> shape;
        std::optional<boost::uuids::uuid> uuid;
        std::uint32_t pid = 0;
        std::int64_t startTime = 0;
        std::optional<std::int64_t> stoppedAt;
        std::string bytes;
        // The cache's change generation read before the entry was last asked for, if it has one.
        std::optional<std::uint64_t> generation;

        Block(IModuleInfoCache* fromCache, std::shared_ptr<Shape> processShape,
              const ProcessInfo& process)
            : cache(fromCache),
              shape(std::move(processShape)),
              uuid(process.uuid),
              pid(process.pid),
              startTime(process.startTime),
              stoppedAt(process.stop ? std::optional<std::int64_t>(process.stop->stoppedAt)
                                     : std::nullopt) {
            // Sized once for its runs and written through a pointer: assigned and appended run
            // by run, each run its own check of the room and the process's own ones made aside
            // and copied, the 2,000 blocks' makes and their records' lookups took 4.77 M
            // instructions, 4.27 M so; blockFor 5.56 M to 4.81 M with the shapes' hash above, the
            // telemetry converter 46.08 M to 45.28 M (callgrind --cache-sim=yes
            // --I1=32768,64,64, BM_AgentEventPath/ecs:1, the default stream).
            const auto copy = [](char* at, const std::string& run) {
                std::memcpy(at, run.data(), run.size());
                return at + run.size();
            };
            bytes.resize(shape->command.size() + kProcessEntityIdRoom + shape->image.size() +
                         kProcessPidStartRoom + shape->tail.size() + kProcessEndRoom);
            char* at = copy(bytes.data(), shape->command);
            at = writeProcessEntityIdBytes(at, process);
            at = copy(at, shape->image);
            at = writeProcessPidStartBytes(at, process);
            at = copy(at, shape->tail);
            at = writeProcessEndBytes(at, shape->identified, process);
            bytes.resize(static_cast<std::size_t>(at - bytes.data()));
        }

        // The entry the cache would hand out for the process's image now, known without asking:
        // the generation has stood since it was asked for.
        bool entryStands(IModuleInfoCache* fromCache, const std::optional<std::uint64_t>& now,
                         const ProcessInfo& process) const {
            return now && generation == now && cache == fromCache && shape->umid == process.umid;
        }

        bool sameInputs(IModuleInfoCache* fromCache,
                        const std::shared_ptr<const ModuleMetadata>& processEntry,
                        const ProcessInfo& process) const {
            return cache == fromCache && sameOwnInputs(process) &&
                   shape->sameAs(processEntry, process);
        }

        // sameInputs once entryStands: the cache, entry and identifier are the block's, and
        // only the rest is compared. With the entry and identifier compared a second time, the
        // 2,000 records that found their block standing took 0.14 M instructions more (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: blockFor 1.72 M to 1.58 M).
        bool sameInputsOnceEntryStands(const ProcessInfo& process) const {
            return sameOwnInputs(process) && shape->sameTexts(process);
        }

    private:
        bool sameOwnInputs(const ProcessInfo& process) const {
            return pid == process.pid && startTime == process.startTime && uuid == process.uuid &&
                   stoppedAt.has_value() == process.stop.has_value() &&
                   (!stoppedAt || *stoppedAt == process.stop->stoppedAt);
        }
    };

    // The kept shape of the process's inputs, made if there is none.
    std::shared_ptr<Shape> shapeFor(std::shared_ptr<const ModuleMetadata> entry,
                                    const ProcessInfo& process) {
        const std::size_t hash = shapeHash(entry.get(), process);
        for (auto [at, end] = shapes.equal_range(hash); at != end; ++at) {
            if (at->second->sameAs(entry, process)) {
                return at->second;
            }
        }
        if (shapes.size() >= kMaxShapes) {
            shapes.clear();
        }
        auto shape = std::make_shared<Shape>(std::move(entry), process, hash);
        shapes.emplace(hash, shape);
        return shape;
    }

    // The blocks by their processes' addresses, one slot each, which a process that takes its
    // slot makes again (a bound on their memory besides, a few hundred bytes of inputs and
    // output each); a block's inputs alone decide whether it is used. Kept in a map, each
    // process's block was a node allocated for it (and, before, an allocation of its own besides)
    // and found by a lookup when its process's records began: the 12,000 records' blockFor took
    // 6.73 M instructions (6.25 M with the block in its node), 5.58 M so (callgrind,
    // BM_AgentEventPath/ecs:1, the default stream, 2,000 processes).
    static constexpr unsigned kSlotBits = kProcessSlotBits;
    std::array<std::optional<Block>, std::size_t{1} << kSlotBits> slots;

    // Past this many shapes they start again from none; blocks keep theirs.
    static constexpr std::size_t kMaxShapes = 256;
    std::unordered_multimap<std::size_t, std::shared_ptr<Shape>> shapes;
    // The block the last blockFor returned.
    Block* last = nullptr;
};

EcsProcessBlocks::EcsProcessBlocks() : blocks_(std::make_unique<Blocks>()) {}

EcsProcessBlocks::~EcsProcessBlocks() = default;

const std::string& EcsProcessBlocks::blockFor(IModuleInfoCache* cache, const ProcessInfo& process,
                                              RelatedValues& related) {
    // Texts lent by an earlier process block (hashes and users alike) are taken in before any
    // block can be replaced; a module block's hashes stay lent.
    static_cast<void>(related.users());
    // Read before the ask: a change after it, the ask's own among them, makes the next record
    // ask again. Asked for every record, the 2,400 records' image entries took 0.38 M
    // instructions of the cache's lookups under its lock, 0.08 M with the generation read
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes).
    const std::optional<std::uint64_t> generation =
        cache != nullptr ? cache->changeGeneration() : std::nullopt;
    std::optional<Blocks::Block>& block = blocks_->slots[addressSlot(&process, Blocks::kSlotBits)];
    if (block && block->entryStands(cache, generation, process)) {
        if (!block->sameInputsOnceEntryStands(process)) {
            std::shared_ptr<Blocks::Shape> shape = blocks_->shapeFor(block->shape->entry, process);
            block.emplace(cache, std::move(shape), process);
            block->generation = generation;
        }
    } else {
        std::shared_ptr<const ModuleMetadata> entry = frameProcessEntry(cache, process);
        if (!block || !block->sameInputs(cache, entry, process)) {
            std::shared_ptr<Blocks::Shape> shape = blocks_->shapeFor(std::move(entry), process);
            block.emplace(cache, std::move(shape), process);
        }
        block->generation = generation;
    }
    // Lent, not copied: inserted one by one, each text a set node and a copy, then copied again
    // into the record's related field set (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: blockFor 8.36 M to 7.07 M instructions and fillEcsRelated 4.16 M to 2.06 M over
    // the 2,400 records; the whole path 230.0 M to 224.6 M, 81.6 k to 79.7 k an event).
    related.addProcessBlockTexts(block->shape->relatedHashes, block->shape->relatedUsers);
    blocks_->last = &*block;
    return block->bytes;
}

const std::string* EcsProcessBlocks::relatedBytesWithHost(const RelatedValues& related,
                                                          std::string& spliced) {
    // Most records' related texts are their process's and the host's alone: merged into a
    // field set for every record and serialised, the host's texts spliced in, they took the
    // converters 2.0 M instructions more over the 1,600 such records of 2,400 (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream: the converters 62.4 M
    // to 60.4 M, the records' storing 12.0 M to 10.0 M).
    Blocks::Shape* shape = blocks_->last != nullptr ? blocks_->last->shape.get() : nullptr;
    const EcsHostBlock* host = related.pendingHostBlock();
    // A connection's record has its one address besides, spliced below into the kept bytes.
    // Asked of the set only when it is not held beside it: ownIps() would make it a node.
    const std::string* ownIp = related.loneOwnIp();
    bool otherIps = false;
    if (ownIp == nullptr) {
        const std::set<std::string>& ownIps = related.ownIps();
        if (ownIps.size() == 1) {
            ownIp = &*ownIps.begin();
        } else {
            otherIps = !ownIps.empty();
        }
    }
    const bool oneIp = ownIp != nullptr && related.pendingModuleHashes() == nullptr;
    // The hashes added one by one, not ownHashes(), which would merge a pending module block's.
    if (shape == nullptr || host == nullptr ||
        related.pendingBlockHashes() != &shape->relatedHashes ||
        related.pendingBlockUsers() != &shape->relatedUsers || !related.addedHashes().empty() ||
        !related.ownUsers().empty() || !related.ownHosts().empty() || otherIps ||
        (ownIp != nullptr && !oneIp)) {
        return nullptr;
    }
    // A library load's record has its module's hashes besides: the field set made of the three
    // is kept with the shape for the last two modules' hashes. Merged and written for every
    // record, the 400 library loads' records of the replay stream (eight programs, each loading
    // two of sixteen libraries in turn) took 1.68 M instructions, 1.53 M so, and the telemetry
    // converter 12.36 M, 12.20 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes, the
    // converter's visits alone).
    if (const std::vector<std::string>* moduleHashes = related.pendingModuleHashes()) {
        for (Blocks::Shape::ModuleRelated& kept : shape->moduleRelated) {
            if (kept.made && kept.hostSerial == host->serial() &&
                kept.moduleHashes == *moduleHashes) {
                return &kept.bytes;
            }
        }
        Blocks::Shape::ModuleRelated& kept = shape->moduleRelated[shape->nextModuleRelated];
        shape->nextModuleRelated = (shape->nextModuleRelated + 1) % shape->moduleRelated.size();
        // Not found again should the making throw part-way.
        kept.made = false;
        kept.bytes.clear();
        appendEcsRelatedBytes(related, kept.bytes);
        kept.moduleHashes = *moduleHashes;
        kept.hostSerial = host->serial();
        kept.made = true;
        return &kept.bytes;
    }
    // The host block is known by its serial: compared by its texts' bytes, the 2,400 records
    // took 0.51 M instructions, so 0.33 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes; the converters 32.81 M to 32.63 M).
    if (shape->relatedHostSerial != host->serial()) {
        // The hashes' entries, the host block's (hosts and addresses), then the users': the
        // order of the fields' numbers, in which protobuf writes them.
        static_assert(ecs::v8::Related::kHashFieldNumber < ecs::v8::Related::kHostsFieldNumber &&
                          ecs::v8::Related::kIpFieldNumber < ecs::v8::Related::kUserFieldNumber,
                      "the related texts are written in the order of their fields");
        std::string& bytes = shape->relatedBytes;
        // Each text as protobuf writes an entry of a repeated text field: its tag, its length,
        // its bytes. Sized once and written through a pointer, a tag and a length 15 bytes at
        // most: pushed byte by byte, the 400 blocks' field sets took 0.83 M instructions with
        // the 2,400 records' checks, so 0.49 M (callgrind, BM_AgentEventPath/ecs:1 over 400
        // processes; the telemetry converter 34.24 M to 34.03 M).
        std::size_t room = host->relatedHostsBytes().size();
        for (const std::vector<std::string>* texts :
             {&shape->relatedHashes, &shape->relatedUsers}) {
            for (const std::string& text : *texts) {
                room += text.size() + 15;
            }
        }
        bytes.resize(room);
        char* cursor = bytes.data();
        const auto copy = [&cursor](std::string_view text) {
            if (!text.empty()) {
                std::memcpy(cursor, text.data(), text.size());
                cursor += text.size();
            }
        };
        const auto writeEntries = [&](int field, const std::vector<std::string>& texts) {
            for (const std::string& text : texts) {
                cursor = writeWireVarint(cursor, static_cast<std::uint64_t>(field) << 3 | 2);
                cursor = writeWireVarint(cursor, text.size());
                copy(text);
            }
        };
        writeEntries(ecs::v8::Related::kHashFieldNumber, shape->relatedHashes);
        shape->relatedHostsAt = static_cast<std::size_t>(cursor - bytes.data());
        copy(host->relatedHostsBytes());
        writeEntries(ecs::v8::Related::kUserFieldNumber, shape->relatedUsers);
        bytes.resize(static_cast<std::size_t>(cursor - bytes.data()));
        shape->relatedHostSerial = host->serial();
    }
    if (!oneIp) {
        return &shape->relatedBytes;
    }
    // The kept bytes in two runs with the address's entry between them, where the merge of the
    // host's sorted addresses with the record's own puts it (none for one the host has): merged
    // with the process block's hashes and users and the host's texts for every record
    // (appendEcsRelatedBytes), the 2,000 connections' field sets and the 12,000 records' checks
    // here took 2.72 M instructions, 1.92 M so; the connections' visits 9.90 M to 9.02 M, the
    // path 158.04 M to 157.27 M (callgrind --cache-sim=yes, BM_AgentEventPath/ecs:1, the
    // default stream).
    const std::string& ip = *ownIp;
    const std::vector<std::string>& hostIps = host->ipTexts();
    const auto at = std::lower_bound(hostIps.begin(), hostIps.end(), ip);
    if (at != hostIps.end() && *at == ip) {
        return &shape->relatedBytes;
    }
    const std::string& kept = shape->relatedBytes;
    const std::size_t cut = shape->relatedHostsAt + host->hostEntryStarts().back() +
                            host->ipEntryStarts()[static_cast<std::size_t>(at - hostIps.begin())];
    spliced.resize(kept.size() + ip.size() + 15);
    char* cursor = spliced.data();
    std::memcpy(cursor, kept.data(), cut);
    cursor += cut;
    cursor = writeWireVarint(cursor,
                             static_cast<std::uint64_t>(ecs::v8::Related::kIpFieldNumber) << 3 | 2);
    cursor = writeWireVarint(cursor, ip.size());
    std::memcpy(cursor, ip.data(), ip.size());
    cursor += ip.size();
    std::memcpy(cursor, kept.data() + cut, kept.size() - cut);
    cursor += kept.size() - cut;
    spliced.resize(static_cast<std::size_t>(cursor - spliced.data()));
    return &spliced;
}

std::optional<ecs::v8::Process> maybeEcsProcessFrom(IModuleInfoCache* cache,
                                                    const ProcessInfo* process,
                                                    RelatedValues& related) {
    if (process == nullptr) {
        return std::nullopt;
    }
    ecs::v8::Process result;
    fillEcsProcess(cache, *process, related, result);
    return result;
}

std::optional<ecs::v8::Related> maybeEcsRelatedFrom(RelatedValues& related) {
    if (related.empty()) {
        return std::nullopt;
    }
    ecs::v8::Related result;
    fillEcsRelated(related, result);
    return result;
}

namespace {

// The texts of a block and a record's own (a sorted set or list), merged in order without
// duplicates: `emit` is called with each text, and whether it is the block's.
template <typename Own, typename Emit>
void mergeRelatedTexts(const std::vector<std::string>& block, const Own& own, Emit&& emit) {
    auto next = own.begin();
    for (const std::string& text : block) {
        for (; next != own.end() && *next < text; ++next) {
            emit(*next, false);
        }
        if (next != own.end() && *next == text) {
            ++next;
        }
        emit(text, true);
    }
    for (; next != own.end(); ++next) {
        emit(*next, false);
    }
}

}  // namespace

void fillEcsRelated(RelatedValues& related, ecs::v8::Related& result) {
    const auto copyInto = [](const std::set<std::string>& texts, auto* field) {
        field->Reserve(static_cast<int>(texts.size()));
        for (const std::string& text : texts) {
            field->Add(std::string(text));
        }
    };
    // The host block's texts and the record's own, merged in order without duplicates; the
    // getters would merge them into the sets first, a node and a copy for each text. A record
    // on an arena takes the block's texts themselves: the arena never frees what it did not
    // make, and the block outlives the record (the converter serialises the record before it
    // looks at new machine data). Copying the sixteen addresses into every record was a fifth
    // of its related field set (callgrind, EcsConverterConsume<ProcessEvent>).
    const bool lendBlockTexts = result.GetArena() != nullptr;
    const auto mergeInto = [lendBlockTexts](const std::vector<std::string>& block,
                                            const std::set<std::string>& own, auto* field) {
        field->Reserve(static_cast<int>(block.size() + own.size()));
        mergeRelatedTexts(block, own, [&](const std::string& text, bool blockText) {
            if (blockText && lendBlockTexts) {
                field->UnsafeArenaAddAllocated(const_cast<std::string*>(&text));
            } else {
                field->Add(std::string(text));
            }
        });
    };
    // A process block's hashes and users likewise: the block outlives the record as the host
    // block does (a block is replaced only when the next record asks for its process).
    if (const std::vector<std::string>* block = related.pendingBlockHashes()) {
        mergeInto(*block, related.ownHashes(), result.mutable_hash());
    } else {
        copyInto(related.hashes(), result.mutable_hash());
    }
    if (const EcsHostBlock* block = related.pendingHostBlock()) {
        mergeInto(block->hostTexts(), related.ownHosts(), result.mutable_hosts());
        mergeInto(block->ipTexts(), related.ownIps(), result.mutable_ip());
    } else {
        copyInto(related.hosts(), result.mutable_hosts());
        copyInto(related.ips(), result.mutable_ip());
    }
    if (const std::vector<std::string>* block = related.pendingBlockUsers()) {
        mergeInto(*block, related.ownUsers(), result.mutable_user());
    } else {
        copyInto(related.users(), result.mutable_user());
    }
    related.clear();
}

void appendEcsRelatedBytes(const RelatedValues& related, std::string& out) {
    using ecs::v8::Related;
    static_assert(Related::kHashFieldNumber < Related::kHostsFieldNumber &&
                      Related::kHostsFieldNumber < Related::kIpFieldNumber &&
                      Related::kIpFieldNumber < Related::kUserFieldNumber,
                  "the related texts are written in the order of their fields");
    // A module block's hashes, sorted and each once, are merged from its list when the record
    // has no hashes of its own: inserted into the record's hash set, each was a node and a copy,
    // freed again (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 400 library loads'
    // records 3.02 M to 2.67 M instructions, their dll field sets 0.58 M to 0.37 M; the path
    // 76.64 M to 76.39 M).
    const std::vector<std::string>* moduleHashes = related.pendingModuleHashes();
    if (moduleHashes != nullptr && !related.addedHashes().empty()) {
        static_cast<void>(related.ownHashes());
        moduleHashes = nullptr;
    }
    // Each text in the order fillEcsRelated adds it, by its field.
    const auto forEachText = [&related, moduleHashes](auto&& emit, auto&& emitBytes) {
        const auto merged = [&emit](int field, const std::vector<std::string>& block,
                                    const auto& own) {
            mergeRelatedTexts(block, own,
                              [&](const std::string& text, bool) { emit(field, text); });
        };
        // `block`'s texts, sorted, whose entries `entries` holds as serialised, each starting
        // where `starts` says, merged with `own` as mergeRelatedTexts merges them.
        const auto mergedEntries = [&emit, &emitBytes](
                                       int field, const std::vector<std::string>& block,
                                       const std::vector<std::size_t>& starts,
                                       std::string_view entries, const std::set<std::string>& own) {
            auto passed = block.begin();
            std::size_t runStart = 0;
            for (const std::string& text : own) {
                passed = std::lower_bound(passed, block.end(), text);
                if (passed != block.end() && *passed == text) {
                    continue;
                }
                const std::size_t runEnd = starts[static_cast<std::size_t>(passed - block.begin())];
                emitBytes(entries.substr(runStart, runEnd - runStart));
                runStart = runEnd;
                emit(field, text);
            }
            emitBytes(entries.substr(runStart));
        };
        const auto all = [&emit](int field, const auto& texts) {
            for (const std::string& text : texts) {
                emit(field, text);
            }
        };
        if (const std::vector<std::string>* block = related.pendingBlockHashes()) {
            if (moduleHashes != nullptr) {
                merged(Related::kHashFieldNumber, *block, *moduleHashes);
            } else {
                merged(Related::kHashFieldNumber, *block, related.ownHashes());
            }
        } else if (moduleHashes != nullptr) {
            all(Related::kHashFieldNumber, *moduleHashes);
        } else {
            all(Related::kHashFieldNumber, related.hashes());
        }
        if (const EcsHostBlock* block = related.pendingHostBlock()) {
            if (related.ownHosts().empty() && related.ownIps().empty()) {
                // The block's entries as it serialised them, in one piece: text by text, the
                // 800 field sets took 1.92 M instructions, so 1.39 M (callgrind,
                // BM_AgentEventPath/ecs:1 over 400 processes; the converters 46.00 M to 45.60 M).
                emitBytes(block->relatedHostsBytes());
            } else {
                // The block's entries copied in runs between the record's own texts: text by
                // text, the 800 field sets (400 of them connections', each with its address
                // among the host's sixteen) took 1.10 M instructions, so 0.75 M (callgrind,
                // BM_AgentEventPath/ecs:1 over 400 processes; the telemetry records' frame
                // 14.33 M to 13.97 M).
                // Each entry's start made once with the block: sized again for every record,
                // with the room below sized by the block's texts, the 800 field sets written
                // here took 0.73 M instructions, so 0.59 M (callgrind, BM_AgentEventPath/ecs:1
                // over 400 processes; the telemetry converter 17.56 M to 17.42 M).
                const std::string_view entries = block->relatedHostsBytes();
                const std::size_t hostEntries = block->hostEntryStarts().back();
                mergedEntries(Related::kHostsFieldNumber, block->hostTexts(),
                              block->hostEntryStarts(), entries.substr(0, hostEntries),
                              related.ownHosts());
                mergedEntries(Related::kIpFieldNumber, block->ipTexts(), block->ipEntryStarts(),
                              entries.substr(hostEntries), related.ownIps());
            }
        } else {
            all(Related::kHostsFieldNumber, related.hosts());
            all(Related::kIpFieldNumber, related.ips());
        }
        if (const std::vector<std::string>* block = related.pendingBlockUsers()) {
            merged(Related::kUserFieldNumber, *block, related.ownUsers());
        } else {
            all(Related::kUserFieldNumber, related.users());
        }
    };
    // Sized once, then each text as protobuf writes an entry of a repeated text field (its
    // tag, its length, its bytes) through a pointer; a tag and a length take 15 bytes at most.
    // The room is that of every text of the blocks and the record, a duplicate among them
    // counted twice: sized by a merge of its own, like the one that writes them, the 800 field
    // sets took 1.37 M instructions, so 1.10 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes; the telemetry records' frame 14.51 M to 14.22 M).
    std::size_t room = 0;
    const auto roomOf = [&room](const auto& texts) {
        for (const std::string& text : texts) {
            room += text.size() + 15;
        }
    };
    if (const std::vector<std::string>* block = related.pendingBlockHashes()) {
        roomOf(*block);
    }
    if (const std::vector<std::string>* block = related.pendingBlockUsers()) {
        roomOf(*block);
    }
    if (const EcsHostBlock* block = related.pendingHostBlock()) {
        // Every one of its entries is written, as it serialised them.
        room += block->relatedHostsBytes().size();
    }
    if (moduleHashes != nullptr) {
        roomOf(*moduleHashes);
    }
    roomOf(related.addedHashes());
    roomOf(related.ownHosts());
    roomOf(related.ownIps());
    roomOf(related.ownUsers());
    const std::size_t start = out.size();
    out.resize(start + room);
    char* cursor = out.data() + start;
    const auto copy = [&cursor](std::string_view bytes) {
        if (!bytes.empty()) {
            std::memcpy(cursor, bytes.data(), bytes.size());
            cursor += bytes.size();
        }
    };
    forEachText(
        [&](int field, const std::string& text) {
            cursor = writeWireVarint(cursor, static_cast<std::uint64_t>(field) << 3 | 2);
            cursor = writeWireVarint(cursor, text.size());
            copy(text);
        },
        copy);
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

}  // namespace ecs_management::adapters

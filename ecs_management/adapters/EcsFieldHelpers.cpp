// The field helpers the record builders share: a file from its path and module, references to
// a process and an executable, the texts of the enumerations that reach ECS fields, and the
// JSON and Struct parts of a triggering event.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ecs/norv/v1/telemetry.pb.h"
#include "ecs/v8/code_signature.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/pe.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/adapters/EcsEndpointFieldSet.h"
#include "ecs_management/adapters/EcsJsonText.h"

namespace ecs_management::adapters {

namespace {

struct HelperEnumName {
    std::uint32_t value;
    std::string_view name;
};

constexpr std::array<HelperEnumName, 12> kLogonTypeNames{{
    {0, "Unknown"},
    {2, "Interactive"},
    {3, "Network"},
    {4, "Batch"},
    {5, "Service"},
    {7, "Unlock"},
    {8, "NetworkCleartext"},
    {9, "NewCredentials"},
    {10, "RemoteInteractive"},
    {11, "CachedInteractive"},
    {12, "CachedRemoteInteractive"},
    {13, "LT_Last"},
}};

constexpr std::array<HelperEnumName, 20> kDnsReplyCodeNames{{
    {0, "NoError"},  {1, "FormErr"},    {2, "ServFail"}, {3, "NXDomain"},  {4, "NotImp"},
    {5, "Refused"},  {6, "YXDomain"},   {7, "YXRRSet"},  {8, "NXRRSet"},   {9, "NotAuth"},
    {10, "NotZone"}, {11, "DSOTYPENI"}, {16, "BADVERS"}, {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
}};

// The registry's mnemonics, but for the three whose enumerators could not take the registry's
// name (10 NULLRR, 23 NSAPPTR, 37 CRT): records already stored carry these.
constexpr std::array<HelperEnumName, 75> kDnsRecordTypeNames{{
    {1, "A"},           {2, "NS"},      {3, "MD"},       {4, "MF"},       {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},      {8, "MG"},       {9, "MR"},       {10, "NULLRR"},
    {11, "WKS"},        {12, "PTR"},    {13, "HINFO"},   {14, "MINFO"},   {15, "MX"},
    {16, "TXT"},        {17, "RP"},     {18, "AFSDB"},   {19, "X25"},     {20, "ISDN"},
    {21, "RT"},         {22, "NSAP"},   {23, "NSAPPTR"}, {24, "SIG"},     {25, "KEY"},
    {26, "PX"},         {27, "GPOS"},   {28, "AAAA"},    {29, "LOC"},     {30, "NXT"},
    {31, "EID"},        {32, "NIMLOC"}, {33, "SRV"},     {34, "ATMA"},    {35, "NAPTR"},
    {36, "KX"},         {37, "CRT"},    {38, "A6"},      {39, "DNAME"},   {40, "SINK"},
    {41, "OPT"},        {42, "APL"},    {43, "DS"},      {44, "SSHFP"},   {45, "IPSECKEY"},
    {46, "RRSIG"},      {47, "NSEC"},   {48, "DNSKEY"},  {49, "DHCID"},   {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},   {53, "SMIMEA"},  {55, "HIP"},     {56, "NINFO"},
    {57, "RKEY"},       {58, "TALINK"}, {59, "CDS"},     {60, "CDNSKEY"}, {61, "OPENPGPKEY"},
    {62, "CSYNC"},      {63, "ZONEMD"}, {64, "SVCB"},    {65, "HTTPS"},   {99, "SPF"},
    {100, "UINFO"},     {101, "UID"},   {102, "GID"},    {103, "UNSPEC"}, {104, "NID"},
    {105, "L32"},       {106, "L64"},   {107, "LP"},     {108, "EUI48"},  {109, "EUI64"},
}};

template <std::size_t N>
std::string helperEnumText(const std::array<HelperEnumName, N>& table, std::uint32_t value) {
    for (const HelperEnumName& row : table) {
        if (row.value == value) {
            return std::string(row.name);
        }
    }
    return std::to_string(value);
}

}  // namespace

std::string logonTypeText(std::uint32_t logonType) {
    return helperEnumText(kLogonTypeNames, logonType);
}

std::string dnsReplyCodeText(std::uint16_t replyCode) {
    return helperEnumText(kDnsReplyCodeNames, replyCode);
}

std::string dnsReplyTypeText(std::uint32_t recordType) {
    return helperEnumText(kDnsRecordTypeNames, recordType);
}

std::string decimalText(std::int32_t value) {
    return std::to_string(value);
}

ecs::v8::File ecsFileFrom(IModuleInfoCache* cache, const std::optional<UniqueModuleIdentifier>& id,
                          const Path& path, RelatedValues& related) {
    ecs::v8::File file;
    fillEcsFile(cache, id, path, related, file);
    return file;
}

std::optional<std::string> ecsEndpointAddressText(const IpEndpoint& endpoint) {
    // A dotted quad written here, each byte in decimal in the address's order: the C library's
    // conversion took a connection's record 2.1 k instructions (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream: the 400 destinations
    // 1.08 M to 0.32 M, the converters 45.60 M to 44.72 M). Other addresses go the common way.
    if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
        unsigned char bytes[sizeof(v4->s_addr)];
        std::memcpy(bytes, &v4->s_addr, sizeof bytes);
        char text[16];
        char* end = text;
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            if (i != 0) {
                *end++ = '.';
            }
            const unsigned value = bytes[i];
            if (value >= 100) {
                *end++ = static_cast<char>('0' + value / 100);
            }
            if (value >= 10) {
                *end++ = static_cast<char>('0' + value / 10 % 10);
            }
            *end++ = static_cast<char>('0' + value % 10);
        }
        return std::string(text, end);
    }
    return ipEndpointToString(endpoint, false);
}

void setEcsUuidText(std::string& out, const boost::uuids::uuid& uuid) {
    out.clear();
    appendEcsUuidText(out, uuid);
}

void appendEcsUuidText(std::string& out, const boost::uuids::uuid& uuid) {
    const std::size_t start = out.size();
    out.resize(start + 36);
    writeEcsUuidText(out.data() + start, uuid);
}

char* writeEcsUuidText(char* text, const boost::uuids::uuid& uuid) {
    // Written in place, a byte's two digits at a time from a table: boost's to_string, digit by
    // digit into a temporary moved in, took 447 instructions for a record's vendor process
    // block, this 289 (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay
    // stream: the 2,404 texts 1.07 M to 0.69 M, fillNorvProcess 6.22 M to 5.80 M).
    static constexpr auto kPairs = [] {
        constexpr char kDigits[] = "0123456789abcdef";
        std::array<std::array<char, 2>, 256> pairs{};
        for (std::size_t byte = 0; byte < pairs.size(); ++byte) {
            pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
        }
        return pairs;
    }();
    const auto put = [&text, &uuid](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            std::memcpy(text, kPairs[uuid.data[i]].data(), 2);
            text += 2;
        }
    };
    put(0, 4);
    *text++ = '-';
    put(4, 6);
    *text++ = '-';
    put(6, 8);
    *text++ = '-';
    put(8, 10);
    *text++ = '-';
    put(10, 16);
    return text;
}

void fillEcsFile(IModuleInfoCache* cache, const std::optional<UniqueModuleIdentifier>& id,
                 const Path& path, RelatedValues& related, ecs::v8::File& file) {
    if (path.knownPathId() == 10) {
        file.set_device("HKCU");
    } else if (path.knownPathId() == 11) {
        file.set_device("HKLM");
    }
    file.set_directory(utils::wideToUtf8(path.directoryPrefix()));
    file.set_extension(utils::wideToUtf8(path.extension()));
    file.set_fork_name(utils::wideToUtf8(path.streamName()));
    file.set_name(utils::wideToUtf8(path.fileName()));
    file.set_path(utils::wideToUtf8(path.toString(false)));
    file.set_type("file");

    if (id && id->isValid()) {
        ecs::v8::File module;
        const std::shared_ptr<const ModuleMetadata> entry =
            cache != nullptr ? cache->getMetadata(*id) : nullptr;
        if (entry) {
            *module.mutable_code_signature() = ecsCodeSignatureFrom(*entry);
            moveIfPresent(module, &ecs::v8::File::mutable_hash,
                          maybeEcsModuleHashFrom(*entry, related));
            moveIfPresent(module, &ecs::v8::File::mutable_pe, maybeEcsPeFrom(*entry));
            if (entry->fileSize) {
                module.set_size(static_cast<std::int64_t>(*entry->fileSize));
            }
        } else {
            moveIfPresent(module, &ecs::v8::File::mutable_hash, maybeEcsHashFrom(*id, related));
        }
        file.MergeFrom(module);
    }
}

namespace {

// A wide text as protobuf writes a set text field of its UTF-8: ASCII, its own UTF-8 as
// wideToUtf8 makes it, narrowed straight into `out`; any other text converted aside. The text
// is narrowed as it is looked at, and written again should it be no ASCII: looked through
// first, the 2,500 texts of the 500 file field sets made took 0.53 M instructions, 0.48 M so,
// and the converters 34.87 M to 34.82 M (callgrind, BM_AgentEventPath/ecs:1 over 400
// processes; the path 86.76 M to 86.72 M).
void appendWideTextField(std::string& out, int field, std::wstring_view text) {
    char head[20];
    char* const tagEnd = writeWireVarint(head, static_cast<std::uint64_t>(field) << 3 | 2);
    char* headEnd = writeWireVarint(tagEnd, text.size());
    const std::size_t headSize = static_cast<std::size_t>(headEnd - head);
    const std::size_t start = out.size();
    out.resize(start + headSize + text.size());
    char* cursor = out.data() + start;
    std::memcpy(cursor, head, headSize);
    cursor += headSize;
    std::uint32_t seen = 0;
    for (const wchar_t c : text) {
        seen |= static_cast<std::uint32_t>(c);
        *cursor++ = static_cast<char>(c);
    }
    if (seen < 0x80) {
        return;
    }
    out.resize(start);
    const std::string utf8 = utils::wideToUtf8(text);
    headEnd = writeWireVarint(tagEnd, utf8.size());
    out.append(head, headEnd).append(utf8);
}

// A path's text as appendWideTextField writes it, of `token` and `remainder` joined as
// Path::toString(false) joins them: with `separator` between them only when the token does not
// end in it and the remainder neither is empty nor starts with it.
void appendPathTextField(std::string& out, int field, std::wstring_view token, wchar_t separator,
                         std::wstring_view remainder) {
    const bool separated = !token.empty() && token.back() != separator && !remainder.empty() &&
                           remainder.front() != separator;
    if (token.empty()) {
        appendWideTextField(out, field, remainder);
        return;
    }
    const std::size_t length = token.size() + (separated ? 1 : 0) + remainder.size();
    char head[20];
    char* headEnd = writeWireVarint(head, static_cast<std::uint64_t>(field) << 3 | 2);
    headEnd = writeWireVarint(headEnd, length);
    const std::size_t headSize = static_cast<std::size_t>(headEnd - head);
    const std::size_t start = out.size();
    out.resize(start + headSize + length);
    char* cursor = out.data() + start;
    std::memcpy(cursor, head, headSize);
    cursor += headSize;
    std::uint32_t seen = separator;
    for (const wchar_t c : token) {
        seen |= static_cast<std::uint32_t>(c);
        *cursor++ = static_cast<char>(c);
    }
    if (separated) {
        *cursor++ = static_cast<char>(separator);
    }
    for (const wchar_t c : remainder) {
        seen |= static_cast<std::uint32_t>(c);
        *cursor++ = static_cast<char>(c);
    }
    if (seen < 0x80) {
        return;
    }
    out.resize(start);
    std::wstring text(token);
    if (separated) {
        text += separator;
    }
    text += remainder;
    appendWideTextField(out, field, text);
}

}  // namespace

struct EcsFileBlocks::Blocks {
    struct Block {
        std::uint32_t pathId = 0;
        std::wstring remainder;
        // Never empty once made: the field set always has its type.
        std::string bytes;
        // When the block was last asked for, in asks of any block.
        std::uint64_t used = 0;
    };
    // A few processes write a file each at a time, beside the few files that every process
    // reads. A new path takes the slot asked for least recently: with the slots taken in turn,
    // the one file that each of the replay stream's 400 processes reads was pushed out by the
    // files the next ones wrote, and 500 of the 800 file records made their field sets, 401 so
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 800 field sets 0.91 M to
    // 0.72 M instructions, the telemetry converter 21.27 M to 20.98 M; the path 62.89 M to
    // 62.27 M).
    std::array<Block, 4> last;
    std::uint64_t asks = 0;
    // The known folder's token of the last path made (the table's texts live as long as the
    // process).
    bool tokenKnown = false;
    std::uint32_t tokenId = 0;
    std::wstring_view token;
};

EcsFileBlocks::EcsFileBlocks() : blocks_(std::make_unique<Blocks>()) {}

EcsFileBlocks::~EcsFileBlocks() = default;

bool EcsFileBlocks::takes(const std::optional<UniqueModuleIdentifier>& id) {
    return !id || !id->isValid();
}

const std::string& EcsFileBlocks::bytesFor(const Path& path) {
    const std::uint64_t ask = ++blocks_->asks;
    Blocks::Block* oldest = &blocks_->last.front();
    for (Blocks::Block& block : blocks_->last) {
        if (!block.bytes.empty() && block.pathId == path.knownPathId() &&
            block.remainder == path.remainderW()) {
            block.used = ask;
            return block.bytes;
        }
        if (block.used < oldest->used) {
            oldest = &block;
        }
    }
    Blocks::Block& block = *oldest;
    block.used = ask;
    using ecs::v8::File;
    static_assert(File::kDeviceFieldNumber < File::kDirectoryFieldNumber &&
                      File::kDirectoryFieldNumber < File::kExtensionFieldNumber &&
                      File::kExtensionFieldNumber < File::kForkNameFieldNumber &&
                      File::kForkNameFieldNumber < File::kNameFieldNumber &&
                      File::kNameFieldNumber < File::kPathFieldNumber &&
                      File::kPathFieldNumber < File::kTypeFieldNumber,
                  "the file's texts are written in the order of their numbers");
    if (!blocks_->tokenKnown || blocks_->tokenId != path.knownPathId()) {
        blocks_->token = knownPathToken(path.knownPathId());
        blocks_->tokenId = path.knownPathId();
        blocks_->tokenKnown = true;
    }
    // fillEcsFile's texts without an identity, each as protobuf writes a set text field.
    std::string& bytes = block.bytes;
    bytes.clear();
    const std::wstring_view token = blocks_->token;
    const wchar_t separator = path.separator();
    const std::wstring_view remainder = path.remainder();
    const auto ascii = [](std::wstring_view text, std::uint32_t seen) {
        for (const wchar_t c : text) {
            seen |= static_cast<std::uint32_t>(c);
        }
        return seen < 0x80;
    };
    // Every text but the device's and the type's is a part of the path's token and remainder:
    // all of them ASCII, the field set is written in one piece, its texts narrowed straight
    // into it. Each text appended on its own, the 401 field sets made of the replay stream's
    // 800 file records took 0.72 M instructions, 0.60 M so (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes; the telemetry converter 20.75 M, 20.63-20.76 M so in two runs, with
    // how the threads' frees fall).
    if (ascii(remainder, static_cast<std::uint32_t>(separator)) && ascii(token, 0)) {
        const std::wstring_view directory = path.directoryPrefix();
        const std::wstring_view extension = path.extension();
        const std::wstring_view stream = path.streamName();
        const std::wstring_view name = path.fileName();
        const bool separated = !token.empty() && token.back() != separator && !remainder.empty() &&
                               remainder.front() != separator;
        const std::size_t pathLength = token.size() + (separated ? 1 : 0) + remainder.size();
        // Seven entries at most, a tag and a length taking 15 bytes at most, their texts
        // four bytes at most beside those of the path.
        bytes.resize(7 * 16 + 8 + directory.size() + extension.size() + stream.size() +
                     name.size() + pathLength);
        WireCursor cursor{bytes.data()};
        const auto narrow = [&cursor](std::wstring_view text) {
            for (const wchar_t c : text) {
                *cursor.at++ = static_cast<char>(c);
            }
        };
        const auto entry = [&](int field, std::wstring_view text) {
            cursor.head(field, text.size());
            narrow(text);
        };
        if (path.knownPathId() == 10) {
            cursor.text(File::kDeviceFieldNumber, "HKCU");
        } else if (path.knownPathId() == 11) {
            cursor.text(File::kDeviceFieldNumber, "HKLM");
        }
        entry(File::kDirectoryFieldNumber, directory);
        entry(File::kExtensionFieldNumber, extension);
        entry(File::kForkNameFieldNumber, stream);
        entry(File::kNameFieldNumber, name);
        cursor.head(File::kPathFieldNumber, pathLength);
        narrow(token);
        if (separated) {
            *cursor.at++ = static_cast<char>(separator);
        }
        narrow(remainder);
        cursor.text(File::kTypeFieldNumber, "file");
        bytes.resize(static_cast<std::size_t>(cursor.at - bytes.data()));
        block.pathId = path.knownPathId();
        block.remainder = path.remainderW();
        return bytes;
    }
    if (path.knownPathId() == 10) {
        appendWireText(bytes, File::kDeviceFieldNumber, "HKCU");
    } else if (path.knownPathId() == 11) {
        appendWireText(bytes, File::kDeviceFieldNumber, "HKLM");
    }
    appendWideTextField(bytes, File::kDirectoryFieldNumber, path.directoryPrefix());
    appendWideTextField(bytes, File::kExtensionFieldNumber, path.extension());
    appendWideTextField(bytes, File::kForkNameFieldNumber, path.streamName());
    appendWideTextField(bytes, File::kNameFieldNumber, path.fileName());
    // The path's text written from its known folder's token and its remainder, joined as
    // Path::toString(false) joins them, the token of the last folder asked kept by its id:
    // made as a text (the known folders' table searched for the token, the text on the heap
    // past seven characters), the 800 file records' field sets (500 of them made) took
    // 1.26 M instructions, 1.01 M so, and the telemetry converter 25.55 M to 25.46 M
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
    appendPathTextField(bytes, File::kPathFieldNumber, token, separator, remainder);
    appendWireText(bytes, File::kTypeFieldNumber, "file");
    block.pathId = path.knownPathId();
    block.remainder = path.remainderW();
    return bytes;
}

ecs::norv::v1::Telemetry_ExecutableReference executableReferenceFrom(
    const Path& image, const UniqueModuleIdentifier& id, std::string_view commandLine,
    const Path& workingDirectory, RelatedValues& related) {
    ecs::norv::v1::Telemetry_ExecutableReference reference;
    reference.set_path(utils::wideToUtf8(image.remainder()));
    if (!commandLine.empty()) {
        reference.set_command_line(std::string(commandLine));
    }
    if (!workingDirectory.remainder().empty()) {
        reference.set_working_directory(utils::wideToUtf8(workingDirectory.remainder()));
    }
    moveIfPresent(reference, &ecs::norv::v1::Telemetry_ExecutableReference::mutable_hash,
                  maybeEcsHashFrom(id, related));
    return reference;
}

std::optional<ecs::norv::v1::Telemetry_ProcessReference> maybeProcessReferenceFrom(
    const ProcessInfo* process) {
    if (process == nullptr) {
        return std::nullopt;
    }
    ecs::norv::v1::Telemetry_ProcessReference reference;
    if (process->uuid) {
        reference.set_id(boost::uuids::to_string(*process->uuid));
    }
    reference.set_name(utils::wideToUtf8(process->imagePath.fileName()));
    reference.set_pid(process->pid);
    return reference;
}

std::optional<ecs::norv::v1::Telemetry_UserLogonEvent> userLogonEventFrom(
    const UserLogonActivityEvent& event) {
    ecs::norv::v1::Telemetry_UserLogonEvent logon;
    logon.set_type(logonTypeText(event.logonType));
    return logon;
}

std::optional<google::protobuf::Value> jsonValueFrom(const google::protobuf::Message& message) {
    std::string json;
    if (!writeEcsJsonText(message, json)) {
        json.clear();
        if (!google::protobuf::util::MessageToJsonString(message, &json).ok()) {
            return std::nullopt;
        }
    }
    google::protobuf::Value value;
    value.set_string_value(std::move(json));
    return value;
}

void setStructField(google::protobuf::Struct& object, const std::string& key,
                    google::protobuf::Value&& value) {
    (*object.mutable_fields())[key] = std::move(value);
}

}  // namespace ecs_management::adapters

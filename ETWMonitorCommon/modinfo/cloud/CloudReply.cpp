#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudKinds.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQueryInternal.h"
#include "crypto/Ed25519.h"

using namespace cloud_query;

namespace {

constexpr std::uint64_t kReplyExtendedHeaderBytes = 42;
constexpr std::uint64_t kReplyShortHeaderBytes = 18;
constexpr std::uint8_t kReplyPayloadKind = 2;
// Record count and reply kind.
constexpr std::uint64_t kReplyPayloadMinimum = 4;
constexpr std::uint64_t kSignatureOffset = 16;
constexpr std::uint64_t kSignedPartOffset = 80;
constexpr std::uint64_t kReplyTimeOffset = 80;
constexpr std::int64_t kAllowedClockSkewSeconds = 3600;
constexpr std::uint32_t kNoPayloadKind = 0xFFFF;

std::uint32_t readLittleEndian(const std::uint8_t* at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

void logCloudQueryProblem(const char* message) {
    if (IReporting* reporting = cloudTransportReporting()) {
        reporting->reportIfEnabled(ReportingLevelError, message);
    }
}

// Checks header and checksums and points the reader at the payload: 0, 7009 or 7011.
int openCloudReply(CloudReply& reply, const std::uint8_t* data, std::uint64_t length) {
    reply.payload = nullptr;
    reply.payloadLength = 0;
    reply.cursor = 0;
    reply.recordIndex = -1;
    if (length < 5) {
        return kReplyRejected;
    }
    const bool extended = data[4] == 2;
    if (!extended && data[4] != 1) {
        return kReplyRejected;
    }
    const std::uint64_t headerBytes = extended ? kReplyExtendedHeaderBytes : kReplyShortHeaderBytes;
    if (length < headerBytes ||
        readLittleEndian(data, 2) != crc16_update(data + 2, headerBytes - 2, 0) ||
        readLittleEndian(data + 2, 2) < (extended ? 36u : 12u)) {
        return kReplyRejected;
    }
    reply.payloadKind = extended ? data[30] : data[6];
    if (reply.payloadKind != kReplyPayloadKind) {
        return kReplyRejected;
    }
    const std::uint64_t payloadLength = readLittleEndian(data + (extended ? 34 : 10), 4);
    if (length - headerBytes < payloadLength) {
        return kReplyTooShort;
    }
    const std::uint8_t* payload = data + headerBytes;
    if (readLittleEndian(data + (extended ? 38 : 14), 4) !=
            crc32_update(payload, payloadLength, 0) ||
        payloadLength < kReplyPayloadMinimum) {
        return kReplyRejected;
    }
    if (extended) {
        std::memcpy(reply.headerCopy, data + 10, sizeof reply.headerCopy);
    }
    reply.payload = payload;
    reply.payloadLength = payloadLength;
    return 0;
}

const cloud_kinds::ReplyKind* replyKindOf(const CloudReply& reply) {
    return reply.payload != nullptr ? cloud_kinds::findReplyKind(static_cast<std::int32_t>(
                                          readLittleEndian(reply.payload + 2, 2)))
                                    : nullptr;
}

// Where one field of a record lies in the payload.
struct FieldSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool present = false;
};

// Record fields are numbered 0 to 12 (see getCloudRecordField).
constexpr std::size_t kRecordFieldNumbers = 13;

constexpr bool recordFieldsNumbered() {
    for (const cloud_kinds::ReplyKind& kind : cloud_kinds::kReplyKinds) {
        for (std::size_t bit = 0; bit < kind.fieldSizes.size(); ++bit) {
            if (kind.fieldSizes[bit] != cloud_kinds::kNoField &&
                kind.firstField + bit >= kRecordFieldNumbers) {
                return false;
            }
        }
    }
    return cloud_kinds::kTrailerField < static_cast<int>(kRecordFieldNumbers);
}
static_assert(recordFieldsNumbered());

struct RecordLayout {
    // 0 for a record that cannot be read.
    std::uint64_t size = 0;
    std::array<FieldSpan, kRecordFieldNumbers> fields{};
};

// Lays out the record at `offset` by its flag byte. Size 0 when the record sets a bit the
// kind does not define, names more than one main field, or does not fit inside the payload.
RecordLayout layOutCloudRecord(const CloudReply& reply, const cloud_kinds::ReplyKind& kind,
                               std::uint64_t offset) {
    RecordLayout layout;
    if (offset >= reply.payloadLength) {
        return layout;
    }
    const std::uint8_t flags = reply.payload[offset];
    std::uint64_t at = offset + 1;
    // Places a field of `size` bytes at `at`; a size read from the record is checked first.
    auto take = [&](int field, std::int8_t size) {
        std::uint64_t length = 0;
        if (size == cloud_kinds::kLengthByte) {
            if (at >= reply.payloadLength) {
                return false;
            }
            length = reply.payload[at++];
        } else if (size == cloud_kinds::kLengthWord) {
            if (reply.payloadLength - at < 4) {
                return false;
            }
            length = readLittleEndian(reply.payload + at, 4) & 0x7FFF'FFFFu;
            if (length < 4) {
                return false;
            }
        } else if (size >= 0) {
            length = static_cast<std::uint64_t>(size);
        } else {
            return false;
        }
        if (length > reply.payloadLength - at) {
            return false;
        }
        layout.fields[static_cast<std::size_t>(field)] = {at, length, true};
        at += length;
        return true;
    };
    if (kind.records == cloud_kinds::RecordForm::Flags) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((flags & (1u << bit)) != 0 && !take(kind.firstField + bit, kind.fieldSizes[bit])) {
                return layout;
            }
        }
    } else if (kind.records == cloud_kinds::RecordForm::MainAndTrailer) {
        const unsigned main = flags & 0x1Eu;
        if ((flags & 0xE0u) != 0 || (main & (main - 1)) != 0) {
            return layout;
        }
        for (int bit = 1; bit <= 4; ++bit) {
            if ((main & (1u << bit)) != 0 && !take(cloud_kinds::kMainField, kind.fieldSizes[bit])) {
                return layout;
            }
        }
        if ((flags & 1u) != 0 && !take(cloud_kinds::kTrailerField, kind.fieldSizes[0])) {
            return layout;
        }
    } else {
        return layout;
    }
    layout.size = at - offset;
    return layout;
}

// Whether the kind has such a field in its records.
bool isRecordField(const cloud_kinds::ReplyKind& kind, int field) {
    if (kind.records == cloud_kinds::RecordForm::MainAndTrailer) {
        return field == cloud_kinds::kMainField || field == cloud_kinds::kTrailerField;
    }
    const int bit = field - kind.firstField;
    return kind.records == cloud_kinds::RecordForm::Flags && bit >= 0 && bit < 8 &&
           kind.fieldSizes[static_cast<std::size_t>(bit)] != cloud_kinds::kNoField;
}

// The records the reader may walk: all that the count says, or the first one only.
std::int32_t walkedRecordCount(const CloudReply& reply, const cloud_kinds::ReplyKind& kind) {
    const std::int32_t count = cloudReplyRecordCount(reply);
    return kind.singleRecord ? std::min(count, 1) : count;
}

// Every record the reader may walk lies inside the payload and sets only defined bits.
bool cloudRecordsInBounds(const CloudReply& reply, const cloud_kinds::ReplyKind& kind) {
    if (kind.records == cloud_kinds::RecordForm::None) {
        return true;
    }
    std::uint64_t offset = kind.firstRecord;
    const std::int32_t count = walkedRecordCount(reply, kind);
    for (std::int32_t index = 0; index < count; ++index) {
        const std::uint64_t size = layOutCloudRecord(reply, kind, offset).size;
        if (size == 0) {
            return false;
        }
        offset += size;
    }
    return true;
}

// Field 0 of record i echoes the hash of request item i: its first four bytes, or in kinds
// whose field 0 carries a length the whole hash with its length.
bool checkCloudReplyItems(const CloudQuery& query, const cloud_kinds::ReplyKind& kind) {
    const CloudReply& reply = *query.reply;
    const auto* request = cloud_kinds::findRequestKind(query.requestKind);
    if (kind.records != cloud_kinds::RecordForm::Flags || request == nullptr ||
        cloudReplyRecordCount(reply) != query.itemCount) {
        return false;
    }
    const bool wholeHash = kind.fieldSizes[0] == cloud_kinds::kLengthByte;
    std::uint64_t item = query.headerSize + 6 + request->prefixBytes;
    std::uint64_t offset = kind.firstRecord;
    for (std::int32_t index = 0; index < query.itemCount; ++index) {
        if (item >= query.request.size()) {
            return false;
        }
        const std::uint8_t* itemBytes = query.request.data() + item;
        const std::uint64_t available = query.request.size() - item;
        const std::uint8_t* hash = itemBytes;
        std::uint64_t hashLength = 20;
        std::uint64_t itemSize = 20;
        if (request->items == cloud_kinds::ItemForm::Sha1Flag) {
            itemSize = 21;
        } else if (request->items == cloud_kinds::ItemForm::LengthHash) {
            if (available < 2) {
                return false;
            }
            hash = itemBytes + 2;
            hashLength = itemBytes[0];
            itemSize = 2 + hashLength;
        } else if (request->items != cloud_kinds::ItemForm::Sha1) {
            return false;
        }
        if (itemSize > available) {
            return false;
        }
        const RecordLayout layout = layOutCloudRecord(reply, kind, offset);
        const FieldSpan& echo = layout.fields[0];
        const std::uint64_t compared = wholeHash ? hashLength : 4;
        if (layout.size == 0 || !echo.present || echo.length != compared || hashLength < compared ||
            std::memcmp(reply.payload + echo.offset, hash, compared) != 0) {
            return false;
        }
        offset += layout.size;
        item += itemSize;
    }
    return true;
}

bool checkCloudReplyClock(const CloudReply& reply) {
    if (reply.payloadLength < kReplyTimeOffset + 8) {
        return false;
    }
    const std::int64_t replyTime =
        static_cast<std::int64_t>(readLittleEndian(reply.payload + kReplyTimeOffset, 4)) |
        (static_cast<std::int64_t>(readLittleEndian(reply.payload + kReplyTimeOffset + 4, 4))
         << 32);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return replyTime >= now - kAllowedClockSkewSeconds &&
           replyTime <= now + kAllowedClockSkewSeconds;
}

bool verifyCloudReplySignature(const CloudReply& reply) {
    if (reply.payloadLength < kSignedPartOffset) {
        return false;
    }
    const std::uint8_t* key = cloud_query_internal::cloudVerificationKey();
    if (key == nullptr) {
        logCloudQueryProblem(
            "CloudUtils: no Nimbra service public key is configured "
            "(NimbraConnection.ServicePublicKey); the reply cannot be verified");
        return false;
    }
    return Ed25519Verify(reply.payload + kSignedPartOffset, reply.payloadLength - kSignedPartOffset,
                         key, reply.payload + kSignatureOffset) == 0;
}

// The checks of a reply that opened; 0 or the code.
int checkCloudReply(const CloudQuery& query) {
    const CloudReply& reply = *query.reply;
    const std::uint32_t kind = cloudReplyKind(reply);
    if (kind != static_cast<std::uint32_t>(query.expectedReplyKind)) {
        return kind == kOtherKeyReplyKind ? kOtherKeyId : kReplyRejected;
    }
    const cloud_kinds::ReplyKind* entry = replyKindOf(reply);
    if (entry == nullptr || !cloudRecordsInBounds(reply, *entry)) {
        return kReplyRejected;
    }
    if (entry->checkClock && !checkCloudReplyClock(reply)) {
        return kReplyRejected;
    }
    if (entry->checkItems && !checkCloudReplyItems(query, *entry)) {
        return kReplyRejected;
    }
    if (entry->signedReply && !verifyCloudReplySignature(reply)) {
        return kReplyRejected;
    }
    return 0;
}

}  // namespace

bool runCloudQuery(CloudQuery& query) {
    query.replyBuffer.clear();
    if (query.reply) {
        query.reply->payload = nullptr;
    }
    const auto* request = cloud_kinds::findRequestKind(query.requestKind);
    if (request == nullptr) {
        query.lastError = kExchangeFailed;
        return false;
    }
    if (!finishCloudQueryHeader(query, request->replyKind)) {
        return false;
    }
    const std::string host = selectCloudServerName(query);
    if (host.empty()) {
        logCloudQueryProblem(
            "CloudUtils: no Nimbra server name is configured (NimbraConnection.DefaultServerName, "
            "NimbraConnection.AlternateServerName); the query is not sent");
        query.lastError = kExchangeFailed;
        return false;
    }
    std::uint16_t port = cloudUseSsl() ? 443 : 80;
    if (const std::uint16_t override = cloud_query_internal::cloudPortOverride()) {
        port = override;
    }
    const std::uint64_t replySpace =
        query.headerSize + request->replyBase +
        std::uint64_t{request->replyPerItem} * static_cast<std::uint64_t>(query.itemCount);
    try {
        if (query.replyBuffer.capacity() < replySpace) {
            query.replyBuffer.reserve(
                std::max<std::uint64_t>(replySpace, query.replyBuffer.capacity() * 3 / 2));
        }
        query.replyBuffer.resize(replySpace);
    } catch (const std::bad_alloc&) {
        query.lastError = kOutOfMemory;
        return false;
    }
    // Only the byte form of a request is carried.
    if (query.urlForm != 0) {
        query.replyBuffer.clear();
        query.lastError = kInvalidArgument;
        return false;
    }
    std::size_t requestLength = 0;
    const std::uint8_t* requestBytes =
        cloud_query_internal::cloudRequestBytes(query, &requestLength);
    std::uint64_t received = 0;
    query.lastError = cloudHttpTransport(
        host.c_str(), port, requestBytes, requestLength, query.replyBuffer.data(),
        static_cast<std::int32_t>(replySpace), &received, query.timeoutSeconds);
    query.replyBuffer.resize(query.lastError == 0 ? received : 0);
    if (query.lastError != 0) {
        return false;
    }
    if (!query.reply) {
        query.reply = std::make_unique<CloudReply>();
    }
    if (received == 0) {
        query.lastError = kEmptyReply;
        return false;
    }
    query.lastError = openCloudReply(*query.reply, query.replyBuffer.data(), received);
    if (query.lastError == 0) {
        query.lastError = checkCloudReply(query);
    }
    if (query.lastError != 0) {
        // A reply that failed a check has no records to read; its header stays readable.
        query.reply->payload = nullptr;
        query.reply->payloadLength = 0;
        return false;
    }
    return true;
}

bool runCloudQueryWithKeyRefresh(CloudQuery& query) {
    for (int run = 0; run < 2; ++run) {
        if (runCloudQuery(query)) {
            return true;
        }
        const std::int64_t replyKeyId = cloudReplyKeyId(query);
        if (query.lastError != kOtherKeyId || replyKeyId == query.keyId) {
            return false;
        }
        const int refreshed = refreshCloudQueryToken(query, static_cast<std::uint32_t>(replyKeyId));
        if (refreshed != 0) {
            query.lastError = refreshed;
            return false;
        }
    }
    return false;
}

std::int32_t cloudQueryLastError(const CloudQuery& query) {
    return query.lastError;
}

std::int64_t cloudReplyKeyId(const CloudQuery& query) {
    return query.reply ? std::int64_t{readLittleEndian(query.reply->headerCopy + 4, 4)} : -1;
}

std::uint32_t cloudReplyKind(const CloudReply& reply) {
    return reply.payload != nullptr ? readLittleEndian(reply.payload + 2, 2) : kNoPayloadKind;
}

std::int32_t cloudReplyRecordCount(const CloudReply& reply) {
    return reply.payload != nullptr ? static_cast<std::int32_t>(readLittleEndian(reply.payload, 2))
                                    : -1;
}

int firstCloudRecord(CloudQuery& query) {
    if (!query.reply || query.reply->payload == nullptr ||
        query.reply->payloadKind != kReplyPayloadKind) {
        return -1;
    }
    CloudReply& reply = *query.reply;
    const cloud_kinds::ReplyKind* kind = replyKindOf(reply);
    if (kind == nullptr) {
        return -1;
    }
    const std::int32_t count = cloudReplyRecordCount(reply);
    if (kind->records == cloud_kinds::RecordForm::None) {
        return count == 0 ? 1 : -1;
    }
    if (count == 0) {
        return kind->needsRecord ? -1 : 1;
    }
    reply.cursor = kind->firstRecord;
    reply.recordIndex = 0;
    return 0;
}

int nextCloudRecord(CloudQuery& query) {
    if (!query.reply || query.reply->payload == nullptr) {
        return -1;
    }
    CloudReply& reply = *query.reply;
    const cloud_kinds::ReplyKind* kind = replyKindOf(reply);
    if (kind == nullptr || reply.cursor >= reply.payloadLength) {
        return -1;
    }
    if (kind->records == cloud_kinds::RecordForm::None || kind->singleRecord) {
        return 1;
    }
    if (reply.recordIndex < 0) {
        return -1;
    }
    if (reply.recordIndex >= cloudReplyRecordCount(reply) - 1) {
        return 1;
    }
    const std::uint64_t size = layOutCloudRecord(reply, *kind, reply.cursor).size;
    if (size == 0) {
        return -1;
    }
    reply.cursor += size;
    ++reply.recordIndex;
    return 0;
}

int getCloudRecordField(const CloudQuery& query, int field, const std::uint8_t** data,
                        std::size_t* length) {
    if (!query.reply || query.reply->payload == nullptr || data == nullptr || length == nullptr) {
        return -1;
    }
    const CloudReply& reply = *query.reply;
    const cloud_kinds::ReplyKind* kind = replyKindOf(reply);
    if (kind == nullptr) {
        return -1;
    }
    if (kind->records == cloud_kinds::RecordForm::None) {
        return 1;
    }
    const cloud_kinds::KindField* kindField = cloud_kinds::findKindField(kind->kind, field);
    if ((kindField == nullptr && !isRecordField(*kind, field)) || reply.recordIndex < 0 ||
        reply.recordIndex >= walkedRecordCount(reply, *kind) ||
        reply.cursor >= reply.payloadLength) {
        return -1;
    }
    if (kindField != nullptr) {
        if (std::uint64_t{kindField->offset} + kindField->size > reply.payloadLength) {
            return -1;
        }
        *data = reply.payload + kindField->offset;
        *length = kindField->size;
        return 0;
    }
    const RecordLayout layout = layOutCloudRecord(reply, *kind, reply.cursor);
    if (layout.size == 0) {
        return -1;
    }
    const FieldSpan& span = layout.fields[static_cast<std::size_t>(field)];
    if (!span.present) {
        return 1;
    }
    *data = reply.payload + span.offset;
    *length = static_cast<std::size_t>(span.length);
    return 0;
}

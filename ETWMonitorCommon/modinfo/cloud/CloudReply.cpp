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

// The size of the record at `offset` (flag byte and present fields); 0 when the record
// sets a bit the kind does not define or does not fit inside the payload.
std::uint64_t cloudRecordSize(const CloudReply& reply, const cloud_kinds::ReplyKind& kind,
                              std::uint64_t offset) {
    if (offset >= reply.payloadLength) {
        return 0;
    }
    const std::uint8_t flags = reply.payload[offset];
    std::uint64_t size = 1;
    for (int bit = 0; bit < 8; ++bit) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        if (kind.fieldSizes[bit] == cloud_kinds::kNoField) {
            return 0;
        }
        size += static_cast<std::uint64_t>(kind.fieldSizes[bit]);
    }
    return size <= reply.payloadLength - offset ? size : 0;
}

// Every record of a flag-record kind lies inside the payload and sets only defined bits.
bool cloudRecordsInBounds(const CloudReply& reply, const cloud_kinds::ReplyKind& kind) {
    if (!kind.flagRecords) {
        return true;
    }
    std::uint64_t offset = kind.firstRecord;
    const std::int32_t count = cloudReplyRecordCount(reply);
    for (std::int32_t index = 0; index < count; ++index) {
        const std::uint64_t size = cloudRecordSize(reply, kind, offset);
        if (size == 0) {
            return false;
        }
        offset += size;
    }
    return true;
}

// Field 0 of record i holds the first four bytes of the hash of request item i.
bool checkCloudReplyItems(const CloudQuery& query, const cloud_kinds::ReplyKind& kind) {
    const CloudReply& reply = *query.reply;
    if (!kind.flagRecords || cloudReplyRecordCount(reply) != query.itemCount) {
        return false;
    }
    const auto* request = cloud_kinds::findRequestKind(query.requestKind);
    std::uint64_t itemSize = 20;
    std::uint64_t hashOffset = 0;
    if (request->items == cloud_kinds::ItemForm::Sha1Flag) {
        itemSize = 21;
    } else if (request->items == cloud_kinds::ItemForm::LengthHash) {
        hashOffset = 2;
    } else if (request->items != cloud_kinds::ItemForm::Sha1) {
        return false;
    }
    std::uint64_t item = query.headerSize + 6;
    std::uint64_t offset = kind.firstRecord;
    for (std::int32_t index = 0; index < query.itemCount; ++index) {
        const std::uint8_t* itemBytes = query.request.data() + item;
        const std::uint64_t size =
            request->items == cloud_kinds::ItemForm::LengthHash ? 2 + itemBytes[0] : itemSize;
        // Field 0 comes first after the flag byte whenever it is present.
        if ((reply.payload[offset] & 1) == 0 || kind.fieldSizes[0] != 4 ||
            std::memcmp(reply.payload + offset + 1, itemBytes + hashOffset, 4) != 0) {
            return false;
        }
        offset += cloudRecordSize(reply, kind, offset);
        item += size;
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
    if (kind->kind == 10) {
        return count == 0 ? 1 : -1;
    }
    if (count == 0) {
        return kind->needsRecord ? -1 : 1;
    }
    if (!kind->flagRecords) {
        return -1;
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
    if (kind == nullptr || !kind->flagRecords || reply.recordIndex < 0 ||
        reply.cursor >= reply.payloadLength) {
        return kind != nullptr && !kind->flagRecords ? 1 : -1;
    }
    if (reply.recordIndex >= cloudReplyRecordCount(reply) - 1) {
        return 1;
    }
    const std::uint64_t size = cloudRecordSize(reply, *kind, reply.cursor);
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
    if (kind->kind == 10) {
        return 1;
    }
    if (!kind->flagRecords || field < 0 || field >= 8 ||
        kind->fieldSizes[static_cast<std::size_t>(field)] == cloud_kinds::kNoField ||
        reply.recordIndex < 0 || reply.recordIndex >= cloudReplyRecordCount(reply) ||
        cloudRecordSize(reply, *kind, reply.cursor) == 0) {
        return -1;
    }
    const std::uint8_t flags = reply.payload[reply.cursor];
    if ((flags & (1u << field)) == 0) {
        return 1;
    }
    std::uint64_t offset = reply.cursor + 1;
    for (int bit = 0; bit < field; ++bit) {
        if ((flags & (1u << bit)) != 0) {
            offset += static_cast<std::uint64_t>(kind->fieldSizes[static_cast<std::size_t>(bit)]);
        }
    }
    *data = reply.payload + offset;
    *length = static_cast<std::size_t>(kind->fieldSizes[static_cast<std::size_t>(field)]);
    return 0;
}

#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudKinds.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQueryInternal.h"

using namespace cloud_query;
using cloud_kinds::ItemForm;

namespace {

constexpr std::size_t kExtendedHeaderBytes = 42;
constexpr std::size_t kShortHeaderBytes = 18;
constexpr std::uint64_t kExtendedHeaderSpace = 48;
constexpr std::uint64_t kShortHeaderSpace = 24;
// Item count, request kind and expected reply kind in front of the items.
constexpr std::size_t kRequestPrefixBytes = 6;
constexpr std::uint8_t kRequestPayloadKind = 1;
constexpr std::uint8_t kAuthenticationBytes = 20;

constexpr std::array<std::uint32_t, 13> kCloudPeriodDays{1,  2,   3,   5,   8,    15,  30,
                                                         92, 183, 366, 731, 1826, 2555};

// Written once at start-up, before any query.
struct CloudQuerySettings {
    char serverName[256] = {};
    bool useSsl = false;
    bool customKeySet = false;
    std::array<std::uint8_t, kServiceKeyBytes> customKey{};
    std::string defaultServerName;
    std::string alternateServerName;
    std::string serviceKey;
    std::uint16_t portOverride = 0;
};
CloudQuerySettings cloudQuerySettings;

void putLittleEndian16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putLittleEndian32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t headerSpaceOf(const CloudQuery& query) {
    return query.extendedHeader != 0 ? kExtendedHeaderSpace : kShortHeaderSpace;
}

// Frees what belongs to the previous request kind.
void dropCloudRequest(CloudQuery& query) {
    query.reply.reset();
    query.request.clear();
    query.request.shrink_to_fit();
    query.requestCapacity = 0;
    query.replyBuffer.clear();
}

bool appendCloudItem(CloudQuery& query, const std::uint8_t* prefix, std::size_t prefixLength,
                     const std::uint8_t* bytes, std::size_t length) {
    if (query.requestCapacity == 0 || query.itemCount >= query.itemCapacity ||
        query.request.size() + prefixLength + length > query.requestCapacity) {
        return false;
    }
    query.request.insert(query.request.end(), prefix, prefix + prefixLength);
    query.request.insert(query.request.end(), bytes, bytes + length);
    ++query.itemCount;
    return true;
}

}  // namespace

namespace cloud_query_internal {

const std::uint8_t* cloudRequestBytes(const CloudQuery& query, std::size_t* length) {
    const std::size_t headerBytes =
        query.extendedHeader != 0 ? kExtendedHeaderBytes : kShortHeaderBytes;
    const std::size_t start = query.headerSize - headerBytes;
    *length = query.request.size() - start;
    return query.request.data() + start;
}

std::uint16_t cloudPortOverride() {
    return cloudQuerySettings.portOverride;
}

const std::uint8_t* cloudVerificationKey() {
    if (cloudQuerySettings.customKeySet) {
        return cloudQuerySettings.customKey.data();
    }
    if (cloudQuerySettings.serviceKey.size() == kServiceKeyBytes) {
        return reinterpret_cast<const std::uint8_t*>(cloudQuerySettings.serviceKey.data());
    }
    return nullptr;
}

bool cloudRequestToAlternate(std::int32_t kind) {
    const cloud_kinds::RequestKind* entry = cloud_kinds::findRequestKind(kind);
    return entry != nullptr && entry->toAlternateServer;
}

}  // namespace cloud_query_internal

void initCloudQuery(CloudQuery& query) {
    query.reply.reset();
    query.request.clear();
    query.replyBuffer.clear();
    query = CloudQuery{};
}

void releaseCloudQuery(CloudQuery& query) {
    dropCloudRequest(query);
    query.replyBuffer.shrink_to_fit();
    query.requestKind = 0;
    query.itemCapacity = 0;
    query.itemCount = 0;
}

void computeCloudAuthToken(const std::uint8_t* identity, std::uint32_t keyId, std::uint8_t* token) {
    std::uint8_t message[kIdentityBytes + 4];
    for (std::size_t group = 0; group < kIdentityBytes / 4; ++group) {
        for (std::size_t i = 0; i < 4; ++i) {
            message[group * 4 + i] = identity[group * 4 + 3 - i];
        }
    }
    putLittleEndian32(message + kIdentityBytes, keyId);
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, message, sizeof message);
    sha1_final(&context);
    const std::uint8_t* digest = sha1_digest(&context);
    // h0, h1 and the low half of h2, each written little-endian.
    std::uint8_t words[12];
    for (std::size_t word = 0; word < 3; ++word) {
        for (std::size_t i = 0; i < 4; ++i) {
            words[word * 4 + i] = digest[word * 4 + 3 - i];
        }
    }
    std::memcpy(token, words, kTokenBytes);
}

int refreshCloudQueryToken(CloudQuery& query, std::uint32_t keyId) {
    computeCloudAuthToken(query.clientIdentity, keyId, query.authToken);
    query.keyId = keyId;
    return 0;
}

int setCloudQueryIdentity(CloudQuery& query, std::uint8_t clientKind, std::uint32_t keyId,
                          const std::uint8_t* identity, std::size_t identityLength) {
    if (identityLength != 0 && (identityLength != kIdentityBytes || identity == nullptr)) {
        return kInvalidArgument;
    }
    query.clientKind = clientKind;
    if (identityLength != 0) {
        std::memcpy(query.clientIdentity, identity, kIdentityBytes);
    }
    return refreshCloudQueryToken(query, keyId);
}

int beginCloudQuery(CloudQuery& query, std::int32_t itemCapacity, std::int32_t kind) {
    const cloud_kinds::RequestKind* entry = cloud_kinds::findRequestKind(kind);
    if (entry == nullptr || itemCapacity < 0) {
        return kExchangeFailed;
    }
    query.lastError = 0;
    query.itemCount = 0;
    if (kind == query.requestKind && itemCapacity == query.itemCapacity &&
        query.requestCapacity != 0) {
        query.request.resize(query.headerSize + kRequestPrefixBytes);
        return 0;
    }
    dropCloudRequest(query);
    query.requestKind = kind;
    query.itemCapacity = itemCapacity;
    query.headerSize = headerSpaceOf(query);
    const std::uint64_t capacity =
        query.headerSize + entry->requestBase +
        std::uint64_t{entry->requestPerItem} * static_cast<std::uint64_t>(itemCapacity);
    try {
        query.request.reserve(capacity);
        query.request.assign(query.headerSize + kRequestPrefixBytes, 0);
    } catch (const std::bad_alloc&) {
        query.request.clear();
        return kOutOfMemory;
    } catch (const std::length_error&) {
        query.request.clear();
        return kOutOfMemory;
    }
    query.requestCapacity = capacity;
    return 0;
}

int beginCloudPing(CloudQuery& query) {
    return beginCloudQuery(query, 0, kKeyQuery);
}

int beginCloudSha1Query(CloudQuery& query, std::int32_t itemCapacity) {
    return beginCloudQuery(query, itemCapacity, kSha1Query);
}

int beginCloudSha256Query(CloudQuery& query, std::int32_t itemCapacity) {
    return beginCloudQuery(query, itemCapacity, kSha256Query);
}

void addCloudSha1Item(CloudQuery& query, const std::uint8_t* digest) {
    if (digest == nullptr ||
        (query.requestKind != 1 && query.requestKind != 4 && query.requestKind != kSha1Query)) {
        return;
    }
    appendCloudItem(query, nullptr, 0, digest, 20);
}

bool addCloudHashItem(CloudQuery& query, const std::uint8_t* hash, std::uint8_t flag,
                      std::size_t length) {
    const cloud_kinds::RequestKind* entry = cloud_kinds::findRequestKind(query.requestKind);
    if (entry == nullptr || hash == nullptr) {
        return false;
    }
    if (entry->items == ItemForm::Sha1Flag) {
        if (length != 0 && length != 20) {
            return false;
        }
        return appendCloudItem(query, hash, 20, &flag, 1);
    }
    if (entry->items == ItemForm::LengthHash) {
        if (length != 20 && length != 32) {
            return false;
        }
        const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(length), flag};
        return appendCloudItem(query, prefix, 2, hash, length);
    }
    return false;
}

bool finishCloudQueryHeader(CloudQuery& query, std::int32_t expectedReplyKind) {
    const cloud_kinds::RequestKind* entry = cloud_kinds::findRequestKind(query.requestKind);
    if (entry == nullptr || query.requestCapacity == 0) {
        query.lastError = kExchangeFailed;
        return false;
    }
    query.expectedReplyKind = expectedReplyKind;
    if (query.itemCount == 0 && !entry->mayBeEmpty) {
        query.lastError = kInvalidArgument;
        return false;
    }
    const std::size_t headerBytes =
        query.extendedHeader != 0 ? kExtendedHeaderBytes : kShortHeaderBytes;
    if (query.headerSize != headerSpaceOf(query) ||
        query.request.size() < query.headerSize + kRequestPrefixBytes) {
        query.lastError = kHeaderMismatch;
        return false;
    }
    std::uint8_t* payload = query.request.data() + query.headerSize;
    const auto payloadLength = static_cast<std::uint32_t>(query.request.size() - query.headerSize);
    putLittleEndian16(payload, static_cast<std::uint32_t>(query.itemCount));
    putLittleEndian16(payload + 2, static_cast<std::uint32_t>(query.requestKind));
    putLittleEndian16(payload + 4, static_cast<std::uint32_t>(expectedReplyKind));
    const std::uint32_t payloadCrc = crc32_update(payload, payloadLength, 0);

    std::uint8_t* header = query.request.data() + (query.headerSize - headerBytes);
    std::memset(query.request.data(), 0, query.headerSize);
    putLittleEndian16(header + 2, static_cast<std::uint32_t>(headerBytes));
    header[5] = query.requestFlags;
    if (query.extendedHeader != 0) {
        header[4] = 2;
        header[6] = kAuthenticationBytes;
        header[10] = query.clientKind;
        putLittleEndian32(header + 14, query.keyId);
        std::memcpy(header + 18, query.authToken, kTokenBytes);
        header[30] = kRequestPayloadKind;
        putLittleEndian32(header + 34, payloadLength);
        putLittleEndian32(header + 38, payloadCrc);
    } else {
        header[4] = 1;
        header[6] = kRequestPayloadKind;
        putLittleEndian32(header + 10, payloadLength);
        putLittleEndian32(header + 14, payloadCrc);
    }
    putLittleEndian16(header, crc16_update(header + 2, headerBytes - 2, 0));
    query.lastError = 0;
    return true;
}

std::uint32_t decodeCloudPeriod(std::uint8_t code) {
    const std::size_t index = std::min<std::size_t>(code & 0x0F, kCloudPeriodDays.size() - 1);
    return kCloudPeriodDays[index];
}

std::uint32_t cloudCodeHighNibble(std::uint8_t code) {
    return code >> 4;
}

std::uint64_t decodeCloudMagnitude(std::uint8_t code) {
    std::uint64_t value = 1;
    for (int i = 0; i < (code & 0x07); ++i) {
        value *= 10;
    }
    return (code & 0x08) != 0 ? value * 100'000'000 : value;
}

std::string selectCloudServerName(const CloudQuery& query) {
    if (cloudQuerySettings.serverName[0] != '\0') {
        return cloudQuerySettings.serverName;
    }
    std::string name =
        query.serverNameOverride[0] != '\0'
            ? std::string(query.serverNameOverride,
                          strnlen(query.serverNameOverride, sizeof query.serverNameOverride))
            : cloudQuerySettings.defaultServerName;
    const std::string& defaultName = cloudQuerySettings.defaultServerName;
    if (cloud_query_internal::cloudRequestToAlternate(query.requestKind) && !defaultName.empty() &&
        name.size() >= defaultName.size() &&
        name.compare(name.size() - defaultName.size(), defaultName.size(), defaultName) == 0) {
        if (cloudQuerySettings.alternateServerName.empty()) {
            return {};
        }
        name.replace(name.size() - defaultName.size(), defaultName.size(),
                     cloudQuerySettings.alternateServerName);
    }
    return name;
}

void setCloudServerName(const char* name) {
    std::memset(cloudQuerySettings.serverName, 0, sizeof cloudQuerySettings.serverName);
    if (name != nullptr) {
        std::strncpy(cloudQuerySettings.serverName, name, sizeof cloudQuerySettings.serverName - 1);
    }
}

void setCloudUseSsl(bool useSsl) {
    cloudQuerySettings.useSsl = useSsl;
}

bool cloudUseSsl() {
    return cloudQuerySettings.useSsl;
}

bool setCloudPublicKey(const std::uint8_t* key, std::size_t length) {
    if (key == nullptr || length == 0) {
        cloudQuerySettings.customKeySet = false;
        return true;
    }
    if (length != kServiceKeyBytes) {
        return false;
    }
    std::memcpy(cloudQuerySettings.customKey.data(), key, kServiceKeyBytes);
    cloudQuerySettings.customKeySet = true;
    return true;
}

void setCloudServiceNames(const std::string& defaultName, const std::string& alternateName) {
    cloudQuerySettings.defaultServerName = defaultName;
    cloudQuerySettings.alternateServerName = alternateName;
}

void setCloudServiceKey(const std::string& key) {
    cloudQuerySettings.serviceKey = key.size() == kServiceKeyBytes ? key : std::string();
}

void setCloudPortOverride(std::uint16_t port) {
    cloudQuerySettings.portOverride = port;
}

void resetCloudQuerySettings() {
    cloudQuerySettings = CloudQuerySettings{};
}

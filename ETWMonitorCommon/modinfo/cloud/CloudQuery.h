#pragma once
// The cloud reputation service's own query protocol, client side: a `CloudQuery` record that
// the caller owns (typically a local, used by one thread), the request it builds (header,
// authentication token, items, checksums), one HTTP exchange through `cloudHttpTransport`
// (CloudHttpTransport.h), and the checked reply with its records.
//
// Plain functions with numeric results: 0 (or true) for success, otherwise one of the codes
// in `cloud_query`. The reply is trusted only after every check of `runCloudQuery` passed:
// checksums, kind, record bounds, the echo of the request items, and the Ed25519 signature,
// which cannot be turned off. Records are located by the reply's own flag bytes; a record or
// field that would reach past the declared payload rejects the whole reply, so the reader
// functions never point outside the reply buffer.
//
// Process-wide settings (server names, SSL flag, service key) are written once at start-up,
// before any query, and only read afterwards: no locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cloud_query {
// An invalid request kind; also what a failed exchange or a request that cannot be
// prepared reports.
inline constexpr int kExchangeFailed = 5000;
inline constexpr int kOutOfMemory = 7002;
// The reply holds fewer payload bytes than its header declares.
inline constexpr int kReplyTooShort = 7009;
inline constexpr int kInvalidArgument = 7010;
// Bad checksum, wrong kind, mismatching items, clock skew, bad signature, bad records.
inline constexpr int kReplyRejected = 7011;
inline constexpr int kHeaderMismatch = 7012;
// The service signs with another key identifier: renew the token and ask again.
inline constexpr int kOtherKeyId = 7014;
inline constexpr int kEmptyReply = 20028;

inline constexpr std::size_t kIdentityBytes = 20;
inline constexpr std::size_t kTokenBytes = 10;
inline constexpr std::size_t kServiceKeyBytes = 32;
inline constexpr std::uint16_t kOtherKeyReplyKind = 0xFFFE;

// The request kinds and reply kinds the agent uses.
inline constexpr std::int32_t kKeyQuery = 11;
inline constexpr std::int32_t kSha1Query = 13;
inline constexpr std::int32_t kSha256Query = 26;
}  // namespace cloud_query

// The reader over a reply held in its query's reply buffer.
struct CloudReply {
    // Payload offset of the current record.
    std::uint64_t cursor = 0;
    std::int32_t recordIndex = -1;
    // Reply bytes 10-29 of an extended header: client kind, three bytes, the service's key
    // identifier, token, two bytes.
    std::uint8_t headerCopy[20] = {0xFF};
    // Null while no checked payload is there.
    const std::uint8_t* payload = nullptr;
    std::uint64_t payloadLength = 0;
    // -1 until a header was read; 2 for a reply.
    std::int32_t payloadKind = -1;
};

struct CloudQuery {
    // 1: the 42-byte header with the authentication block; 0: the 18-byte short header.
    std::uint8_t extendedHeader = 1;
    std::uint32_t timeoutSeconds = 24;
    std::uint8_t clientKind = 255;
    std::uint32_t keyId = 0;
    std::uint8_t authToken[cloud_query::kTokenBytes] = {};
    std::uint8_t clientIdentity[cloud_query::kIdentityBytes] = {};
    std::int32_t requestKind = 0;
    // The header space, then the payload (item count, kind, expected reply kind, items).
    std::vector<std::uint8_t> request;
    std::uint64_t requestCapacity = 0;
    std::int32_t itemCapacity = 0;
    std::int32_t itemCount = 0;
    // Space reserved in front of the payload: 48 with the extended header, 24 without.
    std::uint64_t headerSize = 0;
    std::int32_t expectedReplyKind = -1;
    std::vector<std::uint8_t> replyBuffer;
    std::int32_t lastError = 0;
    // Used as the server name when set and no process-wide name is configured.
    char serverNameOverride[256] = {};
    // Non-zero for a request in the service's URL form, which this library does not carry:
    // the exchange refuses it.
    std::uint8_t urlForm = 0;
    std::unique_ptr<CloudReply> reply;
    // Header byte 5; 0 for every kind the agent sends.
    std::uint8_t requestFlags = 0;
};

void initCloudQuery(CloudQuery& query);
void releaseCloudQuery(CloudQuery& query);

// `identityLength` must be 20, or 0 to keep the current identity (else 7010); then the
// token is made for `keyId`.
int setCloudQueryIdentity(CloudQuery& query, std::uint8_t clientKind, std::uint32_t keyId,
                          const std::uint8_t* identity, std::size_t identityLength);
int refreshCloudQueryToken(CloudQuery& query, std::uint32_t keyId);
// The 10-byte token of an identity for a key identifier.
void computeCloudAuthToken(const std::uint8_t* identity, std::uint32_t keyId, std::uint8_t* token);

// Start a request of `kind` for up to `itemCapacity` items; the same kind and capacity again
// only clears the items. 5000 for a kind the protocol does not have, 7002 when the request
// buffer cannot be had. Items of kinds without an adder here (8- and 9-byte values, the
// 48-byte and three-byte prefixes) are the caller's to append to `request`, each item
// counted in `itemCount`.
int beginCloudQuery(CloudQuery& query, std::int32_t itemCapacity, std::int32_t kind);
int beginCloudPing(CloudQuery& query);
int beginCloudSha1Query(CloudQuery& query, std::int32_t itemCapacity);
int beginCloudSha256Query(CloudQuery& query, std::int32_t itemCapacity);

// Appends a 20-byte digest to a SHA-1 query while the capacity allows; otherwise nothing.
void addCloudSha1Item(CloudQuery& query, const std::uint8_t* digest);
// Appends a hash with its flag: 20 bytes (0 means 20) for kinds of SHA-1 items with a flag,
// 20 or 32 with a length byte for kinds of length-prefixed items. False when the kind takes
// no such item, the length is wrong or the item does not fit.
bool addCloudHashItem(CloudQuery& query, const std::uint8_t* hash, std::uint8_t flag,
                      std::size_t length);

// Writes the payload prefix and the header with its checksums; false with `lastError`
// set (5000 bad kind, 7010 no items for a kind that needs them, 7012 header space).
bool finishCloudQueryHeader(CloudQuery& query, std::int32_t expectedReplyKind);

// One exchange with every check of the reply; false with `lastError` set.
bool runCloudQuery(CloudQuery& query);
// runCloudQuery, and once more with a renewed token when the service names another key.
bool runCloudQueryWithKeyRefresh(CloudQuery& query);
std::int32_t cloudQueryLastError(const CloudQuery& query);
// The service's key identifier from the reply header; -1 without a reader.
std::int64_t cloudReplyKeyId(const CloudQuery& query);
// 0xFFFF without a payload.
std::uint32_t cloudReplyKind(const CloudReply& reply);
// -1 without a payload.
std::int32_t cloudReplyRecordCount(const CloudReply& reply);

// 0 moved, 1 nothing (further) there, -1 error.
int firstCloudRecord(CloudQuery& query);
int nextCloudRecord(CloudQuery& query);
// The field's bytes inside the reply buffer: 0 found, 1 absent, -1 not a field of the kind
// or no record there. Valid until the query is begun again or released.
// Field i is flag bit i of the current record, except in reply kinds 8 and 25 (bits 0 and 1
// are fields 11 and 12) and 13 and 18 (the main field, whichever of bits 1-4 is set, is 9;
// the trailer of bit 0 is 10). Field 0 of kinds 26 and 27 is the hash after its length
// byte. Fields 13 to 15 belong to the whole reply (kinds 22, 24, 26, 27) and are read
// while any of its records is current.
int getCloudRecordField(const CloudQuery& query, int field, const std::uint8_t** data,
                        std::size_t* length);

// Days of a period code (low four bits); its high four bits as they are.
std::uint32_t decodeCloudPeriod(std::uint8_t code);
std::uint32_t cloudCodeHighNibble(std::uint8_t code);
// 10 to the power (low three bits), times 100,000,000 when bit 3 is set.
std::uint64_t decodeCloudMagnitude(std::uint8_t code);

// The host name of an exchange; empty when the needed server name is not configured.
std::string selectCloudServerName(const CloudQuery& query);

// Process-wide settings.
void setCloudServerName(const char* name);
void setCloudUseSsl(bool useSsl);
bool cloudUseSsl();
// Exactly 32 bytes set the private server's key; null or length 0 clears it; any other
// length is refused and changes nothing.
bool setCloudPublicKey(const std::uint8_t* key, std::size_t length);
// The service's own names and key, from the settings (CloudServiceSettings.h). A key of
// any length but 32 leaves no service key.
void setCloudServiceNames(const std::string& defaultName, const std::string& alternateName);
void setCloudServiceKey(const std::string& key);
// Test seam: the port of every exchange in place of 80 or 443 (0: those).
void setCloudPortOverride(std::uint16_t port);
// Forgets the settings above, as at process start.
void resetCloudQuerySettings();

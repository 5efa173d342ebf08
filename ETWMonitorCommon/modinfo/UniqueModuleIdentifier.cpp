/*
 * Builds a module's SHA-1/SHA-256 identity from raw bytes, hex text, JSON or a file's contents,
 * and turns it back into hex, JSON, a hash value or log text. The factories leave a digest they
 * have no value for as a default-constructed, invalid hash. The output side tests that validity
 * flag before using a digest's bytes, so an absent part becomes null, "<EMPTY>" or nothing instead
 * of a run of zeros.
 */
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/Sha2.h"
#include "platform/base/RegularFile.h"

namespace {

// The caller must have checked that `text` holds 2 * N characters: the copy takes N decoded bytes
// without looking at the decoded size.
template <std::size_t N>
Hash<StaticBufferHash<N>> hashFromHex(const char* text) {
    const std::string bytes = utils::fromHex(text, 2 * N);
    StaticBufferHash<N> buffer;
    std::memcpy(buffer.data(), bytes.data(), N);
    return Hash<StaticBufferHash<N>>(buffer);
}

// The pointer is borrowed from `hash`, so it must not outlive the identifier that holds it.
template <std::size_t N>
UniqueModuleIdentifier::Bytes bytesOf(const Hash<StaticBufferHash<N>>& hash) {
    return hash.isValid() ? UniqueModuleIdentifier::Bytes(hash.buffer().data(), N)
                          : UniqueModuleIdentifier::Bytes(nullptr, 0);
}

template <std::size_t N>
void writeHashValue(ISerializer& serializer, const Hash<StaticBufferHash<N>>& hash) {
    if (hash.isValid()) {
        writeHashOrNull(serializer, hash.buffer());
    } else {
        serializer.raw("null");
    }
}

// Does not look at the validity flag; callers test it first.
template <std::size_t N>
std::string upperHex(const Hash<StaticBufferHash<N>>& hash) {
    return utils::toHex(hash.buffer().data(), N, false, 0);
}

}  // namespace

UniqueModuleIdentifier UniqueModuleIdentifier::fromSha1(const StaticBufferHash<20>& sha1) {
    return UniqueModuleIdentifier(Sha1Hash(sha1), Sha256Hash());
}

UniqueModuleIdentifier UniqueModuleIdentifier::fromHexText(const char* text, std::size_t length) {
    if (length == 40) {
        return UniqueModuleIdentifier(hashFromHex<20>(text), Sha256Hash());
    }
    if (length == 64) {
        return UniqueModuleIdentifier(Sha1Hash(), hashFromHex<32>(text));
    }
    return {};
}

UniqueModuleIdentifier UniqueModuleIdentifier::fromJson(const JsonObject& object) {
    // Both results stay in locals because the parsers below receive plain pointers into them.
    const auto sha1 = object.get("sha1");
    const auto sha256 = object.get("sha256");
    return UniqueModuleIdentifier(Sha1Hash::fromJson(sha1.get()),
                                  Sha256Hash::fromJson(sha256.get()));
}

UniqueModuleIdentifier UniqueModuleIdentifier::fromUmidJson(const JsonObject& object) {
    // asObject throws the getter's JsonParserError for a member of another kind.
    return fromJson(*object.get("umid")->asObject());
}

// One pass over the file feeds both digests, so they describe the same bytes and the file is read
// once.
UniqueModuleIdentifier UniqueModuleIdentifier::fromFile(const std::string& path) {
    sha1_context sha1;
    sha256_context sha256;
    sha1_init(&sha1);
    sha256_init(&sha256);
    const auto read = platform_base::readRegularFile(
        path, kMaxFileSize, kFileBlockSize, [&](const unsigned char* block, std::size_t n) {
            sha1_update(&sha1, block, n);
            sha256_update(&sha256, block, n);
        });
    // A file that ends before the size it had when opened was cut while it was read: its
    // digests would name no version of it.
    if (read.status != platform_base::ReadStatus::complete || read.bytesRead < read.sizeAtOpen) {
        return {};
    }
    // The digest can be fetched only after the final step has padded and closed the context.
    sha1_final(&sha1);
    StaticBufferHash<20> sha1Digest;
    std::memcpy(sha1Digest.data(), sha1_digest(&sha1), 20);
    StaticBufferHash<32> sha256Digest;
    sha256_final(&sha256, sha256Digest.data(), 32);
    return UniqueModuleIdentifier(Sha1Hash(sha1Digest), Sha256Hash(sha256Digest));
}

UniqueModuleIdentifier::Bytes UniqueModuleIdentifier::sha1Bytes() const {
    return bytesOf(sha1_);
}

UniqueModuleIdentifier::Bytes UniqueModuleIdentifier::sha256Bytes() const {
    return bytesOf(sha256_);
}

// One shared digest is enough, even if the other differs. The relation is not transitive: {A,
// none} matches {A, B} and {A, B} matches {none, B}, yet the first and last do not match, so it
// cannot stand in for operator== in a container. An invalid identifier matches nothing, itself
// included.
bool UniqueModuleIdentifier::matches(const UniqueModuleIdentifier& other) const {
    return (sha1_.isValid() && other.sha1_.isValid() && sha1_ == other.sha1_) ||
           (sha256_.isValid() && other.sha256_.isValid() && sha256_ == other.sha256_);
}

std::optional<std::string> UniqueModuleIdentifier::writeHex(bool preferSha1, bool lowerCase) const {
    // With only a SHA-256 held, preferSha1 still yields its 64 digits; the pointer is null only
    // when both parts are absent.
    const auto [data, length] = !preferSha1 && sha256_.isValid()
                                    ? sha256Bytes()
                                    : (sha1_.isValid() ? sha1Bytes() : sha256Bytes());
    if (data == nullptr) {
        return std::nullopt;
    }
    return utils::toHex(data, length, lowerCase, 0);
}

// The caller must have an object open. Both keys are written even for absent parts, since fromJson
// throws on a missing member.
void UniqueModuleIdentifier::toJson(ISerializer& serializer) const {
    serializer << ISerializer::key("sha1");
    writeHashValue(serializer, sha1_);
    serializer << ISerializer::key("sha256");
    writeHashValue(serializer, sha256_);
}

// A member of the serializer, defined with the identifier it writes so that the utility
// library, which the module library builds on, does not depend on it.
void ISerializer::writeHashes(const UniqueModuleIdentifier& identifier) {
    beginObject();
    identifier.toJson(*this);
    endObject();
}

void UniqueModuleIdentifier::writeUmid(ISerializer& serializer) const {
    serializer << ISerializer::key("umid");
    serializer.beginObject();
    toJson(serializer);
    serializer.endObject();
}

std::size_t std::hash<UniqueModuleIdentifier>::operator()(
    const UniqueModuleIdentifier& id) const noexcept {
    namespace dh = utils::digest_hash;
    // Absent parts are skipped, so an identifier with one digest hashes that digest alone; the
    // SHA-1 goes in first, and changing the order would change the values.
    std::uint64_t seed = 0;
    if (id.sha1().isValid()) {
        seed = dh::combine(seed, dh::rangeHash(id.sha1().buffer().data(), 20));
    }
    if (id.sha256().isValid()) {
        seed = dh::combine(seed, dh::rangeHash(id.sha256().buffer().data(), 32));
    }
    return static_cast<std::size_t>(seed);
}

fmt::format_context::iterator fmt::formatter<UniqueModuleIdentifier>::format(
    const UniqueModuleIdentifier& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "sha1: {}, sha256: {}",
                          id.sha1().isValid() ? upperHex(id.sha1()) : "<EMPTY>",
                          id.sha256().isValid() ? upperHex(id.sha256()) : "<EMPTY>");
}

#pragma once
// A module's identity: an optional SHA-1 and an optional SHA-256 of its file. Each part's
// validity flag tells whether that hash is known; an absent part has all bytes zero. An
// identifier with neither part is invalid and identifies nothing.
//
// Two questions are asked of identifiers: operator== (exact: both parts equal, absence
// included; what hash containers use, together with std::hash) and matches (do they name
// the same file: a shared SHA-1 or a shared SHA-256). A plain value, readable from any
// thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"

class ISerializer;
class JsonObject;

class UniqueModuleIdentifier {
public:
    using Bytes = std::pair<const std::uint8_t*, std::size_t>;

    UniqueModuleIdentifier() = default;
    UniqueModuleIdentifier(const Sha1Hash& sha1, const Sha256Hash& sha256)
        : sha1_(sha1), sha256_(sha256) {}

    static UniqueModuleIdentifier fromSha1(const StaticBufferHash<20>& sha1);
    // 40 hex digits: SHA-1 only; 64: SHA-256 only; any other length: invalid. A character
    // that is no hex digit throws the hex decoder's std::runtime_error.
    static UniqueModuleIdentifier fromHexText(const char* text, std::size_t length);
    // Reads the members "sha1" and "sha256" (null or empty text: absent part). Both must
    // exist: a missing one throws JsonParserError, as does a malformed hash text.
    static UniqueModuleIdentifier fromJson(const JsonObject& object);
    // The same on the object held by the member "umid", which must exist and be an object.
    static UniqueModuleIdentifier fromUmidJson(const JsonObject& object);
    // The largest file fromFile identifies (the event-collection library's hasher stops at
    // the same size): a larger one, or a sparse file that claims to be, would hold the
    // caller for seconds.
    static constexpr std::uint64_t kMaxFileSize = 1024ull * 1024 * 1024;
    // fromFile reads and digests the file in blocks of this size.
    static constexpr std::size_t kFileBlockSize = 16384;

    // SHA-1 and SHA-256 of the whole file. Invalid when it cannot be opened, is no regular
    // file (the open never waits: a FIFO or a device gives nothing at once), is larger than
    // kMaxFileSize, or cannot be read to its end: a read that fails, or an end of file before
    // the size the file had when opened, gives no partial digest.
    static UniqueModuleIdentifier fromFile(const std::string& path);

    Sha1Hash& sha1() { return sha1_; }
    const Sha1Hash& sha1() const { return sha1_; }
    Sha256Hash& sha256() { return sha256_; }
    const Sha256Hash& sha256() const { return sha256_; }

    bool isValid() const { return sha1_.isValid() || sha256_.isValid(); }
    // The primary digest is the SHA-1 when present, otherwise the SHA-256; meaningful for
    // valid identifiers only.
    std::size_t hashLength() const { return sha1_.isValid() ? 20 : 32; }
    const std::uint8_t* primaryHashData() const {
        return sha1_.isValid() ? sha1_.buffer().data() : sha256_.buffer().data();
    }
    // (data, 20) or (data, 32) when present, (null, 0) when absent.
    Bytes sha1Bytes() const;
    Bytes sha256Bytes() const;

    bool matches(const UniqueModuleIdentifier& other) const;

    // The SHA-256 when preferSha1 is false and it is present, otherwise the SHA-1, otherwise
    // the SHA-256; nothing for an invalid identifier.
    std::optional<std::string> writeHex(bool preferSha1, bool lowerCase) const;
    // The members "sha1" and "sha256" of the object being written, each the upper-case
    // hex text or null (absent, or all bytes zero).
    void toJson(ISerializer& serializer) const;
    // The member "umid" holding an object with those two members.
    void writeUmid(ISerializer& serializer) const;

    // Equal members are equal bytes (no padding, asserted below), so the identifiers are
    // compared a word at a time. The defaulted operator compared each part through the C
    // library's memcmp, two calls of some 70 instructions together, and is asked for every
    // module cache lookup, loaded-module set and kept ECS process block (callgrind,
    // BM_AgentEventPath/ecs:1, 2,000 processes: the 10,000 comparisons of the ECS process
    // blocks alone 0.70 M instructions and 26 k first-level instruction misses before).
    friend bool operator==(const UniqueModuleIdentifier& a, const UniqueModuleIdentifier& b) {
        constexpr std::size_t kSize = sizeof(UniqueModuleIdentifier);
        static_assert(kSize >= sizeof(std::uint64_t), "compared a word at a time");
        const auto* const left = reinterpret_cast<const unsigned char*>(&a);
        const auto* const right = reinterpret_cast<const unsigned char*>(&b);
        const auto differs = [left, right](std::size_t at) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, left + at, sizeof(x));
            std::memcpy(&y, right + at, sizeof(y));
            return x ^ y;
        };
        std::uint64_t difference = 0;
        for (std::size_t at = 0; at + sizeof(std::uint64_t) <= kSize; at += sizeof(std::uint64_t)) {
            difference |= differs(at);
        }
        // The last word overlaps the one before it when the size is not a multiple of it.
        difference |= differs(kSize - sizeof(std::uint64_t));
        return difference == 0;
    }

private:
    Sha1Hash sha1_;
    Sha256Hash sha256_;
};

static_assert(std::has_unique_object_representations_v<UniqueModuleIdentifier>,
              "an identifier's bytes are its members' alone, which operator== compares");

// Consistent with operator==: 0 for an invalid identifier. Stable across builds.
template <>
struct std::hash<UniqueModuleIdentifier> {
    std::size_t operator()(const UniqueModuleIdentifier& id) const noexcept;
};

// "sha1: {}, sha256: {}", each part in upper-case hex or "<EMPTY>".
template <>
struct fmt::formatter<UniqueModuleIdentifier> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const UniqueModuleIdentifier& id,
                                         fmt::format_context& ctx) const;
};

#pragma once
// UUIDs: parsing, random and name-based generation, the packing of a numeric id into a
// UUID, and TypedUuid, which keeps identities of different kinds apart at compile time.
//
// The value type is boost::uuids::uuid (16 bytes, compared bytewise). Text is accepted as
// 32 hex digits of either case, either all four dashes of the 8-4-4-4-12 form or none, and
// optionally enclosed in "{" "}". Nothing else is accepted: the throwing parser reports
// std::runtime_error "Invalid UUID string at position <n>: <reason>", the try-forms return
// an empty optional. Every function may be called from any thread.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace utils {

boost::uuids::uuid uuidFromString(const char* text, size_t length);
// Reads the wide characters directly; only ASCII digits, dashes and braces count.
boost::uuids::uuid uuidFromString(const wchar_t* text, size_t length);

// Empty for invalid text, and for the nil UUID unless `allowNil` is set.
std::optional<boost::uuids::uuid> tryUuidFromString(const char* text, size_t length, bool allowNil);
std::optional<boost::uuids::uuid> tryUuidFromString(const wchar_t* text, size_t length,
                                                    bool allowNil);
// Empty only for invalid text; the nil UUID is a value.
std::optional<boost::uuids::uuid> tryUuidFromString(const char* text, size_t length);

// A random (version 4) UUID from the operating system's random source. No generator state
// is shared between threads.
boost::uuids::uuid generateUuid();

// The version-5 UUID of `name` in the OID namespace 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
boost::uuids::uuid uuidFromName(std::string_view name);

// Packs a database id and a type byte into a UUID marked as version 4 / RFC 4122 variant:
// bytes 0-5 are the value's bytes 0-5 (least significant first), byte 6 is 0x40, byte 7 the
// value's byte 6, byte 8 is 0x80, byte 9 the value's byte 7, byte 10 `extra`, the rest 0.
boost::uuids::uuid uuidFromNumber(uint64_t value, uint8_t extra);
// The inverse; bytes 6, 8 and 11-15 are not checked. `extra`, when given, gets byte 10.
void numberFromUuid(const boost::uuids::uuid& uuid, uint64_t& value, int* extra = nullptr);
uint64_t numberFromUuid(const boost::uuids::uuid& uuid);

// The word-wise mix that hashes a uuid in containers: the four little-endian 32-bit words of
// its bytes, each added and mixed (multiply by 0xD96AAA55, fold the high half down), then a
// final mix (multiply by 0x7DF954AB, fold), in wrap-around 64-bit arithmetic. Machines and
// external-store process identifiers hash with it, so their values match stored ones.
inline std::uint64_t uuidWordHash(const boost::uuids::uuid& uuid) {
    std::uint64_t r = 0;
    for (std::size_t word = 0; word < 4; ++word) {
        const std::uint8_t* b = uuid.data + 4 * word;
        const std::uint32_t w =
            static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        r += w;
        r *= 0xD96AAA55u;
        r ^= r >> 16;
    }
    r *= 0x7DF954ABu;
    r ^= r >> 16;
    return r;
}

namespace uuidtags {

struct UserTag {};  // console users
struct NodeTag {};  // machines, groups and tenants

// A UUID that only compares with and converts to UUIDs of the same tag. Defaults to nil.
template <class Tag>
class TypedUuid {
public:
    TypedUuid() = default;
    explicit TypedUuid(const boost::uuids::uuid& value) : value_(value) {}

    const boost::uuids::uuid& value() const { return value_; }

    friend bool operator==(const TypedUuid&, const TypedUuid&) = default;
    friend std::strong_ordering operator<=>(const TypedUuid&, const TypedUuid&) = default;

private:
    boost::uuids::uuid value_{};
};

}  // namespace uuidtags
}  // namespace utils

// Writes the 36-character lower-case text and honours the string format options
// (fill, alignment, width, precision, dynamic width and precision), narrow and wide alike.
template <class Tag, class Char>
struct fmt::formatter<utils::uuidtags::TypedUuid<Tag>, Char>
    : fmt::formatter<fmt::basic_string_view<Char>, Char> {
    template <class FormatContext>
    auto format(const utils::uuidtags::TypedUuid<Tag>& id, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        std::array<Char, 36> text{};
        boost::uuids::to_chars(id.value(), text.data());
        return fmt::formatter<fmt::basic_string_view<Char>, Char>::format(
            fmt::basic_string_view<Char>(text.data(), text.size()), ctx);
    }
};

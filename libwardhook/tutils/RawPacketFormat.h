#pragma once
// The raw-packet wire format, shared by the event-collection library, the agent and the
// endpoint product's event batches. A packet is its attributes back to back and nothing
// else (no header, count or padding); each attribute is a little-endian u32 id, a
// little-endian u32 value length (the 8 header bytes not counted) and the value bytes.
// The id's low byte is the value's type code, the rest its attribute number.
//
// Here: the id constants and their names (generated from RawPacketVocabulary.def, the one
// list of them), the byte-order helpers, and the one walk over a packet's attributes that
// every reader uses. A walk never reads outside the bytes it is given: it stops at the
// first attribute whose header or value would run past the end, and what came before is
// used as it is. Everything here is stateless and may be used from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hv {

// Event ids, carried by ATT_EVENT_TYPE.
enum PacketEvents : std::uint32_t {
#define RAWPACKET_EVENT(name, id) name = id,
#include "libwardhook/tutils/RawPacketVocabulary.def"
#undef RAWPACKET_EVENT
};

// Attribute ids: (attribute number << 8) | type code.
enum PacketAttribs : std::uint32_t {
#define RAWPACKET_ATTRIBUTE(name, id) name = id,
#include "libwardhook/tutils/RawPacketVocabulary.def"
#undef RAWPACKET_ATTRIBUTE
};

// How a value is read, from the low byte of its attribute id.
enum class AttributeType : std::uint8_t {
    None = 0,
    NarrowText = 1,  // bytes and one NUL byte
    Text = 2,        // UTF-8 and one NUL byte, or UTF-16LE and one NUL unit (see below)
    Bytes = 3,
    Dword = 4,
    Qword = 5,
    Sha1 = 6,
    Address = 8,  // kAddressValueSize bytes, see below
    NoValue = 9,  // ids that exist in the vocabulary but never carry a value
};

constexpr AttributeType attributeType(std::uint32_t id) {
    return static_cast<AttributeType>(id & 0xFF);
}
// What texts print to name an attribute: the id without its type code.
constexpr std::uint32_t rawPacketAttributeNumber(std::uint32_t id) {
    return id >> 8;
}

struct RawPacketName {
    std::uint32_t id;
    std::string_view name;
};

inline constexpr RawPacketName RawPacketEventNames[] = {
#define RAWPACKET_EVENT(name, id) {id, #name},
#include "libwardhook/tutils/RawPacketVocabulary.def"
#undef RAWPACKET_EVENT
};

inline constexpr RawPacketName RawPacketAttributeNames[] = {
#define RAWPACKET_ATTRIBUTE(name, id) {id, #name},
#include "libwardhook/tutils/RawPacketVocabulary.def"
#undef RAWPACKET_ATTRIBUTE
};

// True when the ids ascend strictly; the lookups below rely on it.
template <std::size_t N>
constexpr bool isStrictlyAscending(const RawPacketName (&table)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (!(table[i - 1].id < table[i].id)) {
            return false;
        }
    }
    return true;
}
static_assert(isStrictlyAscending(RawPacketEventNames), "event ids must ascend");
static_assert(isStrictlyAscending(RawPacketAttributeNames), "attribute ids must ascend");

template <std::size_t N>
constexpr std::string_view findRawPacketName(const RawPacketName (&table)[N], std::uint32_t id,
                                             std::string_view unknown) {
    const RawPacketName* found = std::lower_bound(
        table, table + N, id, [](const RawPacketName& e, std::uint32_t v) { return e.id < v; });
    return found != table + N && found->id == id ? found->name : unknown;
}

constexpr std::string_view rawPacketEventName(std::uint32_t id) {
    return findRawPacketName(RawPacketEventNames, id, "UnknownEvent");
}
constexpr std::string_view rawPacketAttributeName(std::uint32_t id) {
    return findRawPacketName(RawPacketAttributeNames, id, "UnknownAttribute");
}

inline constexpr std::size_t kAttributeHeaderSize = 8;

// Address values (type 8): u16 LE 14 (IPv4) or 26 (IPv6) at 0; u16 LE family at 2;
// port in network byte order at 4; IPv4 address at 6..9; IPv6 address at 10..25; every
// other byte zero.
inline constexpr std::size_t kAddressValueSize = 30;
inline constexpr std::uint16_t kAddressFamilyInet = 2;
inline constexpr std::uint16_t kAddressFamilyInet6 = 30;

// ATT_TIMESTAMP_HI_RESOLUTION counts 100-ns ticks since 1601-01-01 UTC; values below the
// count at 1970-01-01 are invalid.
inline constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

inline std::uint16_t loadLe16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t loadLe32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline std::uint64_t loadLe64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint64_t>(loadLe32(b)) |
           (static_cast<std::uint64_t>(loadLe32(b + 4)) << 32);
}
inline void storeLe32(void* p, std::uint32_t v) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i, v >>= 8) {
        b[i] = static_cast<unsigned char>(v & 0xFF);
    }
}
inline void storeLe64(void* p, std::uint64_t v) {
    storeLe32(p, static_cast<std::uint32_t>(v));
    storeLe32(static_cast<unsigned char*>(p) + 4, static_cast<std::uint32_t>(v >> 32));
}

// One complete attribute as found in a packet; `value` points into the packet.
struct RawAttributeView {
    std::uint32_t id;
    std::uint32_t length;
    const unsigned char* value;
    std::size_t offset;  // of the attribute's header from the start of the packet
};

// Walks the complete attributes of `length` bytes at `data` in order.
class RawAttributeWalker {
public:
    RawAttributeWalker(const void* data, std::size_t length)
        : data_(static_cast<const unsigned char*>(data)), length_(data ? length : 0) {}

    // The next attribute, or nothing at the end or at the first malformed attribute (a
    // header or value running past the end); after that it keeps answering nothing.
    std::optional<RawAttributeView> next() {
        const std::size_t remaining = length_ - position_;
        if (remaining < kAttributeHeaderSize) {
            return std::nullopt;
        }
        const unsigned char* header = data_ + position_;
        const std::uint32_t valueLength = loadLe32(header + 4);
        if (valueLength > remaining - kAttributeHeaderSize) {
            position_ = length_;
            return std::nullopt;
        }
        RawAttributeView view{loadLe32(header), valueLength, header + kAttributeHeaderSize,
                              position_};
        position_ += kAttributeHeaderSize + valueLength;
        return view;
    }

private:
    const unsigned char* data_;
    std::size_t length_;
    std::size_t position_ = 0;
};

// The first attribute with `id` (the whole 32-bit id) among the complete ones.
inline std::optional<RawAttributeView> findRawAttribute(const void* data, std::size_t length,
                                                        std::uint32_t id) {
    RawAttributeWalker walker(data, length);
    while (auto attribute = walker.next()) {
        if (attribute->id == id) {
            return attribute;
        }
    }
    return std::nullopt;
}

}  // namespace hv

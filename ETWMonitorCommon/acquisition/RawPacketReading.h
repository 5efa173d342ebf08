#pragma once
// The reading layer of the packet handlers: finding an attribute of a raw packet and
// turning its value into text, numbers, hashes, times and hardware addresses. Stateless
// free functions; none reads outside an attribute's value.
//
// Text values (type 2) carry UTF-8 or UTF-16LE, told apart by their bytes: a value of 1
// or 2 bytes, or one whose second byte is not 0, is UTF-8 up to its first NUL; any other
// is UTF-16LE up to its first NUL unit. Binary values (type 3) read as text are UTF-16LE
// of exactly length / 2 units. Text that does not decode reads as empty.
//
// "require" reads throw MissingRawPacketProperties naming the attribute when it is absent.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/MissingRawPacketProperties.h"
#include "libwardhook/tutils/CRawPacket.h"
#include "libwardhook/tutils/RawPacketFormat.h"

using hv::rawPacketAttributeName;
using hv::rawPacketAttributeNumber;
using hv::rawPacketEventName;

// One attribute of a packet; `data` points into the packet.
struct RawPacketAttribute {
    hv::PacketAttribs id;
    const unsigned char* data;
    std::uint32_t length;
};

// Finds attributes in one packet, which it borrows; the first attribute with an id wins,
// and a malformed attribute hides itself and everything after it.
// The packet must not change while a reader holds it.
class RawPacketReader {
public:
    // The packet's first attributes are listed at once: every packet the parser reads is asked
    // for its high-resolution time, which few carry, so the walk to its end came anyway, a find
    // at a time (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: making the 6,800
    // packets' contexts, with their two time reads, 2.05 M instructions listed as far as the
    // finds walked, 1.43 M listed at once; the delivering thread 23.12 M to 22.37 M).
    explicit RawPacketReader(const CRawPacket& packet) : packet_(packet) { listAhead(); }

    // The first listed attribute of an id's slot answers in place, without a call, as most of
    // the 62,000 finds of the replay stream do (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the finds and the 4-byte reads 2.69 M instructions before; the delivering
    // thread without the consumers behind the parser 20.73 M to 20.35 M). So does an id that
    // no attribute of a packet listed to its end has. Inlined even where the compiler would
    // keep a copy of its own, as it did in the larger units for the reads every packet makes
    // (callgrind as above: with the 4-byte reads the delivering thread 20.65 M to 20.25-20.35 M,
    // for 8 KB more code).
    [[gnu::always_inline]] std::optional<RawPacketAttribute> find(hv::PacketAttribs id) const {
        const auto wanted = static_cast<std::uint32_t>(id);
        const std::uint8_t first = firstInSlot_[slotOf(wanted)];
        if (first != 0 && listed_[first - 1U].id == wanted) {
            return RawPacketAttribute{id, listed_[first - 1U].data, listed_[first - 1U].length};
        }
        if (first == 0 && walkedAll_) {
            return std::nullopt;
        }
        return findFurther(id, first);
    }
    const CRawPacket& packet() const { return packet_; }

private:
    // The rest of find: the slot's later attributes, then the packet's unlisted ones.
    std::optional<RawPacketAttribute> findFurther(hv::PacketAttribs id, std::uint8_t first) const;

    // The packet's first attributes in order: a handler asks its packet for some eight
    // attributes, and walking the headers from the start for each was the parser's own largest
    // cost (callgrind, 400 processes: 52,000 finds 3.17 M to 2.29 M).
    struct Listed {
        std::uint32_t id;
        std::uint32_t length;
        const unsigned char* data;
    };
    // Lists attributes until the list is full or the packet ends.
    void listAhead();

    static constexpr std::size_t kListed = 24;
    static constexpr unsigned kSlotBits = 6;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // The id's top bits multiplied: the vocabulary's ids differ in their higher attribute
    // numbers, which the low bits of the number and the type code alone left to collide (1,233
    // pairs of its 195 ids in one slot, 283 multiplied; the replay stream's snapshot id shared its
    // slot with the paths and the process ids of most packets: callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes, the finds past a slot's first attribute 0.26 M instructions before,
    // 0.03 M after; the delivering thread 19.66 M to 19.18 M, the whole path 61.89 M to 61.42 M).
    static std::size_t slotOf(std::uint32_t id) {
        return static_cast<std::uint32_t>(id * 0x9E3779B1U) >> (32U - kSlotBits);
    }

    const CRawPacket& packet_;
    std::array<Listed, kListed> listed_;
    // By slotOf of an id, one more than the place of the first listed attribute whose id has
    // that slot; 0 for none.
    std::array<std::uint8_t, kSlots> firstInSlot_{};
    std::uint8_t listedCount_ = 0;
    // The list holds all of the packet's attributes (up to its first malformed one).
    bool walkedAll_ = false;
};

// A hardware address: the six bytes as one number, first byte most significant.
struct RawPacketMacAddress {
    std::uint64_t address = 0;
    std::uint8_t marker = 0;
};

// The bytes up to the first NUL (all of them when there is none).
std::string_view rawPacketNarrowUpToNul(const unsigned char* bytes, std::size_t length);
// `units` UTF-16LE units from unaligned bytes, stopping before a NUL unit when asked.
std::u16string rawPacketUtf16Units(const unsigned char* bytes, std::size_t units, bool stopAtNul);

// Type 3: exactly `length` bytes; other types: up to the first NUL.
void readRawPacketNarrowText(const RawPacketAttribute& attribute, std::string& text);
void readRawPacketText(const RawPacketAttribute& attribute, std::wstring& text);
// readRawPacketText, lower-cased with the C library's wide mapping.
void readRawPacketLowerText(const RawPacketAttribute& attribute, std::wstring& text);

// False (output untouched) for a value of another length; the detection id of
// ATT_DETECTION_EVENT_ID reads as 16 zero bytes from a value of any other length.
bool readRawPacketMacAddress(const RawPacketAttribute& attribute, RawPacketMacAddress& address);
bool readRawPacketDetectionGuid(const RawPacketAttribute& attribute,
                                std::array<std::uint8_t, 16>& guid);
bool readRawPacketSha1(const RawPacketAttribute& attribute, std::array<std::uint8_t, 20>& hash);
bool readRawPacketSha256(const RawPacketAttribute& attribute, std::array<std::uint8_t, 32>& hash);
bool readRawPacketMd5(const RawPacketAttribute& attribute, std::array<std::uint8_t, 16>& hash);
// A 4-byte value; nothing when absent or of another length. Inline with find: every packet
// reads its type, snapshot and process this way.
[[gnu::always_inline]] inline std::optional<std::uint32_t> readRawPacketDword(
    const RawPacketReader& reader, hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute || attribute->length != 4) {
        return std::nullopt;
    }
    return hv::loadLe32(attribute->data);
}
// Throws MissingRawPacketProperties naming `id`: the require reads' rare way out, kept apart so
// that their found value reads inline.
[[noreturn, gnu::cold]] void throwMissingRawPacketProperty(hv::PacketAttribs id);
// Also throws when the value is not 4 bytes long.
[[gnu::always_inline]] inline std::uint32_t requireRawPacketDword(const RawPacketReader& reader,
                                                                  hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute || attribute->length != 4) {
        throwMissingRawPacketProperty(id);
    }
    return hv::loadLe32(attribute->data);
}
// An 8-byte value; throws when absent or of another length. Inline with find, as a call cost
// more than the read (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the connections'
// 3,600 ids and counts 94 k instructions as calls; the four connection handlers 2.06 M to
// 2.01 M, the delivering thread 18.28 M to 18.22 M, the whole path 57.12 M to 57.04 M).
[[gnu::always_inline]] inline std::uint64_t requireRawPacketQword(const RawPacketReader& reader,
                                                                  hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute || attribute->length != 8) {
        throwMissingRawPacketProperty(id);
    }
    return hv::loadLe64(attribute->data);
}
// A 4-byte value: true when it is not 0.
bool readRawPacketFlag(const RawPacketAttribute& attribute, bool& flag);

// An 8-byte non-zero value as 100-ns ticks since 1601 (`fileTime`, before 1970 fails) or
// as seconds since 1970 (beyond what a time point can hold fails). Inline with find: every
// packet is asked for both its times, and most carry neither.
inline bool readRawPacketTime(const RawPacketReader& reader, hv::PacketAttribs id,
                              utils::TimePoint& time, bool fileTime) {
    const auto attribute = reader.find(id);
    if (!attribute || attribute->length != 8) {
        return false;
    }
    const std::uint64_t value = hv::loadLe64(attribute->data);
    if (value == 0) {
        return false;
    }
    if (fileTime) {
        const auto converted = utils::fromFileTime(value);
        if (!converted) {
            return false;
        }
        time = *converted;
        return true;
    }
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
        std::numeric_limits<std::int64_t>::max() / utils::kMicrosecondsPerSecond);
    if (value > kMaxSeconds) {
        return false;
    }
    time = utils::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(value)));
    return true;
}

std::wstring requireRawPacketText(const RawPacketReader& reader, hv::PacketAttribs id);
std::wstring requireRawPacketLowerText(const RawPacketReader& reader, hv::PacketAttribs id);
// Also throws when the value is not 4 bytes long.
bool requireRawPacketFlag(const RawPacketReader& reader, hv::PacketAttribs id);
// Stores the lower-cased text; leaves `text` as it was when the attribute is absent.
void readRawPacketLowerTextInto(const RawPacketReader& reader, hv::PacketAttribs id,
                                std::optional<std::wstring>& text);
// The text cut to `maximum` characters (a negative maximum keeps it whole), lower-cased
// when asked; nothing when the attribute is absent.
std::optional<std::wstring> readRawPacketTextLimited(const RawPacketReader& reader,
                                                     hv::PacketAttribs id, int maximum,
                                                     bool lowerCase);
std::wstring requireRawPacketTextLimited(const RawPacketReader& reader, hv::PacketAttribs id,
                                         int maximum, bool lowerCase);

#include "ETWMonitorCommon/acquisition/RawPacketReading.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace {

template <std::size_t N>
bool readExact(const RawPacketAttribute& attribute, std::array<std::uint8_t, N>& out) {
    if (attribute.length != N) {
        return false;
    }
    std::memcpy(out.data(), attribute.data, N);
    return true;
}

RawPacketAttribute requireAttribute(const RawPacketReader& reader, hv::PacketAttribs id) {
    auto attribute = reader.find(id);
    if (!attribute) {
        throw MissingRawPacketProperties({id});
    }
    return *attribute;
}

std::wstring limited(std::wstring text, int maximum, bool lowerCase) {
    if (maximum >= 0 && text.size() > static_cast<std::size_t>(maximum)) {
        text.resize(static_cast<std::size_t>(maximum));
    }
    return lowerCase ? utils::toLower(std::move(text)) : text;
}

// The units widened straight into `text`, as utf16ToWide widens text without surrogates:
// false when a surrogate turns up, which only the converter pairs. Reading a path through a
// UTF-16 copy and a second widened copy took 4.0 M of the 159.1 M instructions of the event
// path with ECS on (callgrind, 400 processes of the replay stream); widened in place, 1.8 M of
// 157.0 M.
bool widenRawPacketUtf16(const unsigned char* bytes, std::size_t units, bool stopAtNul,
                         std::wstring& text) {
    text.resize(units);
    std::size_t count = 0;
#if defined(__SSE2__)
    // Eight units at a time while none of them ends the text or is a surrogate, then the unit
    // at a time from the first group that holds one (callgrind, BM_AgentEventPath/ecs:1 over
    // 400 processes: the 908 paths' texts read 0.34 M instructions before, 0.25 M after; the
    // delivering thread 19.38 M to 19.30 M). The units are little-endian, as the host is.
    static_assert(sizeof(wchar_t) == 4, "a unit widens to four bytes");
    wchar_t* out = text.data();
    const __m128i zero = _mm_setzero_si128();
    const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    for (; units - count >= 8; count += 8) {
        const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * count));
        __m128i stop = _mm_cmpeq_epi16(_mm_and_si128(group, surrogateBits), surrogate);
        if (stopAtNul) {
            stop = _mm_or_si128(stop, _mm_cmpeq_epi16(group, zero));
        }
        if (_mm_movemask_epi8(stop) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), _mm_unpacklo_epi16(group, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count + 4),
                         _mm_unpackhi_epi16(group, zero));
    }
#endif
    for (; count < units; ++count) {
        const std::uint16_t unit = hv::loadLe16(bytes + 2 * count);
        if (stopAtNul && unit == 0) {
            break;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            return false;
        }
        text[count] = static_cast<wchar_t>(unit);
    }
    text.resize(count);
    return true;
}

void readRawPacketUtf16Text(const unsigned char* bytes, std::size_t units, bool stopAtNul,
                            std::wstring& text) {
    if (!widenRawPacketUtf16(bytes, units, stopAtNul, text)) {
        text = utils::utf16ToWide(rawPacketUtf16Units(bytes, units, stopAtNul));
    }
}

}  // namespace

std::u16string rawPacketUtf16Units(const unsigned char* bytes, std::size_t units, bool stopAtNul) {
    std::u16string text;
    text.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(hv::loadLe16(bytes + 2 * i));
        if (stopAtNul && unit == u'\0') {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

std::string_view rawPacketNarrowUpToNul(const unsigned char* bytes, std::size_t length) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    const void* nul = length != 0 ? std::memchr(text, '\0', length) : nullptr;
    return {text, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                                 : length};
}

void RawPacketReader::listAhead() {
    // The walk of RawAttributeWalker over locals, stored once at the end: the list's count and
    // the walker's place kept in the reader's members were read again after every store to a
    // slot, as a byte may alias them (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // 6,800 packets' lists 0.75 M instructions before, 0.68 M after).
    const unsigned char* at = packet_.GetData();
    std::size_t remaining = at != nullptr ? static_cast<std::size_t>(packet_.GetLength()) : 0;
    std::size_t count = 0;
    bool walkedAll = false;
    while (count < kListed) {
        if (remaining < hv::kAttributeHeaderSize) {
            walkedAll = true;
            break;
        }
        const std::uint32_t length = hv::loadLe32(at + 4);
        if (length > remaining - hv::kAttributeHeaderSize) {
            walkedAll = true;
            break;
        }
        const std::uint32_t id = hv::loadLe32(at);
        std::uint8_t& slot = firstInSlot_[slotOf(id)];
        if (slot == 0) {
            slot = static_cast<std::uint8_t>(count + 1);
        }
        listed_[count++] = Listed{id, length, at + hv::kAttributeHeaderSize};
        at += hv::kAttributeHeaderSize + length;
        remaining -= hv::kAttributeHeaderSize + length;
    }
    listedCount_ = static_cast<std::uint8_t>(count);
    walkedAll_ = walkedAll;
}

std::optional<RawPacketAttribute> RawPacketReader::findFurther(hv::PacketAttribs id,
                                                               std::uint8_t first) const {
    // The first with the id wins, as in the packet's own search: an earlier one would have
    // taken the slot. Past a listed attribute of another id in the slot, the rest are searched
    // in order (a chain per slot cost more to keep while walking than it saved: the delivering
    // thread without its consumers 20.35 M instructions with the scan, 20.70 M with chains).
    const auto wanted = static_cast<std::uint32_t>(id);
    if (first != 0) {
        for (std::size_t i = first; i < listedCount_; ++i) {
            if (listed_[i].id == wanted) {
                return RawPacketAttribute{id, listed_[i].data, listed_[i].length};
            }
        }
    }
    // Not among those listed: past a full list, the packet's own search.
    if (walkedAll_) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    const unsigned char* data = packet_.GetAttribute(id, &length);
    if (data == nullptr) {
        return std::nullopt;
    }
    return RawPacketAttribute{id, data, length};
}

void readRawPacketNarrowText(const RawPacketAttribute& attribute, std::string& text) {
    if (hv::attributeType(attribute.id) == hv::AttributeType::Bytes) {
        text.assign(reinterpret_cast<const char*>(attribute.data), attribute.length);
    } else {
        text = rawPacketNarrowUpToNul(attribute.data, attribute.length);
    }
}

void readRawPacketText(const RawPacketAttribute& attribute, std::wstring& text) {
    const std::size_t length = attribute.length;
    if (hv::attributeType(attribute.id) == hv::AttributeType::Bytes) {
        readRawPacketUtf16Text(attribute.data, length / 2, false, text);
    } else if (length == 0) {
        text.clear();
    } else if (length <= 2 || attribute.data[1] != 0) {
        text = utils::utf8ToWide(rawPacketNarrowUpToNul(attribute.data, length));
    } else {
        readRawPacketUtf16Text(attribute.data, length / 2, true, text);
    }
}

void readRawPacketLowerText(const RawPacketAttribute& attribute, std::wstring& text) {
    readRawPacketText(attribute, text);
    text = utils::toLower(std::move(text));
}

bool readRawPacketMacAddress(const RawPacketAttribute& attribute, RawPacketMacAddress& address) {
    if (attribute.length != 6) {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        value = (value << 8) | attribute.data[i];
    }
    address.address = value;
    address.marker = 0;
    return true;
}

bool readRawPacketDetectionGuid(const RawPacketAttribute& attribute,
                                std::array<std::uint8_t, 16>& guid) {
    if (readExact(attribute, guid)) {
        return true;
    }
    if (attribute.id == hv::ATT_DETECTION_EVENT_ID) {
        guid.fill(0);
        return true;
    }
    return false;
}

bool readRawPacketSha1(const RawPacketAttribute& attribute, std::array<std::uint8_t, 20>& hash) {
    return readExact(attribute, hash);
}
bool readRawPacketSha256(const RawPacketAttribute& attribute, std::array<std::uint8_t, 32>& hash) {
    return readExact(attribute, hash);
}
bool readRawPacketMd5(const RawPacketAttribute& attribute, std::array<std::uint8_t, 16>& hash) {
    return readExact(attribute, hash);
}

void throwMissingRawPacketProperty(hv::PacketAttribs id) {
    throw MissingRawPacketProperties({id});
}

bool readRawPacketFlag(const RawPacketAttribute& attribute, bool& flag) {
    if (attribute.length != 4) {
        return false;
    }
    flag = hv::loadLe32(attribute.data) != 0;
    return true;
}

std::wstring requireRawPacketText(const RawPacketReader& reader, hv::PacketAttribs id) {
    std::wstring text;
    readRawPacketText(requireAttribute(reader, id), text);
    return text;
}

std::wstring requireRawPacketLowerText(const RawPacketReader& reader, hv::PacketAttribs id) {
    std::wstring text;
    readRawPacketLowerText(requireAttribute(reader, id), text);
    return text;
}

bool requireRawPacketFlag(const RawPacketReader& reader, hv::PacketAttribs id) {
    bool flag = false;
    if (!readRawPacketFlag(requireAttribute(reader, id), flag)) {
        throw MissingRawPacketProperties({id});
    }
    return flag;
}

void readRawPacketLowerTextInto(const RawPacketReader& reader, hv::PacketAttribs id,
                                std::optional<std::wstring>& text) {
    if (const auto attribute = reader.find(id)) {
        std::wstring value;
        readRawPacketLowerText(*attribute, value);
        text = std::move(value);
    }
}

std::optional<std::wstring> readRawPacketTextLimited(const RawPacketReader& reader,
                                                     hv::PacketAttribs id, int maximum,
                                                     bool lowerCase) {
    const auto attribute = reader.find(id);
    if (!attribute) {
        return std::nullopt;
    }
    std::wstring text;
    readRawPacketText(*attribute, text);
    return limited(std::move(text), maximum, lowerCase);
}

std::wstring requireRawPacketTextLimited(const RawPacketReader& reader, hv::PacketAttribs id,
                                         int maximum, bool lowerCase) {
    std::wstring text;
    readRawPacketText(requireAttribute(reader, id), text);
    return limited(std::move(text), maximum, lowerCase);
}

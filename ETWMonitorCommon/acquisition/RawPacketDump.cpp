#include "ETWMonitorCommon/acquisition/RawPacketDump.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace {

// The first N bytes of the value, zero-padded when it is shorter.
template <std::size_t N>
std::array<unsigned char, N> padded(const hv::RawAttributeView& attribute) {
    std::array<unsigned char, N> bytes{};
    std::memcpy(bytes.data(), attribute.value, std::min<std::size_t>(attribute.length, N));
    return bytes;
}

// Narrow text when the second byte says so (or there is no second byte); otherwise UTF-16LE
// up to its NUL unit, printed as UTF-8.
std::string textValue(const hv::RawAttributeView& attribute) {
    if (attribute.length == 1 || (attribute.length > 1 && attribute.value[1] != 0)) {
        return std::string(rawPacketNarrowUpToNul(attribute.value, attribute.length));
    }
    return utils::utf16ToUtf8(rawPacketUtf16Units(attribute.value, attribute.length / 2, true));
}

void dumpAttribute(std::FILE* out, const hv::RawAttributeView& attribute) {
    const std::string_view name = hv::rawPacketAttributeName(attribute.id);
    const std::uint32_t number = hv::rawPacketAttributeNumber(attribute.id);
    switch (hv::attributeType(attribute.id)) {
        case hv::AttributeType::NarrowText:
            fmt::print(out, " {}({:#010x}): {}\n", name, number,
                       rawPacketNarrowUpToNul(attribute.value, attribute.length));
            break;
        case hv::AttributeType::Text:
            fmt::print(out, " {}({:#010x}): {}\n", name, number, textValue(attribute));
            break;
        case hv::AttributeType::Bytes:
        case hv::AttributeType::Sha1:
            fmt::print(out, " {}({:#010x}): {}\n", name, number,
                       utils::toHex(attribute.value, attribute.length, false, 0));
            break;
        case hv::AttributeType::Dword:
            fmt::print(out, " {}({:#010x}): {:#010x}\n", name, number,
                       hv::loadLe32(padded<4>(attribute).data()));
            break;
        case hv::AttributeType::Qword:
            fmt::print(out, " {}({:#010x}): {:#018x}\n", name, number,
                       hv::loadLe64(padded<8>(attribute).data()));
            break;
        case hv::AttributeType::Address: {
            const auto bytes = padded<hv::kAddressValueSize>(attribute);
            const unsigned port = (static_cast<unsigned>(bytes[4]) << 8) | bytes[5];
            if (hv::loadLe16(bytes.data() + 2) == hv::kAddressFamilyInet) {
                fmt::print(out, " {}({:#010x}) v4: {}.{}.{}.{}:{}\n", name, number, bytes[6],
                           bytes[7], bytes[8], bytes[9], port);
            } else {
                fmt::print(out, " {}({:#010x}) v6: {}:{}\n", name, number,
                           utils::toHex(bytes.data() + 10, 16, false, 0), port);
            }
            break;
        }
        default:
            fmt::print(out, " unknown attr {:#010x}({})\n", number, attribute.id);
            break;
    }
}

}  // namespace

void dumpRawPacket(const CRawPacket& packet, std::uint32_t eventType, std::FILE* out) {
    fmt::print(out, "Event {}({:#010x})\n", hv::rawPacketEventName(eventType), eventType);
    hv::RawAttributeWalker walker(packet.GetData(), static_cast<std::size_t>(packet.GetLength()));
    while (const auto attribute = walker.next()) {
        dumpAttribute(out, *attribute);
    }
    fmt::print(out, "\n");
}

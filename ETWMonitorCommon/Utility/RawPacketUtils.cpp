#include "ETWMonitorCommon/Utility/RawPacketUtils.h"

#include <chrono>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace utils::rawpackets {

std::optional<std::string> processDllsName(int value) {
    for (const auto& [name, mode] : ProcessDllsStringToEnum) {
        if (mode == value) {
            return wideToUtf8(name);
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> toBytes(const CBuffer& buffer) {
    const unsigned char* data = buffer.GetData();
    return data != nullptr ? std::vector<std::uint8_t>(data, data + buffer.GetLength())
                           : std::vector<std::uint8_t>();
}

void appendAttributes(const std::vector<std::uint8_t>& bytes, CRawPacket& target) {
    // The packet class's copy already stops at the first incomplete attribute.
    target.CopyAttributes(CRawPacket(bytes.data(), bytes.size()));
}

bool addTimestamp(CRawPacket& target, TimePoint time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    if (!target.AddAttributeQword(hv::ATT_TIMESTAMP, static_cast<std::uint64_t>(seconds.count()))) {
        return false;
    }
    const auto ticks = toFileTime(time);
    return ticks && target.AddAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, *ticks);
}

}  // namespace utils::rawpackets

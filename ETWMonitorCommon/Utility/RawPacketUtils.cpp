#include "ETWMonitorCommon/Utility/RawPacketUtils.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils::rawpackets {

std::optional<std::string> processDllsName(int value) {
    for (const auto& [name, mode] : ProcessDllsStringToEnum) {
        if (mode == value) {
            return wideToUtf8(name);
        }
    }
    return std::nullopt;
}

}  // namespace utils::rawpackets

#include "ETWMonitorCommon/Utility/HardwareInfo.h"

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

HardwareInfo readHardwareInfo() {
    std::optional<std::string> osName = machine_data::readOsProductName();
    if (!osName) {
        return {};
    }
    const std::optional<std::wstring> architecture = machine_data::machineArchitecture();
    return HardwareInfo(std::move(*osName),
                        architecture ? utils::wideToUtf8(*architecture) : std::string(),
                        static_cast<std::uint32_t>(machine_data::physicalMemoryMiB()));
}

#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

// As a 4-byte wchar_t stores the name on the target.
std::string hostNameTelemetryDigest(std::wstring_view name) {
    std::vector<std::uint8_t> units;
    units.reserve(name.size() * 4);
    for (const wchar_t c : name) {
        const auto value = static_cast<std::uint32_t>(c);
        for (int shift = 0; shift < 32; shift += 8) {
            units.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, units.data(), units.size());
    sha1_final(&context);
    return utils::toHex(sha1_digest(&context), 20, true, '\0');
}

telemetry::TelemetryClientIdentification makeTelemetryClientIdentification(
    const ConfigurationManager* configuration) {
    if (configuration != nullptr && configuration->getBool(L"Server.Cloud", false)) {
        if (const auto uuid = configuration->getOptionalString(L"ZoaServer.HvUuid")) {
            return {ApplicationKind::Server, utils::wideToUtf8(*uuid)};
        }
    }
    const std::wstring name = machine_data::hostName().value_or(L"_UnknownMachineName_");
    return {ApplicationKind::Server, hostNameTelemetryDigest(name)};
}

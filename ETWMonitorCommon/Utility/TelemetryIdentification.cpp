#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "_UnknownMachineName_";
    }
    return name;
}

}  // namespace

TelemetryClientIdentification makeTelemetryClientIdentification() {
    const std::wstring name = utils::utf8ToWide(hostName());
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
    return {1, utils::toHex(sha1_digest(&context), 20, true, '\0')};
}

#pragma once
// Who a telemetry client speaks for: the application it runs in and the machine as the
// telemetry service knows it. The server's identification needs nothing but the optional
// configuration, so the file log's header prints it too; the agent's comes from the
// machine-state manager and is made where the agent's client is built.

#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"

class ConfigurationManager;

namespace telemetry {

struct TelemetryClientIdentification {
    ApplicationKind application = ApplicationKind::Agent;
    std::string machineId;
};

}  // namespace telemetry

// The server's identification. With a configuration whose "Server.Cloud" is true and that
// holds "ZoaServer.HvUuid" (even empty), the machine id is that text; otherwise it is the
// lower-case hex SHA-1 of the host name's UTF-32LE code units (of "_UnknownMachineName_"
// when the host name cannot be read), so it stays the same across restarts without being
// the name itself. Never fails; `configuration` may be null.
telemetry::TelemetryClientIdentification makeTelemetryClientIdentification(
    const ConfigurationManager* configuration);

// The lower-case hex SHA-1 of the name's code units, 4 bytes each, little-endian.
std::string hostNameTelemetryDigest(std::wstring_view name);

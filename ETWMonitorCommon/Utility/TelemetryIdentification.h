#pragma once
// How a telemetry client names the machine it runs on. Only the identification that
// needs no configuration lives here (the file log's header prints it); the configured
// ones belong to the telemetry client.

#include <string>

struct TelemetryClientIdentification {
    int kind = 0;
    std::string identifier;
};

// Kind 1 and the lower-case hex SHA-1 of the host name as UTF-32LE code units (of
// "_UnknownMachineName_" when the host name cannot be read). Never fails.
TelemetryClientIdentification makeTelemetryClientIdentification();

#pragma once
// The agent's telemetry, built once at start-up: a client that the metric-recording
// components receive, and the channel stack that delivers its documents. Depending on
// `Common.DumpTelemetry` the periodic channel sends to the server (Disabled), to the dump
// file and the server (DumpAndSend), or to the dump file only (DumpOnly). With
// `Common.Telemetry` off both are dummies and no thread runs.
//
// Errors while building propagate to the caller. The channel holds the client by a plain
// pointer: destroy the channel first (TelemetrySetup's member order does).

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

class ConfigurationManager;
class IMachineStateManager;
class IReporting;

namespace cloudutils {
class ICloudUtils;
}

struct TelemetrySetup {
    std::unique_ptr<telemetry::ITelemetryClient> client;
    std::unique_ptr<telemetry::ITelemetryChannel> channel;
};

// `Common.DumpTelemetry` and `Common.DumpTelemetryMode` values.
enum TelemetryDumpKind : std::int32_t { kDumpDisabled = 0, kDumpAndSend = 1, kDumpOnly = 2 };
enum TelemetryDumpMode : std::int32_t { kDumpTruncate = 0, kDumpAppend = 1 };

// Every pointer is borrowed and must outlive the result; `machineState` and `cloud` are
// handed to the agent's client and the forwarder.
TelemetrySetup createAgentTelemetry(IReporting* reporting,
                                    const ConfigurationManager* configuration,
                                    IMachineStateManager* machineState,
                                    cloudutils::ICloudUtils* cloud);

// The forwarder, wrapped for dumping and, with `periodic`, in a periodic channel over
// `client`, whose upload thread starts at once.
std::unique_ptr<telemetry::ITelemetryChannel> createAgentTelemetryChannel(
    IReporting* reporting, const ConfigurationManager* configuration,
    telemetry::ITelemetryClient* client, IMachineStateManager* machineState, bool periodic);

// `channel` unchanged, chained after a dump file, or replaced by the dump file, as
// `Common.DumpTelemetry` says; the file is `Common.DumpTelemetryFilename`, by default
// "telemetry_server.log" in the data folder. The file channel logs its failures to
// `reporting`.
std::unique_ptr<telemetry::ITelemetryChannel> wrapWithTelemetryDump(
    std::unique_ptr<telemetry::ITelemetryChannel> channel,
    const ConfigurationManager* configuration, IReporting* reporting = nullptr);

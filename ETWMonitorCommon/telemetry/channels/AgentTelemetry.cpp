#include "ETWMonitorCommon/telemetry/channels/AgentTelemetry.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientAgent.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannelPeriodic.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"

namespace {

using DumpName = std::pair<std::wstring_view, std::int32_t>;
constexpr std::array<DumpName, 3> kTelemetryDumpKinds = {{
    {L"Disabled", kDumpDisabled},
    {L"DumpAndSend", kDumpAndSend},
    {L"DumpOnly", kDumpOnly},
}};
constexpr std::array<DumpName, 2> kTelemetryDumpModes = {{
    {L"Truncate", kDumpTruncate},
    {L"Append", kDumpAppend},
}};

}  // namespace

TelemetrySetup createAgentTelemetry(IReporting* reporting,
                                    const ConfigurationManager* configuration,
                                    IMachineStateManager* machineState,
                                    cloudutils::ICloudUtils* cloud) {
    TelemetrySetup setup;
    if (configuration->getBool(L"Common.Telemetry", true)) {
        setup.client =
            telemetry::createTelemetryClientAgent(reporting, cloud, machineState, configuration);
        setup.channel = createAgentTelemetryChannel(reporting, configuration, setup.client.get(),
                                                    machineState, true);
    } else {
        setup.client = std::make_unique<telemetry::TelemetryClientDummy>(ApplicationKind::Agent);
        setup.channel = std::make_unique<telemetry::TelemetryChannelDummy>();
    }
    return setup;
}

std::unique_ptr<telemetry::ITelemetryChannel> createAgentTelemetryChannel(
    IReporting* reporting, const ConfigurationManager* configuration,
    telemetry::ITelemetryClient* client, IMachineStateManager* machineState, bool periodic) {
    auto channel = wrapWithTelemetryDump(std::make_unique<telemetry::TelemetryChannelForwarder>(
                                             reporting, configuration, machineState),
                                         configuration, reporting);
    if (periodic) {
        channel = std::make_unique<telemetry::TelemetryChannelPeriodic>(reporting, configuration,
                                                                        client, std::move(channel));
    }
    return channel;
}

std::unique_ptr<telemetry::ITelemetryChannel> wrapWithTelemetryDump(
    std::unique_ptr<telemetry::ITelemetryChannel> channel,
    const ConfigurationManager* configuration, IReporting* reporting) {
    const std::string path =
        configuration
            ->getPath(L"Common.DumpTelemetryFilename",
                      fmt::format("{}/telemetry_server.log", configuration->getAppDataDir()))
            .string();
    const std::int32_t kind =
        configuration->getEnum(L"Common", L"DumpTelemetry", kDumpDisabled, kTelemetryDumpKinds);
    const bool append = configuration->getEnum(L"Common", L"DumpTelemetryMode", kDumpTruncate,
                                               kTelemetryDumpModes) == kDumpAppend;
    switch (kind) {
        case kDumpAndSend:
            return std::make_unique<telemetry::TelemetryChannelChainer>(
                std::make_unique<telemetry::TelemetryChannelFile>(path, append, reporting),
                std::move(channel));
        case kDumpOnly:
            return std::make_unique<telemetry::TelemetryChannelFile>(path, append, reporting);
        default:
            return channel;
    }
}

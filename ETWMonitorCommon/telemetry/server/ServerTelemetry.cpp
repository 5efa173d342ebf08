/*
 * Builds the server's telemetry client and channel from the configuration. createServerTelemetry
 * chooses between the real pair and dummies, and createServerTelemetryChannel stacks the real
 * channel from the inside out: service, dump wrapper, periodic wrapper.
 */
#include "ETWMonitorCommon/telemetry/server/ServerTelemetry.h"

#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/telemetry/TelemetryClientDummy.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannelPeriodic.h"
#include "ETWMonitorCommon/telemetry/channels/TelemetryChannels.h"
#include "ETWMonitorCommon/telemetry/server/ServerTelemetryCollectors.h"

TelemetrySetup createServerTelemetry(IReporting* reporting,
                                     const ConfigurationManager* configuration,
                                     da::IDataAccessFactory* dataAccess,
                                     cloudutils::ICloudUtils* cloud,
                                     dbc::IStatementsStatisticsManager* statistics,
                                     IModuleInfoCache* moduleCache, EDbmsType dbms) {
    TelemetrySetup setup;
    // A missing setting counts as on.
    if (configuration->getBool(L"Common.Telemetry", true)) {
        // The client must exist before the channel, which receives its raw pointer and may use it
        // from the upload thread straight away.
        setup.client = telemetry::createTelemetryClientServer(
            reporting, dataAccess, cloud, configuration, statistics, moduleCache, dbms);
        setup.channel = createServerTelemetryChannel(reporting, configuration, dataAccess,
                                                     setup.client.get(), true);
    } else {
        // Dummies rather than null pointers, so both members are set in either case.
        setup.client = std::make_unique<telemetry::TelemetryClientDummy>(ApplicationKind::Server);
        setup.channel = std::make_unique<telemetry::TelemetryChannelDummy>();
    }
    return setup;
}

std::unique_ptr<telemetry::ITelemetryChannel> createServerTelemetryChannel(
    IReporting* reporting, const ConfigurationManager* configuration,
    da::IDataAccessFactory* dataAccess, telemetry::ITelemetryClient* client, bool periodic) {
    // Dumping sits inside the periodic wrapper, so what the upload thread sends passes through the
    // dump settings as well.
    auto channel = wrapWithTelemetryDump(
        std::make_unique<telemetry::TelemetryChannelVantor>(reporting, configuration, dataAccess),
        configuration, reporting);
    if (periodic) {
        // The finished stack moves into the periodic channel, which then takes its place in the
        // same variable.
        channel = std::make_unique<telemetry::TelemetryChannelPeriodic>(reporting, configuration,
                                                                        client, std::move(channel));
    }
    return channel;
}

#pragma once
// The server's telemetry, built once by the server's data layer: a client with the database
// collectors and the channel stack to the maker's telemetry service, which sends only once
// the server has enough clients. By `Common.DumpTelemetry` the periodic channel sends to the
// service (Disabled), to the dump file and the service (DumpAndSend), or to the dump file
// only (DumpOnly). With `Common.Telemetry` off both are dummies and no thread runs.
//
// Errors while building propagate to the caller. Every pointer is borrowed and must outlive
// the result; the channel is destroyed before the client (TelemetrySetup's member order).

#include <memory>

#include "ETWMonitorCommon/telemetry/channels/AgentTelemetry.h"
#include "server/ISqlStatementsHandler.h"

class IModuleInfoCache;

namespace da {
class IDataAccessFactory;
}
namespace dbc {
class IStatementsStatisticsManager;
}

TelemetrySetup createServerTelemetry(IReporting* reporting,
                                     const ConfigurationManager* configuration,
                                     da::IDataAccessFactory* dataAccess,
                                     cloudutils::ICloudUtils* cloud,
                                     dbc::IStatementsStatisticsManager* statistics,
                                     IModuleInfoCache* moduleCache, EDbmsType dbms);

// The service channel, wrapped for dumping and, with `periodic`, in a periodic channel over
// `client`, whose upload thread starts at once.
std::unique_ptr<telemetry::ITelemetryChannel> createServerTelemetryChannel(
    IReporting* reporting, const ConfigurationManager* configuration,
    da::IDataAccessFactory* dataAccess, telemetry::ITelemetryClient* client, bool periodic);

#pragma once
// The server's own collectors, which read the server database through the data layer: the
// database collector (size, version, event rates, bin log), the detection-and-response
// statistics collector (modules, clients, detections, notifications, detection records, the
// most active modules) and the statement statistics collector; and the factory of the
// server's telemetry client. The database collectors open a data access at the start of every
// collection and let it go at its end; data-layer exceptions pass to the client's `collect`,
// which logs them with the collector's name. No pointer is owned; all must outlive the
// collectors.

#include <memory>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"
#include "server/ISqlStatementsHandler.h"

class ConfigurationManager;
class IModuleInfoCache;
class IReporting;

namespace cloudutils {
class ICloudUtils;
}
namespace da {
class IDataAccessFactory;
}
namespace dbc {
class IStatementsStatisticsManager;
}

namespace telemetry {

class TelemetryDBCollector final : public ITelemetryCollector {
public:
    TelemetryDBCollector(IReporting* reporting, da::IDataAccessFactory* dataAccess,
                         const ConfigurationManager* configuration)
        : reporting_(reporting), dataAccess_(dataAccess), configuration_(configuration) {}

    void collect(ITelemetryClient& client) override;
    const char* name() const override { return "TelemetryDBCollector"; }

private:
    IReporting* reporting_;
    da::IDataAccessFactory* dataAccess_;
    const ConfigurationManager* configuration_;
};

class TelemetryHVCollector final : public ITelemetryCollector {
public:
    TelemetryHVCollector(IReporting* reporting, da::IDataAccessFactory* dataAccess,
                         IModuleInfoCache* moduleCache, const ConfigurationManager* configuration)
        : reporting_(reporting),
          dataAccess_(dataAccess),
          moduleCache_(moduleCache),
          configuration_(configuration) {}

    void collect(ITelemetryClient& client) override;
    const char* name() const override { return "TelemetryHVCollector"; }

private:
    IReporting* reporting_;
    da::IDataAccessFactory* dataAccess_;
    IModuleInfoCache* moduleCache_;
    const ConfigurationManager* configuration_;
};

class TelemetryStatementsStatisticsCollector final : public ITelemetryCollector {
public:
    TelemetryStatementsStatisticsCollector(const ConfigurationManager* configuration,
                                           dbc::IStatementsStatisticsManager* statistics)
        : configuration_(configuration), statistics_(statistics) {}

    void collect(ITelemetryClient& client) override;
    const char* name() const override { return "TelemetryStatementsStatisticsCollector"; }

private:
    const ConfigurationManager* configuration_;
    dbc::IStatementsStatisticsManager* statistics_;
};

// The server's client with the database, hardware, detection-and-response, cloud and
// statement collectors attached in that order.
std::unique_ptr<ITelemetryClient> createTelemetryClientServer(
    IReporting* reporting, da::IDataAccessFactory* dataAccess, cloudutils::ICloudUtils* cloud,
    const ConfigurationManager* configuration, dbc::IStatementsStatisticsManager* statistics,
    IModuleInfoCache* moduleCache, EDbmsType dbms);

}  // namespace telemetry

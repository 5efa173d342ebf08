/*
 * Reads figures from the server database, the configuration and the statement statistics and hands
 * them to the telemetry client as named metrics. createTelemetryClientServer attaches the
 * collectors, and the client later calls their collect methods. The two database collectors open
 * one data access per run and send a group of metrics only when its query reports success, so a
 * failed read leaves those names out instead of sending zeros. Small helpers wrap plain numbers in
 * the metric types, and the name tables turn array positions into metric keys.
 */
#include "ETWMonitorCommon/telemetry/server/ServerTelemetryCollectors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/telemetry/TelemetryCollectors.h"
#include "ETWMonitorCommon/telemetry/server/DetectionMetrics.h"
#include "ETWMonitorCommon/telemetry/server/TelemetryClientVantor.h"
#include "server/IDataAccess.h"
#include "server/TelemetryRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IStatementsStatisticsManager.h"

namespace telemetry {

namespace {

// 1024 * 1024 * 1024, so the sizes computed with it are in GiB, not decimal gigabytes.
constexpr double kBytesPerGiB = 1073741824.0;
constexpr std::uint32_t kTopModulesCount = 50;

// The position is the index into hv.detectionsByType, so the order must follow that array. A
// surplus name does not compile, but a missing one leaves a null pointer at the end, which must
// not be turned into a key string.
constexpr std::array<const char*, HVMetrics::kDetectionTypes> kDetectionTypeNames = {
    "UnknownType", "Rule", "BlockedExe", "Antivirus", "Firewall", "HIPS", "BlockedUrl"};
// Same rule as above, for the index into hv.detectionsBySeverity.
constexpr std::array<const char*, HVMetrics::kSeverities> kSeverityNames = {
    "UnknownSeverity", "Information", "Warning", "Threat"};
// The position is the second index of hv.notificationsByStatus.
constexpr std::array<const char*, HVMetrics::kNotificationStatuses> kNotificationStatusNames = {
    "Active",      "Accepted", "Rejected", "Resolved", "DontShow", "DefaultResolveAction",
    "AutoResolved"};

// The position is the first index of hv.notificationsByStatus, and the text becomes the end of a
// metric name, so reordering or renaming an entry changes what is reported. The list is built
// once, on the first call, and that is thread-safe for a local static.
const std::vector<std::string>& notificationTypeNames() {
    static const std::vector<std::string> names = {"AutomaticExclusion",
                                                   "EnableExclusionSuggestion",
                                                   "NimbraConnectivity",
                                                   "PurgeFailed",
                                                   "FullDisk",
                                                   "TooLargeEstimatedDbSize",
                                                   "DbSettingOn",
                                                   "AutomaticEventFilter",
                                                   "FullDatabase",
                                                   "DetectionsMute",
                                                   "RulesExclusionsUpdate",
                                                   "WarnOpenSslLowSecurityLevel",
                                                   "WarnOpenSslWeakSha1CertificateSignature"};
    return names;
}

void addIntMetric(ITelemetryClient& client, const std::string& name, long long value) {
    client.addMetric(name, MetricInt(Value<long long>{value}));
}

void addDoubleMetric(ITelemetryClient& client, const std::string& name, double value) {
    client.addMetric(name, MetricDouble(Value<double>{value}));
}

// Adds one key's value under a metric name. Callers repeat the name with different keys to build
// up a breakdown, such as detections by severity.
void addKeyedIntMetric(ITelemetryClient& client, const std::string& name, std::string key,
                       long long value) {
    client.addMetric(name, MetricsInt(std::move(key), Value<long long>{value}));
}

double bytesInGiB(std::int64_t bytes) {
    return static_cast<double>(bytes) / kBytesPerGiB;
}

}  // namespace

void TelemetryDBCollector::collect(ITelemetryClient& client) {
    // A null reporter is replaced here, so the logging calls below need no check.
    IReporting* const log = reporting_ != nullptr ? reporting_ : dummyReporting();
    const std::shared_ptr<da::IDataAccess> access = dataAccess_->create();

    std::string version;
    std::vector<std::pair<std::string, Counter<long long>>> tables;
    if (access->getDbTelemetryInfo(&version, &tables)) {
        if (!version.empty()) {
            client.addMetric("Database/Version", MetricString(Value<std::string>{version}));
        }
        // The removal sits inside the emptiness check, so a read that yields no tables leaves the
        // metric from an earlier collection in place.
        if (!tables.empty()) {
            // Replaced, not added to: the metric holds this collection's tables only.
            client.removeMetric("Database/Tables");
            for (const auto& [table, counter] : tables) {
                client.addMetric("Database/Tables", MetricsCounted(table, counter));
            }
        }
    }

    addIntMetric(client, "Database/Localhost", access->isDatabaseLocal() ? 1 : 0);

    std::int64_t total = 0;
    std::int64_t stored = 0;
    std::int64_t perClient = 0;
    if (access->getSummaryDailyEventsFromYesterday(&total, &stored, &perClient)) {
        addIntMetric(client, "BackEnd/Event_Rate_Per_Server_24h", total);
        addIntMetric(client, "BackEnd/Event_Rate_Per_Client_24h", perClient);
        // With no events there is no ratio to give, so the metric is left out. Otherwise it is a
        // fraction: 800 stored of 1000 gives 0.8.
        if (total != 0) {
            addDoubleMetric(client, "BackEnd/Events_Stored_Percentage",
                            static_cast<double>(stored) / static_cast<double>(total));
        }
    }

    const da::EventsStorageInfo storage = access->getEventsStorageInfo(true);
    // Invalid storage data does not end the collection. It only suppresses the two factors below,
    // which test storage.valid again.
    if (!storage.valid) {
        logFormatted(log, ReportingLevelDebug,
                     "Cannot get crucial data to calc DB X Factor for telemetry");
    }

    // The size is read first but used only if canGetDbDataSize agrees. tablesSizeAdded carries
    // that answer down to the bin log factor, which depends on the same size.
    const double size = bytesInGiB(access->getDbDataSize());
    bool tablesSizeAdded = false;
    if (access->canGetDbDataSize()) {
        addDoubleMetric(client, "Database/Tables_Size", size);
        tablesSizeAdded = true;
        const double divisor =
            static_cast<double>(storage.storageDays) * static_cast<double>(storage.dailyEvents);
        // Without storage days or daily events the factor has no finite value: nothing is sent.
        if (storage.valid && divisor != 0.0) {
            // Database size relative to the events kept. For example, 100 GiB, 10 storage days and
            // 8,640,000 daily events give 100 * 86400 / 86,400,000 = 0.1.
            const double factor = size * 86400.0 / divisor;
            logFormatted(log, ReportingLevelDebug,
                         "Telemetry estimated X factor for required DB size calculation: {}(avg "
                         "endpoints: {}, max endpoints: {}, daily events: {}, avg per endpoint: "
                         "{}, storage days: {}, db size: {:.2f} GiB)",
                         factor, storage.avgEndpoints, storage.maxEndpoints, storage.dailyEvents,
                         storage.avgPerEndpoint, storage.storageDays, size);
            addDoubleMetric(client, "Database/Size_X_Factor", factor);
        }
    }

    da::BinLogInfo binLog;
    const bool binLogEnabled = access->getBinLogInfo(&binLog);
    addIntMetric(client, "Database/Bin_Log_Enabled", binLogEnabled ? 1 : 0);
    if (binLogEnabled) {
        const std::int64_t bytes = access->getBinLogsSize();
        addDoubleMetric(client, "Database/Bin_Log_Size", bytesInGiB(bytes));
        if (binLog.hasExpiryDays) {
            // The divisor is raised to at least 1, so an expiry of 0 days counts the whole log as
            // one day's worth. Database/Bin_Log_Days still reports the value as it was read.
            const std::int64_t days = std::max<std::int64_t>(binLog.expiryDays, 1);
            // The division is done on whole bytes before the conversion to GiB, which loses less
            // than one byte per day.
            const double perDay = bytesInGiB(bytes / days);
            addIntMetric(client, "Database/Bin_Log_Days", binLog.expiryDays);
            addDoubleMetric(client, "Database/Bin_Log_Size_Per_Day", perDay);
            // Needs the table size, valid storage data and a nonzero number of days, since the
            // formula divides by the days.
            if (tablesSizeAdded && storage.valid && storage.storageDays != 0) {
                // Compares a day of bin log with a day of stored data, the latter counted as at
                // least 1 GiB so that a small database does not inflate the result. With 4 GiB of
                // log per day, 50 GiB over 10 days gives 4 / 5 = 0.8, while 5 GiB over 10 days
                // gives 4 / 1 = 4.
                const double factor =
                    perDay / std::max(size / static_cast<double>(storage.storageDays), 1.0);
                logFormatted(log, ReportingLevelDebug,
                             "Telemetry estimated bin log factor for: {} (bin log size: {:.2f} "
                             "GiB, bin log per day: {:.2f} GiB)",
                             factor, bytesInGiB(bytes), perDay);
                addDoubleMetric(client, "Database/Bin_Log_Factor", factor);
            }
        }
    }

    addIntMetric(client, "Database/Inno_Log_Size", access->getRedoLogSize());
    // The first part of the result tells whether the size could be read; without it the metric is
    // left out rather than sent as 0.
    if (const auto [readable, temporary] = access->getDbTemporarySize(); readable) {
        addIntMetric(client, "Database/Tmp_Db_Size", temporary);
    }
    // Reports just whether the setting is nonzero, not its value.
    addIntMetric(client, "Database/EventFilters",
                 configuration_->getFilterOutDatabaseEvents() != 0 ? 1 : 0);
}

// Sends two independent groups: the statistics, skipped as a whole when their query fails, and the
// most active modules, which are read in either case.
void TelemetryHVCollector::collect(ITelemetryClient& client) {
    const std::shared_ptr<da::IDataAccess> access = dataAccess_->create();

    HVMetrics hv;
    if (access->getHvTelemetryStatistics(&hv)) {
        // Counts that go out unchanged under a fixed name. To add one, extend the list and its
        // size together.
        const std::array<std::pair<const char*, std::int64_t>, 9> counts = {{
            {"HV/Modules", hv.modules},
            {"HV/Dlls", hv.dlls},
            {"HV/Executions", hv.executions},
            {"HV/Clients", hv.clients},
            {"HV/Rule_Families", hv.ruleFamilies},
            {"HV/Exclusions", hv.exclusions},
            {"HV/Event_Filters", hv.eventFilters},
            {"HV/Detections_Per_Client_24h", hv.detectionsPerClient24h},
            {"HV/Detections", hv.detections},
        }};
        for (const auto& [name, count] : counts) {
            addIntMetric(client, name, count);
        }
        // Here no detections means 0.0 rather than a missing metric, unlike the stored-events
        // ratio of the database collector. 30 resolved of 120 gives 0.25.
        addDoubleMetric(client, "HV/Resolved_Detections",
                        hv.detections == 0 ? 0.0
                                           : static_cast<double>(hv.resolvedDetections) /
                                                 static_cast<double>(hv.detections));
        addIntMetric(client, "HV/Network_Traffic_Per_Client", hv.networkTrafficPerClient);
        addIntMetric(client, "HV/New_Rules_Minimal_Severity_Score",
                     hv.newRulesMinimalSeverityScore);
        addIntMetric(client, "HV/Events_And_Processes_Storage_Days",
                     hv.eventsAndProcessesStorageDays);
        addIntMetric(client, "HV/Alarms_And_Modules_Storage_Days", hv.alarmsAndModulesStorageDays);
        // Comes from the configuration, not the database, yet it is still sent only when the
        // statistics query succeeds.
        addIntMetric(
            client, "HV/Filter_Processes_Without_Events",
            configuration_->getBool(L"Server.FilterProcessesWithoutEvents", false) ? 1 : 0);
        addIntMetric(client, "HV/BlockedHashes", hv.blockedHashes);
        addIntMetric(client, "HV/CleanedHashes", hv.cleanedHashes);
        // Zero counts are sent too, so the breakdown has a key for every type. The loop is bounded
        // by the name table, which has the same size constant as the counts.
        for (std::size_t i = 0; i < kDetectionTypeNames.size(); ++i) {
            addKeyedIntMetric(client, "HV/Detections_By_Type", kDetectionTypeNames[i],
                              hv.detectionsByType[i]);
        }
        for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
            addKeyedIntMetric(client, "HV/Detections_By_Severity", kSeverityNames[i],
                              hv.detectionsBySeverity[i]);
        }
        const std::vector<std::string>& types = notificationTypeNames();
        std::int64_t notifications = 0;
        // The type goes into the metric name and the status into the key:
        // notificationsByStatus[4][1] becomes key "Accepted" of
        // HV/Notifications_By_Status_FullDisk. The same pass adds up the total sent after the
        // loop.
        for (std::size_t type = 0; type < types.size(); ++type) {
            for (std::size_t status = 0; status < kNotificationStatusNames.size(); ++status) {
                const std::int64_t count = hv.notificationsByStatus[type][status];
                addKeyedIntMetric(client, "HV/Notifications_By_Status_" + types[type],
                                  kNotificationStatusNames[status], count);
                notifications += count;
            }
        }
        addIntMetric(client, "HV/Notifications", static_cast<std::int32_t>(notifications));
        std::vector<da::DetectionTelemetryInfo> detections;
        // A failure here drops the detection records alone; the counts already added stay.
        if (access->collectDetectionsTelemetryInfo(&detections, moduleCache_)) {
            // The list is moved into the metric, so detections must not be read afterwards.
            // hv.clients becomes the clientsCount of every record.
            client.addMetric("HV/Detections_Details",
                             DetectionMetrics(std::move(detections), hv.clients));
        }
        addDoubleMetric(client, "HV/Automatic_Incidents_Per_Client_Per_24h",
                        hv.automaticIncidentsPerClientPer24h);
    }

    std::vector<std::pair<UniqueModuleIdentifier, StatisticsInfo>> modules;
    // The result is not tested: if the list stays empty, the loop below simply adds nothing.
    access->getTopModulesStatistics(kTopModulesCount, &modules);
    for (const auto& [module, statistics] : modules) {
        // The module serves as the metric's key, so an entry without a valid identity is skipped.
        if (!module.isValid()) {
            continue;
        }
        client.addMetric(
            "Modules/Events_Count",
            MetricsUmidCounted(module,
                               Counter<long long>{static_cast<long long>(statistics.counts[0])}));
    }
}

// Spreads each statistics entry over three metrics, calls, times and errors, that share the
// statement name as key, so the figures for one statement can be matched up again.
void TelemetryStatementsStatisticsCollector::collect(ITelemetryClient& client) {
    dbc::StatementsStatisticsRequest request;
    request.limit = {true, 25};
    request.other = {false, 0};
    for (const dbc::StatementStatistics& entry : statistics_->getStatistics(request)) {
        const std::string statement(sqlStatementName(entry.statement));
        client.addMetric("Database/StatementCalls",
                         MetricsCounted(statement, Counter<long long>{entry.calls}));
        // Microseconds become seconds as a double, which keeps the fraction: 2,500,000 gives 2.5.
        client.addMetric(
            "Database/StatementTimes",
            MetricsCountedDuration(
                statement, Counter<std::chrono::duration<double>>{std::chrono::duration<double>(
                               static_cast<double>(entry.totalTimeMicroseconds) / 1000000.0)}));
        client.addMetric("Database/StatementErrors",
                         MetricsCounted(statement, Counter<long long>{entry.errors}));
        for (const dbc::StatementErrorDetail& detail : entry.errorDetails) {
            // Keyed by the error alone, so the metric does not tell which statement failed, and
            // the same error from two statements falls under one key.
            addKeyedIntMetric(client, "Database/ErrorsDetails", detail.error, detail.count);
        }
    }
}

std::unique_ptr<ITelemetryClient> createTelemetryClientServer(
    IReporting* reporting, da::IDataAccessFactory* dataAccess, cloudutils::ICloudUtils* cloud,
    const ConfigurationManager* configuration, dbc::IStatementsStatisticsManager* statistics,
    IModuleInfoCache* moduleCache, EDbmsType dbms) {
    // The identification is passed as a function, not a finished value, and the lambda holds the
    // bare configuration pointer. The configuration must therefore stay alive for as long as the
    // client may call it.
    auto client = std::make_unique<TelemetryClientVantor>(
        [configuration] { return makeTelemetryClientIdentification(configuration); }, configuration,
        reporting, dbms);
    client->addCollector(
        std::make_unique<TelemetryDBCollector>(reporting, dataAccess, configuration));
    client->addCollector(
        std::make_unique<TelemetryHWCollector>(reporting, build_info::versionString()));
    client->addCollector(
        std::make_unique<TelemetryHVCollector>(reporting, dataAccess, moduleCache, configuration));
    client->addCollector(std::make_unique<TelemetryCloudCollector>(cloud));
    client->addCollector(
        std::make_unique<TelemetryStatementsStatisticsCollector>(configuration, statistics));
    return client;
}

}  // namespace telemetry

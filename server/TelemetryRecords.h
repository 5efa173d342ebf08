#pragma once
// The records the data layer fills for the server's telemetry and configuration store: the
// database's event-storage figures, the bin-log settings, its files, partitions and tables, the
// detection-and-response statistics and the detections with their process trees. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace da {

// Event-storage figures of the database; `valid` is false when they could not be read.
struct EventsStorageInfo {
    bool valid = false;
    std::int64_t avgPerEndpoint = 0;
    std::int64_t dailyEvents = 0;
    std::int64_t maxEndpoints = 0;
    std::int64_t avgEndpoints = 0;
    std::int32_t storageDays = 0;
};

// Set only when the database reports a non-zero number of days.
struct BinLogInfo {
    bool hasExpiryDays = false;
    std::int32_t expiryDays = 0;
};

// A file beside the database's data.
struct DbFile {
    std::string name;
    // The all-ones value when the size could not be read.
    std::uint64_t size = 0;
};

// One partition of a stored table; what `value` counts is the statement's choice.
struct Partition {
    std::string name;
    std::int64_t value = 0;
    // The partition's bound as SQL text; "''" when the database gives none.
    std::string description;
};

// One table of the database; what `value` counts is the statement's choice.
struct DbTable {
    std::string name;
    std::int64_t value = 0;
};

struct DetectionProcessTelemetryInfo {
    UniqueModuleIdentifier module;
    std::string path;
    std::string cmdLine;
    std::uint32_t cmdLineHash = 0;
};

// One detection of an alarm with the processes above and below it.
struct DetectionTelemetryInfo {
    // The event that raised the alarm, and the process it came from.
    std::int64_t eventId = 0;
    std::int64_t processId = 0;
    boost::uuids::uuid ruleId{};
    std::string ruleName;
    std::string eventOperation;
    // JSON text.
    std::string eventArguments;
    std::vector<DetectionProcessTelemetryInfo> ancestors;
    std::vector<DetectionProcessTelemetryInfo> children;
    std::optional<std::pair<UniqueModuleIdentifier, UniqueModuleIdentifier>> additionalModules;
    std::int64_t alarmsCount = 0;
    std::int64_t ruleAlarmsCount = 0;
    std::int64_t ruleModuleAlarmsCount = 0;
    std::uint32_t edrserverModuleBuild = 0;
    bool hasIncident = false;
};

}  // namespace da

namespace telemetry {

// The detection-and-response statistics of the server database. The arrays follow the index
// tables of the collector that reads them (detection types, severities, notification types
// by status).
struct HVMetrics {
    static constexpr std::size_t kDetectionTypes = 7;
    static constexpr std::size_t kSeverities = 4;
    static constexpr std::size_t kNotificationTypes = 13;
    static constexpr std::size_t kNotificationStatuses = 7;

    std::int64_t modules = 0;
    std::int64_t dlls = 0;
    std::int64_t executions = 0;
    std::int64_t clients = 0;
    std::int64_t ruleFamilies = 0;
    std::int64_t exclusions = 0;
    std::int64_t eventFilters = 0;
    std::int64_t detectionsPerClient24h = 0;
    std::int64_t detections = 0;
    std::int64_t resolvedDetections = 0;
    std::int64_t networkTrafficPerClient = 0;
    std::int64_t blockedHashes = 0;
    std::int64_t cleanedHashes = 0;
    std::array<std::int64_t, kDetectionTypes> detectionsByType{};
    std::array<std::int64_t, kSeverities> detectionsBySeverity{};
    std::array<std::array<std::int64_t, kNotificationStatuses>, kNotificationTypes>
        notificationsByStatus{};
    std::int64_t newRulesMinimalSeverityScore = 0;
    std::int64_t eventsAndProcessesStorageDays = 0;
    std::int64_t alarmsAndModulesStorageDays = 0;
    double automaticIncidentsPerClientPer24h = 0.0;
};

}  // namespace telemetry

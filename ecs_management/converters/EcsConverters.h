#pragma once
// The ECS converters of the agent: events leaving the server writer's batch serialiser become
// ECS records in the local stores, from which the endpoint security product pulls them.
//
// The indicators converter turns the six alarm classes into IncidentIndicatorLog records, the
// telemetry converter thirty-two activity classes into TelemetryEventLog records; every other
// class answers false. A converter is off until its setting ("Ecs.Enabled",
// "Ecs.TelemetryEnabled") is true or until `enable` (an export request of its kind) switches it
// on for good; switching telemetry on switches indicators on as well. Only the first alarm of a
// rule for a process becomes a record: the statistics counter, which sees the alarm first,
// tells the repeats.
//
// Each stored record is one build, one serialisation and one append; a record the store
// refuses for its size is dropped by the store with its log line and the visit still answers
// true. Every Ecs/IndicatorsDiagnosticsFrequency + 1 (default 1001) indicator records, and
// Ecs/TelemetryDiagnosticsFrequency + 1 (default 5001) telemetry records, the store logs its
// diagnostics. Builder, serialisation and store exceptions leave `consume` for the caller.
//
// The fan-out hands each event to the OS data collector, the statistics counter, the
// indicators converter and the telemetry converter, in that order, and answers true when any
// of them did; while both converters are off it answers false and no stage sees the event.
//
// `consume` runs on the batch serialiser's thread only; `enable` and `isEnabled` may be called
// from any thread. Every pointer argument is borrowed and must outlive the converter; the
// machine identity is the converter's own copy.

#include <memory>

#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"

class ConfigurationManager;
class IGroupsManager;
class IModuleInfoCache;

namespace events_storage {
class IRewindableStorage;
}

namespace ecs_management {
class EcsLocalStatisticsCounter;
class OsDataStorageCollector;
}  // namespace ecs_management

std::unique_ptr<IControllableConsumer> createIncidentIndicatorsConverter(
    ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, MachineInfo machineIdentity,
    events_storage::IRewindableStorage* store,
    ecs_management::OsDataStorageCollector* osDataCollector,
    ecs_management::EcsLocalStatisticsCounter* localStatistics);

// `indicatorsConverter` is switched on with this one.
std::unique_ptr<IControllableConsumer> createTelemetryEventsConverter(
    ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, MachineInfo machineIdentity,
    events_storage::IRewindableStorage* store,
    ecs_management::OsDataStorageCollector* osDataCollector,
    ecs_management::EcsLocalStatisticsCounter* localStatistics,
    IControllableConsumer* indicatorsConverter);

// `localStatistics` is the statistics counter seen as a pipeline stage.
std::unique_ptr<IEventsConsumer> createEcsEventsControllableConverter(
    ecs_management::OsDataStorageCollector* osDataCollector, IEventsConsumer* localStatistics,
    IControllableConsumer* indicatorsConverter, IControllableConsumer* telemetryConverter);

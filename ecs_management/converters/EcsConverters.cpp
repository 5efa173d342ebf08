/*
 * Defines the three converter factories so that each ignores its arguments and answers an empty
 * pointer: no configuration is read, no store or stage is touched, the machine identity passed by
 * value is simply dropped, and a caller has to test the result before using it.
 */
#include "ecs_management/converters/EcsConverters.h"

#include "ecs_management/statistics/OsDataStorageCollector.h"

std::unique_ptr<IControllableConsumer> createIncidentIndicatorsConverter(
    ConfigurationManager*, IModuleInfoCache*, IGroupsManager*, MachineInfo,
    events_storage::IRewindableStorage*, ecs_management::OsDataStorageCollector*,
    ecs_management::EcsLocalStatisticsCounter*) {
    return nullptr;
}

std::unique_ptr<IControllableConsumer> createTelemetryEventsConverter(
    ConfigurationManager*, IModuleInfoCache*, IGroupsManager*, MachineInfo,
    events_storage::IRewindableStorage*, ecs_management::OsDataStorageCollector*,
    ecs_management::EcsLocalStatisticsCounter*, IControllableConsumer*) {
    return nullptr;
}

std::unique_ptr<IEventsConsumer> createEcsEventsControllableConverter(
    ecs_management::OsDataStorageCollector*, IEventsConsumer*, IControllableConsumer*,
    IControllableConsumer*) {
    return nullptr;
}

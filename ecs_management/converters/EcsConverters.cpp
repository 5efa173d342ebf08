#include "ecs_management/converters/EcsConverters.h"

#include <utility>

#include "ETWMonitorCommon/events/ControllableConsumerFromVisitor.h"
#include "ecs_management/converters/EcsConverterVisitors.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"

namespace {

using ecs_management::EcsConverterServices;

class IncidentIndicatorsControllableConverter
    : public ControllableConsumerFromVisitor<IncidentIndicatorsControllableConverter>,
      public ecs_management::IncidentIndicatorsConverterVisitor {
public:
    IncidentIndicatorsControllableConverter(ConfigurationManager* configuration,
                                            EcsConverterServices services,
                                            events_storage::IRewindableStorage* store)
        : ControllableConsumerFromVisitor(configuration, L"Ecs.Enabled"),
          IncidentIndicatorsConverterVisitor(configuration, std::move(services), store) {}
};

class TelemetryEventsControllableConverter
    : public ControllableConsumerFromVisitor<TelemetryEventsControllableConverter>,
      public ecs_management::TelemetryEventsConverterVisitor {
public:
    TelemetryEventsControllableConverter(ConfigurationManager* configuration,
                                         EcsConverterServices services,
                                         events_storage::IRewindableStorage* store,
                                         IControllableConsumer* indicatorsConverter)
        : ControllableConsumerFromVisitor(configuration, L"Ecs.TelemetryEnabled"),
          TelemetryEventsConverterVisitor(configuration, std::move(services), store),
          indicatorsConverter_(indicatorsConverter) {}

    // A product that reads telemetry reads the indicators too.
    void enable() override {
        ControllableConsumerFromVisitor::enable();
        if (indicatorsConverter_ != nullptr) {
            indicatorsConverter_->enable();
        }
    }

private:
    IControllableConsumer* indicatorsConverter_;
};

class EcsEventsControllableConverter : public IEventsConsumer {
public:
    EcsEventsControllableConverter(ecs_management::OsDataStorageCollector* osDataCollector,
                                   IEventsConsumer* localStatistics,
                                   IControllableConsumer* indicatorsConverter,
                                   IControllableConsumer* telemetryConverter)
        : osDataCollector_(osDataCollector),
          localStatistics_(localStatistics),
          indicatorsConverter_(indicatorsConverter),
          telemetryConverter_(telemetryConverter) {}

    bool consume(BaseEvent* event) override {
        if (!indicatorsConverter_->isEnabled() && !telemetryConverter_->isEnabled()) {
            return false;
        }
        // Every stage sees the event whatever the earlier ones answered: the collector and the
        // counter keep the state the converters' builders read.
        bool any = osDataCollector_->consume(event);
        any = localStatistics_->consume(event) || any;
        any = indicatorsConverter_->consume(event) || any;
        any = telemetryConverter_->consume(event) || any;
        return any;
    }

private:
    ecs_management::OsDataStorageCollector* osDataCollector_;
    IEventsConsumer* localStatistics_;
    IControllableConsumer* indicatorsConverter_;
    IControllableConsumer* telemetryConverter_;
};

EcsConverterServices converterServices(IModuleInfoCache* moduleInfoCache,
                                       IGroupsManager* groupsManager, MachineInfo machineIdentity,
                                       ecs_management::OsDataStorageCollector* osDataCollector,
                                       ecs_management::EcsLocalStatisticsCounter* localStatistics) {
    return EcsConverterServices{moduleInfoCache, groupsManager, std::move(machineIdentity),
                                osDataCollector, localStatistics};
}

}  // namespace

std::unique_ptr<IControllableConsumer> createIncidentIndicatorsConverter(
    ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, MachineInfo machineIdentity,
    events_storage::IRewindableStorage* store,
    ecs_management::OsDataStorageCollector* osDataCollector,
    ecs_management::EcsLocalStatisticsCounter* localStatistics) {
    return std::make_unique<IncidentIndicatorsControllableConverter>(
        configuration,
        converterServices(moduleInfoCache, groupsManager, std::move(machineIdentity),
                          osDataCollector, localStatistics),
        store);
}

std::unique_ptr<IControllableConsumer> createTelemetryEventsConverter(
    ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, MachineInfo machineIdentity,
    events_storage::IRewindableStorage* store,
    ecs_management::OsDataStorageCollector* osDataCollector,
    ecs_management::EcsLocalStatisticsCounter* localStatistics,
    IControllableConsumer* indicatorsConverter) {
    return std::make_unique<TelemetryEventsControllableConverter>(
        configuration,
        converterServices(moduleInfoCache, groupsManager, std::move(machineIdentity),
                          osDataCollector, localStatistics),
        store, indicatorsConverter);
}

std::unique_ptr<IEventsConsumer> createEcsEventsControllableConverter(
    ecs_management::OsDataStorageCollector* osDataCollector, IEventsConsumer* localStatistics,
    IControllableConsumer* indicatorsConverter, IControllableConsumer* telemetryConverter) {
    return std::make_unique<EcsEventsControllableConverter>(
        osDataCollector, localStatistics, indicatorsConverter, telemetryConverter);
}

#pragma once
// The agent's local ECS and rule-action stores, each with the converters that fill it from the
// server chain and the export providers through which the endpoint security product pulls
// the stored records over the IPC server.
//
// Both holders own everything they name; destroying one releases the providers first, then
// the converters, then what the converters read (collector, counter) and the stores last, so
// nothing is left pointing at a released part. Their providers stay attached to the IPC
// server: the server must drop its request processors before the holders go (the shutdown
// clears them first).
//
// The set-up functions run on the main thread during the assembly and pass on every exception
// of the stores, converters and providers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"

class ConfigurationManager;
class IControllableConsumer;
class IEventsConsumer;
class IGroupsManager;
class IMachineStateManager;
class IModuleInfoCache;
class IReporting;
class IRequestProcessor;
class NorvIpcServerBase;
class RemediationEventsProvider;

namespace events_storage {
class IRewindableStorage;
}

// The remediations' records: store "RIRI rule actions", its converter and its export provider.
struct RuleActionStore {
    RuleActionStore();
    ~RuleActionStore();
    RuleActionStore(const RuleActionStore&) = delete;
    RuleActionStore& operator=(const RuleActionStore&) = delete;

    // The consumer for the server chain.
    IControllableConsumer* converter() const { return ruleActionsConverter.get(); }

    std::unique_ptr<events_storage::IRewindableStorage> store;
    std::unique_ptr<IControllableConsumer> ruleActionsConverter;
    std::unique_ptr<RemediationEventsProvider> provider;
};

namespace ecs_management {

// The ECS side of the server chain: the host's OS data and the per-process statistics that
// the record builders read, the indicators and telemetry stores, their converters and export
// providers, and the fan-out in front of them.
struct EcsPipeline {
    EcsPipeline();
    ~EcsPipeline();
    EcsPipeline(const EcsPipeline&) = delete;
    EcsPipeline& operator=(const EcsPipeline&) = delete;

    // The consumer for the server chain.
    IEventsConsumer* converter() const { return ecsConverter.get(); }

    std::unique_ptr<events_storage::IRewindableStorage> indicatorsStore;
    std::unique_ptr<events_storage::IRewindableStorage> telemetryStore;
    OsDataStorageCollector osDataCollector;
    EcsLocalStatisticsCounter statistics;
    std::unique_ptr<IControllableConsumer> indicatorsConverter;
    std::unique_ptr<IControllableConsumer> telemetryConverter;
    std::unique_ptr<IRequestProcessor> indicatorsProvider;
    std::unique_ptr<IRequestProcessor> telemetryProvider;
    std::unique_ptr<IEventsConsumer> ecsConverter;
};

}  // namespace ecs_management

// How the stores and the ECS export providers are made; the default-constructed table holds the
// real factories, a test replaces single entries.
struct LocalStoreFactories {
    LocalStoreFactories();

    using StoreFactory = std::function<std::unique_ptr<events_storage::IRewindableStorage>(
        IReporting*, ConfigurationManager*, const std::string& baseFolder, std::uint64_t size)>;
    StoreFactory createIndicatorsStorage;
    StoreFactory createTelemetryStorage;
    StoreFactory createRuleActionsStorage;

    using ExportProviderFactory = std::function<std::unique_ptr<IRequestProcessor>(
        IReporting*, ConfigurationManager*, IControllableConsumer* converter,
        events_storage::IRewindableStorage* store)>;
    ExportProviderFactory createIndicatorsExportProvider;
    ExportProviderFactory createTelemetryExportProvider;
};

// Opens both ECS stores in the application data folder with the IPC peer's largest message as
// the largest entry, purges each down to its size limit when "Ecs.IndicatorsPurge" or
// "Ecs.TelemetryPurge" asks for it (after the store's diagnostics), builds the converters and
// providers and attaches the providers to `ipcServer`, indicators first.
std::unique_ptr<ecs_management::EcsPipeline> createOsDataStorageCollector(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, IMachineStateManager* machineState, NorvIpcServerBase* ipcServer,
    const LocalStoreFactories& factories = LocalStoreFactories());

// Opens the rule-action store, builds its converter and provider and attaches the provider to
// `ipcServer`.
std::unique_ptr<RuleActionStore> createRuleActionStore(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    NorvIpcServerBase* ipcServer, const LocalStoreFactories& factories = LocalStoreFactories());

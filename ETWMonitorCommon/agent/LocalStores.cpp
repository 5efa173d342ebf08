#include "ETWMonitorCommon/agent/LocalStores.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ETWMonitorCommon/response/RemediationConverter.h"
#include "ETWMonitorCommon/response/RemediationEventsProvider.h"
#include "ecs_management/converters/EcsConverters.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "ecs_management/export/EcsExportProviders.h"
#include "endpoint/IMachineStateManager.h"
#include "endpoint/NorvIpcServerBase.h"

RuleActionStore::RuleActionStore() = default;
RuleActionStore::~RuleActionStore() {
    // Provider, converter, store: the reverse of what each reads.
    provider.reset();
    ruleActionsConverter.reset();
    store.reset();
}

namespace ecs_management {

EcsPipeline::EcsPipeline() = default;
EcsPipeline::~EcsPipeline() {
    ecsConverter.reset();
    telemetryProvider.reset();
    indicatorsProvider.reset();
    telemetryConverter.reset();
    indicatorsConverter.reset();
}

}  // namespace ecs_management

LocalStoreFactories::LocalStoreFactories()
    : createIndicatorsStorage([](IReporting* reporting, ConfigurationManager* configuration,
                                 const std::string& baseFolder, std::uint64_t size) {
          return std::unique_ptr<events_storage::IRewindableStorage>(
              events_storage::createEcsIndicatorsStorage(reporting, configuration, baseFolder,
                                                         size));
      }),
      createTelemetryStorage([](IReporting* reporting, ConfigurationManager* configuration,
                                const std::string& baseFolder, std::uint64_t size) {
          return std::unique_ptr<events_storage::IRewindableStorage>(
              events_storage::createEcsTelemetryStorage(reporting, configuration, baseFolder,
                                                        size));
      }),
      createRuleActionsStorage([](IReporting* reporting, ConfigurationManager* configuration,
                                  const std::string& baseFolder, std::uint64_t size) {
          return std::unique_ptr<events_storage::IRewindableStorage>(
              events_storage::createRuleActionsStorage(reporting, configuration, baseFolder, size));
      }),
      createIndicatorsExportProvider(&createEcsDataExportProvider),
      createTelemetryExportProvider(&createEcsTelemetryExportProvider) {}

namespace {

// Diagnostics always; the purge down to the limit (in MiB) only when the setting asks.
void checkEcsStore(events_storage::IRewindableStorage& store,
                   const ConfigurationManager& configuration, const wchar_t* purgeKey,
                   const wchar_t* limitKey) {
    store.diagnostics();
    if (configuration.getBool(L"Ecs", purgeKey, false)) {
        // A limit beyond 2^44 MiB would shift into a small number of bytes and purge nearly
        // everything; it is taken as the largest limit there is.
        constexpr std::uint64_t kLargestLimitMb = std::numeric_limits<std::uint64_t>::max() >> 20;
        const std::uint64_t limitMb = configuration.getUnsigned64(L"Ecs", limitKey, 1024);
        store.purgeIfOverLimit(std::min(limitMb, kLargestLimitMb) << 20);
    }
}

}  // namespace

std::unique_ptr<ecs_management::EcsPipeline> createOsDataStorageCollector(
    IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
    IGroupsManager* groupsManager, IMachineStateManager* machineState, NorvIpcServerBase* ipcServer,
    const LocalStoreFactories& factories) {
    MachineInfo machineInfo = machineState->getMachineInfo();
    auto pipeline = std::make_unique<ecs_management::EcsPipeline>();
    const std::string dataDir = configuration->getAppDataDir();
    const std::uint64_t maxEntrySize = ipcServer->maxRequestSize();
    pipeline->indicatorsStore =
        factories.createIndicatorsStorage(reporting, configuration, dataDir, maxEntrySize);
    pipeline->telemetryStore =
        factories.createTelemetryStorage(reporting, configuration, dataDir, maxEntrySize);
    checkEcsStore(*pipeline->indicatorsStore, *configuration, L"IndicatorsPurge",
                  L"IndicatorsSizeLimitMb");
    checkEcsStore(*pipeline->telemetryStore, *configuration, L"TelemetryPurge",
                  L"TelemetrySizeLimitMb");

    pipeline->indicatorsConverter = createIncidentIndicatorsConverter(
        configuration, moduleInfoCache, groupsManager, machineInfo, pipeline->indicatorsStore.get(),
        &pipeline->osDataCollector, &pipeline->statistics);
    pipeline->telemetryConverter = createTelemetryEventsConverter(
        configuration, moduleInfoCache, groupsManager, std::move(machineInfo),
        pipeline->telemetryStore.get(), &pipeline->osDataCollector, &pipeline->statistics,
        pipeline->indicatorsConverter.get());
    pipeline->indicatorsProvider = factories.createIndicatorsExportProvider(
        reporting, configuration, pipeline->indicatorsConverter.get(),
        pipeline->indicatorsStore.get());
    pipeline->telemetryProvider = factories.createTelemetryExportProvider(
        reporting, configuration, pipeline->telemetryConverter.get(),
        pipeline->telemetryStore.get());
    pipeline->ecsConverter = createEcsEventsControllableConverter(
        &pipeline->osDataCollector, &pipeline->statistics, pipeline->indicatorsConverter.get(),
        pipeline->telemetryConverter.get());

    pipeline->indicatorsProvider->attach(ipcServer);
    pipeline->telemetryProvider->attach(ipcServer);
    return pipeline;
}

std::unique_ptr<RuleActionStore> createRuleActionStore(IReporting* reporting,
                                                       ConfigurationManager* configuration,
                                                       IModuleInfoCache* moduleInfoCache,
                                                       NorvIpcServerBase* ipcServer,
                                                       const LocalStoreFactories& factories) {
    auto holder = std::make_unique<RuleActionStore>();
    holder->store = factories.createRuleActionsStorage(
        reporting, configuration, configuration->getAppDataDir(), ipcServer->maxRequestSize());
    holder->ruleActionsConverter =
        createRemediationConverter(holder->store.get(), configuration, moduleInfoCache);
    holder->provider = createRemediationEventsProvider(
        reporting, holder->ruleActionsConverter.get(), holder->store.get());
    holder->provider->attach(ipcServer);
    return holder;
}

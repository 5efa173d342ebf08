// The real creation functions of the daemon's pipeline steps.

#include <unistd.h>

#include <chrono>

#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/acquisition/HipsWrapper.h"
#include "ETWMonitorCommon/acquisition/RawPacketsDumpChain.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/agent/AgentDaemon.h"
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"
#include "ETWMonitorCommon/agent/LocalStores.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/eventlog/OutputKind.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ETWMonitorCommon/events/AsyncEventsQueue.h"
#include "ETWMonitorCommon/events/KnownPathsProvider.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/modinfo/collector/MetadataCollector.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"
#include "endpoint/policy/DummyIMachineStateManager.h"
#include "endpoint/policy/EndpointAssistedMachineStateManager.h"
#include "modules/AutoUpdatePolicyChangeListener.h"
#include "rules/host/RulesEvaluationDataDownloader.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"

namespace {

RawPacketsParser::SteadyTime steadyNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

}  // namespace

AgentCreationFunctions::AgentCreationFunctions()
    : createModuleInfoStorage([](IReporting* reporting, const Path& dataDir) {
          return std::make_shared<ModuleInfoStorageAgent>(reporting, dataDir);
      }),
      createModuleInfoCache([](std::int32_t capacity, std::shared_ptr<IModuleInfoStorage> storage) {
          // No cloud client of its own: the cloud-info collector fills in reputations.
          return std::make_unique<ModuleInfoCache>(static_cast<std::size_t>(capacity),
                                                   std::move(storage), nullptr);
      }),
      startCloudInfoCollector([](CloudInfoCollector& collector, IReporting* reporting,
                                 const ConfigurationManager& configuration, IModuleInfoCache* cache,
                                 cloudutils::ICloudUtils* cloud, IModuleInfoStorage* storage) {
          collector.start(reporting, configuration, cache, cloud, storage);
      }),
      createKnownPathsProvider(
          [](IReporting* reporting) { return ::createKnownPathsProvider(reporting); }),
      createMetadataCollector([](IReporting* reporting, IEndpointClient* endpoint,
                                 cloudutils::ICloudUtils* cloud, bool debugModules,
                                 telemetry::ITelemetryClient* telemetry) {
          return ::createMetadataCollector(reporting, endpoint, cloud, debugModules, telemetry);
      }),
      createParser([](IReporting* reporting, IEventsConsumer* consumer, IModuleInfoCache* cache,
                      IMachineStateManager* machineState, IKnownPathsProvider* knownPaths,
                      IMetadataCollector* metadata, IEndpointClient* endpoint,
                      ConfigurationManager* configuration,
                      RawPacketsParserConfiguration&& parserConfiguration,
                      telemetry::ITelemetryClient* telemetry) {
          // The progress dots are for a console: an event log or sequence text on standard
          // output would carry them as stray bytes that no reader can decode.
          const bool progressDots =
              configuration == nullptr || !writesEventsToStandardOutput(configuration->getString(
                                              L"Agent.OutputFormat", L"server"));
          // The snapshot that follows a goodbye carries the agent's own process id: with any
          // other id expected, the parser would wait for it, dropping the events, until the
          // agent restarts.
          return std::make_unique<RawPacketsParser>(
              reporting, consumer, cache, machineState, knownPaths, metadata, endpoint,
              configuration, std::move(parserConfiguration), false, progressDots, true,
              static_cast<std::uint32_t>(::getpid()), telemetry, &steadyNow);
      }),
      createRawPacketsDump([](IReporting* reporting, const ConfigurationManager& configuration,
                              IMachineStateManager* machineState, RawPacketsProcessor* next) {
          OsEnv environment;
          return createRawPacketsDumpForwarder(reporting, configuration, machineState, next,
                                               environment);
      }),
      hipsLibraryPath([] { return ApplicationFileLocations::instance().getHipsLibraryPath(); }),
      createHips([](IReporting* reporting, const Path& path, RawPacketsProcessor* sink) {
          return createHipsWrapper(reporting, path, sink);
      }),
      createKillAdapter([](IEndpointClient* endpoint, hips::HipsMethods* library) {
          return std::make_unique<EndpointClientToHipsKillAdapter>(endpoint, library);
      }),
      createDummyMachineStateManager([] { return std::make_unique<DummyIMachineStateManager>(); }),
      createGroupsManager([](ConfigurationManager* configuration,
                             IMachineStateManager* machineState) {
          return std::make_unique<RulesEvaluationDummyGroupsManager>(configuration, machineState);
      }),
      createOsDataStorageCollector([](IReporting* reporting, ConfigurationManager* configuration,
                                      IModuleInfoCache* cache, IGroupsManager* groups,
                                      IMachineStateManager* machineState,
                                      NorvIpcServerBase* server) {
          return ::createOsDataStorageCollector(reporting, configuration, cache, groups,
                                                machineState, server);
      }),
      createRuleActionStore([](IReporting* reporting, ConfigurationManager* configuration,
                               IModuleInfoCache* cache, NorvIpcServerBase* server) {
          return ::createRuleActionStore(reporting, configuration, cache, server);
      }),
      createRulesEvaluationDataStorage([](IReporting* reporting, const Path& dataDir,
                                          const ConfigurationManager& configuration) {
          return std::make_unique<RulesEvaluationDataStorage>(reporting, dataDir,
                                                              configuration.getBase64XorKey());
      }),
      createSequenceWriter([](IReporting* reporting) -> std::unique_ptr<IEventsConsumer> {
          return std::make_unique<SequenceWriter>(reporting, true, true);
      }),
      createPBEWriter(
          [](IReporting* reporting,
             const ConfigurationManager& configuration) -> std::unique_ptr<IEventsConsumer> {
              return std::make_unique<PBEWriter>(reporting, configuration.getBase64XorKey());
          }),
      createOfflineServerWriter([](IReporting* reporting, ConfigurationManager* configuration,
                                   IMachineStateManager* machineState, IModuleInfoCache* cache,
                                   std::unique_ptr<IEventsConsumer> afterWrite) {
          return ::createOfflineServerWriter(reporting, configuration, machineState, cache,
                                             std::move(afterWrite), false, false);
      }),
      createPeriodicScheduler(
          [](IReporting* reporting) { return ::createPeriodicScheduler(reporting); }),
      createRulesHost(
          [](IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* cache,
             IEndpointClient* endpoint, IGroupsManager* groups,
             telemetry::ITelemetryClient* telemetry, RulesEvaluationDataStorage* storage,
             std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler* scheduler) {
              return createRozerededRulesEvaluator(reporting, configuration, cache, endpoint,
                                                   groups, telemetry, storage, std::move(next),
                                                   scheduler, false);
          }),
      createAsyncEventsQueue([](std::unique_ptr<IOwnedBatchEventsConsumer> consumer,
                                IReporting* reporting) -> std::unique_ptr<IEventsConsumer> {
          return std::make_unique<AsyncEventsQueue>(std::move(consumer), reporting);
      }),
      createRulesEvaluationDataUpdateHandler([](IReporting* reporting,
                                                ConfigurationManager* configuration,
                                                IModuleInfoCache* cache,
                                                RulesEvaluationDataStorage* storage,
                                                IRozerededRulesEvaluator* rulesHost,
                                                IMachineStateManager* machineState) {
          return std::make_unique<control_checker_subscribers::RulesEvaluationDataUpdateHandler>(
              reporting, configuration,
              std::make_unique<RulesEvaluationDataDownloader>(reporting, configuration, cache,
                                                              storage, rulesHost, machineState));
      }),
      createAutoUpdateListener([](IPeriodicScheduler* scheduler,
                                  ConfigurationManager* configuration, IReporting* reporting,
                                  INorvModulesFramework* framework) {
          return std::make_unique<auto_update::AutoUpdatePolicyChangeListener>(
              scheduler, configuration, reporting, framework);
      }),
      createComputerInfoUpdateHandler(
          [](IReporting* reporting, RulesEvaluationDummyGroupsManager* groups) {
              return std::make_unique<control_checker_subscribers::ComputerInfoUpdateHandler>(
                  reporting, groups);
          }),
      createServerInfoUpdateHandler([](IReporting* reporting, ConfigurationManager* configuration) {
          return std::make_unique<control_checker_subscribers::ServerInfoUpdateHandler>(
              reporting, configuration);
      }),
      machineStateOf([](EndpointAssistedMachineStateManager* manager) -> IMachineStateManager* {
          return manager;
      }) {}

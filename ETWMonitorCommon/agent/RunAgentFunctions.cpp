// The real creation functions of the assembly (RunAgent.h).

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/FileLogReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/ProcessUtils.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"
#include "ETWMonitorCommon/agent/FullDiskAccessCheckerTask.h"
#include "ETWMonitorCommon/agent/RunAgent.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/control/DownloadModuleClient.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/response/BlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/Remediations.h"
#include "ETWMonitorCommon/telemetry/MemoryAllocationsReportTask.h"
#include "ETWMonitorCommon/telemetry/crash/CrashHandler.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "endpoint/EndpointClient.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IRequestProcessor.h"
#include "endpoint/PosixNorvIpcRozereded.h"
#include "endpoint/policy/EndpointAssistedMachineStateManager.h"
#include "modules/ModulesUpdater.h"
#include "modules/NorvModulesFramework.h"
#include "modules/UpdateTrustSettings.h"

namespace agent {

AgentAssemblyFunctions::AgentAssemblyFunctions() {
    createConfiguration = [](const std::optional<std::string>& path) {
        return std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent, path);
    };
    createFileReporting = [](ConfigurationManager* configuration, const Path& logs,
                             const Path& persistentLogs) -> std::unique_ptr<IReporting> {
        return std::make_unique<utils::PersistentFileLogReporting>(configuration, "Agent", logs,
                                                                   persistentLogs);
    };
    loadOpenSslConfiguration = [] { return std::make_unique<OpenSslProviderHandler>(); };
    installCrashHandler = &crash::installCrashHandler;
    createDumpUploader = [](IReporting* reporting, const ConfigurationManager* configuration) {
        return crash::createDumpUploader(reporting, configuration, false);
    };

    applyUpdateTrust = &applyUpdateTrustSettings;
    createModulesFramework = [](IReporting* reporting, const Path& modulesDir) {
        return norv_modules_framework::createModulesFramework(reporting, modulesDir.string(),
                                                              std::nullopt, {40});
    };
    updateAndLoadModules = [](IReporting* reporting, INorvModulesFramework* framework,
                              const ConfigurationManager& configuration) {
        return ::updateAndLoadModules(reporting, framework,
                                      readModulesUpdaterSettings(configuration));
    };
    createModulesUpdater = [](IReporting* reporting, INorvModulesFramework* framework,
                              ConfigurationManager* configuration) {
        return norv_modules_framework::createUpdater(reporting, framework, configuration, {}, true);
    };
    createPeriodicScheduler = &::createPeriodicScheduler;

    createEssentialServersWatchdog = &createDummyEssentialServersWatchdog;
    createIpcServerAndConnection = [](IReporting* reporting, ConfigurationManager* configuration,
                                      const std::string& resourcesPath,
                                      IEssentialServersWatchdog* watchdog) {
        return createNorvIpcServerAndConnection(reporting, configuration, resourcesPath, watchdog);
    };
    createEndpointClient = [](const AgentDaemon::IpcConnection& connection, IReporting* reporting) {
        return ::createEndpointClient(connection, reporting);
    };
    createBlockedEntitiesManager = &riri::createBlockedEntitiesManager;
    createMachineStateManager = [](IReporting* reporting, ConfigurationManager* configuration,
                                   std::shared_ptr<INorvModulesFramework> modules,
                                   IEndpointClient* endpointClient, AgentDaemon::TaskPool* pool,
                                   riri::IBlockedEntitiesManager* blockedEntities,
                                   std::uint64_t identityWait) {
        return std::make_unique<EndpointAssistedMachineStateManager>(
            *reporting, configuration, std::move(modules), *endpointClient, *pool, blockedEntities,
            identityWait);
    };
    reapplyPolicy = [](EndpointAssistedMachineStateManager* manager) {
        return manager->reapplyPolicy();
    };
    machineStateRequestProcessor =
        [](EndpointAssistedMachineStateManager* manager) -> IRequestProcessor* { return manager; };

    loadParserConfiguration = [](IReporting& reporting, ConfigurationManager& configuration) {
        return RawPacketsParserConfiguration::load(reporting, configuration);
    };
    createCloudUtils = [](const ConfigurationManager* configuration, IReporting* reporting) {
        return cloudutils::createCloudUtils(false, configuration, reporting);
    };
    createTelemetry = &createAgentTelemetry;
    createCloudInfoCollector = [] { return std::make_unique<CloudInfoCollector>(); };

    setupModuleInfoCollectors = [](AgentDaemon& daemon,
                                   const RawPacketsParserConfiguration& configuration) {
        daemon.setupModuleInfoCollectors(configuration);
    };
    buildEventsParser = [](AgentDaemon& daemon, RawPacketsParserConfiguration&& configuration) {
        daemon.buildEventsParser(std::move(configuration));
    };
    createWriters = [](AgentDaemon& daemon) { daemon.createWriters(); };

    createDownloadModuleClient = [](IReporting* reporting, ConfigurationManager* configuration,
                                    IMachineStateManager* machineState,
                                    IEndpointClient* endpointClient,
                                    IKnownPathsProvider* knownPaths) {
        return std::make_unique<DownloadModuleClient>(reporting, configuration, machineState,
                                                      endpointClient, knownPaths);
    };
    createRemediations = &remediations::createRemediations;
    createRemoteConfigurationClient = [](IReporting* reporting,
                                         ConfigurationManager* configuration) {
        return std::make_unique<RemoteConfigurationClient>(reporting, configuration);
    };
    createDatabaseChangeHandler = [](IReporting* reporting, ConfigurationManager* configuration,
                                     IEndpointClient* endpointClient,
                                     RulesEvaluationDataStorage* storage, IModuleInfoCache* cache) {
        return std::make_unique<control_checker_subscribers::DatabaseChangeHandler>(
            reporting, configuration, endpointClient, storage, cache);
    };
    createRemoteOfflineFolderDeleter = [](ConfigurationManager* configuration,
                                          std::weak_ptr<IBatchUploader> offlineFolder) {
        return std::make_unique<RemoteOfflineFolderDeleter>(
            configuration, std::move(offlineFolder));
    };
    createControlChecker = [](IReporting* reporting, ConfigurationManager* configuration,
                              IMachineStateManager* machineState, IEndpointClient* endpointClient,
                              const std::vector<IControlCheckerSubscriber*>& subscribers) {
        return std::make_unique<ControlChecker>(reporting, configuration, machineState,
                                                endpointClient, subscribers);
    };
    startIpcServer = [](NorvIpcServerBase& server,
                        const std::vector<IRequestProcessor*>& processors) {
        for (IRequestProcessor* processor : processors) {
            if (processor != nullptr) {
                processor->attach(&server);
            }
        }
        server.start();
    };

    createFullDiskAccessCheckerTask = &::createFullDiskAccessCheckerTask;
    setupSyncTask = [](ConfigurationManager& configuration, IPeriodicScheduler* scheduler) {
        configuration.setupSyncTask(scheduler);
    };
    createMemoryAllocationsReportTask =
        [](IReporting* reporting, std::uint64_t interval) -> std::unique_ptr<PeriodicTask> {
        return std::make_unique<MemoryAllocationsReportTask>(
            reporting, "MemoryAllocationsReportTask", interval);
    };

    startDaemon = [](AgentDaemon& daemon) { return daemon.start(); };
    waitForTerminationSignal = &::waitForTerminationSignal;
}

}  // namespace agent

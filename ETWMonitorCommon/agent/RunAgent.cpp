#include "ETWMonitorCommon/agent/RunAgent.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/ThreadWorker.h"
#include "ETWMonitorCommon/acquisition/HipsMethods.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/control/DownloadModuleClient.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/response/BlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/Remediations.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"
#include "certificates/Firmlinks.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IMachineStateManager.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "modules/INorvModulesFramework.h"
#include "modules/NorvModulesFramework.h"
#include "platform/Foundation/Foundation.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"

namespace agent {

namespace {

// The modules the agent manages: the detection module.
const std::vector<int> kAgentModuleIds = {40};
constexpr std::uint64_t kMachineIdentityWait = 20000000;  // 20 s
constexpr std::uint64_t kMemoryReportIntervalDefault = 60000000;

IReporting* sinkOf(AgentDaemon& daemon) {
    return daemon.reporting.get();
}

IMachineStateManager* machineStateOf(AgentDaemon& daemon) {
    return daemon.creationFunctions().machineStateOf(daemon.machineStateManager.get());
}

IPeriodicScheduler* ensureScheduler(AgentDaemon& daemon, const AgentAssemblyFunctions& functions) {
    if (!daemon.periodicScheduler) {
        daemon.periodicScheduler = functions.createPeriodicScheduler(sinkOf(daemon));
    }
    return daemon.periodicScheduler.get();
}

void removeOldLogFile() {
    std::error_code ignored;
    std::filesystem::remove(platform::foundation::systemPath(kOldLogFile), ignored);
}

// Steps 5 to 15: configuration, logging, crash handling and the detection modules.
void assembleFoundation(AgentDaemon& daemon, const AgentAssemblyFunctions& functions,
                        const std::optional<std::string>& configPath) {
    daemon.configuration = functions.createConfiguration(configPath);
    ConfigurationManager& configuration = *daemon.configuration;
    const std::filesystem::path configFile = configuration.getMainConfigFilePath();
    // Without its main settings file the agent has nothing to run on; any other failure of
    // the query leaves as the file system's own error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(configFile))) {
        throw std::runtime_error(fmt::format(kNoConfigFileMessage, configFile.string()));
    }

    if (configuration.getBool(L"Agent", L"LogToFile", true)) {
        const AgentAssemblyFunctions::Path dataDir = configuration.getAppDataDir();
        // The console sink goes with the assignment.
        daemon.reporting = functions.createFileReporting(&configuration, dataDir / "Logs",
                                                         dataDir / "PersistentLog");
    }
    IReporting* reporting = sinkOf(daemon);
    configuration.setReporting(reporting);

    daemon.openSslConfiguration = functions.loadOpenSslConfiguration();
    functions.installCrashHandler(reporting, &configuration);
    daemon.dumpUploader = functions.createDumpUploader(reporting, &configuration);
    if (daemon.dumpUploader && daemon.dumpUploader->uploadDumps()) {
        logFormatted(reporting, ReportingLevelInfo, "Uploaded found memory dumps");
    }

    const bool updaterEnabled = configuration.getBool(L"Updater", L"Enabled", true);
    const AgentAssemblyFunctions::Path modulesDir =
        AgentAssemblyFunctions::Path(configuration.getAppDataDir()) / "Modules";
    if (functions.applyUpdateTrust) {
        functions.applyUpdateTrust(reporting, configuration);
    }
    daemon.modulesFramework = functions.createModulesFramework(reporting, modulesDir);
    if (daemon.modulesFramework->loadModules()) {
        logFormatted(reporting, ReportingLevelInfo, "Norv Modules: modules successfully loaded");
    } else if (updaterEnabled) {
        logFormatted(reporting, ReportingLevelError,
                     "Norv Modules: failed modules loading. Attempting to download...");
        // Its outcome is logged by the updater; the agent runs without modules either way.
        functions.updateAndLoadModules(reporting, daemon.modulesFramework.get(), configuration);
    }
    if (updaterEnabled) {
        ensureScheduler(daemon, functions)
            ->addTask(functions.createModulesUpdater(reporting, daemon.modulesFramework.get(),
                                                     &configuration));
    }
}

// Steps 16 to 24: the endpoint product, the machine state, cloud and telemetry. Returns the
// parser configuration for the pipeline steps.
RawPacketsParserConfiguration assembleEndpoint(AgentDaemon& daemon,
                                               const AgentAssemblyFunctions& functions) {
    IReporting* reporting = sinkOf(daemon);
    ConfigurationManager* configuration = daemon.configuration.get();

    daemon.essentialServersWatchdog = functions.createEssentialServersWatchdog();
    daemon.essentialServersWatchdog->onPolicyChanged();

    auto ipc = functions.createIpcServerAndConnection(
        reporting, configuration, "Contents/Resources", daemon.essentialServersWatchdog.get());
    daemon.ipcServer = std::move(ipc.server);
    daemon.ipcConnection = std::move(ipc.connection);
    daemon.endpointClient = functions.createEndpointClient(daemon.ipcConnection, reporting);

    daemon.blockedEntitiesManager = functions.createBlockedEntitiesManager(
        configuration, daemon.endpointClient.get(), ensureScheduler(daemon, functions), reporting);

    daemon.machineStateManager = functions.createMachineStateManager(
        reporting, configuration, daemon.modulesFramework, daemon.endpointClient.get(),
        &daemon.taskPool, daemon.blockedEntitiesManager.get(), kMachineIdentityWait);
    if (!functions.reapplyPolicy(daemon.machineStateManager.get())) {
        logFormatted(reporting, ReportingLevelDebug, "Failed applying AIO policy");
    }

    // The load marks the local database as reset on the first start of an installation, that
    // is when the mark is not yet there; the metadata must then be collected afresh.
    daemon.metadataReset = !configuration->getBool(L"Agent", L"LocaldbWasReset", false);
    auto parserConfiguration = functions.loadParserConfiguration(*reporting, *configuration);

    daemon.cloudUtils = functions.createCloudUtils(configuration, reporting);
    auto telemetry = functions.createTelemetry(reporting, configuration, machineStateOf(daemon),
                                               daemon.cloudUtils.get());
    daemon.telemetryClient = std::move(telemetry.client);
    daemon.telemetryChannel = std::move(telemetry.channel);
    daemon.cloudInfoCollector = functions.createCloudInfoCollector();
    return parserConfiguration;
}

// Steps 28 to 35: the control channel, its subscribers, the IPC server's processors and the
// scheduled tasks.
void assembleControl(AgentDaemon& daemon, const AgentAssemblyFunctions& functions) {
    IReporting* reporting = sinkOf(daemon);
    ConfigurationManager* configuration = daemon.configuration.get();
    IMachineStateManager* machineState = machineStateOf(daemon);
    IEndpointClient* endpointClient = daemon.endpointClient.get();

    daemon.downloadModuleClient = functions.createDownloadModuleClient(
        reporting, configuration, machineState, endpointClient, daemon.knownPathsProvider.get());
    // The product's client only pretends to kill: blocked executables die through the library.
    if (daemon.blockedEntitiesManager) {
        daemon.blockedEntitiesManager->setKillClient(daemon.killAdapter.get());
    }
    daemon.remediations =
        functions.createRemediations(reporting, daemon.killAdapter.get(), &daemon.forwarder,
                                     &daemon.taskPool, daemon.blockedEntitiesManager.get());
    daemon.remoteConfigurationClient =
        functions.createRemoteConfigurationClient(reporting, configuration);
    daemon.databaseChangeHandler = functions.createDatabaseChangeHandler(
        reporting, configuration, endpointClient, daemon.rulesEvaluationDataStorage.get(),
        daemon.moduleInfoCache.get());
    std::weak_ptr<IBatchUploader> offlineFolder;
    if (daemon.offlineServerWriter != nullptr) {
        offlineFolder = daemon.offlineServerWriter->getUploader();
    }
    daemon.remoteOfflineFolderDeleter =
        functions.createRemoteOfflineFolderDeleter(configuration, std::move(offlineFolder));

    const std::vector<IControlCheckerSubscriber*> subscribers = {
        daemon.downloadModuleClient.get(),
        daemon.remediations.get(),
        daemon.remoteConfigurationClient.get(),
        daemon.databaseChangeHandler.get(),
        daemon.rulesEvaluationDataUpdateHandler.get(),
        daemon.computerInfoUpdateHandler.get(),
        daemon.serverInfoUpdateHandler.get(),
        daemon.remoteOfflineFolderDeleter.get(),
    };
    daemon.controlChecker = functions.createControlChecker(reporting, configuration, machineState,
                                                           endpointClient, subscribers);
    if (machineState != nullptr && daemon.controlChecker) {
        machineState->addListener(daemon.controlChecker.get());
    }

    RawPacketsProcessor* rawPackets = daemon.rawPacketsDumpForwarder
                                          ? daemon.rawPacketsDumpForwarder.get()
                                          : static_cast<RawPacketsProcessor*>(daemon.parser.get());
    if (daemon.ipcServer) {
        functions.startIpcServer(
            *daemon.ipcServer,
            {rawPackets, functions.machineStateRequestProcessor(daemon.machineStateManager.get()),
             daemon.remediations.get()});
    }

    IPeriodicScheduler* scheduler = ensureScheduler(daemon, functions);
    if (auto task =
            functions.createFullDiskAccessCheckerTask(reporting, machineState, configuration)) {
        logFormatted(reporting, ReportingLevelDebug,
                     "Full disk access required, scheduling periodic checking)");
        scheduler->addTask(std::move(task));
    }
    functions.setupSyncTask(*configuration, scheduler);
    scheduler->addTask(functions.createMemoryAllocationsReportTask(
        reporting,
        static_cast<std::uint64_t>(configuration
                                       ->getInterval(L"Agent.MemoryAllocationsReportInterval",
                                                     utils::Duration(kMemoryReportIntervalDefault))
                                       .count())));
}

// One shutdown step: an exception is logged and the shutdown goes on, so that one failing
// component does not leave the later ones running.
template <typename Step>
void shutdownStep(AgentDaemon& daemon, const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        logFormatted(sinkOf(daemon), e, ReportingLevelError, "Shutdown: {} failed", what);
    }
}

}  // namespace

void runAgent(AgentDaemon& daemon, const AgentAssemblyFunctions& functions,
              const std::optional<std::string>& configPath) {
    removeOldLogFile();
    // Before any thread of the agent asks for a file's final path.
    InstallFinalPathHooks();
    // Before any thread can meet a failure that the platform layer reports as it ends.
    InstallPlatformLayerEventLog();
    {
        std::unique_lock lock(daemon.mutex);
        // Made before any of the agent's threads can intern a text.
        CommandLine::init();
        ScriptContent::init();
        daemon.taskPool.start(&createThreadWorker, 1);

        assembleFoundation(daemon, functions, configPath);
        auto parserConfiguration = assembleEndpoint(daemon, functions);
        functions.setupModuleInfoCollectors(daemon, parserConfiguration);
        functions.buildEventsParser(daemon, std::move(parserConfiguration));
        functions.createWriters(daemon);
        assembleControl(daemon, functions);
    }
    // A failed start has been logged by the start; the agent waits for the end either way.
    functions.startDaemon(daemon);
    functions.waitForTerminationSignal();
}

void shutDownAgent(AgentDaemon& daemon) {
    std::lock_guard lock(daemon.mutex);
    shutdownStep(daemon, "task pool", [&] { daemon.taskPool.stop(); });
    if (daemon.ipcServer) {
        shutdownStep(daemon, "IPC server", [&] { daemon.ipcServer->clearRequestProcessors(); });
    }
    if (daemon.blockedEntitiesManager) {
        shutdownStep(daemon, "blocked entities", [&] { daemon.blockedEntitiesManager->stop(); });
    }
    if (daemon.controlChecker) {
        shutdownStep(daemon, "control checker", [&] { daemon.controlChecker->stop(); });
    }
    if (daemon.hips) {
        shutdownStep(daemon, "event collection", [&] { daemon.hips->stop(); });
    }
    if (daemon.endpointClient) {
        // Apart, so that a failed unregistration still disables the integration.
        if (daemon.ipcServer) {
            shutdownStep(daemon, "plug-in unregistration", [&] {
                daemon.endpointClient->unregisterPlugin(daemon.ipcServer->pluginId());
            });
        }
        shutdownStep(daemon, "endpoint integration",
                     [&] { daemon.endpointClient->reportHvAgentDisabled(); });
    }
    if (daemon.periodicScheduler) {
        // Cleared first, so nothing reaches the scheduler while it is being destroyed.
        auto scheduler = std::move(daemon.periodicScheduler);
        shutdownStep(daemon, "scheduler", [&] { scheduler.reset(); });
    }
    if (machineStateOf(daemon) != nullptr) {
        shutdownStep(daemon, "policy listeners", [&] { daemon.removePolicyListeners(); });
    }
    if (daemon.downloadModuleClient) {
        shutdownStep(daemon, "file upload client", [&] { daemon.downloadModuleClient->stop(); });
    }
    // The parser's stop replays the packets it still holds and ends every live process: the
    // writers' last flush comes after it, or those events would stay in their batches.
    if (daemon.parser) {
        shutdownStep(daemon, "parser", [&] { daemon.parser->stop(); });
    }
    shutdownStep(daemon, "forwarder", [&] { daemon.forwarder.flush(); });
    shutdownStep(daemon, "raw-packet dump", [&] { daemon.rawPacketsDumpForwarder.reset(); });
    if (daemon.cloudInfoCollector) {
        shutdownStep(daemon, "cloud info collector", [&] { daemon.cloudInfoCollector->stop(); });
    }
    shutdownStep(daemon, "IPC server", [&] { daemon.ipcServer.reset(); });
    // The telemetry channel's upload thread collects through the cloud utilities (the count of
    // modules asked): it is joined before they go.
    shutdownStep(daemon, "telemetry channel", [&] { daemon.telemetryChannel.reset(); });
    shutdownStep(daemon, "cloud utilities", [&] { daemon.cloudUtils.reset(); });
    shutdownStep(daemon, "modules", [&] { clearCurrentModule(daemon.modulesFramework); });
    shutdownStep(daemon, "control checker", [&] { daemon.controlChecker.reset(); });
    shutdownStep(daemon, "OpenSSL configuration", [&] { daemon.openSslConfiguration.reset(); });
}

int runAgentAndShutDown(AgentDaemon& daemon, const AgentAssemblyFunctions& functions) {
    int exitCode = 0;
    try {
        runAgent(daemon, functions);
    } catch (const std::exception& e) {
        logFormatted(sinkOf(daemon), e, ReportingLevelError, "Exception was thrown");
        exitCode = 1;
    } catch (...) {
        logFormatted(sinkOf(daemon), ReportingLevelCritical, "Unexpected exception was thrown.");
        exitCode = 1;
    }
    shutDownAgent(daemon);
    return exitCode;
}

}  // namespace agent

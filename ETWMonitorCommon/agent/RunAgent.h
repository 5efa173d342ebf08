#pragma once
// The agent's life on the main thread: `runAgent` builds every component into the daemon's
// members in one fixed order, starts the daemon and waits for SIGINT or SIGTERM;
// `shutDownAgent` then stops and releases them in a fixed order; `runAgentAndShutDown` is what
// `main` does with both (the exception report and the exit code).
//
// Both hold the daemon's mutex while they touch members, so a component is never released
// while it is being made or read by the daemon's start and stop. The assembly leaves whatever
// it made in place when a step throws, and every shutdown step tests its member first, so a
// failed start-up is shut down as far as it got.
//
// Every component the assembly makes (and the few calls a test must be able to watch) goes
// through `AgentAssemblyFunctions`, which holds the real functions unless a test put its own
// in. The three pipeline steps and the daemon's start go through the daemon's own methods and
// creation table (AgentDaemon.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/agent/AgentDaemon.h"
#include "ETWMonitorCommon/telemetry/channels/AgentTelemetry.h"
#include "endpoint/IpcConnections.h"

class IBatchUploader;
class IControlCheckerSubscriber;
class IEventsConsumer;
class IRequestProcessor;
class PeriodicTask;

namespace agent {

// The main settings file that the configuration manager was made from is missing.
inline constexpr const char* kNoConfigFileMessage = "can't open the config file: {}";
// Where an earlier version of the agent logged; removed at every start.
inline constexpr const char* kOldLogFile = "/var/log/norvs_hva.log";

struct AgentAssemblyFunctions {
    // The real functions.
    AgentAssemblyFunctions();

    using Path = boost::filesystem::path;

    // Configuration and logging.
    std::function<std::unique_ptr<ConfigurationManager>(const std::optional<std::string>& path)>
        createConfiguration;
    std::function<std::unique_ptr<IReporting>(ConfigurationManager*, const Path& logs,
                                              const Path& persistentLogs)>
        createFileReporting;
    std::function<std::unique_ptr<OpenSslProviderHandler>()> loadOpenSslConfiguration;
    std::function<void(IReporting*, const ConfigurationManager*)> installCrashHandler;
    std::function<std::unique_ptr<crash::IDumpUploader>(IReporting*, const ConfigurationManager*)>
        createDumpUploader;

    // Detection modules. The trust anchors and hosts of their checks come first.
    std::function<void(IReporting*, const ConfigurationManager&)> applyUpdateTrust;
    std::function<std::shared_ptr<INorvModulesFramework>(IReporting*, const Path& modulesDir)>
        createModulesFramework;
    // Reads the updater's settings, then downloads and loads the modules once.
    std::function<bool(IReporting*, INorvModulesFramework*, const ConfigurationManager&)>
        updateAndLoadModules;
    std::function<std::unique_ptr<PeriodicTask>(IReporting*, INorvModulesFramework*,
                                                ConfigurationManager*)>
        createModulesUpdater;
    std::function<std::unique_ptr<IPeriodicScheduler>(IReporting*)> createPeriodicScheduler;

    // The endpoint product.
    std::function<std::unique_ptr<IEssentialServersWatchdog>()> createEssentialServersWatchdog;
    std::function<IpcServerAndConnection(IReporting*, ConfigurationManager*,
                                         const std::string& resourcesPath,
                                         IEssentialServersWatchdog*)>
        createIpcServerAndConnection;
    std::function<std::unique_ptr<IEndpointClient>(const AgentDaemon::IpcConnection&, IReporting*)>
        createEndpointClient;
    std::function<std::unique_ptr<riri::IBlockedEntitiesManager>(
        ConfigurationManager*, IEndpointClient*, IPeriodicScheduler*, IReporting*)>
        createBlockedEntitiesManager;
    std::function<std::unique_ptr<EndpointAssistedMachineStateManager>(
        IReporting*, ConfigurationManager*, std::shared_ptr<INorvModulesFramework>,
        IEndpointClient*, AgentDaemon::TaskPool*, riri::IBlockedEntitiesManager*,
        std::uint64_t identityWait)>
        createMachineStateManager;
    std::function<bool(EndpointAssistedMachineStateManager*)> reapplyPolicy;
    // The machine-state manager as the IPC server's request processor.
    std::function<IRequestProcessor*(EndpointAssistedMachineStateManager*)>
        machineStateRequestProcessor;

    // Module information and telemetry.
    std::function<RawPacketsParserConfiguration(IReporting&, ConfigurationManager&)>
        loadParserConfiguration;
    std::function<std::unique_ptr<cloudutils::ICloudUtils>(const ConfigurationManager*,
                                                           IReporting*)>
        createCloudUtils;
    std::function<TelemetrySetup(IReporting*, const ConfigurationManager*, IMachineStateManager*,
                                 cloudutils::ICloudUtils*)>
        createTelemetry;
    std::function<std::unique_ptr<CloudInfoCollector>()> createCloudInfoCollector;

    // The daemon's three pipeline steps.
    std::function<void(AgentDaemon&, const RawPacketsParserConfiguration&)>
        setupModuleInfoCollectors;
    std::function<void(AgentDaemon&, RawPacketsParserConfiguration&&)> buildEventsParser;
    std::function<void(AgentDaemon&)> createWriters;

    // The control channel and its subscribers.
    std::function<std::unique_ptr<DownloadModuleClient>(IReporting*, ConfigurationManager*,
                                                        IMachineStateManager*, IEndpointClient*,
                                                        IKnownPathsProvider*)>
        createDownloadModuleClient;
    std::function<std::unique_ptr<remediations::IRemediation>(
        IReporting*, IEndpointClient* killAdapter, IEventsConsumer*, AgentDaemon::TaskPool*,
        riri::IBlockedEntitiesManager*)>
        createRemediations;
    std::function<std::unique_ptr<RemoteConfigurationClient>(IReporting*, ConfigurationManager*)>
        createRemoteConfigurationClient;
    std::function<std::unique_ptr<control_checker_subscribers::DatabaseChangeHandler>(
        IReporting*, ConfigurationManager*, IEndpointClient*, RulesEvaluationDataStorage*,
        IModuleInfoCache*)>
        createDatabaseChangeHandler;
    std::function<std::unique_ptr<RemoteOfflineFolderDeleter>(
        ConfigurationManager*, std::weak_ptr<IBatchUploader>)>
        createRemoteOfflineFolderDeleter;
    std::function<std::unique_ptr<ControlChecker>(IReporting*, ConfigurationManager*,
                                                  IMachineStateManager*, IEndpointClient*,
                                                  const std::vector<IControlCheckerSubscriber*>&)>
        createControlChecker;
    // Attaches each processor (null ones skipped) in order, then starts the server.
    std::function<void(NorvIpcServerBase&, const std::vector<IRequestProcessor*>&)> startIpcServer;

    // Scheduled tasks.
    std::function<std::unique_ptr<PeriodicTask>(IReporting*, IMachineStateManager*,
                                                ConfigurationManager*)>
        createFullDiskAccessCheckerTask;
    std::function<void(ConfigurationManager&, IPeriodicScheduler*)> setupSyncTask;
    std::function<std::unique_ptr<PeriodicTask>(IReporting*, std::uint64_t interval)>
        createMemoryAllocationsReportTask;

    // Running.
    std::function<bool(AgentDaemon&)> startDaemon;
    std::function<void()> waitForTerminationSignal;
};

// Builds the daemon's components (the mutex held), starts the daemon and returns once SIGINT
// or SIGTERM arrived. `configPath` replaces the installation's main settings file. Throws what
// a step throws; the members made so far stay for the shutdown.
void runAgent(AgentDaemon& daemon, const AgentAssemblyFunctions& functions,
              const std::optional<std::string>& configPath = std::nullopt);

// Stops and releases the members in the shutdown order, each step only when its member exists,
// under the daemon's mutex. An exception of one step is logged and the next step goes on.
void shutDownAgent(AgentDaemon& daemon);

// `runAgent` with no settings path, an exception of it logged through the daemon's sink, then
// `shutDownAgent`. The exit code: 0 after a normal run, 1 when `runAgent` threw.
int runAgentAndShutDown(AgentDaemon& daemon, const AgentAssemblyFunctions& functions);

}  // namespace agent

#pragma once
// The agent daemon: the one process-wide object that owns every component of the agent.
//
// The start-up (runAgent) fills the members one by one in the order they are declared here,
// holding `mutex` throughout; components get each other as plain pointers and the daemon keeps
// ownership. The destructor releases the members in the reverse of that order (the forwarder's
// consumers with the forwarder); `rulesHost` and `offlineServerWriter` point into the
// forwarder's server chain and are never released by themselves.
//
// `start` and `stop` switch collection on and off as a whole. They take `mutex` only to copy
// the members they use, so a long step never blocks the daemon's other users; the caller must
// not destroy members while they run (the program runs start before waiting for termination
// and the shutdown after it, all on the main thread).
//
// Every component the three pipeline steps create is made through `AgentCreationFunctions`,
// which holds the real creation functions unless a test put its own in.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/events/Forwarder.h"

class ConfigurationManager;
class CloudInfoCollector;
class ControlChecker;
class DownloadModuleClient;
class DummyIMachineStateManager;
class EndpointAssistedMachineStateManager;
class EndpointClientToHipsKillAdapter;
class IEndpointClient;
class IEssentialServersWatchdog;
class IGroupsManager;
class IKnownPathsProvider;
class IMachineStateManager;
class IMetadataCollector;
class IModuleInfoCache;
class IModuleInfoStorage;
class INorvIpcConnection;
class INorvIpcConnectionProtobuf;
class INorvModulesFramework;
class IOwnedBatchEventsConsumer;
class IPeriodicScheduler;
class IReporting;
class IRozerededRulesEvaluator;
class IVolumeShadowCopyHandler;
class ModuleInfoCache;
class ModuleInfoStorageAgent;
class NorvIpcServerBase;
class OfflineServerWriter;
class OpenSslProviderHandler;
class RawPacketsParser;
class RawPacketsProcessor;
class RemoteConfigurationClient;
class RemoteOfflineFolderDeleter;
class RozerededRulesEvaluator;
class RulesEvaluationDataStorage;
class RulesEvaluationDummyGroupsManager;
struct RawPacketsParserConfiguration;
struct RuleActionStore;

namespace auto_update {
class AutoUpdatePolicyChangeListener;
}
namespace cloudutils {
class ICloudUtils;
}
namespace control_checker_subscribers {
class ComputerInfoUpdateHandler;
class DatabaseChangeHandler;
class RulesEvaluationDataUpdateHandler;
class ServerInfoUpdateHandler;
}  // namespace control_checker_subscribers
namespace crash {
class IDumpUploader;
}
namespace ecs_management {
struct EcsPipeline;
}
namespace hips {
class HipsMethods;
}
namespace remediations {
class IRemediation;
}
namespace riri {
class IBlockedEntitiesManager;
}
namespace telemetry {
class ITelemetryChannel;
class ITelemetryClient;
}  // namespace telemetry

// The daemon as the program's entry sees it: collection on and off.
class EventCollector {
public:
    virtual ~EventCollector() = default;
    virtual bool start() = 0;
    virtual bool stop() = 0;
};

// How the daemon creates what its pipeline steps build. The default-constructed table holds
// the real functions (AgentCreationFunctions.cpp); a test replaces single entries with its
// own. Pointer arguments are borrowed, as the created components borrow them.
struct AgentCreationFunctions {
    AgentCreationFunctions();

    using Path = boost::filesystem::path;

    // Module information.
    std::function<std::shared_ptr<ModuleInfoStorageAgent>(IReporting*, const Path& dataDir)>
        createModuleInfoStorage;
    std::function<std::unique_ptr<ModuleInfoCache>(std::int32_t capacity,
                                                   std::shared_ptr<IModuleInfoStorage>)>
        createModuleInfoCache;
    std::function<void(CloudInfoCollector&, IReporting*, const ConfigurationManager&,
                       IModuleInfoCache*, cloudutils::ICloudUtils*, IModuleInfoStorage*)>
        startCloudInfoCollector;
    std::function<std::unique_ptr<IKnownPathsProvider>(IReporting*)> createKnownPathsProvider;
    std::function<std::unique_ptr<IMetadataCollector>(IReporting*, IEndpointClient*,
                                                      cloudutils::ICloudUtils*, bool debugModules,
                                                      telemetry::ITelemetryClient*)>
        createMetadataCollector;

    // The parser and what feeds it.
    std::function<std::unique_ptr<RawPacketsParser>(
        IReporting*, IEventsConsumer*, IModuleInfoCache*, IMachineStateManager*,
        IKnownPathsProvider*, IMetadataCollector*, IEndpointClient*, ConfigurationManager*,
        RawPacketsParserConfiguration&&, telemetry::ITelemetryClient*)>
        createParser;
    // The dump forwarder in front of `next`, or null when no dump is wanted or it cannot start.
    std::function<std::unique_ptr<RawPacketsProcessor>(
        IReporting*, const ConfigurationManager&, IMachineStateManager*, RawPacketsProcessor* next)>
        createRawPacketsDump;
    std::function<Path()> hipsLibraryPath;
    std::function<std::unique_ptr<hips::HipsMethods>(IReporting*, const Path&,
                                                     RawPacketsProcessor* sink)>
        createHips;
    std::function<std::unique_ptr<EndpointClientToHipsKillAdapter>(IEndpointClient*,
                                                                   hips::HipsMethods*)>
        createKillAdapter;
    std::function<std::unique_ptr<DummyIMachineStateManager>()> createDummyMachineStateManager;
    std::function<std::unique_ptr<RulesEvaluationDummyGroupsManager>(ConfigurationManager*,
                                                                     IMachineStateManager*)>
        createGroupsManager;
    std::function<std::unique_ptr<ecs_management::EcsPipeline>(
        IReporting*, ConfigurationManager*, IModuleInfoCache*, IGroupsManager*,
        IMachineStateManager*, NorvIpcServerBase*)>
        createOsDataStorageCollector;
    std::function<std::unique_ptr<RuleActionStore>(IReporting*, ConfigurationManager*,
                                                   IModuleInfoCache*, NorvIpcServerBase*)>
        createRuleActionStore;

    // The consumers behind the forwarder.
    std::function<std::unique_ptr<RulesEvaluationDataStorage>(IReporting*, const Path& dataDir,
                                                              const ConfigurationManager&)>
        createRulesEvaluationDataStorage;
    std::function<std::unique_ptr<IEventsConsumer>(IReporting*)> createSequenceWriter;
    std::function<std::unique_ptr<IEventsConsumer>(IReporting*, const ConfigurationManager&)>
        createPBEWriter;
    std::function<std::unique_ptr<OfflineServerWriter>(IReporting*, ConfigurationManager*,
                                                       IMachineStateManager*, IModuleInfoCache*,
                                                       std::unique_ptr<IEventsConsumer> afterWrite)>
        createOfflineServerWriter;
    std::function<std::unique_ptr<IPeriodicScheduler>(IReporting*)> createPeriodicScheduler;
    std::function<std::unique_ptr<RozerededRulesEvaluator>(
        IReporting*, ConfigurationManager*, IModuleInfoCache*, IEndpointClient*, IGroupsManager*,
        telemetry::ITelemetryClient*, RulesEvaluationDataStorage*,
        std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler*)>
        createRulesHost;
    std::function<std::unique_ptr<IEventsConsumer>(std::unique_ptr<IOwnedBatchEventsConsumer>,
                                                   IReporting*)>
        createAsyncEventsQueue;

    // The control channel's handlers that belong to the pipeline.
    std::function<std::unique_ptr<control_checker_subscribers::RulesEvaluationDataUpdateHandler>(
        IReporting*, ConfigurationManager*, IModuleInfoCache*, RulesEvaluationDataStorage*,
        IRozerededRulesEvaluator*, IMachineStateManager*)>
        createRulesEvaluationDataUpdateHandler;
    std::function<std::unique_ptr<auto_update::AutoUpdatePolicyChangeListener>(
        IPeriodicScheduler*, ConfigurationManager*, IReporting*, INorvModulesFramework*)>
        createAutoUpdateListener;
    std::function<std::unique_ptr<control_checker_subscribers::ComputerInfoUpdateHandler>(
        IReporting*, RulesEvaluationDummyGroupsManager*)>
        createComputerInfoUpdateHandler;
    std::function<std::unique_ptr<control_checker_subscribers::ServerInfoUpdateHandler>(
        IReporting*, ConfigurationManager*)>
        createServerInfoUpdateHandler;

    // The machine-state manager as the components see it: its listener set and identity.
    std::function<IMachineStateManager*(EndpointAssistedMachineStateManager*)> machineStateOf;
};

class AgentDaemon final : public EventCollector {
public:
    using TaskPool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;
    using IpcConnection = std::variant<std::unique_ptr<INorvIpcConnection>,
                                       std::unique_ptr<INorvIpcConnectionProtobuf>>;

    // The console sink, the idle "Delegated Requests Pool" and the empty forwarder; every
    // other member starts empty.
    explicit AgentDaemon(AgentCreationFunctions functions = AgentCreationFunctions());
    ~AgentDaemon() override;
    AgentDaemon(const AgentDaemon&) = delete;
    AgentDaemon& operator=(const AgentDaemon&) = delete;

    // Endpoint integration, common collection, server registration, the event-collection
    // library, the control checker and the blocked-entities manager, in that order. The first
    // step that fails with a std::runtime_error is logged with its context and ends the start
    // with false; the steps done before stay done. Other exceptions pass.
    bool start() override;
    // The blocked-entities manager, the control checker and the library stop; the plug-in is
    // unregistered and the integration disabled. False only when the endpoint client failed
    // with a std::system_error.
    bool stop() override;

    // The three steps of the assembly that build the event path, in this order, with `mutex`
    // held: the module-information store, cache and collectors; the parser, dump, library and
    // the per-event services; the consumers behind the forwarder with their handlers.
    void setupModuleInfoCollectors(const RawPacketsParserConfiguration& configuration);
    void buildEventsParser(RawPacketsParserConfiguration&& configuration);
    void createWriters();

    // Takes every policy-change listener that the assembly gave the machine-state manager
    // (the parser, the rules host, the auto-update listener, the watchdog and the control
    // checker) out of its set again, so that no policy reaches one once it is destroyed. The
    // shutdown calls it; the destructor calls it when the shutdown did not.
    void removePolicyListeners();

    // The creation functions in use.
    AgentCreationFunctions& creationFunctions() { return functions_; }

private:
    AgentCreationFunctions functions_;  // first: outlives every member it made
    bool policyListenersRemoved_ = false;

    // The policy-change listener set of the machine-state manager; null before it exists.
    IMachineStateManager* machineState();
    boost::filesystem::path dataDir() const;
    IPeriodicScheduler* scheduler();

public:
    // Members in creation order; see the header comment for who may touch them and when.
    std::mutex mutex;                                                          // 1
    std::unique_ptr<IReporting> reporting;                                     // 2
    std::unique_ptr<OpenSslProviderHandler> openSslConfiguration;              // 3
    std::unique_ptr<ConfigurationManager> configuration;                       // 4
    std::unique_ptr<crash::IDumpUploader> dumpUploader;                        // 5
    std::shared_ptr<INorvModulesFramework> modulesFramework;                   // 6
    std::unique_ptr<IEssentialServersWatchdog> essentialServersWatchdog;       // 7
    IpcConnection ipcConnection;                                               // 8
    std::unique_ptr<NorvIpcServerBase> ipcServer;                              // 9
    std::unique_ptr<IEndpointClient> endpointClient;                           // 10
    TaskPool taskPool;                                                         // 11
    std::unique_ptr<riri::IBlockedEntitiesManager> blockedEntitiesManager;     // 12
    std::unique_ptr<EndpointAssistedMachineStateManager> machineStateManager;  // 13
    std::unique_ptr<cloudutils::ICloudUtils> cloudUtils;                       // 14
    std::unique_ptr<CloudInfoCollector> cloudInfoCollector;                    // 15
    std::shared_ptr<ModuleInfoStorageAgent> moduleInfoStorage;                 // 16
    std::unique_ptr<ModuleInfoCache> moduleInfoCache;                          // 17
    std::unique_ptr<IVolumeShadowCopyHandler> volumeShadowCopyHandler;       // 18: never made here
    std::unique_ptr<RulesEvaluationDataStorage> rulesEvaluationDataStorage;  // 19
    std::unique_ptr<DummyIMachineStateManager> dummyMachineStateManager;     // 20
    std::unique_ptr<RulesEvaluationDummyGroupsManager> groupsManager;        // 21
    std::unique_ptr<ecs_management::EcsPipeline> osDataStorageCollector;     // 22
    std::unique_ptr<RuleActionStore> ruleActionStore;                        // 23
    RozerededRulesEvaluator* rulesHost = nullptr;                            // 24, not owned
    std::unique_ptr<IKnownPathsProvider> knownPathsProvider;                 // 25
    std::unique_ptr<IMetadataCollector> metadataCollector;                   // 26
    Forwarder forwarder;                                                     // 27
    std::unique_ptr<RawPacketsParser> parser;                                // 28
    std::unique_ptr<RawPacketsProcessor> rawPacketsDumpForwarder;            // 29
    std::unique_ptr<hips::HipsMethods> hips;                                 // 30
    std::unique_ptr<DownloadModuleClient> downloadModuleClient;              // 31
    std::unique_ptr<EndpointClientToHipsKillAdapter> killAdapter;            // 32
    std::unique_ptr<remediations::IRemediation> remediations;                // 33
    std::unique_ptr<control_checker_subscribers::RulesEvaluationDataUpdateHandler>
        rulesEvaluationDataUpdateHandler;  // 34
    std::unique_ptr<control_checker_subscribers::ComputerInfoUpdateHandler>
        computerInfoUpdateHandler;  // 35
    std::unique_ptr<control_checker_subscribers::DatabaseChangeHandler>
        databaseChangeHandler;  // 36
    std::unique_ptr<control_checker_subscribers::ServerInfoUpdateHandler>
        serverInfoUpdateHandler;                                             // 37
    std::unique_ptr<RemoteOfflineFolderDeleter> remoteOfflineFolderDeleter;  // 38
    std::unique_ptr<ControlChecker> controlChecker;                          // 39
    std::unique_ptr<RemoteConfigurationClient> remoteConfigurationClient;    // 40
    OfflineServerWriter* offlineServerWriter = nullptr;                      // 41, not owned
    std::unique_ptr<telemetry::ITelemetryClient> telemetryClient;            // 42
    std::unique_ptr<telemetry::ITelemetryChannel> telemetryChannel;          // 43
    std::unique_ptr<IPeriodicScheduler> periodicScheduler;                   // 44
    std::unique_ptr<auto_update::AutoUpdatePolicyChangeListener> autoUpdateListener;  // 45
    bool metadataReset = false;                                                       // 46
};

// The common-collection step of the start: makes the endpoint product compute the additional
// SHA-256 hashes (bit 0 of its flags), records the flags in the configuration, and drops the
// product's metadata cache when the local database was reset or the flags had to change.
// Failures are logged, never thrown (std::runtime_error only).
void startCommonCollection(IReporting* reporting, ConfigurationManager* configuration,
                           IEndpointClient* endpointClient, bool metadataReset);

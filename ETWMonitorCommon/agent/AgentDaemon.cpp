#include "ETWMonitorCommon/agent/AgentDaemon.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ConsoleReporting.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/acquisition/HipsMethods.h"
#include "ETWMonitorCommon/acquisition/IVolumeShadowCopyHandler.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"
#include "ETWMonitorCommon/agent/LocalStores.h"
#include "ETWMonitorCommon/agent/PurgeIfRequested.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/control/DownloadModuleClient.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "ETWMonitorCommon/eventlog/OutputKind.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/Remediations.h"
#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IMachineStateManager.h"
#include "endpoint/IpcConnections.h"
#include "endpoint/NorvIpcServerBase.h"
#include "modules/AutoUpdatePolicyChangeListener.h"
#include "modules/INorvModulesFramework.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"

namespace {

constexpr const char* kDelegatedRequestsPoolName = "Delegated Requests Pool";

}  // namespace

AgentDaemon::AgentDaemon(AgentCreationFunctions functions)
    : functions_(std::move(functions)),
      reporting(std::make_unique<utils::ConsoleReporting>(ReportingLevelDebug, false, false)),
      taskPool(
          kDelegatedRequestsPoolName, [] { return std::numeric_limits<std::uint32_t>::max(); },
          TaskPool::defaultConcurrentTasksLimitPerTagCbk(), 0) {}

AgentDaemon::~AgentDaemon() {
    // The listeners die before the manager that holds them (members go in reverse order).
    if (!policyListenersRemoved_ && functions_.machineStateOf) {
        removePolicyListeners();
    }
}

void AgentDaemon::removePolicyListeners() {
    IMachineStateManager* machine = machineState();
    if (machine == nullptr) {
        return;
    }
    if (rulesHost != nullptr) {
        machine->removeListener(rulesHost);
    }
    if (essentialServersWatchdog) {
        machine->removeListener(essentialServersWatchdog.get());
    }
    machine->removeListener(controlChecker.get());
    if (parser) {
        machine->removeListener(parser.get());
    }
    if (autoUpdateListener) {
        machine->removeListener(autoUpdateListener.get());
    }
    policyListenersRemoved_ = true;
}

IMachineStateManager* AgentDaemon::machineState() {
    return functions_.machineStateOf(machineStateManager.get());
}

boost::filesystem::path AgentDaemon::dataDir() const {
    return boost::filesystem::path(configuration->getAppDataDir());
}

IPeriodicScheduler* AgentDaemon::scheduler() {
    if (!periodicScheduler) {
        periodicScheduler = functions_.createPeriodicScheduler(reporting.get());
    }
    return periodicScheduler.get();
}

bool AgentDaemon::start() {
    IReporting* sink = nullptr;
    ConfigurationManager* config = nullptr;
    IEndpointClient* endpoint = nullptr;
    NorvIpcServerBase* server = nullptr;
    hips::HipsMethods* library = nullptr;
    ControlChecker* checker = nullptr;
    riri::IBlockedEntitiesManager* blockedEntities = nullptr;
    bool reset = false;
    {
        std::lock_guard lock(mutex);
        sink = reporting.get();
        config = configuration.get();
        endpoint = endpointClient.get();
        server = ipcServer.get();
        library = hips.get();
        checker = controlChecker.get();
        blockedEntities = blockedEntitiesManager.get();
        reset = metadataReset;
    }

    std::string_view context;
    const auto failed = [&](const std::runtime_error& error) {
        logFormatted(sink, error, ReportingLevelError, "{}", context);
        return false;
    };
    try {
        context = "Failed to enable integration with endpoint";
        endpoint->reportHvAgentEnabled();
        context = "Failed to start common collection";
        startCommonCollection(sink, config, endpoint, reset);
    } catch (const std::runtime_error& error) {
        return failed(error);
    }
    // Outside the guards: a server that cannot tell its id is not a failed registration.
    const std::uint32_t pluginId = server->pluginId();
    try {
        context = "Failed to register server";
        endpoint->registerPlugin(pluginId);
        context = "Unable to start HIPS";
        if (!library->start()) {
            logFormatted(sink, ReportingLevelError, "{}", context);
            return false;
        }
        context = "Failed to start control checker";
        if (checker != nullptr) {
            checker->start();
        }
        context = "Failed to start blocked entities manager";
        if (blockedEntities != nullptr) {
            blockedEntities->start();
        }
    } catch (const std::runtime_error& error) {
        return failed(error);
    }
    return true;
}

bool AgentDaemon::stop() {
    NorvIpcServerBase* server = nullptr;
    IEndpointClient* endpoint = nullptr;
    hips::HipsMethods* library = nullptr;
    ControlChecker* checker = nullptr;
    riri::IBlockedEntitiesManager* blockedEntities = nullptr;
    {
        std::lock_guard lock(mutex);
        server = ipcServer.get();
        endpoint = endpointClient.get();
        library = hips.get();
        checker = controlChecker.get();
        blockedEntities = blockedEntitiesManager.get();
    }
    if (blockedEntities != nullptr) {
        blockedEntities->stop();
    }
    if (checker != nullptr) {
        checker->stop();
    }
    if (library != nullptr) {
        library->stop();
    }
    if (endpoint != nullptr) {
        try {
            if (server != nullptr) {
                endpoint->unregisterPlugin(server->pluginId());
            }
            endpoint->reportHvAgentDisabled();
        } catch (const std::system_error&) {
            return false;
        }
    }
    return true;
}

void startCommonCollection(IReporting* reporting, ConfigurationManager* configuration,
                           IEndpointClient* endpointClient, bool metadataReset) {
    bool reset = metadataReset;
    try {
        std::uint32_t flags = endpointClient->getAdditionalConfigFlags().additionalHashesFlags;
        if ((flags & 1U) == 0) {
            flags |= 1U;
            endpointClient->setAdditionalConfigFlags(flags);
            reset = true;
        }
        configuration->setCountAdditionalHashes(static_cast<int>(flags));
    } catch (const std::runtime_error& error) {
        logFormatted(reporting, error, ReportingLevelError,
                     "Failed to get additional hashes flags from endpoint");
    }
    if (!reset) {
        return;
    }
    try {
        endpointClient->invalidateMetadataCache();
    } catch (const std::runtime_error& error) {
        logFormatted(reporting, error, ReportingLevelError,
                     "Unable to reset metadata cache/some metadata might be missing");
    }
}

void AgentDaemon::setupModuleInfoCollectors(
    const RawPacketsParserConfiguration& parserConfiguration) {
    IReporting* sink = reporting.get();
    moduleInfoStorage = functions_.createModuleInfoStorage(sink, dataDir());
    purgeIfRequested(*configuration, L"Agent.PurgeModuleInfoDataStorage", [this] {
        metadataReset = true;
        moduleInfoStorage->resetDatabases();
    });
    moduleInfoCache = functions_.createModuleInfoCache(
        configuration->getInt(L"Agent.ModuleInfoCacheSize", 4000), moduleInfoStorage);
    if (cloudInfoCollector) {
        functions_.startCloudInfoCollector(*cloudInfoCollector, sink, *configuration,
                                           moduleInfoCache.get(), cloudUtils.get(),
                                           moduleInfoStorage.get());
    }
    knownPathsProvider = functions_.createKnownPathsProvider(sink);
    metadataCollector =
        functions_.createMetadataCollector(sink, endpointClient.get(), cloudUtils.get(),
                                           parserConfiguration.debugModules, telemetryClient.get());
}

void AgentDaemon::buildEventsParser(RawPacketsParserConfiguration&& parserConfiguration) {
    IReporting* sink = reporting.get();
    IMachineStateManager* machine = machineState();
    parser = functions_.createParser(sink, &forwarder, moduleInfoCache.get(), machine,
                                     knownPathsProvider.get(), metadataCollector.get(),
                                     endpointClient.get(), configuration.get(),
                                     std::move(parserConfiguration), telemetryClient.get());
    if (parser && machine != nullptr) {
        machine->addListener(parser.get());
    }
    rawPacketsDumpForwarder =
        functions_.createRawPacketsDump(sink, *configuration, machine, parser.get());
    RawPacketsProcessor* packetSink =
        rawPacketsDumpForwarder ? rawPacketsDumpForwarder.get() : parser.get();
    hips = functions_.createHips(sink, functions_.hipsLibraryPath(), packetSink);
    killAdapter = functions_.createKillAdapter(endpointClient.get(), hips.get());
    dummyMachineStateManager = functions_.createDummyMachineStateManager();
    groupsManager = functions_.createGroupsManager(configuration.get(), machine);
    osDataStorageCollector =
        functions_.createOsDataStorageCollector(sink, configuration.get(), moduleInfoCache.get(),
                                                groupsManager.get(), machine, ipcServer.get());
    ruleActionStore = functions_.createRuleActionStore(sink, configuration.get(),
                                                       moduleInfoCache.get(), ipcServer.get());
}

void AgentDaemon::createWriters() {
    IReporting* sink = reporting.get();
    rulesEvaluationDataStorage =
        functions_.createRulesEvaluationDataStorage(sink, dataDir(), *configuration);
    purgeIfRequested(*configuration, L"Agent.PurgeRulesEvaluationDataStorage",
                     [this] { rulesEvaluationDataStorage->reset(); });

    const std::wstring outputFormat = configuration->getString(L"Agent.OutputFormat", L"server");
    // The server chain's queue keeps the parser's own events where the forwarder hands them
    // to it, which it does to its last consumer only: the server chains go behind the others.
    struct ServerChain {
        std::unique_ptr<IEventsConsumer> consumer;
        RozerededRulesEvaluator* host;
        OfflineServerWriter* writer;
    };
    std::vector<ServerChain> serverChains;
    for (const int kind : parseOutputKinds(outputFormat)) {
        std::unique_ptr<IEventsConsumer> consumer;
        switch (kind) {
            case output_kind::Sequence:
                consumer = functions_.createSequenceWriter(sink);
                break;
            case output_kind::EventLog:
                consumer = functions_.createPBEWriter(sink, *configuration);
                break;
            case output_kind::Server: {
                auto afterWrite = std::make_unique<SimpleForwarder>();
                if (ruleActionStore && ruleActionStore->converter() != nullptr) {
                    afterWrite->addConsumer(ruleActionStore->converter());
                }
                if (osDataStorageCollector && osDataStorageCollector->converter() != nullptr) {
                    afterWrite->addConsumer(osDataStorageCollector->converter());
                }
                auto writer = functions_.createOfflineServerWriter(
                    sink, configuration.get(), machineState(), moduleInfoCache.get(),
                    std::move(afterWrite));
                OfflineServerWriter* const chainWriter = writer.get();
                IPeriodicScheduler* tasks = scheduler();
                auto host = functions_.createRulesHost(
                    sink, configuration.get(), moduleInfoCache.get(), killAdapter.get(),
                    groupsManager.get(), telemetryClient.get(), rulesEvaluationDataStorage.get(),
                    std::move(writer), tasks);
                RozerededRulesEvaluator* const chainHost = host.get();
                serverChains.push_back(
                    ServerChain{functions_.createAsyncEventsQueue(std::move(host), sink), chainHost,
                                chainWriter});
                continue;
            }
            default:
                continue;
        }
        forwarder.addConsumer(std::move(consumer));
    }
    for (ServerChain& chain : serverChains) {
        // A refused consumer is destroyed with its whole chain, so only a rules host and
        // writer that the forwarder kept may be remembered.
        if (forwarder.addConsumer(std::move(chain.consumer))) {
            rulesHost = chain.host;
            offlineServerWriter = chain.writer;
        }
    }

    IMachineStateManager* machine = machineState();
    rulesEvaluationDataUpdateHandler = functions_.createRulesEvaluationDataUpdateHandler(
        sink, configuration.get(), moduleInfoCache.get(), rulesEvaluationDataStorage.get(),
        rulesHost, machine);
    if (rulesHost != nullptr && machine != nullptr) {
        machine->addListener(rulesHost);
    }
    IPeriodicScheduler* tasks = scheduler();
    autoUpdateListener = functions_.createAutoUpdateListener(tasks, configuration.get(), sink,
                                                             modulesFramework.get());
    if (autoUpdateListener) {
        autoUpdateListener->onPolicyChanged();
        if (machine != nullptr) {
            machine->addListener(autoUpdateListener.get());
        }
    }
    computerInfoUpdateHandler =
        functions_.createComputerInfoUpdateHandler(sink, groupsManager.get());
    serverInfoUpdateHandler = functions_.createServerInfoUpdateHandler(sink, configuration.get());
    if (essentialServersWatchdog && machine != nullptr) {
        machine->addListener(essentialServersWatchdog.get());
    }
}

#include "ETWMonitorCommon/agent/AgentDaemon.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"
#include "ETWMonitorCommon/agent/LocalStores.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/policy/DummyIMachineStateManager.h"
#include "modules/AutoUpdatePolicyChangeListener.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesEvaluationDummyGroupsManager.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"
#include "support/Eventually.h"
#include "support/MockBlockedEntities.h"
#include "support/MockControllableConsumer.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"
#include "tests/ETWMonitorCommon/transport/LoopbackHttpsServer.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using DaemonCalls = std::vector<std::string>;

// A consumer that writes its name into the call log when it consumes and when it goes.
class NamedConsumer : public IEventsConsumer {
public:
    NamedConsumer(std::string name, DaemonCalls& calls) : name_(std::move(name)), calls_(calls) {}
    ~NamedConsumer() override { calls_.push_back(name_ + " destroyed"); }
    bool consume(BaseEvent*) override {
        calls_.push_back(name_ + " consumed");
        return true;
    }

private:
    std::string name_;
    DaemonCalls& calls_;
};

// The queue in front of a rules host: owns it, as the real queue does.
class OwningQueue : public NamedConsumer {
public:
    OwningQueue(std::unique_ptr<IOwnedBatchEventsConsumer> host, DaemonCalls& calls)
        : NamedConsumer("queue", calls), host_(std::move(host)) {}

private:
    std::unique_ptr<IOwnedBatchEventsConsumer> host_;
};

class NamedPacketSink : public RawPacketsProcessor {
public:
    NamedPacketSink() : RawPacketsProcessor(nullptr) {}
    using RawPacketsProcessor::process;
    bool process(const CRawPacket&) override { return true; }
};

class DaemonIpcServer : public NorvIpcServerBase {
public:
    DaemonIpcServer() : NorvIpcServerBase(nullptr) {}
    void start() override {}
    MOCK_METHOD(std::uint32_t, pluginId, (), (override));
    void sendStatus() override {}
    void checkResult(int) override {}
    std::size_t maxRequestSize() override { return 1 << 20; }
};

class DaemonMachineState : public NiceMock<MockMachineStateManager> {
public:
    DaemonMachineState() {
        ON_CALL(*this, addListener).WillByDefault([this](IPolicyChangeListener* listener) {
            listeners.push_back(listener);
        });
        ON_CALL(*this, removeListener).WillByDefault([this](IPolicyChangeListener* listener) {
            listeners.erase(std::remove(listeners.begin(), listeners.end(), listener),
                            listeners.end());
        });
    }
    std::vector<IPolicyChangeListener*> listeners;
};

// A daemon whose creation functions record their calls; members that the earlier start-up
// steps make are filled with fakes or real cheap objects.
class AgentDaemonTest : public ::testing::Test {
protected:
    void assemble(const std::string& mainText, const std::string& policyText = "") {
        auto configuration = installation.configure(mainText, policyText);
        daemon = std::make_unique<AgentDaemon>(recordingFunctions());
        auto sink = std::make_unique<RecordingReporting>();
        log = sink.get();
        daemon->reporting = std::move(sink);
        daemon->configuration = std::move(configuration);
        daemon->endpointClient = std::make_unique<NiceMock<MockEndpointClient>>();
        auto server = std::make_unique<NiceMock<DaemonIpcServer>>();
        ipcServer = server.get();
        daemon->ipcServer = std::move(server);
        daemon->essentialServersWatchdog = createDummyEssentialServersWatchdog();
        daemon->cloudInfoCollector = std::make_unique<CloudInfoCollector>();
        daemon->setupModuleInfoCollectors(RawPacketsParserConfiguration());
        daemon->buildEventsParser(RawPacketsParserConfiguration());
        daemon->createWriters();
    }

    AgentCreationFunctions recordingFunctions() {
        AgentCreationFunctions f;
        const AgentCreationFunctions real;
        f.createModuleInfoStorage = [this, real](IReporting* r, const auto& dir) {
            calls.push_back("module info storage");
            return real.createModuleInfoStorage(r, dir);
        };
        f.createModuleInfoCache = [this](std::int32_t capacity, auto) {
            calls.push_back("module info cache " + std::to_string(capacity));
            return std::unique_ptr<ModuleInfoCache>();
        };
        f.startCloudInfoCollector = [this](auto&, auto&&...) {
            calls.push_back("cloud info collector started");
        };
        f.createKnownPathsProvider = [this](IReporting*) {
            calls.push_back("known paths");
            return std::unique_ptr<IKnownPathsProvider>();
        };
        f.createMetadataCollector = [this](IReporting*, IEndpointClient*, cloudutils::ICloudUtils*,
                                           bool debugModules, telemetry::ITelemetryClient*) {
            calls.push_back(std::string("metadata collector, debug ") +
                            (debugModules ? "on" : "off"));
            return std::unique_ptr<IMetadataCollector>();
        };
        f.createParser = [this](IReporting*, IEventsConsumer* consumer, auto&&...) {
            calls.push_back(consumer == &daemon->forwarder ? "parser into the forwarder"
                                                           : "parser elsewhere");
            return std::unique_ptr<RawPacketsParser>();
        };
        f.createRawPacketsDump = [this](IReporting*, const ConfigurationManager&,
                                        IMachineStateManager*, RawPacketsProcessor*) {
            calls.push_back("raw packets dump");
            return dumpOpens ? std::make_unique<NamedPacketSink>()
                             : std::unique_ptr<NamedPacketSink>();
        };
        f.hipsLibraryPath = [this] {
            calls.push_back("library path");
            return boost::filesystem::path("/lib/hips.dylib");
        };
        f.createHips = [this](IReporting*, const boost::filesystem::path& path,
                              RawPacketsProcessor* sink) {
            calls.push_back("library " + path.string());
            librarySink = sink;
            return std::make_unique<NiceMock<MockHipsMethods>>();
        };
        f.createKillAdapter = [this, real](IEndpointClient* endpoint, hips::HipsMethods* library) {
            calls.push_back("kill adapter");
            return real.createKillAdapter(endpoint, library);
        };
        f.createDummyMachineStateManager = [this] {
            calls.push_back("no-op machine state");
            return std::make_unique<DummyIMachineStateManager>();
        };
        f.createGroupsManager = [this](ConfigurationManager*, IMachineStateManager*) {
            calls.push_back("groups manager");
            return std::unique_ptr<RulesEvaluationDummyGroupsManager>();
        };
        f.createOsDataStorageCollector = [this](auto&&...) {
            calls.push_back("ECS stores");
            auto pipeline = std::make_unique<ecs_management::EcsPipeline>();
            pipeline->ecsConverter = std::make_unique<NamedConsumer>("ECS converter", calls);
            return pipeline;
        };
        f.createRuleActionStore = [this](auto&&...) {
            calls.push_back("rule action store");
            auto store = std::make_unique<RuleActionStore>();
            auto converter = std::make_unique<NiceMock<MockControllableConsumer>>();
            ON_CALL(*converter, consume).WillByDefault([this](BaseEvent*) {
                calls.push_back("rule actions converter consumed");
                return true;
            });
            store->ruleActionsConverter = std::move(converter);
            return store;
        };
        f.createRulesEvaluationDataStorage = [this](auto&&...) {
            calls.push_back("rules data storage");
            return std::unique_ptr<RulesEvaluationDataStorage>();
        };
        f.createSequenceWriter = [this](IReporting*) {
            calls.push_back("sequence writer");
            return std::make_unique<NamedConsumer>("seq", calls);
        };
        f.createPBEWriter = [this](IReporting*, const ConfigurationManager&) {
            calls.push_back("pbe writer");
            return std::make_unique<NamedConsumer>("pbd", calls);
        };
        f.createOfflineServerWriter = [this](IReporting*, ConfigurationManager*,
                                             IMachineStateManager*, IModuleInfoCache*,
                                             std::unique_ptr<IEventsConsumer> afterWrite) {
            calls.push_back("offline server writer");
            // What the writer hands on after writing, in its order.
            afterWrite->consume(nullptr);
            return std::unique_ptr<OfflineServerWriter>();
        };
        f.createPeriodicScheduler = [this, real](IReporting* r) {
            calls.push_back("scheduler");
            return real.createPeriodicScheduler(r);
        };
        f.createRulesHost =
            [this](IReporting* r, ConfigurationManager* c, IModuleInfoCache* m, IEndpointClient* e,
                   IGroupsManager* g, telemetry::ITelemetryClient* t, RulesEvaluationDataStorage* s,
                   std::unique_ptr<IOwnedBatchEventsConsumer> next, IPeriodicScheduler* p) {
                calls.push_back(e == daemon->killAdapter.get() ? "rules host killing via adapter"
                                                               : "rules host");
                return std::make_unique<RozerededRulesEvaluator>(r, c, m, e, g, t, s,
                                                                 std::move(next), p, false);
            };
        f.createAsyncEventsQueue = [this](std::unique_ptr<IOwnedBatchEventsConsumer> host,
                                          IReporting*) {
            calls.push_back("queue");
            return std::make_unique<OwningQueue>(std::move(host), calls);
        };
        f.createRulesEvaluationDataUpdateHandler = [this](IReporting*, ConfigurationManager*,
                                                          IModuleInfoCache*,
                                                          RulesEvaluationDataStorage*,
                                                          IRozerededRulesEvaluator* host,
                                                          IMachineStateManager*) {
            calls.push_back(host != nullptr ? "rules data handler with host"
                                            : "rules data handler without host");
            return std::unique_ptr<control_checker_subscribers::RulesEvaluationDataUpdateHandler>();
        };
        f.createAutoUpdateListener = [this, real](IPeriodicScheduler* s, ConfigurationManager* c,
                                                  IReporting* r, INorvModulesFramework* m) {
            calls.push_back("auto update listener");
            return real.createAutoUpdateListener(s, c, r, m);
        };
        f.createComputerInfoUpdateHandler = [this](auto&&...) {
            calls.push_back("computer info handler");
            return std::unique_ptr<control_checker_subscribers::ComputerInfoUpdateHandler>();
        };
        f.createServerInfoUpdateHandler = [this](auto&&...) {
            calls.push_back("server info handler");
            return std::unique_ptr<control_checker_subscribers::ServerInfoUpdateHandler>();
        };
        f.machineStateOf = [this](EndpointAssistedMachineStateManager*) { return &machineState; };
        return f;
    }

    // The listeners attached after the parser (which is null with these fakes).
    std::vector<IPolicyChangeListener*> listeners() const { return machineState.listeners; }

    agent_test_support::AgentInstallation installation;
    DaemonMachineState machineState;
    DaemonCalls calls;
    bool dumpOpens = false;
    RawPacketsProcessor* librarySink = nullptr;
    RecordingReporting* log = nullptr;
    DaemonIpcServer* ipcServer = nullptr;
    std::unique_ptr<AgentDaemon> daemon;
};

TEST_F(AgentDaemonTest, AssemblesTheEventPathInOrderWithOneServerChainByDefault) {
    assemble("[Agent]\nModuleInfoCacheSize=17\nDebugModules=true\n");
    EXPECT_THAT(
        calls,
        ElementsAre("module info storage", "module info cache 17", "cloud info collector started",
                    "known paths", "metadata collector, debug off", "parser into the forwarder",
                    "raw packets dump", "library path", "library /lib/hips.dylib", "kill adapter",
                    "no-op machine state", "groups manager", "ECS stores", "rule action store",
                    "rules data storage", "offline server writer",
                    "rule actions converter consumed", "ECS converter consumed", "scheduler",
                    "rules host killing via adapter", "queue", "rules data handler with host",
                    "auto update listener", "computer info handler", "server info handler"));
    EXPECT_EQ(daemon->forwarder.count(), 1u);
    ASSERT_NE(daemon->rulesHost, nullptr);
    EXPECT_THAT(
        listeners(),
        ElementsAre(static_cast<IPolicyChangeListener*>(daemon->rulesHost),
                    static_cast<IPolicyChangeListener*>(daemon->autoUpdateListener.get()),
                    static_cast<IPolicyChangeListener*>(daemon->essentialServersWatchdog.get())));
    EXPECT_FALSE(daemon->metadataReset);
}

// The manager outlives the daemon's members: a policy applied as the agent stops must not
// reach a listener that is already destroyed.
TEST_F(AgentDaemonTest, DestroyedDaemonLeavesNoListenerWithTheMachineState) {
    assemble("[Agent]\nOutputFormat=server\n");
    ASSERT_EQ(listeners().size(), 3u);
    daemon.reset();
    EXPECT_THAT(listeners(), ::testing::IsEmpty());
}

struct OutputFormatCase {
    const char* format;
    DaemonCalls consumers;  // the writers and chains built, in order
    std::uint64_t attached;
    bool rulesHost;
};

TEST_F(AgentDaemonTest, OutputFormatChoosesTheConsumers) {
    const std::vector<OutputFormatCase> cases = {
        {"pbd;seq", {"pbe writer", "sequence writer"}, 2, false},
        {"server;server", {"queue", "queue"}, 2, true},
        {"server;", {"queue", "pbe writer"}, 2, true},  // the empty item selects pbd
        {"foo", {}, 0, false},
    };
    for (const OutputFormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        calls.clear();
        machineState.listeners.clear();
        assemble(std::string("[Agent]\nOutputFormat=") + c.format + "\n");
        DaemonCalls consumers;
        for (const std::string& call : calls) {
            if (call == "queue" || call == "pbe writer" || call == "sequence writer") {
                consumers.push_back(call);
            }
        }
        EXPECT_EQ(consumers, c.consumers);
        EXPECT_EQ(daemon->forwarder.count(), c.attached);
        EXPECT_EQ(daemon->rulesHost != nullptr, c.rulesHost);
        // The rules host listens only when one was built.
        EXPECT_EQ(listeners().size(), c.rulesHost ? 3u : 2u);
        EXPECT_THAT(calls, ::testing::Contains(c.rulesHost ? "rules data handler with host"
                                                           : "rules data handler without host"));
        daemon.reset();
    }
}

TEST_F(AgentDaemonTest, TheSeventeenthConsumerIsDestroyedAtOnce) {
    std::string format = "pbd";
    for (int i = 1; i < 16; ++i) {
        format += ";pbd";
    }
    assemble("[Agent]\nOutputFormat=" + format + ";server\n");
    EXPECT_EQ(daemon->forwarder.count(), 16u);
    // The refused server chain is gone with its rules host, which is not remembered.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "queue destroyed"), 1);
    EXPECT_EQ(daemon->rulesHost, nullptr);
    EXPECT_EQ(daemon->offlineServerWriter, nullptr);
    EXPECT_THAT(calls, ::testing::Contains("rules data handler without host"));
}

TEST_F(AgentDaemonTest, TheLibraryReadsFromTheDumpOnlyWhenItsWriterOpened) {
    assemble("[Agent]\n");
    EXPECT_EQ(librarySink, nullptr);  // the parser, null with these fakes
    daemon.reset();
    dumpOpens = true;
    assemble("[Agent]\n");
    ASSERT_NE(daemon->rawPacketsDumpForwarder, nullptr);
    EXPECT_EQ(librarySink, daemon->rawPacketsDumpForwarder.get());
}

TEST_F(AgentDaemonTest, PurgingTheModuleStoreResetsItAndSwitchesTheSettingOff) {
    assemble("[Agent]\n", "[Agent]\nPurgeModuleInfoDataStorage=true\n");
    EXPECT_TRUE(daemon->metadataReset);
    EXPECT_THAT(log->messages(),
                ::testing::Contains("Module info databases has been successfully reset"));
    const auto reread = installation.configure("[Agent]\n");
    EXPECT_FALSE(reread->getBool(L"Agent.PurgeModuleInfoDataStorage", true));
}

// A daemon whose members that start and stop drive are fakes: the control checker is left to
// the test.
struct DaemonWithFakes {
    DaemonWithFakes() {
        AgentCreationFunctions functions;
        functions.machineStateOf = [](EndpointAssistedMachineStateManager*) {
            return static_cast<IMachineStateManager*>(nullptr);
        };
        daemon = std::make_unique<AgentDaemon>(std::move(functions));
        auto sink = std::make_unique<RecordingReporting>();
        log = sink.get();
        daemon->reporting = std::move(sink);
        daemon->configuration = installation.configure("[Agent]\n", "[Agent]\nX=1\n");
        auto endpointMock = std::make_unique<NiceMock<MockEndpointClient>>();
        endpoint = endpointMock.get();
        daemon->endpointClient = std::move(endpointMock);
        auto server = std::make_unique<NiceMock<DaemonIpcServer>>();
        ipcServer = server.get();
        ON_CALL(*ipcServer, pluginId()).WillByDefault(Return(0x4242));
        daemon->ipcServer = std::move(server);
        auto libraryMock = std::make_unique<NiceMock<MockHipsMethods>>();
        library = libraryMock.get();
        ON_CALL(*library, start()).WillByDefault(Return(true));
        daemon->hips = std::move(libraryMock);
        auto blocked = std::make_unique<NiceMock<MockBlockedEntities>>();
        blockedEntities = blocked.get();
        daemon->blockedEntitiesManager = std::move(blocked);
        ON_CALL(*endpoint, getAdditionalConfigFlags())
            .WillByDefault(Return(AdditionalConfigFlags{1, FileHashType::SHA1}));
    }

    agent_test_support::AgentInstallation installation;
    std::unique_ptr<AgentDaemon> daemon;
    RecordingReporting* log = nullptr;
    NiceMock<MockEndpointClient>* endpoint = nullptr;
    NiceMock<DaemonIpcServer>* ipcServer = nullptr;
    NiceMock<MockHipsMethods>* library = nullptr;
    NiceMock<MockBlockedEntities>* blockedEntities = nullptr;
};

// Start and stop over fakes of every component they drive.
class AgentDaemonStartTest : public ::testing::Test, protected DaemonWithFakes {};

TEST_F(AgentDaemonStartTest, StartsEveryStepInOrder) {
    InSequence order;
    EXPECT_CALL(*endpoint, reportHvAgentEnabled());
    EXPECT_CALL(*endpoint, getAdditionalConfigFlags());
    EXPECT_CALL(*endpoint, registerPlugin(0x4242u));
    EXPECT_CALL(*library, start());
    EXPECT_CALL(*blockedEntities, start());
    EXPECT_TRUE(daemon->start());
    EXPECT_TRUE(log->messagesAt(ReportingLevelError).empty());
}

TEST_F(AgentDaemonStartTest, AResetLocalDatabaseDropsTheProductsMetadataCache) {
    daemon->metadataReset = true;
    EXPECT_CALL(*endpoint, getAdditionalConfigFlags())
        .WillOnce(Return(AdditionalConfigFlags{3, FileHashType::SHA1}));
    EXPECT_CALL(*endpoint, setAdditionalConfigFlags(_)).Times(0);
    EXPECT_CALL(*endpoint, invalidateMetadataCache());
    EXPECT_TRUE(daemon->start());
    EXPECT_EQ(daemon->configuration->getCountAdditionalHashes(), 3);
}

TEST_F(AgentDaemonStartTest, AFailedStepIsLoggedWithItsContextAndEndsTheStart) {
    EXPECT_CALL(*endpoint, registerPlugin(_)).WillOnce([](std::uint32_t) {
        throw std::runtime_error("T");
    });
    EXPECT_CALL(*library, start()).Times(0);
    EXPECT_CALL(*blockedEntities, start()).Times(0);
    EXPECT_FALSE(daemon->start());
    EXPECT_THAT(log->messagesAt(ReportingLevelError), ElementsAre("Failed to register server. T"));
}

TEST_F(AgentDaemonStartTest, ALibraryThatDoesNotStartEndsTheStart) {
    EXPECT_CALL(*library, start()).WillOnce(Return(false));
    EXPECT_CALL(*blockedEntities, start()).Times(0);
    EXPECT_FALSE(daemon->start());
    EXPECT_THAT(log->messagesAt(ReportingLevelError), ElementsAre("Unable to start HIPS"));
}

TEST_F(AgentDaemonStartTest, OtherExceptionsPassOutOfTheStart) {
    EXPECT_CALL(*ipcServer, pluginId()).WillOnce([]() -> std::uint32_t {
        throw std::logic_error("no id");
    });
    EXPECT_THROW(daemon->start(), std::logic_error);
}

struct CommonCollectionCase {
    const char* name;
    std::optional<std::uint32_t> flags;  // none: the product does not answer
    bool metadataReset;
    std::optional<std::uint32_t> sent;
    int stored;  // "Agent.CountAdditionalHashes" afterwards, -1 when untouched
    bool invalidated;
};

TEST_F(AgentDaemonStartTest, CommonCollectionAsksForSha256AndDropsStaleMetadata) {
    const std::vector<CommonCollectionCase> cases = {
        {"flags 0", 0u, false, 1u, 1, true},
        {"flags 3", 3u, false, std::nullopt, 3, false},
        {"flags 2 after a reset", 2u, true, 3u, 3, true},
        {"flags unreadable after a reset", std::nullopt, true, std::nullopt, -1, true},
        {"flags unreadable", std::nullopt, false, std::nullopt, -1, false},
    };
    for (const CommonCollectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = installation.configure("[Agent]\n", "[Agent]\nX=1\n");
        configuration->removePolicyValue(L"Agent.CountAdditionalHashes");
        StrictMock<MockEndpointClient> client;
        RecordingReporting reporting;
        if (c.flags) {
            EXPECT_CALL(client, getAdditionalConfigFlags())
                .WillOnce(Return(AdditionalConfigFlags{*c.flags, FileHashType::SHA1}));
        } else {
            EXPECT_CALL(client, getAdditionalConfigFlags()).WillOnce([]() -> AdditionalConfigFlags {
                throw std::system_error(std::make_error_code(std::errc::timed_out), "no reply");
            });
        }
        if (c.sent) {
            EXPECT_CALL(client, setAdditionalConfigFlags(*c.sent));
        }
        if (c.invalidated) {
            EXPECT_CALL(client, invalidateMetadataCache());
        }
        startCommonCollection(&reporting, configuration.get(), &client, c.metadataReset);
        EXPECT_EQ(configuration->getInt(L"Agent.CountAdditionalHashes", -1), c.stored);
        EXPECT_EQ(reporting.messagesAt(ReportingLevelError).size(), c.flags ? 0u : 1u);
        if (!c.flags) {
            EXPECT_THAT(reporting.messagesAt(ReportingLevelError),
                        ElementsAre("Failed to get additional hashes flags from endpoint. no "
                                    "reply: Connection timed out"));
        }
    }
}

TEST_F(AgentDaemonStartTest, AFailedInvalidationIsOnlyLogged) {
    StrictMock<MockEndpointClient> client;
    RecordingReporting reporting;
    EXPECT_CALL(client, getAdditionalConfigFlags())
        .WillOnce(Return(AdditionalConfigFlags{0, FileHashType::SHA1}));
    EXPECT_CALL(client, setAdditionalConfigFlags(1u));
    EXPECT_CALL(client, invalidateMetadataCache()).WillOnce([] {
        throw std::runtime_error("gone");
    });
    startCommonCollection(&reporting, daemon->configuration.get(), &client, false);
    EXPECT_THAT(reporting.messagesAt(ReportingLevelError),
                ElementsAre("Unable to reset metadata cache/some metadata might be missing. gone"));
}

TEST_F(AgentDaemonStartTest, StopTakesEverythingOutOfService) {
    InSequence order;
    EXPECT_CALL(*blockedEntities, stop());
    EXPECT_CALL(*library, stop());
    EXPECT_CALL(*endpoint, unregisterPlugin(0x4242u));
    EXPECT_CALL(*endpoint, reportHvAgentDisabled());
    EXPECT_TRUE(daemon->stop());
}

TEST_F(AgentDaemonStartTest, StopWithoutIpcServerStillDisablesTheIntegration) {
    daemon->ipcServer.reset();
    EXPECT_CALL(*endpoint, unregisterPlugin(_)).Times(0);
    EXPECT_CALL(*endpoint, reportHvAgentDisabled());
    EXPECT_TRUE(daemon->stop());
}

TEST_F(AgentDaemonStartTest, StopAnswersFalseOnASystemErrorAndPassesOthers) {
    EXPECT_CALL(*endpoint, reportHvAgentDisabled())
        .WillOnce([] { throw std::system_error(std::make_error_code(std::errc::timed_out)); })
        .WillOnce([] { throw std::runtime_error("other"); });
    EXPECT_FALSE(daemon->stop());
    EXPECT_THROW(daemon->stop(), std::runtime_error);
}

// The daemon's start and stop drive the real control checker, whose channel talks to the
// loopback HTTPS server; the other members stay fakes.
class AgentDaemonControlChecker : public transport_test::LoopbackServerSuite,
                                  protected DaemonWithFakes {
protected:
    AgentDaemonControlChecker() {
        ON_CALL(machineState, getMachineInfo())
            .WillByDefault(Return(MachineInfo{L"agent", MachineInfo::Uuid()}));
    }
    ~AgentDaemonControlChecker() override {
        daemon->controlChecker.reset();
        server_->plan("{}");
    }

    // The checker over settings whose main server is 127.0.0.1 at `port`, waiting at most a
    // second or two after a failed exchange; `more` adds lines to the Agent section.
    void makeChecker(std::uint16_t port, const std::string& more = "") {
        daemon->configuration = installation.configure(
            "[Agent]\nServerAddress=127.0.0.1\nServerDataPort=" + std::to_string(port) +
            "\nCaStorePath=" + test_support::tlsFixturesDir() +
            "/ca\nRetryIntervalSeconds=1\nRetryIntervalMaximumSeconds=2\n" + more);
        daemon->controlChecker =
            std::make_unique<ControlChecker>(log, daemon->configuration.get(), &machineState,
                                             endpoint, std::vector<IControlCheckerSubscriber*>{});
    }
    std::size_t channels() const { return daemon->controlChecker->channelCount(); }
    bool logged(const std::string& text) const {
        for (const std::string& line : log->messages()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    NiceMock<MockMachineStateManager> machineState;
};

TEST_F(AgentDaemonControlChecker, StartBringsItsChannelToTheServerAndStopEndsIt) {
    // The first exchange is answered without a command, the second not at all: the channel
    // then waits in it until it is stopped.
    server_->plan(
        R"({"cert": "ip-san", "replies": [{"status": 204, "body": ""}, {"silent": true}]})");
    makeChecker(server_->port());
    std::size_t channelsWhenBlockingStarts = 0;
    std::size_t channelsWhenBlockingStops = 0;
    std::size_t channelsWhenLibraryStops = 1;
    {
        InSequence order;
        EXPECT_CALL(*library, start());
        EXPECT_CALL(*blockedEntities, start()).WillOnce([&] {
            channelsWhenBlockingStarts = channels();
        });
        EXPECT_CALL(*blockedEntities, stop()).WillOnce([&] {
            channelsWhenBlockingStops = channels();
        });
        EXPECT_CALL(*library, stop()).WillOnce([&] { channelsWhenLibraryStops = channels(); });
    }
    ASSERT_TRUE(daemon->start());
    EXPECT_EQ(channelsWhenBlockingStarts, 1u);
    ASSERT_TRUE(test_support::eventually([&] { return server_->requests().size() >= 2; }));
    EXPECT_NE(server_->requests().at(0).find(R"("target": "/CONTROL/STATUS/agent")"),
              std::string::npos)
        << server_->requests().at(0);

    EXPECT_TRUE(daemon->stop());
    EXPECT_EQ(channelsWhenBlockingStops, 1u);
    EXPECT_EQ(channelsWhenLibraryStops, 0u);
    EXPECT_TRUE(logged("Control Checker stop requested"));
    EXPECT_TRUE(logged("Control Checker has stopped"));
    // Stopped for good: no request follows.
    const std::size_t sent = server_->requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_->requests().size(), sent);
    EXPECT_TRUE(log->messagesAt(ReportingLevelError).empty());
}

// A server that refuses the connection is a failed exchange of the channel, which logs it and
// tries again later; it does not fail the start, which goes on to the blocked entities.
TEST_F(AgentDaemonControlChecker, ARefusedConnectionIsTheChannelsErrorAndTheStartGoesOn) {
    const std::uint16_t port = transport_test::closedLoopbackPort();
    makeChecker(port);
    EXPECT_CALL(*blockedEntities, start());
    EXPECT_TRUE(daemon->start());
    const std::string refused =
        "Error while sending control request to server at \"127.0.0.1:" + std::to_string(port) +
        "\", certificate was set to: <none>. ";
    EXPECT_TRUE(test_support::eventually([&] { return logged(refused); })) << refused;
    EXPECT_FALSE(logged("Failed to start control checker"));
    EXPECT_EQ(channels(), 1u);
    EXPECT_TRUE(daemon->stop());
    EXPECT_EQ(channels(), 0u);
}

// A checker that cannot be set up (here: a client certificate that does not parse) fails the
// start with the step's context, before the blocked entities.
TEST_F(AgentDaemonControlChecker, ASetUpFailureIsLoggedWithItsContextAndEndsTheStart) {
    makeChecker(server_->port(), "AgentCertificateForServerConnection=base64:AAAA\n");
    EXPECT_CALL(*library, start());
    EXPECT_CALL(*blockedEntities, start()).Times(0);
    EXPECT_FALSE(daemon->start());
    const auto errors = log->messagesAt(ReportingLevelError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to start control checker. ", 0), 0u) << errors[0];
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace

/*
 * Runs the agent's assembly, its wait and its shutdown through agent::runAgentAndShutDown, with
 * the creation functions replaced by fakes. The fakes write the names of their steps into one
 * record, and the tests compare it with the expected lists for assembly and shutdown. Fakes reach
 * the daemon under test through the fixture's current pointer, so a run on another daemon has to
 * go through beginRun first. Single tests put real parts back, such as the scheduler, the parser
 * or the blocked entities manager, where the behaviour of that part matters.
 */
#include "ETWMonitorCommon/agent/RunAgent.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/acquisition/HipsMethods.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/ControlCheckerSubscribers.h"
#include "ETWMonitorCommon/control/DownloadModuleClient.h"
#include "ETWMonitorCommon/control/RemoteConfigurationClient.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"
#include "ETWMonitorCommon/response/BlockedEntitiesManager.h"
#include "ETWMonitorCommon/response/Remediations.h"
#include "ETWMonitorCommon/telemetry/ITelemetryChannel.h"
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/policy/EndpointAssistedMachineStateManager.h"
#include "legacy/platform/OsEventLog.h"
#include "modules/DummyNorvModulesFramework.h"
#include "modules/NorvModulesFramework.h"
#include "support/FakeEnvironment.h"
#include "support/MockBlockedEntities.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;

// What the fakes saw, in order. A step named in `throwAt` throws "boom <step>" instead.
struct AssemblyRecord {
    std::vector<std::string> events;
    // Empty means that nothing throws, since no step has an empty name.
    std::string throwAt;

    // Throws before it notes the name, so a step that failed is missing from the events, and saw()
    // tells whether the step's product was made.
    void step(const std::string& name) {
        if (name == throwAt) {
            throw std::runtime_error("boom " + name);
        }
        events.push_back(name);
    }
    // Never consults throwAt. Destructors and shutdown callbacks use this one, as an exception
    // leaving a destructor would end the test program.
    void note(const std::string& name) { events.push_back(name); }
    // Gives the events behind the first occurrence of the marker. The list is also empty when the
    // marker was never reached, as after an assembly that threw early.
    std::vector<std::string> after(const std::string& marker) const {
        auto it = std::find(events.begin(), events.end(), marker);
        return it == events.end() ? std::vector<std::string>{}
                                  : std::vector<std::string>(it + 1, events.end());
    }
    bool saw(const std::string& name) const {
        return std::find(events.begin(), events.end(), name) != events.end();
    }
};

// Every log line of the run, whichever sink the daemon holds at the time.
class SharedSink final : public IReporting {
public:
    // Takes lines down to debug level, so tests can look for messages of any level. The recorder
    // belongs to the fixture, so lines stay readable after the daemon has replaced or destroyed
    // its sink.
    explicit SharedSink(RecordingReporting& lines)
        : IReporting(ReportingLevelDebug), lines_(lines) {}
    void report(int level, const std::string& message) override { lines_.report(level, message); }

private:
    RecordingReporting& lines_;
};

// The answer of loadModules is fixed at construction, which lets a test choose between an agent
// that finds its modules and one that has to download them.
class FakeFramework final : public DummyNorvModulesFramework {
public:
    FakeFramework(AssemblyRecord& record, bool loads) : record_(record), loads_(loads) {}
    bool loadModules() override { return loads_; }
    void unloadModules() override { record_.note("unloadModules"); }

private:
    AssemblyRecord& record_;
    bool loads_;
};

// Owns the tasks it is given and never runs them, so a run records no activity of tasks. The note
// in its destructor shows when the shutdown gives the scheduler up.
class FakeScheduler final : public IPeriodicScheduler {
public:
    explicit FakeScheduler(AssemblyRecord& record) : record_(record) {}
    ~FakeScheduler() override { record_.note("~scheduler"); }
    void addTask(std::unique_ptr<PeriodicTask> task) override {
        record_.note("addTask " + task->getName());
        tasks_.push_back(std::move(task));
    }
    void rescheduleTask(std::string_view, utils::TimePoint) override {}
    void advanceTask(std::string_view, utils::TimePoint) override {}
    void removeTask(std::string_view) override {}
    PeriodicTask* findTask(std::string_view) override { return nullptr; }
    void logScheduledTasks() override {}

private:
    AssemblyRecord& record_;
    std::vector<std::unique_ptr<PeriodicTask>> tasks_;
};

// The cloud utilities and the telemetry channel say when they go: the channel's upload thread
// reads the cloud utilities, so the channel has to go first.
class FakeCloudUtils final : public cloudutils::ICloudUtils {
public:
    explicit FakeCloudUtils(AssemblyRecord& record) : record_(record) {}
    ~FakeCloudUtils() override { record_.note("~cloudUtils"); }
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier>,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        return 0;
    }

private:
    AssemblyRecord& record_;
};

class FakeTelemetryChannel final : public telemetry::ITelemetryChannel {
public:
    explicit FakeTelemetryChannel(AssemblyRecord& record) : record_(record) {}
    ~FakeTelemetryChannel() override { record_.note("~telemetryChannel"); }
    bool send(const std::string&) override { return true; }

private:
    AssemblyRecord& record_;
};

// A server that opens no connection and notes its start and its end. Its plugin id of 77 is the
// number that comes back in the "unregisterPlugin 77" event of the shutdown.
class FakeIpcServer final : public NorvIpcServerBase {
public:
    explicit FakeIpcServer(AssemblyRecord& record) : NorvIpcServerBase(nullptr), record_(record) {}
    ~FakeIpcServer() override { record_.note("~ipcServer"); }
    void start() override { record_.note("ipcServer.start"); }
    std::uint32_t pluginId() override { return 77; }
    void sendStatus() override {}
    void checkResult(int) override {}
    std::size_t maxRequestSize() override { return 0; }

private:
    AssemblyRecord& record_;
};

// Only a kill by hash succeeds and is noted. The two kills by pid answer false, so a request that
// took one of those ways would count as failed.
class FakeHips final : public hips::HipsMethods {
public:
    explicit FakeHips(AssemblyRecord& record) : record_(record) {}
    bool start() override { return true; }
    void stop() override { record_.note("hips.stop"); }
    bool is_valid() override { return true; }
    bool kill_by_hash(const hips::Sha1& sha1) override {
        std::string hex;
        // Two digits for each byte, leading zero included, so the 20 bytes always give 40
        // characters that can be compared with a hash written as text.
        for (const std::uint8_t byte : sha1) {
            hex += fmt::format("{:02x}", byte);
        }
        record_.note("hips.kill_by_hash " + hex);
        return true;
    }
    bool kill_by_pid(std::int32_t) override { return false; }
    bool kill_by_pid_and_hash(std::int32_t, const hips::Sha1&) override { return false; }

private:
    AssemblyRecord& record_;
};

// Stands in for the writers at the end of the forwarder. Events other than process events are
// accepted without a note, so the record shows just the process events and the flushes.
class FlushRecorder final : public IEventsConsumer {
public:
    explicit FlushRecorder(AssemblyRecord& record) : record_(record) {}
    bool consume(BaseEvent* event) override {
        if (auto* process = dynamic_cast<ProcessEvent*>(event)) {
            record_.note("writer.process " + std::to_string(process->type));
        }
        return true;
    }
    void flush() override { record_.note("forwarder.flush"); }

private:
    AssemblyRecord& record_;
};

class UploadingDumps final : public crash::IDumpUploader {
public:
    // Answering true makes the agent log that it uploaded dumps, a line that the first test looks
    // for.
    bool uploadDumps() override { return true; }
};

// The daemon with every creation step replaced by a recording fake, over a scratch root with a
// main settings file; settings come from the test's environment.
class RunAgentTest : public ::testing::Test {
protected:
    RunAgentTest() {
        // The settings file has to exist before a run: reading the configuration throws without
        // it.
        std::filesystem::create_directories(root.bundle());
        test_support::writeFile(root.bundle() / "hvconnector.ini", "[Agent]\n");
        // A sink is set before the run, so messages logged before the file reporting is made, such
        // as a failure to read the configuration, are recorded too.
        daemon.reporting = std::make_unique<SharedSink>(log);
        // Everything that asks the daemon for its machine state gets the mock as soon as a manager
        // exists. Before that the answer stays null, so steps that depend on a manager can still
        // tell that there is none.
        daemon.creationFunctions().machineStateOf =
            [this](EndpointAssistedMachineStateManager* manager) -> IMachineStateManager* {
            return manager != nullptr ? &machineState : nullptr;
        };
        ON_CALL(machineState, addListener(_)).WillByDefault([this](IPolicyChangeListener* l) {
            record.note("addListener " + listenerName(l));
        });
        ON_CALL(machineState, removeListener(_)).WillByDefault([this](IPolicyChangeListener* l) {
            record.note("removeListener " + listenerName(l));
        });
        installFakes();
    }

    // Names a listener by comparing it with the current daemon's members at the time of the call.
    std::string listenerName(IPolicyChangeListener* listener) const {
        // Null is tested first. Before the checker is made its pointer is null as well, and a null
        // listener would otherwise be taken for the watchdog or the checker.
        if (listener == nullptr) {
            return "none";
        }
        if (listener == current->essentialServersWatchdog.get()) {
            return "watchdog";
        }
        if (listener == current->controlChecker.get()) {
            return "checker";
        }
        return "other";
    }

    // Fills in the fakes of the creation functions. Those that record a step do so before they
    // build anything, so a throw leaves no half-made part behind. Flags such as modulesLoad are
    // read when a fake is called, which lets a test set them after the fixture is constructed.
    void installFakes() {
        auto& f = functions;
        f.createConfiguration = [this](const std::optional<std::string>& path) {
            // The step is noted before the files are read, so a missing settings file still leaves
            // "configuration" in the record.
            record.step("configuration");
            return std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent, path,
                                                          std::nullopt, &environment);
        };
        f.createFileReporting = [this](ConfigurationManager*, const auto& logs, const auto&) {
            record.step("fileReporting");
            // Folders and intervals passed to the fakes are kept in the fixture, because the tests
            // check them after the run.
            logsFolder = logs.string();
            return std::make_unique<SharedSink>(log);
        };
        f.loadOpenSslConfiguration = [this] {
            record.step("openSsl");
            // An empty handler; the assembly must go on without one.
            return std::unique_ptr<OpenSslProviderHandler>();
        };
        f.installCrashHandler = [this](IReporting*, const ConfigurationManager*) {
            record.step("crashHandler");
        };
        f.createDumpUploader = [this](IReporting*, const ConfigurationManager*) {
            record.step("dumpUploader");
            return std::make_unique<UploadingDumps>();
        };
        f.createModulesFramework = [this](IReporting*, const auto& dir) {
            record.step("modulesFramework");
            modulesFolder = dir.string();
            auto framework = std::make_shared<FakeFramework>(record, modulesLoad);
            // Makes the fake the current module for the whole process. The tests check that
            // nothing is registered any more after the shutdown.
            setCurrentModule(framework);
            return framework;
        };
        f.updateAndLoadModules = [this](IReporting*, INorvModulesFramework*,
                                        const ConfigurationManager&) {
            record.step("updateAndLoadModules");
            // Reports that nothing could be loaded. The agent is still expected to finish its
            // assembly without modules.
            return false;
        };
        f.createModulesUpdater = [this](IReporting* r, INorvModulesFramework*,
                                        ConfigurationManager*) {
            record.step("modulesUpdater");
            return longTask(r, "UpdateModules");
        };
        f.createPeriodicScheduler = [this](IReporting*) -> std::unique_ptr<IPeriodicScheduler> {
            record.step("scheduler");
            return std::make_unique<FakeScheduler>(record);
        };
        f.createEssentialServersWatchdog = [this] {
            record.step("watchdog");
            // A real object rather than an empty pointer, so that listenerName can recognise it
            // when the shutdown removes it.
            return createDummyEssentialServersWatchdog();
        };
        f.createIpcServerAndConnection = [this](IReporting*, ConfigurationManager*,
                                                const std::string& resources,
                                                IEssentialServersWatchdog*) {
            record.step("ipcServer");
            resourcesFolder = resources;
            IpcServerAndConnection result;
            // Only the server is set. The connection keeps its default value, which the fake
            // endpoint client ignores.
            result.server = std::make_unique<FakeIpcServer>(record);
            return result;
        };
        f.createEndpointClient = [this](const AgentDaemon::IpcConnection&, IReporting*) {
            record.step("endpointClient");
            auto client = std::make_unique<NiceMock<MockEndpointClient>>();
            // The two calls that the shutdown makes to the client are noted. Other calls get the
            // mock's default answers without a warning.
            ON_CALL(*client, unregisterPlugin(_)).WillByDefault([this](std::uint32_t id) {
                record.note("unregisterPlugin " + std::to_string(id));
            });
            ON_CALL(*client, reportHvAgentDisabled()).WillByDefault([this] {
                record.note("reportHvAgentDisabled");
            });
            return client;
        };
        f.createBlockedEntitiesManager = [this](ConfigurationManager*, IEndpointClient*,
                                                IPeriodicScheduler* scheduler, IReporting*) {
            record.step("blockedEntities");
            // The manager needs a scheduler even when no update task has caused one to be made
            // before.
            EXPECT_NE(scheduler, nullptr);
            auto manager = std::make_unique<NiceMock<MockBlockedEntities>>();
            ON_CALL(*manager, stop()).WillByDefault([this] {
                record.note("blockedEntities.stop");
            });
            return manager;
        };
        f.createMachineStateManager = [this](IReporting* r, ConfigurationManager*,
                                             std::shared_ptr<INorvModulesFramework>,
                                             IEndpointClient* client, AgentDaemon::TaskPool* pool,
                                             riri::IBlockedEntitiesManager*, std::uint64_t wait) {
            record.step("machineState");
            identityWait = wait;
            // The daemon's member has this concrete type, so a real manager is built, with null
            // for the parts not needed here. Calls that go through machineStateOf land on the mock
            // instead.
            return std::make_unique<EndpointAssistedMachineStateManager>(
                *r, nullptr, nullptr, *client, *pool, nullptr, wait);
        };
        f.reapplyPolicy = [this](EndpointAssistedMachineStateManager*) {
            record.step("reapplyPolicy");
            // A policy that could not be applied is logged and doesn't stop the start; the first
            // test looks for that line.
            return false;
        };
        // Records no step, so this function doesn't appear in kAssemblySteps and no throw is tried
        // on it.
        f.machineStateRequestProcessor = [](EndpointAssistedMachineStateManager*) {
            return static_cast<IRequestProcessor*>(nullptr);
        };
        f.loadParserConfiguration = [this](IReporting&, ConfigurationManager&) {
            record.step("parserConfiguration");
            return RawPacketsParserConfiguration{};
        };
        f.createCloudUtils = [this](const ConfigurationManager*, IReporting*) {
            record.step("cloudUtils");
            return std::make_unique<FakeCloudUtils>(record);
        };
        f.createTelemetry = [this](IReporting*, const ConfigurationManager*,
                                   IMachineStateManager* m, cloudutils::ICloudUtils* cloud) {
            record.step("telemetry");
            EXPECT_EQ(m, &machineState);
            // Telemetry must be given the daemon's own cloud utilities, made one step earlier: the
            // channel uses them while it lives, and the shutdown order relies on that.
            EXPECT_EQ(cloud, current->cloudUtils.get());
            TelemetrySetup setup;
            setup.channel = std::make_unique<FakeTelemetryChannel>(record);
            return setup;
        };
        f.createCloudInfoCollector = [this] {
            record.step("cloudInfoCollector");
            return std::make_unique<CloudInfoCollector>();
        };
        f.setupModuleInfoCollectors = [this](AgentDaemon&, const RawPacketsParserConfiguration&) {
            record.step("setupModuleInfoCollectors");
        };
        f.buildEventsParser = [this](AgentDaemon& d, RawPacketsParserConfiguration&&) {
            record.step("buildEventsParser");
            // Only the library is set and the parser stays empty, so the shutdown has to stop the
            // library without a parser being there.
            d.hips = std::make_unique<FakeHips>(record);
        };
        f.createWriters = [this](AgentDaemon& d) {
            record.step("createWriters");
            // The recorder goes into the daemon's forwarder, so the flush at shutdown is noted as
            // "forwarder.flush".
            d.forwarder.addConsumer(std::make_unique<FlushRecorder>(record));
        };
        f.createDownloadModuleClient = [this](IReporting*, ConfigurationManager*,
                                              IMachineStateManager*, IEndpointClient*,
                                              IKnownPathsProvider*) {
            record.step("downloadModuleClient");
            // An empty pointer, as from several of the fakes below: the assembly has to pass
            // missing parts on without using them.
            return std::unique_ptr<DownloadModuleClient>();
        };
        f.createRemediations = [this](IReporting*, IEndpointClient*, IEventsConsumer* consumer,
                                      AgentDaemon::TaskPool* pool, riri::IBlockedEntitiesManager*) {
            record.step("remediations");
            // Compares addresses: the remediations must work on the daemon's own forwarder and
            // task pool, not on others of the same type.
            EXPECT_EQ(consumer, &current->forwarder);
            EXPECT_EQ(pool, &current->taskPool);
            return std::unique_ptr<remediations::IRemediation>();
        };
        f.createRemoteConfigurationClient = [this](IReporting*, ConfigurationManager*) {
            record.step("remoteConfigurationClient");
            return std::unique_ptr<RemoteConfigurationClient>();
        };
        f.createDatabaseChangeHandler = [this](IReporting*, ConfigurationManager*, IEndpointClient*,
                                               RulesEvaluationDataStorage*, IModuleInfoCache*) {
            record.step("databaseChangeHandler");
            return std::unique_ptr<control_checker_subscribers::DatabaseChangeHandler>();
        };
        f.createRemoteOfflineFolderDeleter = [this](ConfigurationManager*,
                                                    std::weak_ptr<IBatchUploader> folder) {
            record.step("remoteOfflineFolderDeleter");
            EXPECT_TRUE(folder.expired());  // no server output in these runs
            return std::unique_ptr<RemoteOfflineFolderDeleter>();
        };
        f.createControlChecker =
            [this](IReporting* r, ConfigurationManager* c, IMachineStateManager* m,
                   IEndpointClient* e, const std::vector<IControlCheckerSubscriber*>& subscribers) {
                record.step("controlChecker");
                // Eight entries are expected although the fakes above returned empty pointers for
                // their clients.
                EXPECT_EQ(subscribers.size(), 8u);
                // The fakes made no subscribers; a checker without any starts no channel here.
                return std::make_unique<ControlChecker>(r, c, m, e,
                                                        std::vector<IControlCheckerSubscriber*>{});
            };
        f.startIpcServer = [this](NorvIpcServerBase& server,
                                  const std::vector<IRequestProcessor*>& processors) {
            record.step("attachProcessors");
            // Three processors are expected, even though the one for the machine state is null
            // here.
            EXPECT_EQ(processors.size(), 3u);
            // This function replaces the one that starts the server, so the fake has to start it
            // itself; that is why "ipcServer.start" directly follows "attachProcessors".
            server.start();
        };
        f.createFullDiskAccessCheckerTask = [this](IReporting* r, IMachineStateManager*,
                                                   ConfigurationManager*) {
            record.step("fullDiskAccessTask");
            // A null task means that access is already there and nothing has to be scheduled.
            return fullDiskAccessMissing ? longTask(r, "FullDiskAccessChecker") : nullptr;
        };
        f.setupSyncTask = [this](ConfigurationManager&, IPeriodicScheduler*) {
            record.step("syncTask");
        };
        f.createMemoryAllocationsReportTask = [this](IReporting* r, std::uint64_t interval) {
            record.step("memoryReportTask");
            memoryReportInterval = interval;
            return longTask(r, "MemoryAllocationsReportTask");
        };
        f.startDaemon = [this](AgentDaemon&) {
            record.step("startDaemon");
            // The assembly has let go of the mutex before the start.
            EXPECT_TRUE(current->mutex.try_lock());
            // A try_lock that succeeds has taken the mutex, so it is given back before the run
            // goes on.
            current->mutex.unlock();
            return true;
        };
        // Returns at once, so a run passes straight on to the shutdown. Its "wait" entry marks the
        // border between assembly and shutdown events.
        f.waitForTerminationSignal = [this] { record.step("wait"); };
    }

    // A task with an empty action, first due an hour from now, so it doesn't run during a test
    // even under the real scheduler.
    static std::unique_ptr<PeriodicTask> longTask(IReporting* r, const std::string& name) {
        return std::make_unique<PeriodicTask>([] {}, r, name, PeriodicTask::Action{},
                                              std::chrono::hours(1),
                                              utils::systemNow() + std::chrono::hours(1));
    }

    // A run of its own on `fresh`, with the fixture's sinks and fakes and nothing recorded yet.
    void beginRun(AgentDaemon& fresh) {
        fresh.reporting = std::make_unique<SharedSink>(log);
        // Copied because a new daemon comes with its own function, which would give out the real
        // manager in place of the mock.
        fresh.creationFunctions().machineStateOf = daemon.creationFunctions().machineStateOf;
        // Has to be set before the run, as the fakes look up listeners, cloud utilities, forwarder
        // and mutex through this pointer.
        current = &fresh;
        // Assigns in place, so references that fakes hold to the record stay valid. It clears
        // throwAt too, so a test sets that after beginRun and not before.
        record = {};
        log.lines.clear();
    }

    // Runs the fixture's own daemon and keeps the events after "wait" as those of the shutdown.
    // When the assembly throws before that step, the list stays empty.
    int run() {
        const int code = agent::runAgentAndShutDown(daemon, functions);
        shutdownEvents = record.after("wait");
        return code;
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    RecordingReporting log;
    AssemblyRecord record;
    NiceMock<MockMachineStateManager> machineState;
    // Declared after the record, the log and the environment, so it is destroyed before them:
    // fakes that the daemon still owns write to the record in their destructors.
    AgentDaemon daemon;
    AgentDaemon* current = &daemon;  // the daemon being assembled
    agent::AgentAssemblyFunctions functions;
    bool modulesLoad = false;
    bool fullDiskAccessMissing = false;
    std::string logsFolder, modulesFolder, resourcesFolder;
    std::uint64_t identityWait = 0, memoryReportInterval = 0;
    std::vector<std::string> shutdownEvents;
};

// The events of a full run with default settings, in order. The names are those of the steps,
// mixed with notes that fakes make on the way, such as "addTask" or "ipcServer.start". The order
// follows what the parts need: the endpoint client comes before the blocked entities manager, and
// both before the machine state manager that receives them.
const std::vector<std::string> kAssemblySteps = {"configuration",
                                                 "fileReporting",
                                                 "openSsl",
                                                 "crashHandler",
                                                 "dumpUploader",
                                                 "modulesFramework",
                                                 "updateAndLoadModules",
                                                 "scheduler",
                                                 "modulesUpdater",
                                                 "addTask UpdateModules",
                                                 "watchdog",
                                                 "ipcServer",
                                                 "endpointClient",
                                                 "blockedEntities",
                                                 "machineState",
                                                 "reapplyPolicy",
                                                 "parserConfiguration",
                                                 "cloudUtils",
                                                 "telemetry",
                                                 "cloudInfoCollector",
                                                 "setupModuleInfoCollectors",
                                                 "buildEventsParser",
                                                 "createWriters",
                                                 "downloadModuleClient",
                                                 "remediations",
                                                 "remoteConfigurationClient",
                                                 "databaseChangeHandler",
                                                 "remoteOfflineFolderDeleter",
                                                 "controlChecker",
                                                 "addListener checker",
                                                 "attachProcessors",
                                                 "ipcServer.start",
                                                 "fullDiskAccessTask",
                                                 "syncTask",
                                                 "memoryReportTask",
                                                 "addTask MemoryAllocationsReportTask",
                                                 "startDaemon",
                                                 "wait"};

// The shutdown of a full run, as far as the fakes can see it.
const std::vector<std::string> kShutdownEvents = {
    "blockedEntities.stop",   "hips.stop",       "unregisterPlugin 77",
    "reportHvAgentDisabled",  "~scheduler",      "removeListener watchdog",
    "removeListener checker", "forwarder.flush", "~ipcServer",
    "~telemetryChannel",      "~cloudUtils",     "unloadModules"};

TEST_F(RunAgentTest, BuildsInOrderThenShutsDownInOrder) {
    // Left by an older version of the agent.
    std::filesystem::create_directories(root / "/var/log");
    // The start of the agent is expected to remove this file.
    test_support::writeFile(root / "/var/log/norvs_hva.log", "old");

    // Clears the hook first, so that finding logFrameworkEvent afterwards proves that this run
    // installed it.
    OsSetEventLogHook(nullptr);
    EXPECT_EQ(run(), 0);
    // What the platform layer reports as it ends the process goes to the framework's log.
    EXPECT_EQ(OsGetEventLogHook(), &logFrameworkEvent);
    EXPECT_FALSE(std::filesystem::exists(root / "/var/log/norvs_hva.log"));
    // Compares only the first part of the events, as many as there are assembly steps; what
    // follows "wait" is compared separately.
    EXPECT_EQ(std::vector<std::string>(record.events.begin(),
                                       record.events.begin() + kAssemblySteps.size()),
              kAssemblySteps);
    EXPECT_EQ(shutdownEvents, kShutdownEvents);

    const auto dataDir = root.agentDataDir();
    EXPECT_EQ(logsFolder, (dataDir / "Logs").string());
    EXPECT_EQ(modulesFolder, (dataDir / "Modules").string());
    EXPECT_EQ(resourcesFolder, "Contents/Resources");
    EXPECT_EQ(identityWait, 20000000u);
    // The default of one minute in microseconds: 60 * 1000000.
    EXPECT_EQ(memoryReportInterval, 60000000u);
    // No earlier reset is noted in the settings, so this counts as the first start.
    EXPECT_TRUE(daemon.metadataReset);
    EXPECT_FALSE(daemon.modulesFramework);
    EXPECT_FALSE(currentModule());
    EXPECT_FALSE(daemon.periodicScheduler);
    // The mutex must be free once the run has returned, or this try_lock would fail.
    EXPECT_TRUE(daemon.mutex.try_lock());
    daemon.mutex.unlock();

    const auto lines = log.messages();
    // These lines follow from the answers of the fakes: the uploader says true, the modules don't
    // load, and the policy isn't applied.
    for (const char* expected : {"Uploaded found memory dumps",
                                 "Norv Modules: failed modules loading. Attempting to download...",
                                 "Failed applying AIO policy"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

// A download is tried only when the updater is enabled and the modules did not load, while the
// update task depends on the setting alone. The second row shows the difference: with "1" and
// loaded modules there is no download, yet the task is still made.
TEST_F(RunAgentTest, UpdaterSettingDecidesDownloadAndUpdateTask) {
    struct Case {
        const char* enabled;
        bool loads;
        bool download, updateTask;
    };
    const Case cases[] = {
        {"1", false, true, true},
        {"1", true, false, true},
        {"0", false, false, false},
        {"0", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Updater.Enabled=") + c.enabled + (c.loads ? " loads" : ""));
        // A new daemon for each row, because a daemon that was shut down may keep leftovers, such
        // as its metadataReset flag.
        AgentDaemon fresh;
        beginRun(fresh);
        environment.values["HV_Updater_Enabled"] = c.enabled;
        // Switches file logging off, so the "fileReporting" step must be missing from the record.
        environment.values["HV_Agent_LogToFile"] = "0";
        modulesLoad = c.loads;
        EXPECT_EQ(agent::runAgentAndShutDown(fresh, functions), 0);

        EXPECT_EQ(record.saw("updateAndLoadModules"), c.download);
        EXPECT_EQ(record.saw("modulesUpdater"), c.updateTask);
        EXPECT_FALSE(record.saw("fileReporting"));
        // The scheduler is made once, for the update task or else for the blocked entities.
        const auto& events = record.events;
        const auto scheduler = std::find(events.begin(), events.end(), "scheduler");
        ASSERT_NE(scheduler, events.end());
        EXPECT_EQ(std::count(events.begin(), events.end(), "scheduler"), 1);
        // The event right after the scheduler shows what caused it to be made: the updater when
        // enabled, otherwise the blocked entities, several steps later.
        EXPECT_EQ(*(scheduler + 1), c.updateTask ? "modulesUpdater" : "blockedEntities");

        const auto errors = log.messagesAt(ReportingLevelError);
        // With the updater off and no modules loaded the line is absent, because no download
        // follows.
        EXPECT_EQ(std::count(errors.begin(), errors.end(),
                             "Norv Modules: failed modules loading. Attempting to download..."),
                  c.download ? 1 : 0);
        const auto infos = log.messagesAt(ReportingLevelInfo);
        EXPECT_EQ(
            std::count(infos.begin(), infos.end(), "Norv Modules: modules successfully loaded"),
            c.loads ? 1 : 0);
    }
}

TEST_F(RunAgentTest, MissingFullDiskAccessIsScheduled) {
    fullDiskAccessMissing = true;
    environment.values["HV_Agent_MemoryAllocationsReportInterval"] = "5m";
    // With the reset already noted in the settings, this start must not reset the metadata again.
    environment.values["HV_Agent_LocaldbWasReset"] = "1";  // not the first start
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(daemon.metadataReset);
    EXPECT_TRUE(record.saw("addTask FullDiskAccessChecker"));
    // Five minutes in microseconds: 5 * 60 * 1000000.
    EXPECT_EQ(memoryReportInterval, 300000000u);
    const auto debug = log.messagesAt(ReportingLevelDebug);
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Full disk access required, scheduling periodic checking)"),
              debug.end());
}

// No periodic task can run at an interval of zero: such a setting takes its default,
// with an Error line, and the agent starts with the real scheduler.
TEST_F(RunAgentTest, IntervalsOfZeroTakeTheirDefaults) {
    // A default-constructed set holds the real functions. Two of them replace the fakes, so the
    // sync task is really created and handed to a working scheduler.
    const agent::AgentAssemblyFunctions real;
    functions.createPeriodicScheduler = real.createPeriodicScheduler;
    functions.setupSyncTask = real.setupSyncTask;
    // Zero is tried without a unit, in seconds and in milliseconds; all three must be recognised
    // as no interval.
    for (const char* zero : {"0", "0s", "0ms"}) {
        SCOPED_TRACE(zero);
        AgentDaemon fresh;
        beginRun(fresh);
        environment.values["HV_Agent_SyncConfigurationInterval"] = zero;
        environment.values["HV_Agent_MemoryAllocationsReportInterval"] = zero;
        EXPECT_EQ(agent::runAgentAndShutDown(fresh, functions), 0);
        EXPECT_TRUE(record.saw("startDaemon"));
        // The value that reaches the report task is already the default, so the zero was replaced
        // before any task was made.
        EXPECT_EQ(memoryReportInterval, 60000000u);
        const auto errors = log.messagesAt(ReportingLevelError);
        for (const char* setting :
             {"Agent.SyncConfigurationInterval", "Agent.MemoryAllocationsReportInterval"}) {
            // The message repeats the value as it was written, for example "0ms", and not a
            // converted number.
            EXPECT_NE(std::find(errors.begin(), errors.end(),
                                std::string("ConfigurationManager: ") + setting + " " + zero +
                                    " is no interval, using the default of 1m"),
                      errors.end())
                << setting;
        }
    }
}

// A throw at any step ends the assembly there: exit code 1, the exception in the log, a shutdown
// that touches only what was made, in the usual order, and the mutex free again.
TEST_F(RunAgentTest, ThrowAtEachStepShutsDownWhatExists) {
    // Each name in the list is one run on a daemon of its own, from a failure at the very first
    // step to one while waiting.
    for (const auto& step : kAssemblySteps) {
        // These entries come from note(), which never throws, so naming them in throwAt would have
        // no effect and the run would end normally.
        if (step.rfind("addTask", 0) == 0 || step.rfind("addListener", 0) == 0 ||
            step == "ipcServer.start") {
            continue;  // not steps of their own
        }
        SCOPED_TRACE(step);
        AgentDaemon fresh;
        beginRun(fresh);
        // Set after beginRun, which clears it.
        record.throwAt = step;
        EXPECT_EQ(agent::runAgentAndShutDown(fresh, functions), 1);
        EXPECT_TRUE(fresh.mutex.try_lock());
        fresh.mutex.unlock();
        const auto errors = log.messagesAt(ReportingLevelError);
        // The text after the fixed beginning is the message of the exception thrown by the step,
        // so the log names the step that failed.
        EXPECT_NE(std::find(errors.begin(), errors.end(), "Exception was thrown. boom " + step),
                  errors.end());

        // The shutdown's events are those of the full run whose members were made, in order.
        const auto made = [&](const std::string& name) { return record.saw(name); };
        std::vector<std::string> expected;
        // Keeps the shutdown events whose part was made. For a throw at "telemetry", for example,
        // "~cloudUtils" stays, since that part came one step earlier, while "~telemetryChannel",
        // "hips.stop" and "forwarder.flush" are left out.
        for (const auto& event : kShutdownEvents) {
            const bool exists = (event == "blockedEntities.stop" && made("blockedEntities")) ||
                                (event == "hips.stop" && made("buildEventsParser")) ||
                                (event == "unregisterPlugin 77" && made("endpointClient")) ||
                                (event == "reportHvAgentDisabled" && made("endpointClient")) ||
                                (event == "~scheduler" && made("scheduler")) ||
                                (event.rfind("removeListener", 0) == 0 && made("machineState")) ||
                                (event == "forwarder.flush" && made("createWriters")) ||
                                (event == "~ipcServer" && made("ipcServer")) ||
                                (event == "~telemetryChannel" && made("telemetry")) ||
                                (event == "~cloudUtils" && made("cloudUtils")) ||
                                (event == "unloadModules" && made("modulesFramework"));
            if (exists) {
                // Without a checker its removal is still asked, and removes nothing.
                expected.push_back(event == "removeListener checker" && !made("controlChecker")
                                       ? "removeListener none"
                                       : event);
            }
        }
        // Adds the name used when the checker was never made, so the search below knows every
        // event that a shutdown can produce here.
        const std::vector<std::string> shutdownNames = [] {
            auto names = kShutdownEvents;
            names.push_back("removeListener none");
            return names;
        }();
        // Finds where the assembly ends and the shutdown begins, since "wait" is missing from a
        // run that threw. If nothing was made, as with a throw at "configuration", the search
        // reaches the end and both lists are empty.
        auto firstShutdown =
            std::find_if(record.events.begin(), record.events.end(), [&](const std::string& e) {
                return std::find(shutdownNames.begin(), shutdownNames.end(), e) !=
                       shutdownNames.end();
            });
        EXPECT_EQ(std::vector<std::string>(firstShutdown, record.events.end()), expected);
        EXPECT_FALSE(currentModule());
    }
}

// What the parser still holds at the end (a packet waiting for a process that never came)
// and the ends of the processes it knows reach the writers before their last flush.
TEST_F(RunAgentTest, EventsThatTheParsersStopReleasesAreFlushedToTheWriters) {
    // Replaces the fake step with one that builds a real parser, because the events in question
    // are released by the parser itself when it is stopped.
    functions.buildEventsParser = [this](AgentDaemon& d, RawPacketsParserConfiguration&& c) {
        record.step("buildEventsParser");
        d.hips = std::make_unique<FakeHips>(record);
        // The daemon owns the provider and the parser gets only a raw pointer to it, so it has to
        // be made first.
        d.knownPathsProvider = std::make_unique<DummyIKnownPathsProvider>();
        d.parser = std::make_unique<RawPacketsParser>(
            d.reporting.get(), &d.forwarder, nullptr, nullptr, d.knownPathsProvider.get(), nullptr,
            nullptr, nullptr, std::move(c), false, false, true, 1, nullptr, [] {
                return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now());
            });
        // An exit of process 77, for which no start was ever seen. The parser holds such a packet
        // back, waiting for the process.
        CRawPacket exit;
        exit.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_EXIT_PROCESS);
        exit.AddAttributeDword(hv::ATT_PROCESS_PID, 77);
        d.parser->process(exit);
    };
    EXPECT_EQ(run(), 0);
    // The parser object is still there after the shutdown, and its queue must be empty: nothing
    // that was held may be lost in it.
    EXPECT_EQ(daemon.parser->dependencyQueue().pendingCount(), 0u);
    // The place of an event in the shutdown. A missing event gets the size of the list, which is
    // behind every real place, so an absent process end cannot pass as an early one.
    const auto position = [&](const std::string& event) {
        return std::find(shutdownEvents.begin(), shutdownEvents.end(), event) -
               shutdownEvents.begin();
    };
    // The end of the placeholder that the held packet ended comes before the flush.
    ASSERT_TRUE(record.saw("writer.process 2"));
    EXPECT_LT(position("writer.process 2"), position("forwarder.flush"));
}

// A hash that the console's policy blocks reaches the library as a kill by that hash: the
// assembled manager kills through the kill adapter, not through the product's client.
TEST_F(RunAgentTest, ABlockedHashIsKilledThroughTheLibrary) {
    // Switches the blocked entities feature on for the real manager used in this test.
    environment.values["HV_Agent_RiriBlockedEntitiesEnabled"] = "1";
    // Uses the real manager but keeps the step. The client it gets here is the product's mock, so
    // the kill can reach the library only through the adapter made later.
    functions.createBlockedEntitiesManager = [this](ConfigurationManager* c, IEndpointClient* e,
                                                    IPeriodicScheduler* s, IReporting* r) {
        record.step("blockedEntities");
        return riri::createBlockedEntitiesManager(c, e, s, r);
    };
    functions.buildEventsParser = [this](AgentDaemon& d, RawPacketsParserConfiguration&&) {
        record.step("buildEventsParser");
        d.hips = std::make_unique<FakeHips>(record);
        // The adapter takes both the client and the library, so it can be made only once both
        // exist; the client comes from an earlier step.
        d.killAdapter =
            d.creationFunctions().createKillAdapter(d.endpointClient.get(), d.hips.get());
    };
    // Forty times "a" is the text of twenty bytes of 0xaa, in the same form as FakeHips writes it.
    const std::string sha1(40, 'a');
    // Takes the place of the daemon's start, because by then the manager and the adapter are both
    // in place. It refers to locals of the test, which outlive the run.
    functions.startDaemon = [&](AgentDaemon& d) {
        record.step("startDaemon");
        // The cast to a reference throws if the manager is another class, which ends the run with
        // exit code 1 and fails the test.
        auto& manager = dynamic_cast<riri::BlockedEntitiesManager&>(*d.blockedEntitiesManager);
        std::vector<riri::BlockedEntitiesPolicyEntry> entries{{sha1, std::nullopt, 0}};
        EXPECT_TRUE(manager.applyPolicy(riri::BlockedEntitiesPolicy(std::move(entries))));
        // Called directly because the fake scheduler never runs a task, so no periodic pass would
        // act on the new policy.
        manager.synchronize();
        return true;
    };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(record.saw("hips.kill_by_hash " + sha1));
    EXPECT_THAT(log.messagesAt(ReportingLevelError),
                ::testing::Not(::testing::Contains(
                    "BlockedEntities: blocked hash failed to trigger successful kill.")));
}

// A failing shutdown step is logged and the later ones still run.
TEST_F(RunAgentTest, ShutdownGoesOnPastAFailingStep) {
    // A client whose unregistering fails while its other shutdown call still works, so the record
    // shows whether the shutdown goes on past the failure.
    functions.createEndpointClient = [this](const AgentDaemon::IpcConnection&, IReporting*) {
        record.step("endpointClient");
        auto client = std::make_unique<NiceMock<MockEndpointClient>>();
        ON_CALL(*client, unregisterPlugin(_)).WillByDefault([](std::uint32_t) {
            throw std::logic_error("unregister refused");
        });
        ON_CALL(*client, reportHvAgentDisabled()).WillByDefault([this] {
            record.note("reportHvAgentDisabled");
        });
        return client;
    };
    // A failure during the shutdown does not change the exit code, unlike one during the assembly.
    EXPECT_EQ(run(), 0);
    // This step comes directly after the failing one, and the unloading checked next is the last
    // of the whole shutdown.
    EXPECT_TRUE(record.saw("reportHvAgentDisabled"));
    EXPECT_TRUE(record.saw("unloadModules"));
    const auto errors = log.messagesAt(ReportingLevelError);
    ASSERT_FALSE(errors.empty());
    // Errors of the assembly, such as the failed modules loading, come earlier in the log, so the
    // last one is looked at. The check above makes sure that there is one.
    EXPECT_NE(errors.back().find("unregister refused"), std::string::npos);
}

TEST_F(RunAgentTest, MissingSettingsFileEndsBeforeAnythingElse) {
    // Removes the file that the fixture's constructor wrote.
    std::filesystem::remove(root.bundle() / "hvconnector.ini");
    EXPECT_EQ(run(), 1);
    // The step is noted before the file is read, and no shutdown event follows, since no part that
    // would leave one was made.
    EXPECT_EQ(record.events, std::vector<std::string>{"configuration"});
    // The message arrives in the sink set by the fixture, as the step that makes the file
    // reporting was never reached. It must be the only error and must name the full path.
    EXPECT_EQ(log.messagesAt(ReportingLevelError),
              std::vector<std::string>{"Exception was thrown. can't open the config file: " +
                                       (root.bundle() / "hvconnector.ini").string()});
}

}  // namespace

/*
 * Tests how the agent opens its local event stores, purges them on request and connects the
 * providers that export them. For the indicator and telemetry stores the factories return fakes
 * that write to one shared log, so the order of opening, diagnostics, purging and attaching can be
 * read from it. The rule action store is opened with the default factories and is a real one on
 * disk. The PurgeIfRequested tests run the purge helper on settings files in a scratch root, since
 * the helper switches its setting off in the policy file after the action.
 */
#include "ETWMonitorCommon/agent/LocalStores.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "ETWMonitorCommon/agent/PurgeIfRequested.h"
#include "ETWMonitorCommon/response/RemediationEventsProvider.h"
#include "endpoint/NorvIpcServerBase.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"

namespace {

using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;

// What happened to the fake stores and providers, in order.
using StoreLog = std::vector<std::string>;

// Keeps a reference to the fixture's log, so a store must not outlive the fixture; the tests hold
// the created stores in locals or drop them at once.
class RecordingStore : public test_support::InMemoryRewindableStorage {
public:
    RecordingStore(std::string name, StoreLog& log, std::uint64_t size)
        : InMemoryRewindableStorage(nullptr, size), name_(std::move(name)), log_(log) {}
    void diagnostics() override { log_.push_back(name_ + " diagnostics"); }
    // Only the limit is noted, in bytes, and no data is dropped, so the log shows exactly what the
    // caller worked out from the setting.
    void purgeIfOverLimit(std::uint64_t limit) override {
        log_.push_back(name_ + " purge " + std::to_string(limit));
    }

private:
    std::string name_;
    StoreLog& log_;
};

// Only attaching is noted. Detaching stays silent, so tearing the providers down adds nothing to
// the log.
class RecordingProvider : public IRequestProcessor {
public:
    RecordingProvider(std::string name, StoreLog& log) : name_(std::move(name)), log_(log) {}
    std::string process(NorvIpcServerBase*, ipc_requests::Request) override { return {}; }
    void attach(NorvIpcServerBase*) override { log_.push_back(name_ + " attached"); }
    void detach(NorvIpcServerBase*) override {}

private:
    std::string name_;
    StoreLog& log_;
};

// A server without a connection. The result codes are collected, which lets a test tell a request
// that found a processor from one that found none.
class StoresIpcServer final : public NorvIpcServerBase {
public:
    explicit StoresIpcServer(IReporting* reporting) : NorvIpcServerBase(reporting) {}
    void start() override {}
    std::uint32_t pluginId() override { return 1; }
    void sendStatus() override {}
    void checkResult(int code) override { failures.push_back(code); }
    // 4 << 20 is 4194304, the same size that the stores are expected to be opened with.
    std::size_t maxRequestSize() override { return 4 << 20; }

    std::vector<int> failures;
};

class LocalStoresTest : public ::testing::Test {
protected:
    LocalStoreFactories recordingFactories() {
        LocalStoreFactories factories;
        // Makes a factory that notes its name and arguments and then returns a fake store. The
        // inner function copies the name, because the parameter is gone by the time the factory is
        // called.
        const auto storeNamed = [this](std::string name) {
            return [this, name](IReporting*, ConfigurationManager*, const std::string& folder,
                                std::uint64_t size) {
                log.push_back(name + " opened in " + folder + " size " + std::to_string(size));
                return std::make_unique<RecordingStore>(name, log, size);
            };
        };
        factories.createIndicatorsStorage = storeNamed("indicators");
        factories.createTelemetryStorage = storeNamed("telemetry");
        // Filled in as well, so that opening this store by mistake would show up: the exact list
        // in the first test has no "rule actions" line.
        factories.createRuleActionsStorage = storeNamed("rule actions");
        const auto providerNamed = [this](std::string name) {
            return [this, name](IReporting*, ConfigurationManager*, IControllableConsumer*,
                                events_storage::IRewindableStorage*) {
                return std::make_unique<RecordingProvider>(name, log);
            };
        };
        factories.createIndicatorsExportProvider = providerNamed("indicators provider");
        factories.createTelemetryExportProvider = providerNamed("telemetry provider");
        return factories;
    }

    agent_test_support::AgentInstallation installation;
    RecordingReporting reporting;
    NiceMock<MockMachineStateManager> machineState;
    StoresIpcServer server{&reporting};
    StoreLog log;
};

// The indicators limit of 5 MiB gives 5 * 1048576 = 5242880 bytes. Telemetry has a limit of 7 but
// no purge request, so it gets its diagnostics and no purge line.
TEST_F(LocalStoresTest, EcsStoresArePurgedOnlyWhenAskedAndProvidersAttachInOrder) {
    const auto configuration = installation.configure(
        "[Ecs]\nIndicatorsPurge=true\nIndicatorsSizeLimitMb=5\n"
        "TelemetrySizeLimitMb=7\n");
    const std::string dataDir = configuration->getAppDataDir();
    EXPECT_CALL(machineState, getMachineInfo()).WillOnce(Return(MachineInfo{}));

    const auto pipeline =
        createOsDataStorageCollector(nullptr, configuration.get(), nullptr, nullptr, &machineState,
                                     &server, recordingFactories());
    const std::string size = std::to_string(4 << 20);
    // Matches the whole log in order: both stores are opened before either is examined, and the
    // providers are attached last, after any purge.
    EXPECT_THAT(log, ElementsAre("indicators opened in " + dataDir + " size " + size,
                                 "telemetry opened in " + dataDir + " size " + size,
                                 "indicators diagnostics", "indicators purge 5242880",
                                 "telemetry diagnostics", "indicators provider attached",
                                 "telemetry provider attached"));
    ASSERT_TRUE(pipeline->indicatorsStore);
    ASSERT_TRUE(pipeline->telemetryStore);
}

TEST_F(LocalStoresTest, TelemetryPurgeUsesItsOwnLimitAndTheDefaultIsOneGibibyte) {
    const auto configuration =
        installation.configure("[Ecs]\nTelemetryPurge=true\nIndicatorsPurge=true\n");
    // The result is dropped at once; the log belongs to the fixture and keeps the lines.
    createOsDataStorageCollector(nullptr, configuration.get(), nullptr, nullptr, &machineState,
                                 &server, recordingFactories());
    // With no size set the limit is 1073741824 bytes, which is 1024 MiB. Only these lines are
    // looked for, in any order.
    EXPECT_THAT(log, ::testing::IsSupersetOf({std::string("indicators purge 1073741824"),
                                              std::string("telemetry purge 1073741824")}));
}

// A limit whose bytes do not fit 64 bits is the largest limit, never a small one after the
// shift: 2^44 MiB would be 0 bytes and purge the whole store.
TEST_F(LocalStoresTest, AHugeLimitPurgesNothingInsteadOfEverything) {
    // 17592186044416 is 2^44, the first value whose bytes overflow: 2^44 * 2^20 is 2^64. The other
    // limit is the largest 64-bit number.
    const auto configuration = installation.configure(
        "[Ecs]\nTelemetryPurge=true\nIndicatorsPurge=true\nIndicatorsSizeLimitMb=17592186044416\n"
        "TelemetrySizeLimitMb=18446744073709551615\n");
    createOsDataStorageCollector(nullptr, configuration.get(), nullptr, nullptr, &machineState,
                                 &server, recordingFactories());
    // The largest whole number of MiB that fits 64 bits: (2^44 - 1) * 2^20 = 18446744073708503040.
    const std::string largest = std::to_string(0xFFFFFFFFFFF00000ull);
    EXPECT_THAT(log, ::testing::IsSupersetOf(
                         {"indicators purge " + largest, "telemetry purge " + largest}));
}

TEST_F(LocalStoresTest, RuleActionStoreIsServedOnTheRealStore) {
    const auto configuration = installation.configure("[Agent]\n");
    const auto holder = createRuleActionStore(&reporting, configuration.get(), nullptr, &server,
                                              LocalStoreFactories());
    ASSERT_TRUE(holder->store);
    ASSERT_NE(holder->converter(), nullptr);
    ASSERT_TRUE(holder->provider);
    // The leveldb store lies in its own folder of the application data folder.
    EXPECT_TRUE(std::filesystem::is_directory(
        std::filesystem::path(configuration->getAppDataDir()) / "rmd"));
    // The provider answers the product's pulls: the server has a processor for them.
    server.dispatchRequest(ipc_requests::Request(ipc_requests::RemediationDataExport{}));
    // Other result codes are allowed; the check is only that a processor was registered for this
    // kind of request.
    EXPECT_THAT(server.failures,
                ::testing::Not(::testing::Contains(NorvIpcServerBase::kNoProcessor)));
}

TEST(PurgeIfRequested, RunsOnceAndSwitchesTheSettingOffInThePolicyFile) {
    agent_test_support::AgentInstallation installation;
    const auto configuration = installation.configure("[Agent]\n", "[Agent]\nPurgeX=true\n");
    int runs = 0;
    purgeIfRequested(*configuration, L"Agent.PurgeX", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    // Written at once: a fresh reading of the files sees the setting off.
    const auto again = installation.configure("[Agent]\n");
    // The second configure() writes only the main file, so the policy file is still the one the
    // helper changed. The default of true means that false can come only from a value stored
    // there, not from a missing key.
    EXPECT_FALSE(again->getBool(L"Agent.PurgeX", true));
    purgeIfRequested(*again, L"Agent.PurgeX", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

// The setting stands in the main file here. With no policy unit to write to it stays on, and the
// policy file must not be created as a side effect.
TEST(PurgeIfRequested, WithoutPolicyUnitTheActionRunsAndNothingIsWritten) {
    agent_test_support::AgentInstallation installation;
    const auto configuration = installation.configureWithoutPolicy("[Agent]\nPurgeX=true\n");
    int runs = 0;
    purgeIfRequested(*configuration, L"Agent.PurgeX", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(std::filesystem::exists(installation.policyFile()));
    EXPECT_TRUE(configuration->getBool(L"Agent.PurgeX", false));
}

TEST(PurgeIfRequested, AnEmptyActionThrowsAndAFailedActionLeavesTheSettingOn) {
    agent_test_support::AgentInstallation installation;
    const auto configuration = installation.configure("[Agent]\n", "[Agent]\nPurgeX=true\n");
    // An empty action is an error even before any purge: calling an empty std::function throws,
    // and the helper lets the exception through.
    EXPECT_THROW(purgeIfRequested(*configuration, L"Agent.PurgeX", {}), std::bad_function_call);
    EXPECT_THROW(
        purgeIfRequested(*configuration, L"Agent.PurgeX", [] { throw std::runtime_error("disk"); }),
        std::runtime_error);
    // The setting is switched off only after the action has succeeded, so a purge that failed is
    // still requested. The default of false shows that the true is the stored value.
    EXPECT_TRUE(configuration->getBool(L"Agent.PurgeX", false));
}

}  // namespace

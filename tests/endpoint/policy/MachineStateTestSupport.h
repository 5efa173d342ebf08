#pragma once
// The agent a machine-state manager works for in the tests: a scratch root (for the
// management agent's file), main settings and a policy file, gmock peers, a pool of one
// worker, an optional scripted configuration engine, and a server stand-in that records its
// status pushes and turns failure codes into exceptions.

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/ThreadWorker.h"
#include "endpoint/NorvIpcServerBase.h"
#include "endpoint/confeng/ScriptedConfengModule.h"
#include "endpoint/policy/EndpointAssistedMachineStateManager.h"
#include "endpoint/policy/PolicyTestSupport.h"
#include "support/FakeEnvironment.h"
#include "support/MockBlockedEntities.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace machine_state_test {

using ::testing::NiceMock;

// Records pushes (each asks the manager for its JSON status, as the real server does) and
// throws for every failure code.
class StatusRecordingServer final : public NorvIpcServerBase {
public:
    explicit StatusRecordingServer(IReporting* reporting) : NorvIpcServerBase(reporting) {}
    void start() override {}
    std::uint32_t pluginId() override { return 0x2001000; }
    void sendStatus() override {
        const std::string status = manager != nullptr ? manager->getJsonStatus() : "";
        std::lock_guard lock(mutex_);
        pushes.push_back(status);
    }
    void checkResult(int code) override {
        {
            std::lock_guard lock(mutex_);
            codes.push_back(code);
        }
        throw std::runtime_error("result " + std::to_string(code));
    }
    std::size_t maxRequestSize() override { return 1 << 20; }

    std::vector<std::string> pushed() {
        std::lock_guard lock(mutex_);
        return pushes;
    }

    EndpointAssistedMachineStateManager* manager = nullptr;
    std::vector<std::string> pushes;
    std::vector<int> codes;

private:
    std::mutex mutex_;
};

// Remembers the threads it was told on.
class RecordingListener final : public IPolicyChangeListener {
public:
    void onPolicyChanged() override {
        if (callback) {
            callback();
        }
        std::lock_guard lock(mutex_);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> told() {
        std::lock_guard lock(mutex_);
        return threads;
    }
    std::function<void()> callback;

private:
    std::mutex mutex_;
    std::vector<std::thread::id> threads;
};

inline std::string base64Of(const std::string& text) {
    return base64::encode(text.data(), text.size(), true);
}

// The console's own (wrapped) document that sets only the local event filter.
inline std::string wrappedFilterPolicy(const std::string& filter) {
    return R"({"policy": {"data": {"hv": {"agent": {"filters": {"ce_value": ")" + filter +
           R"("}}}}}})";
}

class MachineStateAgent : public ::testing::Test {
protected:
    static constexpr std::uint64_t kLongWait = 20'000'000;

    void SetUp() override {
        writeMainSettings("");
        pool_.start(createThreadWorker, 1);
        ON_CALL(blocked_, applyPolicy(::testing::_)).WillByDefault(::testing::Return(true));
    }
    void TearDown() override {
        // Listeners and the manager outlive every task.
        pool_.stop();
    }

    void writeMainSettings(const std::string& agentSection) {
        test_support::writeFile(dir_.path() / "main.ini", "[Agent]\n" + agentSection);
        configuration_ = std::make_unique<ConfigurationManager>(
            &reporting_, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            policyFile().string(), &environment_);
    }

    std::filesystem::path policyFile() const { return dir_.path() / "policy.ini"; }

    void writeManagementAgentId(const std::string& id) {
        const auto file = root_ / "/Library/Application Support/com.norv.zoaadmin.agent/config.cfg";
        std::filesystem::create_directories(file.parent_path());
        test_support::writeFile(file, "ProductInstanceID=" + id + "\n");
    }

    EndpointAssistedMachineStateManager& makeManager(bool withEngine,
                                                     std::uint64_t waitMicroseconds = kLongWait,
                                                     bool withConfiguration = true) {
        auto framework =
            std::make_shared<confeng_test::ConfengOnlyFramework>(withEngine ? &engine_ : nullptr);
        manager_ = std::make_unique<EndpointAssistedMachineStateManager>(
            reporting_, withConfiguration ? configuration_.get() : nullptr, framework, endpoint_,
            pool_, &blocked_, waitMicroseconds);
        server_.manager = manager_.get();
        return *manager_;
    }

    // Waits until the single worker has run everything queued before.
    void drainPool() {
        auto [task, done] = ce_policy::PolicyThreadPool::makeTask(0, [] { return 0; });
        pool_.addTask(TaskPlacement::Tail, std::move(task));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // The policy file after a sync, section by section, as python's configparser reads it.
    std::map<std::string, std::map<std::string, std::string>> policyFileSections() {
        configuration_->sync();
        return policy_test::iniFileSections(policyFile());
    }

    bool logged(const std::string& text) const {
        const auto messages = reporting_.messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    test_support::TempRoot root_;
    test_support::TempDir dir_;
    RecordingReporting reporting_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
    NiceMock<MockEndpointClient> endpoint_;
    NiceMock<MockBlockedEntities> blocked_;
    confeng_test::ScriptedConfengModule engine_;
    StatusRecordingServer server_{&reporting_};
    ce_policy::PolicyThreadPool pool_{"machine state test", [] { return 16u; },
                                      [](const int&) -> std::uint64_t { return 1; }, 0};
    std::unique_ptr<EndpointAssistedMachineStateManager> manager_;
};

}  // namespace machine_state_test

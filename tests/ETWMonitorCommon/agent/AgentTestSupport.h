#pragma once
// Shared by the agent daemon's tests: a fake event-collection library and an installation
// under a scratch root whose configuration the test writes.

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"
#include "ETWMonitorCommon/acquisition/HipsMethods.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

class MockHipsMethods : public hips::HipsMethods {
public:
    MOCK_METHOD(bool, start, (), (override));
    MOCK_METHOD(void, stop, (), (override));
    MOCK_METHOD(bool, is_valid, (), (override));
    MOCK_METHOD(bool, kill_by_hash, (const hips::Sha1& sha1), (override));
    MOCK_METHOD(bool, kill_by_pid, (std::int32_t pid), (override));
    MOCK_METHOD(bool, kill_by_pid_and_hash, (std::int32_t pid, const hips::Sha1& sha1), (override));
};

namespace agent_test_support {

// The main settings file in the bundle and the policy file in the agent's data folder, both
// under a scratch root; the configuration reads the test's own environment.
class AgentInstallation {
public:
    std::filesystem::path mainFile() const { return root.bundle() / "hvconnector.ini"; }
    std::filesystem::path policyFile() const {
        return root.agentDataDir() / "hvconnector.policy.ini";
    }
    std::filesystem::path dataDir() const { return root.agentDataDir(); }

    // Writes the two files (an empty policy text writes none) and reads them.
    std::unique_ptr<ConfigurationManager> configure(const std::string& mainText,
                                                    const std::string& policyText = "") {
        std::filesystem::create_directories(mainFile().parent_path());
        test_support::writeFile(mainFile(), mainText);
        if (!policyText.empty()) {
            std::filesystem::create_directories(policyFile().parent_path());
            test_support::writeFile(policyFile(), policyText);
        }
        return std::make_unique<ConfigurationManager>(nullptr, ApplicationKind::Agent, std::nullopt,
                                                      std::nullopt, &environment);
    }
    // The same main file, without any policy unit.
    std::unique_ptr<ConfigurationManager> configureWithoutPolicy(const std::string& mainText) {
        std::filesystem::create_directories(mainFile().parent_path());
        test_support::writeFile(mainFile(), mainText);
        return std::make_unique<ConfigurationManager>(
            nullptr, mainFile().string(), ApplicationKind::Agent, nullptr, std::nullopt);
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
};

}  // namespace agent_test_support

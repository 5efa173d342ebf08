#pragma once
// The agent that the console policy tests apply policies to and export from: main settings, a
// policy file, the certificate folder beside the main settings, an in-memory keychain, a pool
// of one worker and gmock peers; and the fixtures made once per suite (a DER certificate made by
// openssl and the merged policy document of tests/data/policy/make_applied_policy.py).

#include "endpoint/policy/ConsolePolicyApplication.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"
#include "certificates/CredentialsStore.h"
#include "support/MemoryCredentialsStore.h"
#include "support/MockBlockedEntities.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace policy_test {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// An ini file section by section as python's configparser reads it (none for a missing file).
inline IniSections iniFileSections(const fs::path& file) {
    const std::string script = fmt::format(
        "import configparser, json\n"
        "p = configparser.ConfigParser(interpolation=None)\n"
        "p.optionxform = str\n"
        "p.read(r'''{}''')\n"
        "print(json.dumps({{s: dict(p[s]) for s in p.sections()}}))\n",
        file.string());
    const auto root = parseJsonText(test_support::runPython(script), true);
    IniSections sections;
    for (const auto& [section, keys] : *root->asObject()) {
        for (const auto& [key, value] : *keys->asObject()) {
            sections[section][key] = value->asString();
        }
    }
    return sections;
}

using InMemoryCredentials = MemoryCredentialsStore;

inline std::string runTool(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return output;
}

// A real DER certificate made by openssl, and the merged policy document that carries it.
class PolicyFixtures {
public:
    PolicyFixtures() {
        der_ = dir_.path() / "authority.der";
        runTool(fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
            "/CN=policy-authority -days 2 -outform DER -keyout '{}' -out '{}' 2>/dev/null",
            (dir_.path() / "key.pem").string(), der_.string()));
        document_ = runTool(fmt::format("{} '{}' '{}'", test_support::kPython,
                                        test_support::dataPath("policy/make_applied_policy.py"),
                                        der_.string()));
        const std::string fingerprint = runTool(fmt::format(
            "openssl x509 -inform der -in '{}' -noout -fingerprint -sha1", der_.string()));
        std::string hex;
        for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex += c;
            }
        }
        sha1Name_ = hex.substr(0, 12);
    }
    const std::string& document() const { return document_; }
    const std::string& sha1Name() const { return sha1Name_; }
    std::string der() const { return test_support::readFile(der_); }

private:
    test_support::TempDir dir_;
    fs::path der_;
    std::string document_;
    std::string sha1Name_;
};

// One agent: main settings, policy file, certificate folder beside the main settings, an
// in-memory keychain, a pool of one worker and gmock peers.
class PolicyAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures_ = new PolicyFixtures(); }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    void SetUp() override {
        test_support::writeFile(mainFile(), "[Agent]\nServerAddress=main.example.test\n");
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Agent, mainFile().string(), policyFile().string());
        pool_.start(createThreadWorker, 1);
        ON_CALL(blocked_, applyPolicy(_)).WillByDefault(Return(true));
    }

    fs::path mainFile() const { return dir_.path() / "norvs_hva.ini"; }
    fs::path policyFile() const { return dir_.path() / "policy.ini"; }
    fs::path policyFolder() const { return dir_.path() / "certs" / "policy"; }

    void writeDocument(const fs::path& path) const {
        test_support::writeFile(path, fixtures_->document());
    }

    bool apply(const ce_policy::AgentPolicy& policy) {
        const bool applied = ce_policy::applyConsolePolicy(
            policy, reporting_, *configuration_, endpoint_, pool_, credentials_, &blocked_);
        // One worker runs tasks in order: once this one ran, the hashes task has too.
        auto [task, done] = ce_policy::PolicyThreadPool::makeTask(0, [] { return 0; });
        pool_.addTask(TaskPlacement::Tail, std::move(task));
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return applied;
    }

    ce_policy::AgentPolicy fullPolicy() const {
        auto policy = ce_policy::parseConsolePolicy(fixtures_->document(), false);
        EXPECT_TRUE(policy);
        return policy.value_or(ce_policy::AgentPolicy{});
    }

    // The saved policy file as python's configparser reads it.
    IniSections policyFileSections() {
        configuration_->sync();
        return iniFileSections(policyFile());
    }

    std::set<std::string> policyFolderFiles() const {
        std::set<std::string> names;
        if (fs::exists(policyFolder())) {
            for (const auto& entry : fs::directory_iterator(policyFolder())) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    bool logged(const std::string& text) const {
        const auto messages = reporting_.messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    static inline PolicyFixtures* fixtures_ = nullptr;
    test_support::TempDir dir_;
    RecordingReporting reporting_{ReportingLevelInfo};
    std::unique_ptr<ConfigurationManager> configuration_;
    NiceMock<MockEndpointClient> endpoint_;
    NiceMock<MockBlockedEntities> blocked_;
    InMemoryCredentials credentials_;
    ce_policy::PolicyThreadPool pool_{"policy test", [] { return 16u; },
                                      [](const int&) -> std::uint64_t { return 1; }, 0};
};

}  // namespace policy_test

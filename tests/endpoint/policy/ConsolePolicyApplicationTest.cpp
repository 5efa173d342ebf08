#include "endpoint/policy/ConsolePolicyApplication.h"

#include <algorithm>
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
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// The keychain as a map: one item per kind, replaced as a whole.
class InMemoryCredentials : public CredentialsStore {
public:
    struct Item {
        std::optional<std::string> user;
        std::optional<std::string> password;
        bool operator==(const Item&) const = default;
    };
    bool getCredentials(CredentialKind kind, std::string* user, std::string* password,
                        ApplicationKind) override {
        const auto it = items.find(kind);
        if (it == items.end()) {
            return false;
        }
        if (user != nullptr) {
            *user = it->second.user.value_or("");
        }
        if (password != nullptr) {
            *password = it->second.password.value_or("");
        }
        return true;
    }
    bool storeCredentials(CredentialKind kind, const std::optional<std::string>& user,
                          const std::optional<std::string>& password, ApplicationKind) override {
        items[kind] = Item{user, password};
        return true;
    }
    bool removeCredentials(CredentialKind kind) override { return items.erase(kind) > 0; }

    std::map<CredentialKind, Item> items;
};

class MockBlockedEntities : public riri::IBlockedEntitiesManager {
public:
    MOCK_METHOD(bool, applyPolicy, (const riri::BlockedEntitiesPolicy& policy), (override));
    MOCK_METHOD(bool, isEnabled, (), (override));
    MOCK_METHOD(void, start, (), (override));
    MOCK_METHOD(void, stop, (), (override));
};

std::string runTool(const std::string& command) {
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

private:
    test_support::TempDir dir_;
    fs::path der_;
    std::string document_;
    std::string sha1Name_;
};

// One agent: main settings, policy file, certificate folder beside the main settings, an
// in-memory keychain, a pool of one worker and gmock peers.
class ConsolePolicyApplication : public ::testing::Test {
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
        const std::string script = fmt::format(
            "import configparser, json\n"
            "p = configparser.ConfigParser(interpolation=None)\n"
            "p.optionxform = str\n"
            "p.read(r'''{}''')\n"
            "print(json.dumps({{s: dict(p[s]) for s in p.sections()}}))\n",
            policyFile().string());
        const auto root = parseJsonText(test_support::runPython(script), true);
        IniSections sections;
        for (const auto& [section, keys] : *root->asObject()) {
            for (const auto& [key, value] : *keys->asObject()) {
                sections[section][key] = value->asString();
            }
        }
        return sections;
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

    static PolicyFixtures* fixtures_;
    test_support::TempDir dir_;
    RecordingReporting reporting_{ReportingLevelInfo};
    std::unique_ptr<ConfigurationManager> configuration_;
    NiceMock<MockEndpointClient> endpoint_;
    NiceMock<MockBlockedEntities> blocked_;
    InMemoryCredentials credentials_;
    ce_policy::PolicyThreadPool pool_{"policy test", [] { return 16u; },
                                      [](const int&) -> std::uint64_t { return 1; }, 0};
};
PolicyFixtures* ConsolePolicyApplication::fixtures_ = nullptr;

TEST_F(ConsolePolicyApplication, AppliesEveryStepOfAMergedPolicy) {
    EXPECT_CALL(endpoint_, setAdditionalConfigFlags(3u));
    EXPECT_CALL(endpoint_, invalidateMetadataCache()).Times(1);
    riri::BlockedEntitiesPolicy handedOver;
    EXPECT_CALL(blocked_, applyPolicy(_)).WillOnce([&](const riri::BlockedEntitiesPolicy& p) {
        handedOver = p;
        return true;
    });

    EXPECT_TRUE(apply(fullPolicy()));

    const IniSections expected{
        {"Agent",
         {{"ServerAddress", "edr.example.test"},
          {"ServerDataPort", "8443"},
          {"AgentCertificateForServerConnection", "base64:UEsZMTI="},
          {"LoggingLevel", "2"},
          {"LocalEventFilter", "rule=1"},
          {"EvaluateDetectionsOnServer", "true"},
          {"ReputationExceptions", "a|b"},
          {"ReputationExceptionsLinux", ""},
          {"ReputationTrustLevel", "4294967297"},
          {"MonitoredDlls", "libfoo.dylib"},
          {"EnableAutoUpdates", "true"},
          {"UpdateUpToVersion", "3.1"},
          {"CountAdditionalHashes", "3"}}},
        {"Offline", {{"SerializeTimeout", "30"}}},
        {"Proxy",
         {{"GlobalEnabled", "true"},
          {"GlobalUseDirectConnectionIfServerNotAvailable", "false"},
          {"GlobalAddress", "gp"},
          {"GlobalPort", "3128"},
          {"Enabled", "false"},
          {"ConfigurationType", "Unknown"}}},
    };
    EXPECT_EQ(policyFileSections(), expected);
    EXPECT_EQ(reporting_.getLevel(), ReportingLevelError);
    EXPECT_FALSE(ce_policy::evaluateDetectionsLocally(*configuration_));

    // The proxy user without a password stores nothing for kind 5.
    using Item = InMemoryCredentials::Item;
    EXPECT_EQ(credentials_.items, (std::map<CredentialKind, Item>{
                                      {10, Item{std::nullopt, "s3cret"}},
                                      {6, Item{"gu", "gpw"}},
                                  }));

    // "x.pem" becomes x.der; the empty and the escaping name get the SHA-1 name inside the
    // policy folder; nothing is written beside it.
    EXPECT_EQ(policyFolderFiles(),
              (std::set<std::string>{"x.der", fixtures_->sha1Name() + ".der"}));
    EXPECT_FALSE(fs::exists(dir_.path() / "certs" / "x.der"));
    EXPECT_FALSE(fs::exists(dir_.path() / "x.der"));
    for (const auto& name : policyFolderFiles()) {
        EXPECT_EQ(runTool(fmt::format("openssl x509 -inform der -in '{}' -noout -subject",
                                      (policyFolder() / name).string())),
                  "subject=CN = policy-authority\n")
            << name;
    }

    ASSERT_TRUE(handedOver);
    ASSERT_EQ(handedOver->size(), 2u);
    EXPECT_EQ((*handedOver)[0].sha1, std::string(40, 'A'));
    EXPECT_EQ((*handedOver)[0].blockStatus, 1u);
    EXPECT_EQ((*handedOver)[1].sha256, std::string(64, 'B'));

    // The certificate container is never logged, nor any password.
    EXPECT_TRUE(
        logged("Received (Agent.AgentCertificateForServerConnection:<redacted>) from Brannock"));
    for (const auto& message : reporting_.messages()) {
        EXPECT_EQ(message.find("UEsZMTI"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_EQ(message.find("gpw"), std::string::npos) << message;
    }
}

TEST_F(ConsolePolicyApplication, ApplyingTwiceChangesNothing) {
    ASSERT_TRUE(apply(fullPolicy()));
    const IniSections once = policyFileSections();
    const auto files = policyFolderFiles();
    const auto items = credentials_.items;
    // The second time no hash is new: no invalidation.
    EXPECT_CALL(endpoint_, invalidateMetadataCache()).Times(0);
    ASSERT_TRUE(apply(fullPolicy()));
    EXPECT_EQ(policyFileSections(), once);
    EXPECT_EQ(policyFolderFiles(), files);
    EXPECT_EQ(credentials_.items, items);
}

TEST_F(ConsolePolicyApplication, WhatAPolicyLeavesOutIsRemoved) {
    ASSERT_TRUE(apply(fullPolicy()));
    EXPECT_CALL(endpoint_, setAdditionalConfigFlags(1u));
    EXPECT_CALL(endpoint_, invalidateMetadataCache()).Times(0);
    EXPECT_CALL(blocked_, applyPolicy(_)).WillOnce([](const riri::BlockedEntitiesPolicy& p) {
        EXPECT_FALSE(p);
        return true;
    });

    EXPECT_TRUE(apply(ce_policy::AgentPolicy{}));

    // Automatic updates go off; the version limit is kept, as no group was sent; without
    // "cloud" the certificate stays as it was.
    const IniSections expected{
        {"Agent",
         {{"AgentCertificateForServerConnection", "base64:UEsZMTI="},
          {"EnableAutoUpdates", "false"},
          {"UpdateUpToVersion", "3.1"},
          {"CountAdditionalHashes", "1"}}},
    };
    EXPECT_EQ(policyFileSections(), expected);
    EXPECT_EQ(configuration_->getString(L"Agent.ServerAddress", L""), L"main.example.test");
    EXPECT_TRUE(policyFolderFiles().empty());
    EXPECT_EQ(credentials_.items.at(10).password, "s3cret");
}

TEST_F(ConsolePolicyApplication, SingleMembers) {
    ce_policy::AgentPolicy policy;
    policy.cloud.emplace().certificate.emplace().blob = "QUJD";
    policy.logging.emplace().trace_log_verbosity = 7;
    auto& proxy = policy.proxy_configuration.emplace();
    proxy.type = 1;
    proxy.replication.emplace().credentials.emplace().name = "only-user";
    policy.reputation_exceptions.emplace().reputation_signer_name_list = ce_policy::TextList{};
    policy.additional_hashes.emplace().calculate_md5 = true;
    EXPECT_CALL(endpoint_, setAdditionalConfigFlags(3u));

    EXPECT_TRUE(apply(policy));

    EXPECT_TRUE(logged("Enabled additional hashes for: MD5, SHA2_256"));

    const auto sections = policyFileSections();
    EXPECT_EQ(sections.at("Agent").at("AgentCertificateForServerConnection"), "base64:QUJD");
    EXPECT_EQ(sections.at("Agent").at("LoggingLevel"), "7");
    EXPECT_EQ(sections.at("Agent").at("ReputationExceptionsSignerName"), "");
    EXPECT_EQ(sections.at("Proxy"),
              (std::map<std::string, std::string>{{"ConfigurationType", "Global"}}));
    // 7 is no level: the sink keeps its own.
    EXPECT_EQ(reporting_.getLevel(), ReportingLevelInfo);
    using Item = InMemoryCredentials::Item;
    EXPECT_EQ(credentials_.items, (std::map<CredentialKind, Item>{{10, Item{std::nullopt, ""}}}));
}

TEST_F(ConsolePolicyApplication, AReadOnlyPolicyUnitFailsWhileLaterStepsRun) {
    configuration_ = std::make_unique<ConfigurationManager>(
        nullptr, mainFile().string(), ApplicationKind::Agent,
        std::make_unique<IniFileConfigurationUnit>(nullptr, (dir_.path() / "ro.ini").string(),
                                                   ConfigurationUnit::Kind::Main),
        (dir_.path() / "absent.ini").string());
    EXPECT_CALL(blocked_, applyPolicy(_)).WillOnce(Return(true));

    EXPECT_FALSE(apply(fullPolicy()));

    EXPECT_TRUE(logged("Failed receiving (Agent.ServerAddress) from Brannock"));
    EXPECT_TRUE(logged("Failed receiving (Agent.MonitoredDlls) from Brannock"));
    EXPECT_EQ(policyFolderFiles().size(), 2u);
    // The certificate setting failed, so its password was not stored either.
    EXPECT_EQ(credentials_.items.count(10), 0u);
}

TEST(ConsolePolicyParse, DocumentsThatGiveNoPolicy) {
    EXPECT_FALSE(ce_policy::parseConsolePolicy("", false));
    EXPECT_FALSE(ce_policy::parseConsolePolicy("not json", true));
    EXPECT_FALSE(ce_policy::parseConsolePolicy("{\"other\": 1}", false));
    EXPECT_FALSE(ce_policy::parseConsolePolicy("{\"policy\": {\"data\": {}}}", true));

    const auto merged = ce_policy::parseConsolePolicy(
        "{\"agent\": {\"filters\": \"f\"}, \"Settings\": {\"Updater\": {}}}", false);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->filters, "f");
    ASSERT_TRUE(merged->Updater);
    EXPECT_FALSE(merged->Updater->AutoUpdates);

    const auto wrapped = ce_policy::parseConsolePolicy(
        "{\"policy\": {\"data\": {\"hv\": {\"agent\": {\"filters\": {\"ce_value\": \"w\"}}}}}}",
        true);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->filters, "w");
    EXPECT_EQ(wrapped->Updater->AutoUpdates->Enabled, false);
}

}  // namespace

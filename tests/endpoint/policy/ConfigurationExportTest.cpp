#include "endpoint/policy/ConfigurationExport.h"

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "endpoint/policy/PolicyTestSupport.h"

namespace {

using namespace policy_test;

// What python makes of an export: its form and the decoded document.
struct DecodedExport {
    bool crlf = false;
    bool unindented = false;
    std::shared_ptr<JsonValue> document;
    std::vector<std::string> mismatches;
    std::string agentText;

    const JsonObject& configuration() const {
        return *document->asObject()->get("configuration")->asObject();
    }
    const JsonObject& data() const { return *configuration().get("data")->asObject(); }
    const JsonObject& agent() const { return *data().get("agent")->asObject(); }
};

std::vector<std::string> memberNames(const JsonObject& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object) {
        names.push_back(name);
    }
    return names;
}

class ConfigurationExport : public PolicyAgent {
protected:
    DecodedExport decode(const std::string& exported, const std::string& applied = {}) {
        test_support::writeFile(dir_.path() / "export.txt", exported);
        const std::string text =
            runTool(fmt::format("{} '{}' {} < '{}'", test_support::kPython,
                                test_support::dataPath("policy/check_export.py"), applied,
                                (dir_.path() / "export.txt").string()));
        const auto root = parseJsonText(text, true);
        DecodedExport decoded;
        decoded.crlf = root->asObject()->get("crlf")->isTrue();
        decoded.unindented = root->asObject()->get("unindented")->isTrue();
        decoded.document = root->asObject()->get("document");
        if (const auto agentText = root->asObject()->find("agent_text")) {
            decoded.agentText = agentText->asString();
        }
        if (const auto mismatches = root->asObject()->find("mismatches")) {
            decoded.mismatches = mismatches->asArray()->toStringVector(JsonConversionPolicy::Throw);
        }
        return decoded;
    }

    DecodedExport exportAndDecode(const std::string& applied = {}) {
        return decode(
            ce_policy::exportConfiguration(reporting_, configuration_.get(), credentials_),
            applied);
    }

    void useMainSettings(const std::string& text) {
        test_support::writeFile(mainFile(), text);
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Agent, mainFile().string(), policyFile().string());
    }
};

TEST_F(ConfigurationExport, WithoutConfigurationDataIsEmpty) {
    const DecodedExport decoded =
        decode(ce_policy::exportConfiguration(reporting_, nullptr, credentials_));
    EXPECT_TRUE(decoded.crlf);
    EXPECT_TRUE(decoded.unindented);
    EXPECT_EQ(memberNames(decoded.configuration()),
              (std::vector<std::string>{"data", "format", "path", "version_build", "version_major",
                                        "version_minor"}));
    EXPECT_EQ(decoded.data().size(), 0u);
    EXPECT_EQ(decoded.configuration().get("format")->asString(), "1");
    EXPECT_EQ(decoded.configuration().get("path")->asString(), "hv");
    EXPECT_EQ(decoded.configuration().get("version_major")->asString(),
              std::to_string(build_info::versionMajor()));
    EXPECT_EQ(decoded.configuration().get("version_build")->asString(), "0");
}

TEST_F(ConfigurationExport, OnlyServerAddress) {
    const DecodedExport decoded = exportAndDecode();
    EXPECT_EQ(decoded.data().get("Settings")->asObject()->size(), 0u);
    EXPECT_EQ(memberNames(decoded.agent()), (std::vector<std::string>{"ca", "connection"}));
    const auto& connection = *decoded.agent().get("connection")->asObject();
    EXPECT_EQ(memberNames(connection), std::vector<std::string>{"IpAddressOrHostname"});
    EXPECT_EQ(connection.get("IpAddressOrHostname")->asString(), "main.example.test");
    EXPECT_TRUE(decoded.agent().get("ca")->asArray()->empty());
}

TEST_F(ConfigurationExport, SettingsInThePolicyShape) {
    const struct {
        const char* settings;
        const char* agent;  // as python's json.dumps writes it, keys sorted
    } cases[] = {
        {"[Agent]\nServerDataPort=0\n", R"({"ca": []})"},
        {"[Agent]\nServerDataPort=443\n", R"({"ca": [], "connection": {"Port": "443"}})"},
        {"[Agent]\nCountAdditionalHashes=2\n",
         R"({"additional_hashes": {"calculate_md5": 1, "calculate_sha2_256": 0}, "ca": []})"},
        {"[Agent]\nCountAdditionalHashes=4\n", R"({"ca": []})"},
        {"[Agent]\nReputationExceptions=a||b\n",
         R"({"ca": [], "reputation_exceptions": {"reputation_exceptions_list": ["a", "", "b"]}})"},
        {"[Proxy]\nReplicationEnabled=true\nConfigurationType=PerService\n",
         R"({"ca": [], "proxy_configuration": {"replication": {"direct_connection_fallback": )"
         R"(false, "enabled": true}, "type": 2}})"},
        // A port beyond 16 bits is left out, not cut to another one.
        {"[Proxy]\nAddress=p\nPort=70000\n",
         R"({"ca": [], "proxy_configuration": {"norv_services": {"connection": {"host": "p"}, )"
         R"("direct_connection_fallback": false}}})"},
        {"[Proxy]\nAddress=p\nPort=65535\n",
         R"({"ca": [], "proxy_configuration": {"norv_services": {"connection": {"host": "p", )"
         R"("port": 65535}, "direct_connection_fallback": false}}})"},
    };
    for (const auto& c : cases) {
        useMainSettings(c.settings);
        EXPECT_EQ(exportAndDecode().agentText, c.agent) << c.settings;
    }
    EXPECT_TRUE(logged(
        "Configuration export: proxy norv_services port 70000 is not a port number, left out"));
}

TEST_F(ConfigurationExport, CredentialsAndCertificateAuthorities) {
    credentials_.items[6] = {"gu", std::nullopt};
    fs::create_directories(dir_.path() / "certs");
    // The store lists its ".der" files only.
    test_support::writeFile(dir_.path() / "certs" / "root.der", "R");
    test_support::writeFile(dir_.path() / "certs" / "notes.txt", "N");
    test_support::writeFile(dir_.path() / "certs" / "inter.der", "I");

    const DecodedExport decoded = exportAndDecode();

    const auto global =
        decoded.agent().get("proxy_configuration")->asObject()->get("global")->asObject();
    EXPECT_EQ(memberNames(*global->get("credentials")->asObject()),
              std::vector<std::string>{"name"});
    std::map<std::string, std::string> authorities;
    for (const auto& element : *decoded.agent().get("ca")->asArray()) {
        authorities[element->asObject()->get("caName")->asString()] =
            element->asObject()->get("caData")->asString();
    }
    EXPECT_EQ(authorities,
              (std::map<std::string, std::string>{{"inter", "SQ=="}, {"root", "Ug=="}}));
}

// "setup" carries the keychain's item of the agent password kind when its password is not
// empty, and only that: the kind's settings key is no source of it.
TEST_F(ConfigurationExport, SetupFromTheKeychainOnly) {
    const std::string key = "-----BEGIN PUBLIC KEY-----\nk\"\xc3\xa9";
    const struct {
        const char* settings;
        std::optional<MemoryCredentialsStore::Item> stored;
        std::optional<std::string> exported;  // "lock_password_public_key", or no "setup"
    } cases[] = {
        {"", std::nullopt, std::nullopt},
        {"", MemoryCredentialsStore::Item{std::nullopt, key}, key},
        {"", MemoryCredentialsStore::Item{"user", ""}, std::nullopt},
        {"", MemoryCredentialsStore::Item{"user", std::nullopt}, std::nullopt},
        {"[Agent]\nPassword=from-settings\n", std::nullopt, std::nullopt},
        {"[Agent]\nPassword=from-settings\n", MemoryCredentialsStore::Item{std::nullopt, "kept"},
         "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.exported));
        useMainSettings(c.settings);
        credentials_.items.erase(credential_kind::kAgentPassword);
        if (c.stored) {
            credentials_.items[credential_kind::kAgentPassword] = *c.stored;
        }
        const std::string exported =
            ce_policy::exportConfiguration(reporting_, configuration_.get(), credentials_);
        const DecodedExport decoded = decode(exported);
        const auto setup = decoded.agent().find("setup");
        if (!c.exported) {
            EXPECT_FALSE(setup);
            continue;
        }
        ASSERT_TRUE(setup);
        EXPECT_EQ(memberNames(*setup->asObject()),
                  std::vector<std::string>{"lock_password_public_key"});
        EXPECT_EQ(setup->asObject()->get("lock_password_public_key")->asString(), *c.exported);
        // The first member of "agent".
        const std::string document = base64::decode(exported.data(), exported.size());
        EXPECT_NE(document.find("\"agent\": {\r\n\"setup\": {\r\n\"lock_password_public_key\": "),
                  std::string::npos);
    }
    for (const auto& message : reporting_.messages()) {
        EXPECT_EQ(message.find("kept"), std::string::npos) << message;
    }
}

// Apply a policy, export, and compare member by member with what was applied.
TEST_F(ConfigurationExport, RoundTripsAnAppliedPolicy) {
    ASSERT_TRUE(apply(fullPolicy()));
    const fs::path applied = dir_.path() / "applied.json";
    writeDocument(applied);

    const DecodedExport decoded = exportAndDecode("'" + applied.string() + "'");

    EXPECT_TRUE(decoded.crlf);
    EXPECT_TRUE(decoded.unindented);
    EXPECT_TRUE(decoded.mismatches.empty())
        << fmt::format("{}", fmt::join(decoded.mismatches, "\n"));
    std::set<std::string> names;
    for (const auto& element : *decoded.agent().get("ca")->asArray()) {
        names.insert(element->asObject()->get("caName")->asString());
    }
    EXPECT_EQ(names, (std::set<std::string>{"x", fixtures_->sha1Name()}));
    const auto updates =
        decoded.data().get("Settings")->asObject()->get("Updater")->asObject()->get("AutoUpdates");
    EXPECT_TRUE(updates->asObject()->get("Enabled")->isTrue());
    EXPECT_EQ(getJsonPath(updates, "Groups/HVAgent/MaximumVersion")->asString(), "3.1");
}

}  // namespace

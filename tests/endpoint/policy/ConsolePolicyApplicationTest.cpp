#include "endpoint/policy/ConsolePolicyApplication.h"

#include <cerrno>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "endpoint/policy/PolicyTestSupport.h"

namespace {

using namespace policy_test;
using ::testing::_;
using ::testing::Return;

class ConsolePolicyApplication : public PolicyAgent {};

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

    // "x.pem" becomes x.der and the empty name the SHA-1 name, inside the policy folder;
    // nothing is written beside it.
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
    EXPECT_EQ((*handedOver)[0].blockStatus, 1);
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

// A name that is not one file-name component fails its entry and writes nothing; the entries
// around it are written all the same.
TEST_F(ConsolePolicyApplication, ACertificateAuthorityNameWithAPathFailsItsEntry) {
    const auto der = base64::encode(fixtures_->der().data(), fixtures_->der().size(), true);
    for (const std::string name : {"../x", "a/b", ".", ".."}) {
        SCOPED_TRACE(name);
        ce_policy::AgentPolicy policy;
        policy.ca.emplace() = {
            {der, std::string("before")}, {der, name}, {der, std::string("after")}};
        EXPECT_FALSE(apply(policy));
        EXPECT_EQ(policyFolderFiles(), (std::set<std::string>{"after.der", "before.der"}));
        EXPECT_TRUE(logged(
            fmt::format("Failed creating certificate authority file: '{}'. Invalid argument ({})",
                        name, EINVAL)));
        EXPECT_FALSE(fs::exists(dir_.path() / "x.der"));
        EXPECT_FALSE(fs::exists(dir_.path() / "certs" / "x.der"));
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
    EXPECT_EQ(credentials_.items.at(10).second, "s3cret");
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

// A number that does not fit where it goes is refused with a word, never cut to another one:
// a port keeps the value it had, a block status reaches the manager as it was read.
TEST_F(ConsolePolicyApplication, OutOfRangeNumbersAreRefusedNotCut) {
    ASSERT_TRUE(configuration_->setPolicyValue(L"Agent.ServerDataPort", std::int64_t{443}));
    ce_policy::AgentPolicy policy;
    policy.connection.emplace().Port = 70000;
    auto& proxies = policy.proxy_configuration.emplace();
    proxies.global.emplace().connection.emplace().port = -1;
    proxies.norv_services.emplace().connection.emplace().port = 65535;
    policy.blocked_entities.emplace().hashes_setup_list.emplace().push_back(
        {std::string(40, 'A'), std::nullopt, -1});
    riri::BlockedEntitiesPolicy handedOver;
    EXPECT_CALL(blocked_, applyPolicy(_)).WillOnce([&](const riri::BlockedEntitiesPolicy& p) {
        handedOver = p;
        return true;
    });

    EXPECT_FALSE(apply(policy));

    EXPECT_TRUE(logged("Refused (Agent.ServerDataPort:70000) from Brannock: not a port number"));
    EXPECT_TRUE(logged("Refused (Proxy.GlobalPort:-1) from Brannock: not a port number"));
    const auto sections = policyFileSections();
    EXPECT_EQ(sections.at("Agent").at("ServerDataPort"), "443");
    EXPECT_EQ(sections.at("Proxy").count("GlobalPort"), 0u);
    EXPECT_EQ(sections.at("Proxy").at("Port"), "65535");
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(handedOver->at(0).blockStatus, -1);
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

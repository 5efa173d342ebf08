#include "endpoint/policy/AgentPolicyReaders.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using ce_policy::AgentPolicy;
using ce_policy::TextList;

// The documents of tests/data/policy/make_policies.py, made once per suite.
class AgentPolicyReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string text = test_support::runPython(
            test_support::readFile(test_support::dataPath("policy/make_policies.py")));
        documents_ = new std::shared_ptr<JsonValue>(parseJsonText(text, true));
    }
    static void TearDownTestSuite() {
        delete documents_;
        documents_ = nullptr;
    }
    static std::shared_ptr<JsonValue> member(const std::string& name) {
        return (*documents_)->asObject()->get(name);
    }
    static std::shared_ptr<JsonValue> agentCase(const std::string& name) {
        return member("cases")->asObject()->get(name);
    }
    static AgentPolicy readCase(const std::string& name) {
        AgentPolicy policy;
        if (name.rfind("w_", 0) == 0) {
            ce_policy::readWrappedAgentPolicy(agentCase(name), policy);
        } else {
            ce_policy::readPlainAgentPolicy(agentCase(name), policy);
        }
        return policy;
    }

    static std::shared_ptr<JsonValue>* documents_;
};
std::shared_ptr<JsonValue>* AgentPolicyReaders::documents_ = nullptr;

TEST_F(AgentPolicyReaders, IntegersByEncoding) {
    const struct {
        const char* name;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"w_port_number", 8443},
        {"w_port_string", 8443},
        {"w_port_string_digits_letters", -12},
        {"w_port_letters", std::nullopt},
        {"w_port_bare", std::nullopt},
        {"w_port_fraction", 8443},
        // A number that does not fit 32 bits is refused, not cut to its low bits (1).
        {"w_port_wide", std::nullopt},
        {"w_port_wide_negative", std::nullopt},
        {"w_port_beyond_64_bits", std::nullopt},
        {"w_port_string_wide", 4294967297},
        {"w_port_string_beyond_64_bits", std::nullopt},
        {"p_port_number", 8443},
        {"p_port_string", std::nullopt},
        {"p_port_wide", 4294967297},
    };
    for (const auto& c : cases) {
        const AgentPolicy policy = readCase(c.name);
        ASSERT_TRUE(policy.connection) << c.name;
        EXPECT_EQ(policy.connection->Port, c.port) << c.name;
        EXPECT_FALSE(policy.connection->IpAddressOrHostname) << c.name;
    }
}

TEST_F(AgentPolicyReaders, FlagsAreNumbersOnly) {
    const struct {
        const char* name;
        std::optional<bool> value;
    } cases[] = {
        {"w_md5_two", true}, {"w_md5_string_zero", false}, {"w_md5_true", std::nullopt},
        {"p_md5_two", true}, {"p_md5_true", std::nullopt},
    };
    for (const auto& c : cases) {
        const AgentPolicy policy = readCase(c.name);
        ASSERT_TRUE(policy.additional_hashes) << c.name;
        EXPECT_EQ(policy.additional_hashes->calculate_md5, c.value) << c.name;
    }
}

TEST_F(AgentPolicyReaders, TextLists) {
    const struct {
        const char* name;
        std::optional<TextList> list;
    } cases[] = {
        {"w_order_repeated", TextList{"B", "A", "B"}},
        {"w_order_empty", std::nullopt},
        {"w_order_empty_piece", std::nullopt},
        {"w_order_unknown_key", std::nullopt},
        {"w_order_missing", std::nullopt},
        {"p_dlls_empty", TextList{}},
        {"p_dlls_mixed", std::nullopt},
    };
    for (const auto& c : cases) {
        const AgentPolicy policy = readCase(c.name);
        ASSERT_TRUE(policy.dlls_processing) << c.name;
        EXPECT_EQ(policy.dlls_processing->monitored_dlls_list, c.list) << c.name;
    }
}

TEST_F(AgentPolicyReaders, StructureListElementsThatAreNotObjectsHaveNothingSet) {
    for (const char* name : {"w_ca_mixed", "p_ca_mixed"}) {
        const AgentPolicy policy = readCase(name);
        ASSERT_TRUE(policy.ca) << name;
        ASSERT_EQ(policy.ca->size(), 2u) << name;
        EXPECT_FALSE((*policy.ca)[0].caData) << name;
        EXPECT_FALSE((*policy.ca)[0].caName) << name;
        EXPECT_FALSE((*policy.ca)[1].caData) << name;
        EXPECT_EQ((*policy.ca)[1].caName, "x") << name;
    }
}

TEST_F(AgentPolicyReaders, SectionsThatCannotBeReadAreStillSet) {
    const AgentPolicy connection = readCase("w_connection_number");
    ASSERT_TRUE(connection.connection);
    EXPECT_FALSE(connection.connection->Port);
    EXPECT_FALSE(connection.cloud);

    const AgentPolicy hashes = readCase("w_hashes_unreadable");
    ASSERT_TRUE(hashes.blocked_entities);
    EXPECT_FALSE(hashes.blocked_entities->hashes_setup_list);
}

TEST_F(AgentPolicyReaders, AnAgentThatIsNotAnObjectChangesNothing) {
    for (const char* name : {"agent_array", "agent_string"}) {
        AgentPolicy policy;
        policy.filters = "kept";
        ce_policy::readWrappedAgentPolicy(agentCase(name), policy);
        ce_policy::readPlainAgentPolicy(agentCase(name), policy);
        EXPECT_EQ(policy.filters, "kept") << name;
        EXPECT_FALSE(policy.connection) << name;
        ASSERT_TRUE(policy.Updater && policy.Updater->AutoUpdates) << name;
        EXPECT_EQ(policy.Updater->AutoUpdates->Enabled, false) << name;
    }
}

// One complete policy in both encodings reads to the same model, and its listing is what the
// document's own flattening gives (passwords left out).
TEST_F(AgentPolicyReaders, BothEncodingsOfAFullPolicyListAlike) {
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& pair : *member("full_listing")->asArray()) {
        expected.emplace_back(pair->asArray()->at(0)->asString(),
                              pair->asArray()->at(1)->asString());
    }
    AgentPolicy plain;
    ce_policy::readPlainAgentPolicy(member("full_plain"), plain);
    AgentPolicy wrapped;
    ce_policy::readWrappedAgentPolicy(member("full_wrapped"), wrapped);

    EXPECT_EQ(ce_policy::listAgentPolicy(plain, "P"), expected);
    EXPECT_EQ(ce_policy::listAgentPolicy(wrapped, "P"), expected);
    for (const AgentPolicy* policy : {&plain, &wrapped}) {
        EXPECT_EQ(policy->cloud->certificate->password, "s3cret");
        EXPECT_EQ(policy->proxy_configuration->global->credentials->password, "gpw");
        EXPECT_FALSE(policy->proxy_configuration->norv_services->credentials->password);
        EXPECT_FALSE(policy->proxy_configuration->replication->connection);
    }
    // An empty list: set in the plain encoding, never set in the wrapped one.
    EXPECT_EQ(plain.reputation_exceptions->reputation_exceptions_linux_list, TextList{});
    EXPECT_FALSE(wrapped.reputation_exceptions->reputation_exceptions_linux_list);
}

TEST_F(AgentPolicyReaders, ListingNamesAndCopies) {
    EXPECT_TRUE(ce_policy::listAgentPolicy(std::nullopt, "P").empty());
    EXPECT_TRUE(ce_policy::listAgentPolicy(AgentPolicy{}, "P").empty());

    // Value-initialised: g++ 12 at -O2 otherwise takes the optional's vector for maybe
    // uninitialised as it is copied below, a false positive of its flow analysis.
    AgentPolicy policy{};
    policy.ca.emplace(2);
    (*policy.ca)[0].caData = "one";
    (*policy.ca)[1].caData = "two";
    const AgentPolicy copy = policy;
    policy.ca.reset();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ce_policy::listAgentPolicy(copy, "P"),
              (Pairs{{"P.ca.caData", "one"}, {"P.ca.caData", "two"}}));
    EXPECT_EQ(ce_policy::listAgentPolicy(copy, "").front().first, ".ca.caData");
}

}  // namespace

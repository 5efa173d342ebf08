#include "endpoint/confeng/ConfengRpcHelper.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/confeng/ScriptedConfengModule.h"
#include "endpoint/policy/PolicyMerge.h"
#include "modules/ConfengExports.h"
#include "support/MockReporting.h"

namespace {

using confeng_test::ConfengOnlyFramework;
using confeng_test::ScriptedConfengModule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfengClient : public ::testing::Test {
protected:
    void SetUp() override { ConfengRpcHelper::resetRequestCounterForTesting(); }

    ScriptedConfengModule engine_;
    ConfengOnlyFramework framework_{&engine_};
    RecordingReporting reporting_;
    ConfengExports exports_{&framework_, &reporting_};
};

TEST_F(ConfengClient, TheRequestIsPrettyJsonWithOneSpacePerLevel) {
    for (int i = 0; i < 6; ++i) {
        exports_.CeRpcGenerateGuid(0);
    }
    exports_.CeRpcSavePolicy(3);
    ASSERT_EQ(engine_.requests.size(), 7u);
    EXPECT_EQ(engine_.requests[6],
              "{\n"
              " \"id\":7,\n"
              " \"method\":\"_CE.rpc_api.save_policy\",\n"
              " \"params\":{\n"
              "  \"transaction_id\":3\n"
              " }\n"
              "}");
}

TEST_F(ConfengClient, IdsCountAcrossHelpersAndNoTransactionWritesEmptyParams) {
    ScriptedConfengModule otherEngine;
    ConfengOnlyFramework otherFramework(&otherEngine);
    ConfengExports other(&otherFramework, nullptr);

    exports_.CeRpcInvoke("_CE.rpc_api.a", {}, nullptr);
    other.CeRpcInvoke("_CE.rpc_api.b", {}, nullptr);
    ASSERT_EQ(engine_.requests.size(), 1u);
    ASSERT_EQ(otherEngine.requests.size(), 1u);
    EXPECT_THAT(engine_.requests[0], HasSubstr("\"id\":1,"));
    EXPECT_THAT(otherEngine.requests[0], HasSubstr("\"id\":2,"));
    EXPECT_THAT(engine_.requests[0], HasSubstr("\"params\":{\n }"));
    EXPECT_THAT(engine_.requests[0], ::testing::Not(HasSubstr("transaction_id")));
}

TEST_F(ConfengClient, TheReplysErrorDecidesAndTheResultIsHandedBack) {
    struct ReplyCase {
        const char* reply;
        bool ok;
        int result;             // -1: undefined
        const char* errorText;  // null: error untouched
    };
    const ReplyCase cases[] = {
        {R"({"result": 5})", true, 5, nullptr},
        {R"({"result": 5, "error": null})", true, 5, nullptr},
        {R"({"result": 5, "error": "x"})", false, -1, "x"},
        // No object, so neither a result nor an error: not answered.
        {"", false, -1, nullptr},
        {"not json", false, -1, nullptr},
        {R"([{"result": 5}])", false, -1, nullptr},
        {"5", false, -1, nullptr},
        {R"("result")", false, -1, nullptr},
        {"null", false, -1, nullptr},
        // An object without a result or an error answers nothing either.
        {"{}", false, -1, nullptr},
        {R"({"id": 1})", false, -1, nullptr},
        {R"({"id": 1, "error": null})", false, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        engine_.replies["_CE.rpc_api.call"] = c.reply;
        norvjson::value result;
        norvjson::value error;
        EXPECT_EQ(exports_.CeRpcInvoke("_CE.rpc_api.call", {}, &result, 0, &error), c.ok);
        if (c.result == -1) {
            EXPECT_TRUE(result.is_undefined());
        } else {
            EXPECT_EQ(result.get_int(-1), c.result);
        }
        if (c.errorText == nullptr) {
            EXPECT_TRUE(error.is_undefined());
        } else {
            EXPECT_EQ(error.get_string("").view(), c.errorText);
        }
    }
    engine_.replies["_CE.rpc_api.generate_guid"] = "";
    EXPECT_EQ(exports_.CeRpcGenerateGuid(0), "");
}

// A reply that is no object answers nothing: no password matches, nothing is written.
TEST_F(ConfengClient, AReplyThatIsNoObjectNeitherMatchesAPasswordNorWrites) {
    const auto values = [](norvjson::writer<char>& out) { out.writeValue("a", "1"); };
    for (const char* reply :
         {"", "not json", "[]", "[true]", "true", R"("ok")", "0", "{}", R"({"id": 1})"}) {
        SCOPED_TRACE(reply);
        engine_.replies["_CE.rpc_api.verify_password"] = reply;
        engine_.replies["_CE.rpc_api.screen_values_set"] = reply;
        EXPECT_EQ(exports_.CeRpcVerifyPassword("pw", "h"), std::make_pair(false, false));
        EXPECT_FALSE(exports_.CeRpcWrite(values, 0));
        EXPECT_EQ(exports_.addToPolicy("a", "1", ConfengExports::AddToPolicyFlag{2}, {}), 0u);
    }
    // The same calls answered with a result still succeed, a null one included.
    engine_.replies["_CE.rpc_api.verify_password"] = R"({"result": true})";
    engine_.replies["_CE.rpc_api.screen_values_set"] = R"({"result": null})";
    EXPECT_EQ(exports_.CeRpcVerifyPassword("pw", "h"), std::make_pair(true, true));
    EXPECT_TRUE(exports_.CeRpcWrite(values, 0));
}

TEST_F(ConfengClient, ARefusedCallLeavesTheOutputsAlone) {
    engine_.refuseCalls = true;
    norvjson::value result(std::int64_t{9});
    norvjson::value error(std::int64_t{8});
    EXPECT_FALSE(exports_.CeRpcInvoke("_CE.rpc_api.call", {}, &result, 0, &error));
    EXPECT_EQ(result.get_int(), 9);
    EXPECT_EQ(error.get_int(), 8);

    ConfengExports noEngine(nullptr, nullptr);
    EXPECT_FALSE(noEngine.isAvailable());
    EXPECT_FALSE(noEngine.CeRpcInvoke("_CE.rpc_api.call", {}, &result));
    EXPECT_FALSE(noEngine.importPolicy("p"));
}

TEST_F(ConfengClient, ArrayAddInsertsOnlyAtANonZeroIndexAfterTheValues) {
    const auto values = [](norvjson::writer<char>& out) { out.writeValue(nullptr, "v"); };
    exports_.CeRpcArrayAdd("a/b", values, 0, 0);
    exports_.CeRpcArrayAdd("a/b", values, 0, 2);
    ASSERT_EQ(engine_.requests.size(), 2u);
    EXPECT_THAT(engine_.requests[0], HasSubstr("  \"path\":\"a/b\",\n  \"values\":[\"v\"]\n }"));
    EXPECT_THAT(engine_.requests[1],
                HasSubstr("  \"values\":[\"v\"],\n  \"mode\":\"insert\",\n  \"index\":2\n }"));
    EXPECT_THROW(exports_.CeRpcArrayAdd("a", {}, 0, 0), std::bad_function_call);
}

TEST_F(ConfengClient, ReadOptionsWriteTheirMembersInBitOrder) {
    const std::string_view paths[] = {"x", "y"};
    exports_.CeRpcReadImpl("_CE.rpc_api.screen_values_get", paths, 4, 0x30);
    exports_.CeRpcReadImpl("_CE.rpc_api.screen_values_get", paths, 0, 0x0F);
    ASSERT_EQ(engine_.requests.size(), 2u);
    EXPECT_THAT(engine_.requests[0],
                HasSubstr("  \"transaction_id\":4,\n  \"paths\":[\"x\",\"y\"],\n"
                          "  \"target\":\"local\",\n  \"target\":\"zoa\"\n }"));
    EXPECT_THAT(engine_.requests[1],
                HasSubstr("  \"changed_from_default\":true,\n  \"changed_in_transaction\":true,\n"
                          "  \"translateResId\":true,\n  \"skip_passwords\":true\n }"));
}

TEST_F(ConfengClient, FlagsAndPasswordVerificationReadTheirResults) {
    engine_.replies["_CE.rpc_api.value_flags_get"] = R"({"result": {"p/q": {"lock": 3}}})";
    EXPECT_EQ(exports_.CeRpcReadFlag("p/q", "lock", 0), 3);
    EXPECT_EQ(exports_.CeRpcReadFlag("p/q", "other", 0), -1);
    engine_.replies["_CE.rpc_api.subtree_value_flags_change"] =
        R"({"result": {"p/q": {"lock": 0}}})";
    EXPECT_TRUE(exports_.CeRpcWriteFlag("p/q", "lock", 1, 0));
    EXPECT_FALSE(exports_.CeRpcWriteFlag("p/q", "other", 1, 0));

    engine_.replies["_CE.rpc_api.verify_password"] = R"({"result": true})";
    EXPECT_EQ(exports_.CeRpcVerifyPassword("pw", "h"), std::make_pair(true, true));
    engine_.replies["_CE.rpc_api.verify_password"] = R"({"error": 1})";
    EXPECT_EQ(exports_.CeRpcVerifyPassword("pw", "h"), std::make_pair(false, true));
    engine_.replies["_CE.rpc_api.verify_password"] = R"({"error": 0})";
    EXPECT_EQ(exports_.CeRpcVerifyPassword("pw", "h"), std::make_pair(false, false));
}

// A flag is a JSON integer in the signed 32-bit range; anything else reads as no flag.
TEST_F(ConfengClient, AFlagOutsideTheSigned32BitRangeIsNoFlag) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0", 0},
        {"2147483648", -1},
        {"2147883647", -1},
        {"4294967295", -1},
        {"4294967296", -1},
        {"-2147483649", -1},
        {"18446744073709551615", -1},
        {R"("3")", -1},
        {"true", -1},
        {"3.0", -1},
        {"null", -1},
    };
    for (const auto& [flag, expected] : cases) {
        SCOPED_TRACE(flag);
        engine_.replies["_CE.rpc_api.value_flags_get"] =
            std::string(R"({"result": {"p/q": {"lock": )") + flag + "}}}";
        EXPECT_EQ(exports_.CeRpcReadFlag("p/q", "lock", 0), expected);
    }
}

TEST_F(ConfengClient, AStartedEditWithoutVersionOrPolicySendsOnlyTheProduct) {
    engine_.replies["_CE.rpc_api.start_policy_edit"] = R"({"result": 12})";
    {
        const auto edit = exports_.CeRpcStartPolicyEdit("hv", "", "");
        EXPECT_EQ(edit.id(), 12u);
    }
    ASSERT_EQ(engine_.requests.size(), 2u);
    EXPECT_THAT(engine_.requests[0], HasSubstr("\"params\":{\n  \"product\":\"hv\"\n }"));
    EXPECT_THAT(engine_.requests[1], HasSubstr("transaction_close\""));
    EXPECT_THAT(engine_.requests[1], HasSubstr("\"transaction_id\":12"));
}

// ---- transactions and the merge ----

class ConfengMerge : public ConfengClient {};

TEST_F(ConfengMerge, OnePolicyIsReturnedWithoutAskingTheEngine) {
    const std::string_view policies[] = {"only"};
    EXPECT_EQ(ce_policy::mergePolicies(exports_, policies), "only");
    EXPECT_FALSE(ce_policy::mergePolicies(exports_, {}));
    EXPECT_TRUE(engine_.requests.empty());
}

TEST_F(ConfengMerge, TwoPoliciesAreMergedInOneTransactionAdminFirst) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 41})";
    engine_.replies["_CE.rpc_api.merge_policies"] = R"({"result": "merged"})";
    const std::string_view policies[] = {"admin\"", "console"};
    EXPECT_EQ(ce_policy::mergePolicies(exports_, policies), "merged");
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.merge_policies",
                            "_CE.rpc_api.transaction_close"));
    const auto merge = ScriptedConfengModule::paramsOf(engine_.requests[1]);
    EXPECT_EQ(merge["transaction_id"].get_int64(), 41);
    ASSERT_EQ(merge["policies"].size(), 2u);
    EXPECT_EQ(merge["policies"].at(0).get_string("").view(), "admin\"");
    EXPECT_EQ(merge["policies"].at(1).get_string("").view(), "console");
    EXPECT_EQ(ScriptedConfengModule::paramsOf(engine_.requests[2])["transaction_id"].get_int64(),
              41);
}

TEST_F(ConfengMerge, AFailedOrEmptyMergeGivesNothingAndStillCloses) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 5})";
    const std::string_view policies[] = {"a", "b"};
    // Only a text is a merged policy: a number or a boolean is not its own text.
    for (const char* reply :
         {R"({"error": "busy"})", R"({"result": ""})", R"({"result": 5})", R"({"result": true})",
          R"({"result": ["m"]})", R"({"result": {"m": 1}})", "", "[]"}) {
        SCOPED_TRACE(reply);
        engine_.requests.clear();
        engine_.replies["_CE.rpc_api.merge_policies"] = reply;
        EXPECT_FALSE(ce_policy::mergePolicies(exports_, policies));
        EXPECT_THAT(engine_.methods(),
                    ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.merge_policies",
                                "_CE.rpc_api.transaction_close"));
    }
}

TEST_F(ConfengMerge, WithoutATransactionTheMergeIsSentAloneAndNothingCloses) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"error": "no"})";
    engine_.replies["_CE.rpc_api.merge_policies"] = R"({"result": "m"})";
    const std::string_view policies[] = {"a", "b"};
    EXPECT_EQ(ce_policy::mergePolicies(exports_, policies), "m");
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.merge_policies"));
    EXPECT_THAT(engine_.requests[1], ::testing::Not(HasSubstr("transaction_id")));
}

// A transaction is named only by a non-negative integer: a negative one would wrap to a
// huge id, and a text, a boolean or a fraction to one the engine never gave. What opens no
// transaction closes none and loads, saves or merges nothing inside one.
TEST_F(ConfengMerge, OnlyANonNegativeIntegerOpensATransaction) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {R"({"result": 7})", 7},
        {R"({"result": 9223372036854775807})", 9223372036854775807ULL},
        {R"({"result": 9223372036854775808})", 9223372036854775808ULL},
        {R"({"result": -5})", 0},
        {R"({"result": "7"})", 0},
        {R"({"result": true})", 0},
        {R"({"result": 7.0})", 0},
        {R"({"result": 1.5})", 0},
        {R"({"result": [7]})", 0},
        {R"({"result": null})", 0},
        {R"({"result": 0})", 0},
        {"{}", 0},
        {"7", 0},
    };
    engine_.replies["_CE.rpc_api.merge_policies"] = R"({"result": "m"})";
    engine_.replies["_CE.rpc_api.save_policy"] = R"({"result": "saved"})";
    const std::string_view policies[] = {"a", "b"};
    for (const auto& [reply, id] : cases) {
        SCOPED_TRACE(reply);
        engine_.requests.clear();
        engine_.loaded.clear();
        engine_.replies["_CE.rpc_api.transaction_open"] = reply;
        engine_.replies["_CE.rpc_api.start_policy_edit"] = reply;
        EXPECT_EQ(exports_.openTransaction().id(), id);
        EXPECT_EQ(exports_.CeRpcStartPolicyEdit("hv", "", "").id(), id);
        EXPECT_EQ(exports_.openTransactionWithPolicy("doc").id(), id);
        EXPECT_EQ(exports_.importPolicy("doc").has_value(), id != 0);
        EXPECT_EQ(ce_policy::mergePolicies(exports_, policies), "m");

        std::vector<std::string> expected{
            "_CE.rpc_api.transaction_open", "_CE.rpc_api.start_policy_edit",
            "_CE.rpc_api.transaction_open", "_CE.rpc_api.start_policy_edit",
            "_CE.rpc_api.transaction_open", "_CE.rpc_api.merge_policies"};
        if (id != 0) {
            // Each opened transaction closes; the policy goes into the third; the edit saves.
            expected = {"_CE.rpc_api.transaction_open",  "_CE.rpc_api.transaction_close",
                        "_CE.rpc_api.start_policy_edit", "_CE.rpc_api.transaction_close",
                        "_CE.rpc_api.transaction_open",  "_CE.rpc_api.transaction_close",
                        "_CE.rpc_api.start_policy_edit", "_CE.rpc_api.save_policy",
                        "_CE.rpc_api.transaction_close", "_CE.rpc_api.transaction_open",
                        "_CE.rpc_api.merge_policies",    "_CE.rpc_api.transaction_close"};
        }
        EXPECT_EQ(engine_.methods(), expected);
        for (const std::string& request : engine_.requests) {
            const norvjson::value transaction =
                ScriptedConfengModule::paramsOf(request)["transaction_id"];
            if (id == 0) {
                EXPECT_TRUE(transaction.is_undefined()) << request;
            } else if (!transaction.is_undefined()) {
                EXPECT_EQ(transaction.get_uint64(), id) << request;
            }
        }
        if (id == 0) {
            EXPECT_THAT(engine_.loaded, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(engine_.loaded, ElementsAre(std::make_pair(id, std::string("doc"))));
        }
    }
}

TEST_F(ConfengMerge, AMovedHandleClosesOnceAndIdZeroNeverCloses) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 9})";
    {
        ConfengRpcHelper::Transaction first = exports_.openTransaction();
        ConfengRpcHelper::Transaction second(std::move(first));
        EXPECT_EQ(first.id(), 0u);
        ConfengRpcHelper::Transaction third;
        third = std::move(second);
        ConfengRpcHelper::Transaction none(0, &exports_);
    }
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.transaction_close"));
}

TEST_F(ConfengMerge, AThrowingCloseIsLoggedInsteadOfEndingTheProcess) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 9})";
    engine_.throwOn = "_CE.rpc_api.transaction_close";
    { const auto transaction = exports_.openTransaction(); }
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ElementsAre("ConfengRpcHelper: failed to close transaction 9. engine gone"));
}

TEST_F(ConfengMerge, APolicyTransactionLoadsTheDocumentOrClosesAgain) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 3})";
    engine_.replies["_CE.rpc_api.screen_values_get"] =
        R"({"result": {"": {"agent": {"filters": "f", "n": [1, -2, 1.5, true, null]}}}})";
    {
        auto transaction = exports_.openTransactionWithPolicy("doc");
        ASSERT_EQ(transaction.id(), 3u);
        const std::string values = exports_.transactionValues(transaction);
        const auto read = norvjson::value::from_string(values.c_str());
        EXPECT_EQ(read["agent"]["filters"].get_string("").view(), "f") << values;
        EXPECT_TRUE(read["agent"]["n"].at(4).is_null()) << values;
    }
    ASSERT_EQ(engine_.loaded.size(), 1u);
    EXPECT_EQ(engine_.loaded[0], std::make_pair(std::uint64_t{3}, std::string("doc")));
    const auto read = ScriptedConfengModule::paramsOf(engine_.requests[1]);
    EXPECT_EQ(read["transaction_id"].get_int64(), 3);
    EXPECT_EQ(read["paths"].at(0).get_string("-").view(), "");
    EXPECT_TRUE(read["changed_in_transaction"].get_bool());

    engine_.requests.clear();
    engine_.loadCode = 3000;
    EXPECT_EQ(exports_.openTransactionWithPolicy("doc").id(), 0u);
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.transaction_close"));
}

TEST_F(ConfengMerge, MergesNeedAnEngineOfAtLeast1946) {
    for (const auto& [version, supported] :
         std::vector<std::pair<std::optional<std::uint32_t>, bool>>{
             {1945, false}, {1946, true}, {std::nullopt, false}}) {
        engine_.version = version;
        EXPECT_EQ(exports_.isSupportedVersion(), supported);
    }
}

}  // namespace

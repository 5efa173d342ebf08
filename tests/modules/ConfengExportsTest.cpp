#include "modules/ConfengExports.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/confeng/ScriptedConfengModule.h"
#include "support/PythonOracle.h"

namespace {

using confeng_test::ConfengOnlyFramework;
using confeng_test::ScriptedConfengModule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConfengModuleExports : public ::testing::Test {
protected:
    void SetUp() override { ConfengRpcHelper::resetRequestCounterForTesting(); }

    // The request's params as python's json reads them: one line per script print.
    static std::vector<std::string> pythonParams(const std::string& request,
                                                 const std::string& prints) {
        return test_support::runPython(
            "import json, sys\np = json.load(sys.stdin)['params']\n" + prints, request);
    }

    ScriptedConfengModule engine_;
    ConfengOnlyFramework framework_{&engine_};
    ConfengExports exports_{&framework_, nullptr};
};

TEST_F(ConfengModuleExports, TheHostIntroducesItselfWithItsProductAndVersion) {
    EXPECT_TRUE(exports_.initialize());
    engine_.initializeAnswer = 3000;
    EXPECT_FALSE(exports_.initialize());
    ASSERT_EQ(engine_.hostInfos.size(), 2u);
    EXPECT_EQ(engine_.hostInfos[0].product, "hv");
    EXPECT_EQ(engine_.hostInfos[0].versionMajorMinor, 3u * 65536u + 0u);
    EXPECT_EQ(engine_.hostInfos[0].versionBuildRevision, 5767u * 65536u + 0u);
    EXPECT_THAT(engine_.recordFaults, IsEmpty());
}

TEST_F(ConfengModuleExports, WithoutTheModuleEveryOperationFailsAndNothingIsSent) {
    ConfengOnlyFramework noManager(nullptr);
    ConfengExports unmanaged(&noManager, nullptr);
    ConfengExports noFramework(static_cast<INorvModulesFramework*>(nullptr), nullptr);
    // The fixture's wrapper pins its engine: an unloaded one needs an engine of its own.
    ScriptedConfengModule idle;
    idle.unload();
    ConfengOnlyFramework idleFramework(&idle);
    ConfengExports unloaded(&idleFramework, nullptr);
    for (ConfengExports* exports : {&unmanaged, &noFramework, &unloaded}) {
        EXPECT_FALSE(exports->isAvailable());
        EXPECT_FALSE(exports->initialize());
        EXPECT_FALSE(exports->isSupportedVersion());
        EXPECT_EQ(exports->openTransaction().id(), 0u);
        EXPECT_EQ(exports->openTransactionWithPolicy("p").id(), 0u);
        EXPECT_EQ(exports->transactionValues({}), "");
        EXPECT_EQ(exports->screenValues("a", {}), "");
        EXPECT_FALSE(exports->importPolicy("p"));
        EXPECT_EQ(exports->addToPolicy("a", "1", ConfengExports::AddToPolicyFlag{2}, {}), 0u);
        EXPECT_EQ(exports->callWithoutArguments(), 0);
    }
    EXPECT_THAT(engine_.requests, IsEmpty());
    EXPECT_THAT(idle.requests, IsEmpty());
    EXPECT_THAT(idle.loaded, IsEmpty());
    EXPECT_THAT(idle.otherCalls, IsEmpty());
}

TEST_F(ConfengModuleExports, ARefusedPolicyClosesItsTransactionOnce) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 41})";
    engine_.loadCode = 3000;
    EXPECT_EQ(exports_.openTransactionWithPolicy("doc").id(), 0u);
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.transaction_close"));
    EXPECT_EQ(ScriptedConfengModule::paramsOf(engine_.requests[1])["transaction_id"].get_int64(),
              41);
    EXPECT_THAT(engine_.loaded, ElementsAre(std::make_pair(std::uint64_t{41}, std::string("doc"))));

    engine_.requests.clear();
    engine_.loaded.clear();
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"error": "busy"})";
    EXPECT_EQ(exports_.openTransactionWithPolicy("doc").id(), 0u);
    EXPECT_THAT(engine_.methods(), ElementsAre("_CE.rpc_api.transaction_open"));
    EXPECT_THAT(engine_.loaded, IsEmpty());
    EXPECT_THAT(engine_.recordFaults, IsEmpty());
}

TEST_F(ConfengModuleExports, PolicyValuesAreWrittenUnderThePathWithTheirFlags) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 6})";
    {
        const auto transaction = exports_.openTransaction();
        EXPECT_EQ(exports_.addToPolicy("agent/filters \"x\"", "1",
                                       ConfengExports::AddToPolicyFlag{2}, transaction),
                  1u);
        EXPECT_EQ(exports_.initializeEmptyPolicyArray("agent/list", transaction), 1u);
    }
    ASSERT_EQ(engine_.requests.size(), 4u);
    EXPECT_EQ(ScriptedConfengModule::methodOf(engine_.requests[1]),
              "_CE.rpc_api.screen_values_set");
    EXPECT_EQ(pythonParams(engine_.requests[1],
                           "print(list(p.keys()))\nprint(json.dumps(p['values']))\n"
                           "print(json.dumps(p['flags']))\n"),
              (std::vector<std::string>{"['transaction_id', 'values', 'flags']",
                                        R"({"agent/filters \"x\"": "1"})",
                                        R"({"agent/filters \"x\"": {"policy_flag": 2}})"}));
    EXPECT_EQ(pythonParams(engine_.requests[2],
                           "print(json.loads(p['values']['agent/list']))\n"
                           "print(json.dumps(p['flags']))\n"),
              (std::vector<std::string>{
                  "[]", R"({"agent/list": {"policy_flag": 1, "policy_flag_array": 1}})"}));

    engine_.replies["_CE.rpc_api.screen_values_set"] = R"({"error": "read only"})";
    EXPECT_EQ(exports_.addToPolicy("a", "1", ConfengExports::AddToPolicyFlag{2}, {}), 0u);
}

TEST_F(ConfengModuleExports, ReadValuesComeBackAsJsonWithNullsBare) {
    engine_.replies["_CE.rpc_api.screen_values_get"] =
        R"({"result": {"": {"a": null, "b": [1, -2, 1.5, "x", true, null], "c": {}},
                       "agent": {"n": 18446744073709551615}}})";
    const ConfengRpcHelper::Transaction none;
    const std::string values = exports_.transactionValues(none);
    EXPECT_EQ(test_support::runPython(
                  "import json, sys\nv = json.load(sys.stdin)\n"
                  "print(v == {'a': None, 'b': [1, -2, 1.5, 'x', True, None], 'c': {}})\n",
                  values),
              std::vector<std::string>{"True"})
        << values;
    EXPECT_EQ(test_support::runPython("import json, sys\nprint(json.load(sys.stdin))\n",
                                      exports_.screenValues("agent", none)),
              std::vector<std::string>{"{'n': 18446744073709551615}"});
    // A path the result lacks is undefined: no text at all.
    EXPECT_EQ(exports_.screenValues("missing", none), "");

    const auto whole = ScriptedConfengModule::paramsOf(engine_.requests[0]);
    EXPECT_EQ(whole["paths"].at(0).get_string("-").view(), "");
    EXPECT_TRUE(whole["changed_in_transaction"].get_bool());
    EXPECT_TRUE(ScriptedConfengModule::paramsOf(engine_.requests[1])["changed_in_transaction"]
                    .is_undefined());
}

TEST_F(ConfengModuleExports, AnImportIsOneEditSavedAndClosed) {
    EXPECT_FALSE(exports_.importPolicy(""));
    EXPECT_THAT(engine_.requests, IsEmpty());

    engine_.replies["_CE.rpc_api.start_policy_edit"] = R"({"result": 4})";
    engine_.replies["_CE.rpc_api.save_policy"] = R"({"result": "saved"})";
    EXPECT_EQ(exports_.importPolicy("policy text"), "saved");
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.start_policy_edit", "_CE.rpc_api.save_policy",
                            "_CE.rpc_api.transaction_close"));
    EXPECT_EQ(pythonParams(engine_.requests[0], "print(json.dumps(p))\n"),
              std::vector<std::string>{
                  R"({"product": "hv", "version": "3.0.5767", "policy": "policy text"})"});
    EXPECT_EQ(pythonParams(engine_.requests[1], "print(json.dumps(p))\n"),
              std::vector<std::string>{R"({"transaction_id": 4})"});

    // Without an edit nothing is saved: a save outside one would answer another policy.
    engine_.requests.clear();
    engine_.replies["_CE.rpc_api.start_policy_edit"] = R"({"error": "bad policy"})";
    EXPECT_FALSE(exports_.importPolicy("policy text"));
    EXPECT_THAT(engine_.methods(), ElementsAre("_CE.rpc_api.start_policy_edit"));
    EXPECT_THAT(engine_.recordFaults, IsEmpty());
}

}  // namespace

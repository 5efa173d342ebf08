#include "endpoint/policy/EndpointAssistedMachineStateManager.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/uuid/uuid_io.hpp>

#include "endpoint/policy/DummyIMachineStateManager.h"
#include "endpoint/policy/MachineStateTestSupport.h"

namespace machine_state_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kStoredUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kInstanceUuid[] = "12345678-9abc-def0-1234-56789abcdef0";

std::string uuidText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

// ---- identity ----

class MachineStateIdentity : public MachineStateAgent {};

TEST_F(MachineStateIdentity, WithoutAServerTheUuidIsDerivedAtOnce) {
    writeMainSettings(std::string("MachineUuid=") + kStoredUuid + "\n");
    auto& manager = makeManager(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uuidText(manager.getMachineUuid()), kStoredUuid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The management agent's id comes first, but the derived UUID is kept.
    writeManagementAgentId(kInstanceUuid);
    EXPECT_EQ(uuidText(manager.getMachineInfo().uuid.value()), kStoredUuid);
}

TEST_F(MachineStateIdentity, WithAServerTheWaitEndsInTheDerivedUuidWhichIsThenKept) {
    writeManagementAgentId(kInstanceUuid);
    writeMainSettings(std::string("MachineUuid=") + kStoredUuid + "\n");
    auto& manager = makeManager(false, 300'000);
    manager.attach(&server_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uuidText(manager.getMachineUuid()), kInstanceUuid);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(uuidText(manager.getMachineUuid()), kInstanceUuid);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(250));
}

TEST_F(MachineStateIdentity, AReceivedUuidWakesAWaiterAndIsStoredAsReceived) {
    auto& manager = makeManager(false);
    manager.attach(&server_);
    auto waiter = std::async(std::launch::async, [&] { return manager.getMachineUuid(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string received = "AABBCCDD-EEFF-0011-2233-445566778899";
    EXPECT_TRUE(manager.setAgentUuid(received));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(uuidText(waiter.get()), "aabbccdd-eeff-0011-2233-445566778899");
    EXPECT_EQ(policyFileSections()["Agent"]["MachineUuid"], received);
    EXPECT_TRUE(logged("Received uuid " + received + " from Norv Management Agent"));

    // Text that is no UUID is refused and changes nothing.
    EXPECT_FALSE(manager.setAgentUuid("not-a-uuid"));
    EXPECT_EQ(uuidText(manager.getMachineUuid()), "aabbccdd-eeff-0011-2233-445566778899");
    EXPECT_EQ(policyFileSections()["Agent"]["MachineUuid"], received);
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ElementsAre(StartsWith("Uuid received from Norv Management Agent was corrupted "
                                       "or invalid. Invalid UUID string")));
}

TEST_F(MachineStateIdentity, NoIdAnywhereGivesTheNilUuid) {
    writeManagementAgentId("00000000-0000-0000-0000-000000000000");
    writeMainSettings("MachineUuid=00000000-0000-0000-0000-000000000000\n");
    auto& manager = makeManager(false);
    EXPECT_TRUE(manager.getMachineUuid().is_nil());
    EXPECT_FALSE(manager.getMachineInfo().name.empty());
}

TEST_F(MachineStateIdentity, TheDummyHasItsFixedIdentity) {
    DummyIMachineStateManager dummy;
    EXPECT_EQ(uuidText(dummy.getMachineUuid()), "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(dummy.getMachineInfo().uuid.value(), dummy.getMachineUuid());
    EXPECT_FALSE(dummy.getMachineInfo().name.empty());
    dummy.setComponentStatus(0x1, false);
    dummy.addListener(nullptr);
}

// ---- components ----

class MachineStateComponents : public MachineStateAgent {};

TEST_F(MachineStateComponents, AChangeIsLoggedAndPushedOnceARepeatDoesNothing) {
    auto& manager = makeManager(false);
    manager.attach(&server_);
    manager.setComponentStatus(MACOS_FULL_DISK_ACCESS, false);
    manager.setComponentStatus(MACOS_FULL_DISK_ACCESS, false);
    EXPECT_THAT(reporting_.messages(),
                ElementsAre("Components changed their status: MACOS_FULL_DISK_ACCESS(OFF) (true)"));
    ASSERT_EQ(server_.pushed().size(), 1u);
    EXPECT_THAT(server_.pushed()[0], HasSubstr(R"("512": {)"));
    EXPECT_EQ(manager.getComponentStatus(), 0x14D);
}

TEST_F(MachineStateComponents, OneUpdateSwitchesSeveralInTableOrder) {
    auto& manager = makeManager(false);
    manager.updateComponentStatus(0x1, 0x1);
    manager.updateComponentStatus(0x0, 0x5);
    manager.updateComponentStatus(0x12, 0x0);
    EXPECT_THAT(
        reporting_.messages(),
        ElementsAre("Components changed their status: HIPS(OFF), SCANNER(OFF) (false)",
                    "Components changed their status: FIREWALL(ON), HV_STATUS(ON) (false)"));
    EXPECT_EQ(manager.getComponentStatus(), 0x35A);
}

// ---- requests ----

TEST_F(MachineStateComponents, RequestsAreServedByKindOnceAttached) {
    auto& manager = makeManager(false);
    manager.attach(&server_);
    EXPECT_THAT(server_.dispatchRequest(ipc_requests::GetXmlStatus{}), StartsWith("<?xml"));
    EXPECT_THAT(server_.dispatchRequest(ipc_requests::GetJsonStatus{}), StartsWith("{\"id\": 0"));
    EXPECT_EQ(server_.dispatchRequest(ipc_requests::SetAgentUuid{kStoredUuid}), "");
    EXPECT_TRUE(
        logged("EndpointAssistedMachineStateManager: handling message type "
               "(SetAgentUuid, true)"));

    EXPECT_THROW(server_.dispatchRequest(ipc_requests::SetAgentUuid{"x"}), std::runtime_error);
    EXPECT_TRUE(
        logged("EndpointAssistedMachineStateManager: handling message type "
               "(SetAgentUuid, false)"));
    const auto before = reporting_.messages().size();
    EXPECT_THROW(manager.process(&server_, ipc_requests::EventReport{}), std::runtime_error);
    EXPECT_EQ(reporting_.messages().size(), before);
    EXPECT_THAT(server_.codes, ElementsAre(258, 259));

    manager.detach(&server_);
    EXPECT_THROW(server_.dispatchRequest(ipc_requests::GetXmlStatus{}), std::runtime_error);
    EXPECT_EQ(server_.codes.back(), 259);
}

// ---- policy ----

class MachineStatePolicy : public MachineStateAgent {};

TEST_F(MachineStatePolicy, NothingToApplyIsTrueAndQuiet) {
    EXPECT_FALSE(makeManager(false, kLongWait, false).reapplyPolicy());
    EXPECT_TRUE(makeManager(true).reapplyPolicy());
    EXPECT_THAT(reporting_.messages(), IsEmpty());
    EXPECT_THAT(engine_.requests, IsEmpty());
}

TEST_F(MachineStatePolicy, WithoutAnEngineTextThatIsNotBase64AppliesNothing) {
    auto& manager = makeManager(false);
    EXPECT_TRUE(manager.setPolicy("%%% not base64"));
    EXPECT_THAT(reporting_.messages(),
                Contains(StartsWith("MachineStateManager: base64::decode_error. ")));
    EXPECT_TRUE(logged("MachineStateManager: attempting to parse raw policy"));
    EXPECT_TRUE(manager.setPolicy(base64Of("not json")));
    EXPECT_THAT(policyFileSections(), IsEmpty());
}

TEST_F(MachineStatePolicy, ARawPolicyIsAppliedAndListenersAreToldOnThePool) {
    auto& manager = makeManager(false);
    RecordingListener told;
    RecordingListener removed;
    // A listener may call back into the manager: it is told outside the manager's mutex.
    told.callback = [&] { manager.getJsonStatus(); };
    manager.addListener(&told);
    manager.addListener(&removed);
    manager.removeListener(&removed);

    const std::string policy = base64Of(wrappedFilterPolicy("raw-filter"));
    EXPECT_TRUE(manager.setPolicy(policy));
    drainPool();
    EXPECT_EQ(policyFileSections()["Agent"]["LocalEventFilter"], "raw-filter");
    ASSERT_EQ(told.told().size(), 1u);
    EXPECT_NE(told.told()[0], std::this_thread::get_id());
    EXPECT_THAT(removed.told(), IsEmpty());

    // The policy's text never reaches the log: its size and SHA-1 do.
    const std::string digest = test_support::runPython("import hashlib\nprint(hashlib.sha1(b'" +
                                                       policy + "').hexdigest(), end='')");
    EXPECT_TRUE(
        logged(fmt::format("Received configuration policy from Norv Bastion:\n{} bytes, SHA-1 {}, ",
                           policy.size(), digest)));
    EXPECT_TRUE(logged("Admin configuration policy:\nempty, "));
    for (const auto& message : reporting_.messages()) {
        EXPECT_THAT(message, ::testing::Not(HasSubstr(policy.substr(0, 16))));
    }
}

TEST_F(MachineStatePolicy, TheEngineMergesAdminFirstAndItsValuesAreApplied) {
    writeMainSettings("AdminPolicy=admin64\n");
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 7})";
    engine_.replies["_CE.rpc_api.merge_policies"] = R"({"result": "merged64"})";
    engine_.replies["_CE.rpc_api.screen_values_get"] =
        R"({"result": {"": {"agent": {"filters": "engine-filter"}}}})";
    auto& manager = makeManager(true);
    EXPECT_TRUE(manager.setPolicy("console64"));
    EXPECT_THAT(engine_.methods(),
                ElementsAre("_CE.rpc_api.transaction_open", "_CE.rpc_api.merge_policies",
                            "_CE.rpc_api.transaction_close", "_CE.rpc_api.transaction_open",
                            "_CE.rpc_api.screen_values_get", "_CE.rpc_api.transaction_close"));
    const auto merge = confeng_test::ScriptedConfengModule::paramsOf(engine_.requests[1]);
    EXPECT_EQ(merge["policies"].at(0).get_string("").view(), "admin64");
    EXPECT_EQ(merge["policies"].at(1).get_string("").view(), "console64");
    ASSERT_EQ(engine_.loaded.size(), 1u);
    EXPECT_EQ(engine_.loaded[0].second, "merged64");
    EXPECT_EQ(policyFileSections()["Agent"]["LocalEventFilter"], "engine-filter");
}

TEST_F(MachineStatePolicy, AFailedMergeFallsBackToOneOfThePolicies) {
    writeMainSettings("AdminPolicy=admin64\n");
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 7})";
    engine_.replies["_CE.rpc_api.merge_policies"] = R"({"error": "cannot"})";
    auto& manager = makeManager(true);
    EXPECT_TRUE(manager.setPolicy("console64"));
    EXPECT_TRUE(manager.reapplyPolicy());
    // A lone admin policy is not merged, so only the first call failed to merge.
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ElementsAre("MachineStateManager: failed to merge policies"));
    ASSERT_EQ(engine_.loaded.size(), 2u);
    EXPECT_EQ(engine_.loaded[0].second, "console64");
    EXPECT_EQ(engine_.loaded[1].second, "admin64");
}

TEST_F(MachineStatePolicy, AnEngineTooOldForMergesLeavesTheRawPath) {
    writeMainSettings("AdminPolicy=admin64\n");
    engine_.version = 1945;
    auto& manager = makeManager(true);
    EXPECT_TRUE(manager.setPolicy(base64Of(wrappedFilterPolicy("raw"))));
    EXPECT_TRUE(
        logged("MachineStateManager: attempting to parse raw policy (admin policy ignored)"));
    EXPECT_THAT(engine_.requests, IsEmpty());
    EXPECT_EQ(policyFileSections()["Agent"]["LocalEventFilter"], "raw");
}

TEST_F(MachineStatePolicy, AFailingEngineFailsThePolicyAndClosesItsTransaction) {
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 7})";
    engine_.throwOn = "_CE.rpc_api.screen_values_get";
    auto& manager = makeManager(true);
    RecordingListener listener;
    manager.addListener(&listener);
    EXPECT_FALSE(manager.setPolicy("console64"));
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ElementsAre("Failed applying policy!. engine gone"));
    EXPECT_EQ(engine_.methods().back(), "_CE.rpc_api.transaction_close");
    drainPool();
    EXPECT_THAT(listener.told(), IsEmpty());
}

TEST_F(MachineStatePolicy, TheInstallersPolicyIsNormalisedIntoTheAdminPolicy) {
    test_support::writeFile(policyFile(), "[Agent]\nInstallerAdminPolicy=installer64\n");
    writeMainSettings("");
    engine_.replies["_CE.rpc_api.start_policy_edit"] = R"({"result": 4})";
    engine_.replies["_CE.rpc_api.save_policy"] = R"({"result": "normalized64"})";
    engine_.replies["_CE.rpc_api.transaction_open"] = R"({"result": 8})";
    auto& manager = makeManager(true);
    EXPECT_TRUE(manager.reapplyPolicy());
    EXPECT_TRUE(logged("MachineStateManager: found AIO policy"));
    const auto agent = policyFileSections()["Agent"];
    EXPECT_EQ(agent.count("InstallerAdminPolicy"), 0u);
    EXPECT_EQ(agent.at("AdminPolicy"), "normalized64");
    const auto edit = confeng_test::ScriptedConfengModule::paramsOf(engine_.requests[0]);
    EXPECT_EQ(edit["product"].get_string("").view(), "hv");
    EXPECT_EQ(edit["policy"].get_string("").view(), "installer64");
    // The lone admin policy is loaded without a merge.
    ASSERT_EQ(engine_.loaded.size(), 1u);
    EXPECT_EQ(engine_.loaded[0], std::make_pair(std::uint64_t{8}, std::string("normalized64")));
}

TEST_F(MachineStatePolicy, WithoutAnEngineTheInstallersPolicyStays) {
    test_support::writeFile(policyFile(), "[Agent]\nInstallerAdminPolicy=installer64\n");
    writeMainSettings("");
    EXPECT_TRUE(makeManager(false).reapplyPolicy());
    EXPECT_TRUE(logged("MachineStateManager: cannot normalize AIO policy without modules"));
    EXPECT_EQ(policyFileSections()["Agent"]["InstallerAdminPolicy"], "installer64");
}

}  // namespace
}  // namespace machine_state_test

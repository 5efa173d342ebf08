// The machine-state manager behind the agent's real IPC server, with the stand-in endpoint
// product as the client that sends policies, registers for status and asks for exports.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/PosixNorvIpcServer.h"
#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/RunLoop.h"
#include "endpoint/framework/SignalingMainLoop.h"
#include "endpoint/policy/MachineStateTestSupport.h"
#include "support/EndpointPeer.h"
#include "support/Protoc.h"

namespace machine_state_test {
namespace {

using test_support::EndpointPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The server with its main loop on a thread of its own, as the connector runs it.
class MachineStateLoopServer final : public PosixNorvIpcServer {
public:
    using PosixNorvIpcServer::PosixNorvIpcServer;
    ~MachineStateLoopServer() override {
        mainLoop()->stopAndWait();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void start() override {
        mainLoop()->markThreadStarted();
        thread_ = std::thread([loop = mainLoop()] { loop->run(); });
    }

private:
    std::thread thread_;
};

std::string machineStateUnhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

class MachineStateIpc : public MachineStateAgent {
protected:
    void SetUp() override {
        MachineStateAgent::SetUp();
        const auto resources = dir_.path() / "Contents/Resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "pkgid")
            << R"({"paths": {"varrun_dir": ")" << (dir_.path() / "run").string()
            << R"("}, "daemons": {"hvd": {"unix_socks": {"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})";
        std::filesystem::permissions(resources / "pkgid", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
        loop_ = std::make_unique<SignalingMainLoop>(new ERunLoopKevent, nullptr,
                                                    std::make_shared<InternalLogs::NullLogger>());
        ipcServer_ = std::make_unique<MachineStateLoopServer>(&reporting_, configuration_.get(),
                                                              loop_.get(), resources.string());
        makeManager(false).attach(ipcServer_.get());
        ipcServer_->start();
    }
    void TearDown() override {
        ipcServer_->clearRequestProcessors();
        ipcServer_.reset();
        loop_.reset();
        MachineStateAgent::TearDown();
    }

    // The frames the product received, decoded by protoc.
    static std::vector<std::string> received(const EndpointPeer& peer) {
        std::vector<std::string> frames;
        for (const std::string& line : peer.records()) {
            if (EndpointPeer::member(line, "dir") == "in") {
                frames.push_back(test_support::runProtocOn(
                    "Message.proto", "--decode=Kelda.Message",
                    machineStateUnhex(EndpointPeer::member(line, "body_hex")), {"ipc"}));
            }
        }
        return frames;
    }

    std::vector<std::string> runClient(const std::string& script) {
        EndpointPeer peer(EndpointPeer::ClientRole{}, ipcServer_->socketPath(), script);
        EXPECT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
        return received(peer);
    }

    std::unique_ptr<SignalingMainLoop> loop_;
    std::unique_ptr<MachineStateLoopServer> ipcServer_;
};

TEST_F(MachineStateIpc, APolicyPassedAsAFileLandsInThePolicySettings) {
    const auto file = dir_.path() / "policy.b64";
    test_support::writeFile(file, base64Of(wrappedFilterPolicy("ipc-filter")));
    const auto replies = runClient(R"({"steps": [
        {"send": "cfg_apply_policy_request", "token": 1,
         "fd": {"path": ")" + file.string() +
                                   R"(", "mode": "r", "at_end": true}},
        {"expect": "cfg_apply_policy_resp", "token": 1}]})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "token: 1\ncfg_apply_policy_resp {\n}\n");
    EXPECT_EQ(policyFileSections()["Agent"]["LocalEventFilter"], "ipc-filter");
}

TEST_F(MachineStateIpc, ARegistrationGetsTheStatusAndALaterChangePushesIt) {
    EndpointPeer peer(EndpointPeer::ClientRole{}, ipcServer_->socketPath(), R"({"steps": [
        {"send": "cfg_register_callback_request", "token": 3, "fields": {"cookie": "5"}},
        {"expect": "cfg_callback_notification", "token": 3},
        {"print": "registered"},
        {"expect": "cfg_callback_notification", "token": 0}]})");
    ASSERT_TRUE(peer.waitForLine("registered"));
    manager_->setComponentStatus(MACOS_FULL_DISK_ACCESS, false);
    ASSERT_EQ(peer.finish(), 0) << test_support::readFile(peer.recordPath());
    const auto frames = received(peer);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0],
              "token: 3\ncfg_callback_notification {\n  json: \"{\\\"id\\\": 0,\\\"error\\\": "
              "null,\\\"result\\\": {\\\"State.ProtectionStatus\\\": {}}}\"\n  cookie: 5\n}\n");
    EXPECT_THAT(frames[1], StartsWith("cfg_callback_notification {\n"));
    EXPECT_THAT(frames[1], HasSubstr(R"(\"512\": {\"Active\": 1,)"));
}

TEST_F(MachineStateIpc, AnExportDecodesToTheAppliedSettings) {
    ASSERT_TRUE(manager_->setPolicy(base64Of(wrappedFilterPolicy("exported-filter"))));
    const auto target = dir_.path() / "export.b64";
    test_support::writeFile(target, "");
    const auto replies = runClient(R"({"steps": [
        {"send": "cfg_export_request", "token": 2,
         "fd": {"path": ")" + target.string() +
                                   R"(", "mode": "rw"}},
        {"expect": "cfg_export_resp", "token": 2}]})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "token: 2\ncfg_export_resp {\n}\n");
    const std::string filters = test_support::runPython(
        "import base64, json\n"
        "doc = json.loads(base64.b64decode(open(r'''" +
        target.string() +
        "''').read(), validate=True))\n"
        "c = doc['configuration']\n"
        "print(c['path'], c['data']['agent']['filters'], end='')\n");
    EXPECT_EQ(filters, "hv exported-filter");
}

}  // namespace
}  // namespace machine_state_test

// The peer's nconnd role, which a whole run of the agent talks to, against the agent's own
// connector: it answers requests in whatever order they come, hands over the machine's uuid
// at once and reports one event batch once the agent says it is enabled.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/EndpointClientProtobuf.h"
#include "endpoint/IRequestProcessor.h"
#include "endpoint/NorvIpcServerBase.h"
#include "support/Eventually.h"
#include "tests/endpoint/ConnectorTestSupport.h"

namespace {

using connector_test::ConnectorMachine;
using test_support::EndpointPeer;

// Keeps the uuid and the batches that reach the agent's processors.
class ProductRequestsSeen final : public IRequestProcessor {
public:
    std::string process(NorvIpcServerBase*, ipc_requests::Request request) override {
        std::lock_guard lock(mutex_);
        if (const auto* uuid = std::get_if<ipc_requests::SetAgentUuid>(&request)) {
            uuids_.emplace_back(uuid->uuid);
        }
        if (const auto* report = std::get_if<ipc_requests::EventReport>(&request)) {
            batches_.emplace_back(reinterpret_cast<const char*>(report->data), report->size);
        }
        return {};
    }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}

    std::vector<std::string> uuids() const {
        std::lock_guard lock(mutex_);
        return uuids_;
    }
    std::vector<std::string> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> uuids_;
    std::vector<std::string> batches_;
};

bool peerRead(const ConnectorMachine& machine, const std::string& reply) {
    for (const std::string& line : machine.peer.records()) {
        if (EndpointPeer::member(line, "dir") == "in" &&
            EndpointPeer::member(line, "case") == reply) {
            return true;
        }
    }
    return false;
}

TEST(NconndPeer, ServesAWholeRunOfTheAgentsConnector) {
    test_support::TempDir files;
    const std::string batch("\x03\x0d\x00\x00\x02\x00\x00\x00ok", 10);
    test_support::writeFile(files.path() / "batch.bin", batch);
    connector_test::ProductSetup setup;
    setup.version = "[12, 0, 0, 0]";
    ConnectorMachine machine(EndpointPeer::NconndRole{},
                             R"({"uuid": "demo-uuid", "seconds": 30, "batch_file": ")" +
                                 (files.path() / "batch.bin").string() + R"("})",
                             setup);
    connector_test::ListWatchdog watchdog({});
    ProductRequestsSeen seen;
    {
        IpcServerAndConnection ipc = machine.create(&watchdog);
        for (const auto kind : {ipc_requests::kindOf<ipc_requests::SetAgentUuid>,
                                ipc_requests::kindOf<ipc_requests::EventReport>}) {
            ipc.server->registerRequestProcessor(kind, &seen);
        }
        ipc.server->start();
        EndpointClientProtobuf client(
            std::get<std::unique_ptr<INorvIpcConnectionProtobuf>>(ipc.connection).get());
        client.reportHvAgentEnabled();
        // The server writes its replies to the peer's requests once their processors return,
        // on its own thread: wait until the peer has read both, or on a loaded machine the
        // connection may close with the batch's ack still unwritten.
        EXPECT_TRUE(test_support::eventually([&] {
            return !seen.batches().empty() && peerRead(machine, "halvik_uuid_response") &&
                   peerRead(machine, "report_event_ack");
        }));
        client.reportHvAgentDisabled();
    }
    EXPECT_EQ(seen.uuids(), std::vector<std::string>{"demo-uuid"});
    EXPECT_EQ(seen.batches(), std::vector<std::string>{batch});
    ASSERT_EQ(machine.peer.stop(), 0);

    // What the peer recorded: the agent's requests with their fields, the agent's replies to
    // the peer's two requests, the connection's end and the peer's own.
    std::vector<std::string> in;
    std::vector<std::string> statusFields;
    for (const std::string& line : machine.peer.records()) {
        if (EndpointPeer::member(line, "dir") == "in") {
            in.push_back(EndpointPeer::member(line, "case"));
            if (in.back() == "report_hv_agent_status_request") {
                statusFields.push_back(line.substr(line.find("\"fields\"")));
            }
        }
    }
    ASSERT_GE(in.size(), 5u);
    // The agent logs in before its first request; its replies to the peer's requests are
    // written by the server's thread as soon as they are read, which may be before the login.
    const auto firstRequest = std::find_if(in.begin(), in.end(), [](const std::string& name) {
        return name != "halvik_uuid_response" && name != "report_event_ack";
    });
    ASSERT_NE(firstRequest, in.end());
    EXPECT_EQ(*firstRequest, "hv_agent_login_request");
    for (const char* expected : {"halvik_uuid_response", "report_event_ack"}) {
        EXPECT_NE(std::find(in.begin(), in.end(), expected), in.end()) << expected;
    }
    ASSERT_EQ(statusFields.size(), 2u);
    EXPECT_EQ(statusFields[0].rfind(R"("fields": {"enabled": true})", 0), 0u) << statusFields[0];
    EXPECT_EQ(statusFields[1].rfind(R"("fields": {})", 0), 0u) << statusFields[1];
    EXPECT_NE(machine.peer.records().back().find(R"("done": true)"), std::string::npos);
}

}  // namespace

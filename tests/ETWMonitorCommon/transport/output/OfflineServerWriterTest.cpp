#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;
using ::testing::NiceMock;
using ::testing::Return;

const char kOutputReply200[] = R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})";

// Clones of the events written into batches, kept beyond the output's life.
struct WrittenEvents {
    std::mutex mutex;
    std::vector<std::unique_ptr<BaseEvent>> events;
};

class KeepingConsumer final : public IEventsConsumer {
public:
    explicit KeepingConsumer(WrittenEvents& written) : written_(written) {}
    bool consume(BaseEvent* event) override {
        std::lock_guard lock(written_.mutex);
        written_.events.push_back(event->clone());
        return true;
    }

private:
    WrittenEvents& written_;
};

// protoc's text of a batch, without the bundle uuid that every batch draws anew.
std::string decodedWithoutBundle(const std::string& bytes) {
    std::istringstream lines(upload_test::decodeBatch(bytes));
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bundleUuid:", 0) != 0) {
            text += line + "\n";
        }
    }
    return text;
}

class OfflineServerWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new transport_test::LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    OfflineServerWriterTest() {
        settings_.set("Agent.OfflineFilesPath", offlineFolder().string());
        settings_.set("Agent.CaStorePath", test_support::tlsFixturesDir() + "/ca");
        settings_.set("Agent.ServerAddress", "localhost");
        settings_.set("Agent.ServerDataPort", std::to_string(server_->port()));
        settings_.set("Agent.ConnectionTimeout", "5s");
        settings_.set("Offline.uploadTimeout", "1ms");
        settings_.set("Server.DatabaseId", "db-3");
        ON_CALL(machineState_, getMachineInfo())
            .WillByDefault(Return(MachineInfo::fromText(
                std::wstring(L"host:") + L"00112233-4455-6677-8899-aabbccddeeff", ':')));
        server_->plan(kOutputReply200);
    }

    std::unique_ptr<OfflineServerWriter> startWriter(bool synchronous) {
        configuration_ = settings_.make();
        written_.events.clear();
        return createOfflineServerWriter(&reporting_, configuration_.get(), &machineState_, &cache_,
                                         std::make_unique<KeepingConsumer>(written_), synchronous,
                                         false);
    }

    static IOwnedBatchEventsConsumer::Batch sampleEvents() {
        const auto process = event_samples::makeProcessRecord();
        IOwnedBatchEventsConsumer::Batch batch;
        batch.push_back(makeSample<MachineDataEvent>(process, kTime));
        batch.push_back(makeSample<FileIoCreateEvent>(process, kTime));
        batch.push_back(makeSample<RuleActivatedAlarmEvent>(process, kTime));
        batch.push_back(makeSample<RegistryEvent>(process, kTime));
        return batch;
    }

    // The batch our own writer makes of the events the output wrote, as protoc reads it.
    std::string expectedBatch() {
        std::ostringstream out;
        PBEStreamWriter writer(&reporting_, "db-3");
        writer.setOutputStream(&out);
        std::lock_guard lock(written_.mutex);
        for (const auto& event : written_.events) {
            writer.consume(event.get());
        }
        writer.flush();
        return decodedWithoutBundle(out.str());
    }

    std::filesystem::path offlineFolder() const { return settings_.folder() / "offline"; }

    static transport_test::LoopbackHttpsServer* server_;
    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting reporting_;
    NiceMock<MockMachineStateManager> machineState_;
    NiceMock<MockModuleInfoCache> cache_;
    WrittenEvents written_;
};

transport_test::LoopbackHttpsServer* OfflineServerWriterTest::server_ = nullptr;

// Events in, finish, and the server holds one batch with the machine data and the events in
// order, as protoc reads it; the batch names the database.
TEST_F(OfflineServerWriterTest, FinishedEventsReachTheServer) {
    auto writer = startWriter(false);
    auto batch = sampleEvents();
    EXPECT_TRUE(writer->consumeBatch(batch));
    EXPECT_TRUE(writer->finish());
    ASSERT_TRUE(upload_test::waitUntil([&] { return server_->requests().size() == 1; }));
    const auto requests = upload_test::receivedRequests(*server_);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(written_.events.size(), 4U);
    const std::string received = decodedWithoutBundle(requests[0].body);
    EXPECT_EQ(received, expectedBatch());
    EXPECT_NE(received.find("databaseId: \"db-3\""), std::string::npos);
    EXPECT_NE(received.find("machineData"), std::string::npos);
    EXPECT_NE(received.find("ruleActivatedAlarmRecord"), std::string::npos);
    // The output filters by rules: the built-in one, with no filter in the policy.
    EXPECT_THAT(reporting_.messages(), ::testing::Contains("Rule filtering is disabled"));
}

// At shutdown the serializer's final batches reach the uploader before it stops: a
// synchronous output sends them; any other keeps what it could not send in the offline folder.
TEST_F(OfflineServerWriterTest, ShutdownKeepsQueuedEvents) {
    {
        auto writer = startWriter(true);
        auto batch = sampleEvents();
        writer->consumeBatch(batch);
    }
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(decodedWithoutBundle(requests[0].body), expectedBatch());

    settings_.set("Agent.ServerDataPort", std::to_string(transport_test::closedLoopbackPort()));
    {
        auto writer = startWriter(false);
        auto batch = sampleEvents();
        writer->consumeBatch(batch);
    }
    std::vector<std::filesystem::path> stored;
    for (const auto& entry : std::filesystem::directory_iterator(offlineFolder())) {
        stored.push_back(entry.path());
    }
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].extension(), ".pbd");
    EXPECT_EQ(decodedWithoutBundle(test_support::readFile(stored[0])), expectedBatch());
}

}  // namespace

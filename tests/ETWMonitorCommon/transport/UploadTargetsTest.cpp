#include "ETWMonitorCommon/transport/UploadTargets.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;

const char kUploadReply200[] = R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})";
const char kUploadReply500[] = R"({"raw": "HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n"})";

MachineInfo uploadTestMachine(const std::wstring& name) {
    return MachineInfo::fromText(name + L":00112233-4455-6677-8899-aabbccddeeff", ':');
}

class UploadTargetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new transport_test::LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    UploadTargetsTest() { pointAt(server_->port()); }

    void pointAt(std::uint16_t port) {
        settings_.set("Agent.ServerAddress", "localhost");
        settings_.set("Agent.ServerDataPort", std::to_string(port));
        settings_.set("Agent.CaStorePath", test_support::tlsFixturesDir() + "/ca");
        settings_.set("Agent.ConnectionTimeout", "5s");
        configuration_ = settings_.make();
    }

    static transport_test::LoopbackHttpsServer* server_;
    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    OfflineConfig config_;
    RecordingReporting reporting_;
    upload_test::ManualSteadyClock clock_;
    NiceMock<MockMachineStateManager> machineState_;
};

transport_test::LoopbackHttpsServer* UploadTargetsTest::server_ = nullptr;

// Delays after consecutive failures grow by 1.5 from failureUploadTimeout, vary by up to half
// and stop growing at MaxUploadTimeout; the draws follow the seed and the schedule follows
// the injected steady clock only.
TEST_F(UploadTargetsTest, BackoffBoundsFollowTheInjectedClockAndSeed) {
    UploadToMain first(&reporting_, &config_, configuration_.get(), &machineState_, {&clock_, 42});
    UploadToMain second(&reporting_, &config_, configuration_.get(), &machineState_, {&clock_, 42});
    EXPECT_EQ(first.dueTime(), clock_.now() + 100ms);

    double nominal = 5.0;
    for (int failure = 0; failure < 30; ++failure) {
        first.scheduleNext(clock_.now(), false);
        second.scheduleNext(clock_.now(), false);
        const double delay = std::chrono::duration<double>(first.dueTime() - clock_.now()).count();
        const double capped = std::min(nominal, 1200.0);
        const double slack = capped * 1e-4;  // the back-off computes in single precision
        EXPECT_GE(delay, capped * 0.5 - slack) << "failure " << failure;
        EXPECT_LE(delay, capped * 1.5 + slack) << "failure " << failure;
        EXPECT_EQ(first.dueTime(), second.dueTime());
        nominal *= 1.5;
        clock_.advance(1s);
    }
    first.scheduleNext(clock_.now(), true);
    EXPECT_EQ(first.dueTime(), clock_.now() + 100ms);

    // A restart makes it due now and starts the delays again from the first.
    first.scheduleNext(clock_.now(), false);
    first.restartTimer(true);
    EXPECT_EQ(first.dueTime(), clock_.now());
    first.scheduleNext(clock_.now(), false);
    EXPECT_LE(first.dueTime() - clock_.now(), 7500ms);
}

// The request of one batch: PUT of the body unchanged to the path its bundle and the output's
// mode choose; the computer's name cannot leave its path segment.
TEST_F(UploadTargetsTest, BatchRequestPaths) {
    const std::string identity = "host:00112233-4455-6677-8899-aabbccddeeff";
    struct Case {
        const char* batchText;
        bool synchronous;
        std::wstring name;
        std::string target;
    };
    const Case cases[] = {
        {"buildNumber: 7", false, L"host", "/EVENTS/V2/" + identity},
        {"bundleUuid: "
         "\"\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015\\016\\017\\020\"",
         false, L"host", "/EVENTS_WITH_UUID/" + identity + "/01020304-0506-0708-090a-0b0c0d0e0f10"},
        {"buildNumber: 7", true, L"host", "/EVENTS/SYNCHRONOUSLY/" + identity},
        {"bundleUuid: "
         "\"\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\"",
         true, L"host",
         "/EVENTS_WITH_UUID/SYNCHRONOUSLY/" + identity + "/ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"buildNumber: 7", false, L"a/b?c d",
         "/EVENTS/V2/a%2Fb%3Fc%20d:00112233-4455-6677-8899-aabbccddeeff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        config_.synchronous = c.synchronous;
        UploadToMain target(&reporting_, &config_, configuration_.get(), &machineState_);
        const std::string batch = upload_test::encodeBatch(c.batchText);
        std::istringstream stream(batch);
        server_->plan(kUploadReply200);
        ASSERT_TRUE(target.upload(stream, std::string("live"), uploadTestMachine(c.name)));
        const auto requests = upload_test::receivedRequests(*server_);
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "PUT");
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(upload_test::decodeBatch(requests[0].body), upload_test::decodeBatch(batch));
    }
}

// Only 200 delivers. The connection state is reported at once after a success, and after
// failures only once they have lasted minutesBeforeReporting on the steady clock.
TEST_F(UploadTargetsTest, ServerStateIsReportedAfterLastingFailures) {
    UploadToMain target(&reporting_, &config_, configuration_.get(), &machineState_, {&clock_, 1});
    const std::string batch = upload_test::encodeBatch("buildNumber: 1");
    const auto send = [&] {
        std::istringstream stream(batch);
        return target.upload(stream, std::nullopt, uploadTestMachine(L"host"));
    };
    {
        InSequence order;
        EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, true)).Times(3);
        EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, true));
        EXPECT_CALL(machineState_, setComponentStatus(SERVER_CONNECTION, true));
        EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, true));
        EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, true));
        EXPECT_CALL(machineState_, setComponentStatus(SERVER_CONNECTION, false));
    }
    server_->plan(R"({"raw": "HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n"})");
    EXPECT_FALSE(send());
    server_->plan(kUploadReply500);
    EXPECT_FALSE(send());
    EXPECT_FALSE(send());
    EXPECT_EQ(target.failureCount(), 3U);
    server_->plan(kUploadReply200);
    EXPECT_TRUE(send());
    EXPECT_EQ(target.failureCount(), 0U);

    server_->plan(kUploadReply500);
    EXPECT_FALSE(send());
    clock_.advance(30min);
    EXPECT_FALSE(send());
}

// A handshake the CA store refuses is a certificate problem; a refused connection is not.
TEST_F(UploadTargetsTest, CertificateStateTellsHandshakeFromConnectionFailures) {
    const std::string batch = upload_test::encodeBatch("buildNumber: 1");
    {
        UploadToMain target(&reporting_, &config_, configuration_.get(), &machineState_);
        EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, false));
        server_->plan(R"({"cert": "untrusted"})");
        std::istringstream stream(batch);
        EXPECT_FALSE(target.upload(stream, std::nullopt, uploadTestMachine(L"host")));
    }
    ::testing::Mock::VerifyAndClearExpectations(&machineState_);
    pointAt(transport_test::closedLoopbackPort());
    UploadToMain target(&reporting_, &config_, configuration_.get(), &machineState_);
    EXPECT_CALL(machineState_, setComponentStatus(SSL_CERTIFICATE_STATUS, true));
    std::istringstream stream(batch);
    EXPECT_FALSE(target.upload(stream, std::nullopt, uploadTestMachine(L"host")));
}

// A debug server without an address takes every copy without a request.
TEST_F(UploadTargetsTest, DebugServerWithoutAddressPassesEveryCopy) {
    settings_.set("ServerMultiplier_0.ServerAddress", "localhost");
    settings_.set("ServerMultiplier_0.ServerDataPort", std::to_string(server_->port()));
    settings_.set("ServerMultiplier_0.ServerDataMultiplier", "3");
    configuration_ = settings_.make();
    UploadToDebug target(&reporting_, &config_, configuration_.get(), &machineState_, 0);
    EXPECT_EQ(target.copiesPerBatch(), 3U);
    const std::string batch = upload_test::encodeBatch("buildNumber: 1");
    server_->plan(kUploadReply200);
    std::istringstream first(batch);
    EXPECT_TRUE(target.upload(first, std::nullopt, uploadTestMachine(L"host")));
    EXPECT_EQ(upload_test::receivedRequests(*server_).size(), 1U);

    settings_.set("ServerMultiplier_0.ServerAddress", "");
    server_->plan(kUploadReply500);
    std::istringstream second(batch);
    EXPECT_TRUE(target.upload(second, std::nullopt, uploadTestMachine(L"host")));
    EXPECT_TRUE(upload_test::receivedRequests(*server_).empty());
    const auto lines = reporting_.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Debug server disabled"), 1);
}

// A negative count is no copy at all, never a wrapped-around four billion.
TEST_F(UploadTargetsTest, NegativeCopyCountAsksForNoCopies) {
    settings_.set("ServerMultiplier_0.ServerDataMultiplier", "-1");
    configuration_ = settings_.make();
    UploadToDebug target(&reporting_, &config_, configuration_.get(), &machineState_, 0);
    EXPECT_EQ(target.copiesPerBatch(), 0U);
}

}  // namespace

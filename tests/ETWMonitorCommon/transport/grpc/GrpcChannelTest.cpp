#include "ETWMonitorCommon/transport/grpc/GrpcChannel.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "ETWMonitorCommon/transport/grpc/GrpcTaskCompletionPolicy.h"
#include "support/PythonOracle.h"

namespace {

std::string grpcBase64(const std::string& text) {
    return base64::encode(text.data(), text.size(), true);
}

GrpcChannelConfiguration readTestChannel(transport_test::TestConfiguration& configuration,
                                         const std::map<std::string, std::string>& settings) {
    const auto config = configuration.make(ApplicationKind::Agent, settings);
    return readGrpcChannelConfiguration(*config, L"Grpc", L"RootCertificates", L"PrivateKey",
                                        L"CertificateChain");
}

TEST(GrpcChannelConfiguration, ReadsTargetTlsItemsServiceConfigAndSizes) {
    transport_test::TestConfiguration configuration;
    const auto tls =
        readTestChannel(configuration, {{"Grpc.Host", "collector.example"},
                                        {"Grpc.Port", "0"},
                                        {"Grpc.RootCertificates", grpcBase64("base64 root")},
                                        {"Grpc.RootCertificatesRaw", "raw root"},
                                        {"Grpc.PrivateKey", grpcBase64("key")},
                                        {"Grpc.CertificateChainRaw", "chain"}});
    EXPECT_EQ(tls.target, "collector.example:0");
    ASSERT_TRUE(tls.ssl);
    EXPECT_EQ(tls.ssl->rootCertificates, "raw root");
    EXPECT_EQ(tls.ssl->privateKey, "key");
    EXPECT_EQ(tls.ssl->certificateChain, "chain");
    EXPECT_EQ(tls.serviceConfigJson, "");
    EXPECT_FALSE(tls.maxReceiveMessageSize);
    EXPECT_FALSE(tls.maxSendMessageSize);

    const auto plain =
        readTestChannel(configuration, {{"Grpc.Host", "h"},
                                        {"Grpc.UseTls", "false"},
                                        {"Grpc.GrpcServiceConfigJson", grpcBase64("{\"a\":1}")},
                                        {"Grpc.MaxReceiveMessageSize", "2147483647"},
                                        {"Grpc.MaxSendMessageSize", "0"}});
    EXPECT_EQ(plain.target, "h");
    EXPECT_FALSE(plain.ssl);
    EXPECT_EQ(plain.serviceConfigJson, "{\"a\":1}");
    EXPECT_EQ(plain.maxReceiveMessageSize, 2147483647);
    EXPECT_EQ(plain.maxSendMessageSize, 0);
}

TEST(GrpcChannelConfiguration, RefusesIncompleteSettingsWithTheirTexts) {
    const std::map<std::string, std::string> tlsItems = {
        {"Grpc.Host", "h"},
        {"Grpc.RootCertificates", grpcBase64("root")},
        {"Grpc.PrivateKey", grpcBase64("key")},
        {"Grpc.CertificateChain", grpcBase64("chain")}};
    auto with = [&tlsItems](std::map<std::string, std::string> changes) {
        auto settings = tlsItems;
        for (auto& [key, value] : changes) {
            if (value.empty()) {
                settings.erase(key);
            } else {
                settings[key] = value;
            }
        }
        return settings;
    };
    struct Case {
        std::map<std::string, std::string> settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        {with({{"Grpc.Host", ""}}), "Missing Host for Grpc"},
        {{{"Grpc.Host", "h"}}, "Missing Ssl Configuration for RootCertificates"},
        {with({{"Grpc.PrivateKey", "not base64!"}}), "Missing Ssl Configuration for PrivateKey"},
        {with({{"Grpc.CertificateChain", "===="}}),
         "Missing Ssl Configuration for CertificateChain"},
        {with({{"Grpc.Port", "65536"}}), "Invalid Port for Grpc"},
        {with({{"Grpc.MaxReceiveMessageSize", "2147483648"}}),
         "Invalid MaxReceiveMessageSize for Grpc"},
        {with({{"Grpc.MaxSendMessageSize", "-1"}}), "Invalid MaxSendMessageSize for Grpc"},
    };
    transport_test::TestConfiguration configuration;
    for (const auto& c : cases) {
        try {
            readTestChannel(configuration, c.settings);
            ADD_FAILURE() << "no error, expected " << c.error;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    EXPECT_THROW(readTestChannel(configuration, with({{"Grpc.GrpcServiceConfigJson", "{}"}})),
                 base64::decode_error);
}

// A real gRPC server with the standard health service, on loopback.
class HealthServer {
public:
    explicit HealthServer(std::shared_ptr<grpc::ServerCredentials> credentials) {
        grpc::EnableDefaultHealthCheckService(true);
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
        // A server needs at least one service of its own before it starts; the generic one
        // answers every method but the health check with UNIMPLEMENTED.
        builder.RegisterCallbackGenericService(&unimplemented_);
        server_ = builder.BuildAndStart();
    }
    ~HealthServer() {
        if (server_) {
            server_->Shutdown(std::chrono::system_clock::now());
        }
    }
    int port() const { return port_; }
    bool running() const { return server_ != nullptr && port_ != 0; }

private:
    int port_ = 0;
    grpc::CallbackGenericService unimplemented_;
    std::unique_ptr<grpc::Server> server_;
};

struct HealthAnswer {
    grpc::StatusCode code;
    std::string response;  // the serialised reply: field 1 (status) = 1 is SERVING
    std::thread::id completedOn;
};

// One Check call; its completion handler runs where `policy` puts it.
HealthAnswer checkHealth(const std::shared_ptr<grpc::Channel>& channel,
                         utils::GrpcTaskCompletionPolicy& policy) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice empty("");
    const grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<HealthAnswer> answer;
    stub.UnaryCall(
        &context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
        [&](grpc::Status status) {
            policy.complete([&, status] {
                std::vector<grpc::Slice> slices;
                std::string bytes;
                if (status.ok() && response.Dump(&slices).ok()) {
                    for (const auto& slice : slices) {
                        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
                    }
                }
                answer.set_value({status.error_code(), bytes, std::this_thread::get_id()});
            });
        });
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the health check did not complete";
        context.TryCancel();
        future.wait();
    }
    return future.get();
}

TEST(GrpcChannel, InsecureChannelReachesAHealthServer) {
    HealthServer server(grpc::InsecureServerCredentials());
    ASSERT_TRUE(server.running());
    transport_test::TestConfiguration configuration;
    const auto channelSettings = readTestChannel(
        configuration, {{"Grpc.Host", "127.0.0.1"},
                        {"Grpc.Port", std::to_string(server.port())},
                        {"Grpc.UseTls", "0"},
                        {"Grpc.MaxReceiveMessageSize", "1024"},
                        {"Grpc.GrpcServiceConfigJson",
                         grpcBase64(R"({"methodConfig":[{"name":[{}],"timeout":"10s"}]})")}});
    const auto channel = createGrpcChannel(channelSettings);

    utils::GrpcTaskCompletionPolicySync sync;
    const auto answer = checkHealth(channel, sync);
    EXPECT_EQ(answer.code, grpc::StatusCode::OK);
    EXPECT_EQ(answer.response, std::string("\x08\x01", 2));

    // The message limit is the channel's: a 1 KiB cap refuses nothing this small, and the
    // same call on a channel capped at 1 byte fails with the gRPC status for it.
    auto tiny = channelSettings;
    tiny.maxReceiveMessageSize = 1;
    const auto capped = checkHealth(createGrpcChannel(tiny), sync);
    EXPECT_EQ(capped.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(GrpcChannel, TlsChannelVerifiesTheServerAgainstTheConfiguredRoot) {
    test_support::TempDir dir;
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=loopback -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
        "2>/dev/null",
        key.string(), cert.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string keyPem = test_support::readFile(key);
    const std::string certPem = test_support::readFile(cert);

    grpc::SslServerCredentialsOptions serverOptions;
    serverOptions.pem_key_cert_pairs.push_back({keyPem, certPem});
    HealthServer server(grpc::SslServerCredentials(serverOptions));
    ASSERT_TRUE(server.running());

    transport_test::TestConfiguration configuration;
    const auto channelSettings =
        readTestChannel(configuration, {{"Grpc.Host", "127.0.0.1"},
                                        {"Grpc.Port", std::to_string(server.port())},
                                        {"Grpc.RootCertificatesRaw", certPem},
                                        {"Grpc.PrivateKey", grpcBase64(keyPem)},
                                        {"Grpc.CertificateChain", grpcBase64(certPem)}});
    utils::GrpcTaskCompletionPolicyAsync async;
    const auto answer = checkHealth(createGrpcChannel(channelSettings), async);
    EXPECT_EQ(answer.code, grpc::StatusCode::OK);
    EXPECT_EQ(answer.response, std::string("\x08\x01", 2));
    EXPECT_NE(answer.completedOn, std::this_thread::get_id());

    // Another root does not vouch for this server.
    test_support::TempDir otherDir;
    const std::string other = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=other -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' 2>/dev/null",
        (otherDir.path() / "k.pem").string(), (otherDir.path() / "c.pem").string());
    ASSERT_EQ(std::system(other.c_str()), 0);
    auto untrusted = channelSettings;
    untrusted.ssl->rootCertificates = test_support::readFile(otherDir.path() / "c.pem");
    EXPECT_EQ(checkHealth(createGrpcChannel(untrusted), async).code, grpc::StatusCode::UNAVAILABLE);
}

TEST(GrpcTaskCompletionPolicy, SyncRunsAtOnceAndRefusesAnEmptyTask) {
    utils::GrpcTaskCompletionPolicySync sync;
    std::thread::id ranOn;
    sync.complete([&ranOn] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_THROW(sync.complete(utils::GrpcTaskCompletionPolicy::Task()), std::bad_function_call);
    sync.stop();
}

TEST(GrpcTaskCompletionPolicy, SharedPolicyQueuesOnTheCallersContext) {
    boost::asio::io_context context;
    utils::GrpcTaskCompletePolicyAsyncShared shared(context);
    std::vector<int> order;
    shared.complete([&order] { order.push_back(1); });
    shared.complete([&order] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    context.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(GrpcTaskCompletionPolicy, AsyncRunsOnItsOwnThreadUntilStopped) {
    auto async = std::make_unique<utils::GrpcTaskCompletionPolicyAsync>();
    std::promise<std::thread::id> ran;
    async->complete([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());

    async->stop();
    bool late = false;
    async->complete([&late] { late = true; });
    async.reset();  // joins the thread
    EXPECT_FALSE(late);
}

}  // namespace

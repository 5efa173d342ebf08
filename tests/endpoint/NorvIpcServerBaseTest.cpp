#include "endpoint/NorvIpcServerBase.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::HasSubstr;

class MockRequestProcessor : public IRequestProcessor {
public:
    MOCK_METHOD(std::string, process, (NorvIpcServerBase * server, ipc_requests::Request request),
                (override));
    MOCK_METHOD(void, onClientConnected, (std::uint32_t first, std::uint32_t second), (override));
    MOCK_METHOD(void, attach, (NorvIpcServerBase * server), (override));
    MOCK_METHOD(void, detach, (NorvIpcServerBase * server), (override));
};

class IpcServerDispatch : public ::testing::Test {
protected:
    RecordingReporting reporting;
    DummyNorvIpcServer server{&reporting};
};

TEST_F(IpcServerDispatch, TheRequestReachesTheProcessorOfItsKindAndTheLastRegistrationWins) {
    MockRequestProcessor first;
    MockRequestProcessor second;
    for (std::size_t kind : {0, 1, 2, 3, 5}) {
        server.registerRequestProcessor(kind, &first);
    }
    server.registerRequestProcessor(3, &second);
    EXPECT_CALL(first, process).Times(0);
    EXPECT_CALL(second, process(&server, _))
        .WillOnce([](NorvIpcServerBase*, ipc_requests::Request request) {
            EXPECT_EQ(request.index(), 3u);
            return std::string("status");
        });
    EXPECT_EQ(server.dispatchRequest(ipc_requests::GetJsonStatus{}), "status");
    EXPECT_THAT(reporting.messages(),
                ::testing::ElementsAre(
                    "NorvIpcServerBase: calling processor for message type (GetJsonStatus)"));
}

TEST_F(IpcServerDispatch, AnUnhandledKindIsLoggedAndRefusedThroughCheckResult) {
    MockRequestProcessor processor;
    server.registerRequestProcessor(1, &processor);
    server.clearRequestProcessors();
    EXPECT_CALL(processor, process).Times(0);
    try {
        server.dispatchRequest(ipc_requests::SetPolicy{"x"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DummyNorvIpcServererror259");
    }
    EXPECT_THAT(reporting.messages(),
                ::testing::ElementsAre(
                    "NorvIpcServerBase: no handler registered for message type: (SetPolicy)"));
}

TEST_F(IpcServerDispatch, EventBatchesAreDispatchedWithoutALogLine) {
    MockRequestProcessor processor;
    server.registerRequestProcessor(ipc_requests::kindOf<ipc_requests::EventReport>, &processor);
    EXPECT_CALL(processor, process).WillOnce(::testing::Return(std::string(8, '\0')));
    server.dispatchRequest(ipc_requests::EventReport{});
    EXPECT_TRUE(reporting.messages().empty());
}

TEST_F(IpcServerDispatch, AClientConnectionReachesEachProcessorOnce) {
    MockRequestProcessor processor;
    for (std::size_t kind : {0, 1, 2, 3, 5}) {
        server.registerRequestProcessor(kind, &processor);
    }
    EXPECT_CALL(processor, onClientConnected(4, 321)).Times(1);
    server.notifyClientConnected(4, 321);
    EXPECT_THAT(reporting.messages(),
                ::testing::Contains(HasSubstr("new client connected (4, 321)")));
}

}  // namespace

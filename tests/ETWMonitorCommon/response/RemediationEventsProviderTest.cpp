// The remediation export over the local IPC: replies sized to the peer's limit, reads that
// continue where the last reply ended, records the product has acknowledged deleted, records
// that cannot be sent skipped, and every reply decoded by protoc.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/response/RemediationConverter.h"
#include "ETWMonitorCommon/response/RemediationEventsProvider.h"
#include "endpoint/NorvIpcServerBase.h"
#include "ipc/Halvik.pb.h"
#include "support/ExportIpcServer.h"
#include "support/FakeEnvironment.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockControllableConsumer.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using test_support::ExportIpcServer;
using ::testing::Contains;
using ::testing::NiceMock;

// A stored record of exactly `size` bytes (at least 3): its uuid field holds the number,
// padded so that the field's tag, length and text take `size` bytes.
std::string exportRecord(std::size_t size, std::uint64_t number) {
    const auto varintBytes = [](std::size_t value) {
        std::size_t bytes = 1;
        for (; value >= 128; value >>= 7) {
            ++bytes;
        }
        return bytes;
    };
    std::size_t textLength = size - 2;
    while (1 + varintBytes(textLength) + textLength > size) {
        --textLength;
    }
    std::string text = std::to_string(number);
    text.resize(textLength, '.');
    GetRemediationActionsResponse::RemediationAction action;
    action.set_uuid(text);
    std::string bytes = action.SerializeAsString();
    EXPECT_EQ(bytes.size(), size);
    return bytes;
}

// The numbers of the records in the reply, as protoc decodes it.
std::vector<std::uint64_t> exportedNumbers(const std::string& reply) {
    const std::string text = test_support::runProtocOn(
        "Halvik.proto", "--decode=GetRemediationActionsResponse", reply, {"ipc"});
    std::vector<std::uint64_t> numbers;
    for (std::size_t at = text.find("uuid: \""); at != std::string::npos;
         at = text.find("uuid: \"", at + 1)) {
        numbers.push_back(std::stoull(text.substr(at + 7)));
    }
    return numbers;
}

std::vector<std::uint64_t> exportRange(std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = first; n < end; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

class RemediationEventsProviderTest : public ::testing::Test {
protected:
    std::string request(std::uint64_t offset) {
        return provider.process(&server, ipc_requests::RemediationDataExport{offset});
    }

    RecordingReporting log;
    ExportIpcServer server{&log, 65536};
    NiceMock<MockControllableConsumer> converter;
    test_support::InMemoryRewindableStorage store{&log, 1 << 20};
    RemediationEventsProvider provider{&log, &converter, &store};
};

// 1,000-byte records take 1,003 bytes each in the reply, and a record is refused once the reply
// plus its size plus 4 reaches 65,536: 65 fit (65,195 bytes), the 66th would not.
TEST_F(RemediationEventsProviderTest, RepliesStopBeforeTheLimitAndContinueFromTheNextOffset) {
    for (std::uint64_t n = 0; n < 100; ++n) {
        store.append({exportRecord(1000, n)});
    }
    EXPECT_CALL(converter, enable()).Times(2);

    const std::string first = request(0);
    EXPECT_LT(first.size(), 65536u);
    EXPECT_EQ(exportedNumbers(first), exportRange(0, 65));
    EXPECT_EQ(store.snapshot().size(), 100u) << "nothing is deleted before it is acknowledged";

    const std::string second = request(65);
    EXPECT_EQ(exportedNumbers(second), exportRange(65, 100));
    EXPECT_EQ(store.snapshot().size(), 35u);
    EXPECT_THAT(log.messages(), Contains("remediation request from index 65, returned 35 logs"));
}

TEST_F(RemediationEventsProviderTest, AnOffsetDeletesWhatItSkips) {
    for (std::uint64_t n = 0; n < 10; ++n) {
        store.append({exportRecord(100, n)});
    }
    EXPECT_EQ(exportedNumbers(request(5)), exportRange(5, 10));
    EXPECT_EQ(store.snapshot().begin()->first, 5u);

    EXPECT_EQ(request(20), "") << "an offset beyond the last key empties the store";
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_EQ(store.append({exportRecord(100, 20)}), 21u) << "new records come after the offset";
    EXPECT_EQ(exportedNumbers(request(20)), std::vector<std::uint64_t>{20});
}

// A record that cannot be parsed, and one that could never fit into any reply, would otherwise
// stop every later export at its key. Both are left out and not counted, and go once the
// product's offset passes them.
TEST_F(RemediationEventsProviderTest, UnparsableAndOversizeRecordsAreSkipped) {
    store.put(exportRecord(100, 0));
    const std::uint64_t garbage = store.put("\x0a\xff\xff\xff");
    const std::uint64_t huge = store.put(exportRecord(65532, 2));
    store.put(exportRecord(100, 3));
    store.put(exportRecord(65531, 4));  // the largest that fits, but only into an empty reply

    EXPECT_EQ(exportedNumbers(request(0)), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_THAT(log.messages(), Contains("remediation request from index 0, returned 2 logs"));
    EXPECT_THAT(log.messages(),
                Contains(fmt::format("Remediation record {} (65532 bytes) does not fit into one "
                                     "IPC message of 65536 bytes - skipping",
                                     huge)));
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const auto& line) { return line.first == ReportingLevelError; }),
              1);
    EXPECT_EQ(exportedNumbers(request(4)), std::vector<std::uint64_t>{4});
    EXPECT_FALSE(store.snapshot().count(garbage));
    EXPECT_FALSE(store.snapshot().count(huge));
}

TEST_F(RemediationEventsProviderTest, ServesItsKindOnly) {
    provider.attach(&server);
    const std::string reply =
        server.dispatchRequest(ipc_requests::Request{ipc_requests::RemediationDataExport{0}});
    EXPECT_TRUE(exportedNumbers(reply).empty());
    EXPECT_THROW(provider.process(&server, ipc_requests::Request{ipc_requests::KillProcess{}}),
                 std::runtime_error);
    provider.detach(&server);
    EXPECT_THROW(
        server.dispatchRequest(ipc_requests::Request{ipc_requests::RemediationDataExport{0}}),
        std::runtime_error);
}

// The first request of a product switches recording on: block actions from then on reach it.
TEST(RemediationExport, FirstRequestSwitchesRecordingOn) {
    const test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    ConfigurationManager configuration(&log, ApplicationKind::Agent,
                                       (dir.path() / "main.ini").string(),
                                       (dir.path() / "policy.ini").string(), &environment);
    test_support::InMemoryRewindableStorage store(&log, 13107);
    NiceMock<MockModuleInfoCache> cache;
    const auto converter = createRemediationConverter(&store, &configuration, &cache);
    const auto provider = createRemediationEventsProvider(&log, converter.get(), &store);
    ExportIpcServer server(&log, 65536);
    const auto process = test_support::makeProcess(5, L"/bin/tool");
    const auto block = [&] {
        return BlockProcessExecutableEvent(process, utils::toTimePoint(0), TriggeredRule{}, false,
                                           false);
    };

    auto before = block();
    converter->consume(&before);
    EXPECT_EQ(provider->process(&server, ipc_requests::RemediationDataExport{0}), "");

    auto after = block();
    EXPECT_TRUE(converter->consume(&after));
    const std::string reply = provider->process(&server, ipc_requests::RemediationDataExport{0});
    const std::string text = test_support::runProtocOn(
        "Halvik.proto", "--decode=GetRemediationActionsResponse", reply, {"ipc"});
    EXPECT_THAT(text, ::testing::HasSubstr(boost::uuids::to_string(after.actionUuid)));
    EXPECT_THAT(text,
                ::testing::Not(::testing::HasSubstr(boost::uuids::to_string(before.actionUuid))));
}

}  // namespace

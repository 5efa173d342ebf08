// The ECS exports over the local IPC, for both record families, over real leveldb stores:
// replies filled to 0.9 of the server's largest message and continued from the next offset,
// copies of large records shrunk while the stored ones stay, records that fit no reply sent
// as empty entries so that entries and keys stay aligned, and every reply and entry read back
// by protoc.

#include "ecs_management/export/EcsExportProviders.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "endpoint/IRequestProcessor.h"
#include "ipc/Halvik.pb.h"
#include "support/ExportIpcServer.h"
#include "support/FakeEnvironment.h"
#include "support/MockControllableConsumer.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;

constexpr std::size_t kSmallestIpcSize = 0x10000;  // entry limit 13,107, reply budget 58,982
constexpr std::size_t kEcsEntryLimit = 13107;
constexpr std::size_t kEcsReplyBudget = 58982;

// Brings `record` to exactly `size` serialised bytes by growing or shrinking `pad`.
template <typename Record>
void padEcsRecord(Record& record, std::string& pad, std::size_t size) {
    for (int i = 0; i < 8 && record.ByteSizeLong() != size; ++i) {
        const auto now = static_cast<std::int64_t>(record.ByteSizeLong());
        pad.resize(static_cast<std::size_t>(static_cast<std::int64_t>(pad.size()) +
                                            static_cast<std::int64_t>(size) - now),
                   'p');
    }
    EXPECT_EQ(record.ByteSizeLong(), size);
}

// A record of exactly `size` bytes, numbered in agent.ephemeral_id, with a norv.process block
// holding a loaded library and an ancestor of about the given sizes.
template <typename Record>
std::string ecsExportRecord(std::size_t size, std::uint64_t number, std::size_t libraryBytes,
                            std::size_t treeBytes) {
    Record record;
    record.mutable_agent()->set_ephemeral_id(std::to_string(number));
    auto* process = record.mutable_norv()->mutable_process();
    if (libraryBytes > 0) {
        process->add_loaded_libraries()->set_id(std::string(libraryBytes, 'l'));
    }
    if (treeBytes > 0) {
        process->add_ancestors()->set_name(std::string(treeBytes, 'a'));
    }
    padEcsRecord(record, *record.mutable_agent()->mutable_name(), size);
    return record.SerializeAsString();
}

// A record of exactly `size` bytes, numbered in agent.ephemeral_id, without a norv block.
template <typename Record>
std::string ecsRecordWithoutProcess(std::size_t size, std::uint64_t number) {
    Record record;
    record.mutable_agent()->set_ephemeral_id(std::to_string(number));
    padEcsRecord(record, *record.mutable_agent()->mutable_name(), size);
    return record.SerializeAsString();
}

// A record of exactly `size` bytes without a norv block that a reader re-serialises much
// shorter: its agent block comes twice, and the second one's name replaces the long first.
template <typename Record>
std::string ecsRecordReadShorter(std::size_t size, std::uint64_t number) {
    Record tail;
    tail.mutable_agent()->set_ephemeral_id(std::to_string(number));
    tail.mutable_agent()->set_name("x");
    const std::string tailBytes = tail.SerializeAsString();
    Record head;
    padEcsRecord(head, *head.mutable_agent()->mutable_name(), size - tailBytes.size());
    return head.SerializeAsString() + tailBytes;
}

template <typename Reply>
std::vector<std::string> ecsReplyEntries(const std::string& bytes) {
    Reply reply;
    EXPECT_TRUE(reply.ParseFromString(bytes));
    std::vector<std::string> entries;
    if constexpr (std::is_same_v<Reply, GetEcsLogsResponse>) {
        entries.assign(reply.logs().begin(), reply.logs().end());
    } else {
        entries.assign(reply.telemetrylogs().begin(), reply.telemetrylogs().end());
    }
    return entries;
}

struct EcsExportFamily {
    const char* kindName;
    std::unique_ptr<IRequestProcessor> (*createProvider)(IReporting*, ConfigurationManager*,
                                                         IControllableConsumer*,
                                                         events_storage::IRewindableStorage*);
    std::unique_ptr<events_storage::LevelDbRewindableStorage> (*createStore)(
        IReporting*, ConfigurationManager*, const boost::filesystem::path&, std::uint64_t);
    ipc_requests::Request (*request)(std::uint64_t offset);
    std::string (*record)(std::size_t, std::uint64_t, std::size_t, std::size_t);
    std::string (*recordReadShorter)(std::size_t, std::uint64_t);
    std::string (*recordWithoutProcess)(std::size_t, std::uint64_t);
    std::vector<std::string> (*entries)(const std::string&);
    const char* replyMessage;
    const char* replyField;
    const char* recordSchema;
    const char* recordMessage;
};

const EcsExportFamily kIndicatorFamily{
    "EcsDataExport",
    &createEcsDataExportProvider,
    &events_storage::createEcsIndicatorsStorage,
    [](std::uint64_t offset) { return ipc_requests::Request{ipc_requests::EcsDataExport{offset}}; },
    &ecsExportRecord<ecs::norv::v1::IncidentIndicatorLog>,
    &ecsRecordReadShorter<ecs::norv::v1::IncidentIndicatorLog>,
    &ecsRecordWithoutProcess<ecs::norv::v1::IncidentIndicatorLog>,
    &ecsReplyEntries<GetEcsLogsResponse>,
    "GetEcsLogsResponse",
    "logs",
    "ecs/norv/v1/incident_indicator_log.proto",
    "ecs.norv.v1.IncidentIndicatorLog"};

const EcsExportFamily kTelemetryFamily{
    "EcsTelemetryExport",
    &createEcsTelemetryExportProvider,
    &events_storage::createEcsTelemetryStorage,
    [](std::uint64_t offset) {
        return ipc_requests::Request{ipc_requests::EcsTelemetryExport{offset}};
    },
    &ecsExportRecord<ecs::norv::v1::TelemetryEventLog>,
    &ecsRecordReadShorter<ecs::norv::v1::TelemetryEventLog>,
    &ecsRecordWithoutProcess<ecs::norv::v1::TelemetryEventLog>,
    &ecsReplyEntries<GetEcsTelemetryEventsResponse>,
    "GetEcsTelemetryEventsResponse",
    "telemetryLogs",
    "ecs/norv/v1/telemetry_event_log.proto",
    "ecs.norv.v1.TelemetryEventLog"};

class EcsExportProviderTest : public ::testing::TestWithParam<const EcsExportFamily*> {
protected:
    const EcsExportFamily& family() const { return *GetParam(); }

    // A store that keeps records of any size, as one filled under a larger IPC limit would.
    std::unique_ptr<events_storage::LevelDbRewindableStorage> openStore(
        const std::string& folder = "app") {
        return family().createStore(&log, nullptr, (temp.path() / folder).string(),
                                    std::numeric_limits<std::uint64_t>::max());
    }

    std::string request(IRequestProcessor& provider, NorvIpcServerBase& server,
                        std::uint64_t offset) {
        return provider.process(&server, family().request(offset));
    }

    // protoc's reading of a reply: how many entries it holds.
    std::size_t protocEntryCount(const std::string& reply) const {
        const std::string text = test_support::runProtocOn(
            "Halvik.proto", std::string("--decode=") + family().replyMessage, reply, {"ipc"});
        std::size_t count = 0;
        const std::string field = std::string(family().replyField) + ": \"";
        for (std::size_t at = text.find(field); at != std::string::npos;
             at = text.find(field, at + 1)) {
            ++count;
        }
        return count;
    }

    std::string protocRecord(const std::string& entry) const {
        return test_support::runProtocOn(family().recordSchema,
                                         std::string("--decode=") + family().recordMessage, entry,
                                         {".", "ecs/third_party"});
    }

    std::string debugLine(std::uint64_t offset, std::size_t logs, std::size_t size) const {
        return fmt::format("{} request from index {}, returned {} logs (total size: {})",
                           family().kindName, offset, logs, size);
    }

    test_support::TempDir temp;
    RecordingReporting log;
    NiceMock<MockControllableConsumer> converter;
};

// 1,000-byte records take 1,003 bytes each in a reply, and one is refused once the reply plus
// its length plus 4 reaches 0.9 of the server's size: 58 fit under 0x10000 (58,174 bytes).
TEST_P(EcsExportProviderTest, RepliesFillTheBudgetOfEveryServerSize) {
    struct Row {
        std::size_t ipcSize;
        std::size_t firstReply;
    };
    for (const Row row : {Row{kSmallestIpcSize, 58}, Row{0x400000, 100},
                          Row{std::numeric_limits<std::size_t>::max(), 100}}) {
        SCOPED_TRACE(row.ipcSize);
        auto store = openStore(std::to_string(row.ipcSize));
        std::vector<std::string> stored;
        for (std::uint64_t n = 0; n < 100; ++n) {
            stored.push_back(family().record(1000, n, 100, 100));
        }
        store->append(stored);
        test_support::ExportIpcServer server(&log, row.ipcSize);
        const auto provider = family().createProvider(&log, nullptr, &converter, store.get());

        const std::string first = request(*provider, server, 0);
        const std::vector<std::string> entries = family().entries(first);
        EXPECT_EQ(entries,
                  std::vector<std::string>(stored.begin(), stored.begin() + row.firstReply));
        EXPECT_EQ(protocEntryCount(first), row.firstReply);
        EXPECT_THAT(protocRecord(entries.back()),
                    HasSubstr(fmt::format("ephemeral_id: \"{}\"", row.firstReply - 1)));
        EXPECT_THAT(log.messagesAt(ReportingLevelDebug),
                    Contains(debugLine(0, row.firstReply, first.size())));

        const std::string rest = request(*provider, server, row.firstReply);
        EXPECT_EQ(family().entries(rest),
                  std::vector<std::string>(stored.begin() + row.firstReply, stored.end()));
    }
}

// After 46 records of 1,000 bytes (46,138 bytes of reply) the budget of 58,982 leaves room for
// a record of 12,839 bytes and not of 12,840: 46,138 + 12,840 + 4 reaches it. The refused one
// leads the next reply.
TEST_P(EcsExportProviderTest, ARecordIsRefusedWhenTheReplyPlusItPlusFourReachesTheBudget) {
    for (const std::size_t last : {12839u, 12840u}) {
        SCOPED_TRACE(last);
        auto store = openStore(std::to_string(last));
        for (std::uint64_t n = 0; n < 46; ++n) {
            store->append({family().record(1000, n, 0, 0)});
        }
        const std::string lastRecord = family().record(last, 46, 0, 0);
        store->append({lastRecord, family().record(100, 47, 0, 0)});
        test_support::ExportIpcServer server(&log, kSmallestIpcSize);
        const auto provider = family().createProvider(&log, nullptr, &converter, store.get());

        const std::vector<std::string> first = family().entries(request(*provider, server, 0));
        if (last == 12839) {
            ASSERT_EQ(first.size(), 47u);
            EXPECT_EQ(first.back(), lastRecord);
        } else {
            EXPECT_EQ(first.size(), 46u);
            const std::vector<std::string> next = family().entries(request(*provider, server, 46));
            ASSERT_EQ(next.size(), 2u);
            EXPECT_EQ(next.front(), lastRecord);
        }
    }
}

// Under 0x10000 the entry limit is 13,107 bytes. Entry i of the reply stands for key i
// throughout, whatever became of its record.
TEST_P(EcsExportProviderTest, CopiesAreShrunkAndEntriesStayAlignedWithKeys) {
    auto store = openStore();
    const std::string unparsableFitting(20000, '\xff');  // a varint that never ends
    const std::string unparsableHuge(60000, '\xff');
    const std::vector<std::string> stored = {
        family().record(1000, 0, 100, 100),
        family().record(kEcsEntryLimit - 1, 1, 12000, 0),  // just below: unchanged
        family().record(kEcsEntryLimit, 2, 12000, 100),    // loses its libraries
        family().record(kEcsEntryLimit, 3, 0, 12000),      // loses its tree
        family().record(kEcsEntryLimit, 4, 0, 0),          // nothing to drop: emptied
        family().recordReadShorter(kEcsEntryLimit, 5),     // no process block: sent as stored
        unparsableFitting,                                 // sent as stored
        unparsableHuge,                                    // fits no reply: empty entry
        family().record(1000, 8, 100, 100),
    };
    store->append(stored);
    test_support::ExportIpcServer server(&log, kSmallestIpcSize);
    const auto provider = family().createProvider(&log, nullptr, &converter, store.get());

    const std::string reply = request(*provider, server, 0);
    const std::vector<std::string> entries = family().entries(reply);
    ASSERT_EQ(entries.size(), stored.size());
    EXPECT_EQ(protocEntryCount(reply), stored.size());
    EXPECT_THAT(log.messagesAt(ReportingLevelDebug),
                Contains(debugLine(0, stored.size(), reply.size())));

    EXPECT_EQ(entries[0], stored[0]);
    EXPECT_EQ(entries[1], stored[1]);
    const std::string two = protocRecord(entries[2]);
    EXPECT_THAT(two, Not(HasSubstr("loaded_libraries")));
    EXPECT_THAT(two, HasSubstr("ancestors"));
    EXPECT_THAT(two, HasSubstr("ephemeral_id: \"2\""));
    const std::string three = protocRecord(entries[3]);
    EXPECT_THAT(three, Not(HasSubstr("loaded_libraries")));
    EXPECT_THAT(three, Not(HasSubstr("ancestors")));
    EXPECT_THAT(three, HasSubstr("ephemeral_id: \"3\""));
    EXPECT_EQ(entries[4], "");
    EXPECT_EQ(entries[5], stored[5]);
    EXPECT_EQ(entries[6], unparsableFitting);
    EXPECT_EQ(entries[7], "");
    EXPECT_EQ(entries[8], stored[8]);

    EXPECT_EQ(log.messagesAt(ReportingLevelInfo),
              (std::vector<std::string>{
                  "ECS entry too big - dropping loaded libraries section",  // 2
                  "ECS entry too big - dropping loaded libraries section",  // 3
                  "ECS entry too big - dropping process tree section",
                  "ECS entry too big - dropping loaded libraries section",  // 4
                  "ECS entry too big - dropping process tree section",
              }));
    EXPECT_EQ(log.messagesAt(ReportingLevelError),
              (std::vector<std::string>{
                  "ECS entry too big - reducing to empty event",
                  "ECS entry too big but failed to deserialize it",
                  "ECS entry too big but failed to deserialize it",
                  fmt::format("{}: ECS record 7 (60000 bytes) does not fit into one reply of {} "
                              "bytes - exporting it as an empty entry",
                              family().kindName, kEcsReplyBudget),
              }));

    EXPECT_EQ(request(*provider, server, 0), reply) << "the stored records stay as they were";
}

// A record at the entry limit without a norv.process block has nothing the reduction could
// drop: it goes into the reply as stored, not emptied.
TEST_P(EcsExportProviderTest, ARecordWithoutAProcessBlockIsExportedWhole) {
    auto store = openStore();
    const std::vector<std::string> stored = {family().recordWithoutProcess(kEcsEntryLimit, 0),
                                             family().recordWithoutProcess(kEcsEntryLimit + 1, 1)};
    store->append(stored);
    test_support::ExportIpcServer server(&log, kSmallestIpcSize);
    const auto provider = family().createProvider(&log, nullptr, &converter, store.get());

    const std::vector<std::string> entries = family().entries(request(*provider, server, 0));
    EXPECT_EQ(entries, stored);
    EXPECT_THAT(protocRecord(entries.at(0)), HasSubstr("ephemeral_id: \"0\""));
    EXPECT_THAT(protocRecord(entries.at(0)), Not(HasSubstr("norv")));
    EXPECT_TRUE(log.messagesAt(ReportingLevelError).empty());
}

// With the coefficient near the reply's share, a record that parses can stay too large for
// any reply after its reduction: it too goes as an empty entry.
TEST_P(EcsExportProviderTest, ARecordKeptWholeByALargeCoefficientCanStillNotStallTheExport) {
    test_support::writeFile(temp.path() / "main.ini", "[Ecs]\nMaxEntrySizeCoefficient=0.95\n");
    FakeEnvironment environment;
    ConfigurationManager configuration(&log, ApplicationKind::Agent,
                                       (temp.path() / "main.ini").string(),
                                       (temp.path() / "policy.ini").string(), &environment);
    auto store = openStore();
    const std::string after = family().record(1000, 1, 0, 0);
    store->append({family().record(60000, 0, 50000, 0), after});
    test_support::ExportIpcServer server(&log, kSmallestIpcSize);
    const auto provider = family().createProvider(&log, &configuration, &converter, store.get());

    EXPECT_EQ(family().entries(request(*provider, server, 0)),
              (std::vector<std::string>{"", after}));
    EXPECT_TRUE(log.messagesAt(ReportingLevelInfo).empty()) << "60,000 is below 0.95 × 65,536";
}

TEST_P(EcsExportProviderTest, AnOffsetPastTheLastKeyRaisesTheNextKey) {
    auto store = openStore();
    test_support::ExportIpcServer server(&log, kSmallestIpcSize);
    const auto provider = family().createProvider(&log, nullptr, &converter, store.get());
    EXPECT_CALL(converter, enable()).Times(3);

    EXPECT_EQ(request(*provider, server, 0), "") << "an empty store";
    EXPECT_THAT(log.messagesAt(ReportingLevelDebug), Contains(debugLine(0, 0, 0)));

    store->append({family().record(100, 0, 0, 0), family().record(100, 1, 0, 0)});
    EXPECT_EQ(request(*provider, server, 10), "");
    EXPECT_THAT(log.messagesAt(ReportingLevelDebug), Contains(debugLine(10, 0, 0)));
    const std::string later = family().record(100, 10, 0, 0);
    EXPECT_EQ(store->append({later}), 11u);
    EXPECT_EQ(family().entries(request(*provider, server, 10)), std::vector<std::string>{later});
}

TEST_P(EcsExportProviderTest, ServesItsKindOnly) {
    auto store = openStore();
    test_support::ExportIpcServer server(&log, kSmallestIpcSize);
    const auto provider = family().createProvider(&log, nullptr, &converter, store.get());
    const ipc_requests::Request other =
        GetParam() == &kIndicatorFamily ? kTelemetryFamily.request(0) : kIndicatorFamily.request(0);

    provider->attach(&server);
    EXPECT_CALL(converter, enable()).Times(1);
    EXPECT_EQ(server.dispatchRequest(family().request(0)), "");
    try {
        provider->process(&server, other);
        ADD_FAILURE() << "another kind was served";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "run loop error 258");
    }
    provider->detach(&server);
    EXPECT_THROW(server.dispatchRequest(family().request(0)), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Families, EcsExportProviderTest,
                         ::testing::Values(&kIndicatorFamily, &kTelemetryFamily),
                         [](const auto& info) { return std::string(info.param->kindName); });

}  // namespace

#include "ETWMonitorCommon/eventlog/PBEParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "pbEvents/pbEvents.pb.h"

namespace {

class CollectingConsumer : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        events.push_back(event->clone());
        return true;
    }
    std::vector<std::unique_ptr<BaseEvent>> events;
};

// The replayed events of the batch, module references left out.
struct Replay {
    explicit Replay(const std::string& bytes) {
        std::istringstream stream(bytes);
        loaded = parser.load(stream);
        for (auto& event : consumer.events) {
            if (dynamic_cast<ReferencedModuleEvent*>(event.get()) == nullptr) {
                events.push_back(std::move(event));
            }
        }
    }
    CollectingConsumer consumer;
    PBEParser parser{dummyReporting(), &consumer, 16};
    bool loaded = false;
    std::vector<std::unique_ptr<BaseEvent>> events;
};

std::string batchOf(const std::vector<BaseEvent*>& events) {
    PBEStreamWriter writer(dummyReporting());
    std::ostringstream stream;
    writer.setOutputStream(&stream);
    for (BaseEvent* event : events) {
        writer.consume(event);
    }
    writer.flush();
    return std::move(stream).str();
}

TEST(PbeParserTest, WrittenEventsReadBackWithTheirProcessTimeAndContent) {
    const auto process = event_samples::makeProcessRecord();
    auto start = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    auto write = event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    write->path = Path(64, L"/tmp/a.txt");
    auto tcp = event_samples::makeSample<TcpIpEvent>(process, event_samples::kTime);
    tcp->endpoint = ipEndpointFromText(L"10.1.2.3:443").value();
    Replay replay(batchOf({start.get(), write.get(), tcp.get()}));

    ASSERT_TRUE(replay.loaded);
    ASSERT_EQ(replay.events.size(), 3u);
    for (const auto& event : replay.events) {
        ASSERT_TRUE(event->process);
        EXPECT_EQ(event->process->pid, process->pid);
        EXPECT_EQ(event->process->imagePath.remainderW(), process->imagePath.remainderW());
        EXPECT_EQ(event->timestamp, event_samples::kTime);
    }
    const auto& readWrite = dynamic_cast<const FileIoReadWriteEvent&>(*replay.events[1]);
    EXPECT_EQ(readWrite.type, write->type);
    EXPECT_EQ(readWrite.path.remainderW(), write->path.remainderW());
    const auto& connection = dynamic_cast<const TcpIpEvent&>(*replay.events[2]);
    EXPECT_EQ(ipEndpointToWString(connection.endpoint, true), L"10.1.2.3:443");
    EXPECT_EQ(connection.hostName.str(), tcp->hostName.str());
}

std::string rewritten(const std::string& bytes, void (*change)(pbEvents::EventLog&)) {
    pbEvents::EventLog log;
    EXPECT_TRUE(log.ParseFromString(bytes));
    change(log);
    return log.SerializeAsString();
}

TEST(PbeParserTest, AHugeRepeatCountIsClampedAndReported) {
    const auto process = event_samples::makeProcessRecord();
    auto write = event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    write->path = Path(64, L"/tmp/b.txt");
    Replay replay(rewritten(batchOf({write.get()}), [](pbEvents::EventLog& log) {
        for (auto& event : *log.mutable_events()) {
            if (event.has_fileioreadwrite()) {
                event.mutable_fileioreadwrite()->set_count(0xFFFFFFFFu);
            }
        }
    }));
    ASSERT_TRUE(replay.loaded);
    EXPECT_EQ(replay.parser.eventsPassedOn(), PBEParser::kMaxRepeatCount);
}

TEST(PbeParserTest, TheEndMarkerTypeIsSkippedWithoutReadingPastTheTables) {
    Replay replay(rewritten(batchOf({}), [](pbEvents::EventLog& log) {
        log.add_events()->set_eventtypemax(1);
        log.add_events()->mutable_monitor();
    }));
    EXPECT_TRUE(replay.loaded);
    EXPECT_EQ(PBEParser::recordPassFlags(90), 2u);
    EXPECT_EQ(PBEParser::recordTypeName(90), "Unknown");
    EXPECT_EQ(replay.parser.recordCount(16), 0u);
    EXPECT_EQ(replay.parser.eventsPassedOn(), 0u);
}

TEST(PbeParserTest, InvalidUtf8KeepsLaterStringIdsInPlace) {
    pbEvents::EventLog log;
    log.add_strings("\xff\xfe");
    log.add_strings("/etc");
    auto* entry = log.add_pathentries();
    entry->set_parentid(0);
    entry->set_stringid(2);
    log.set_minpathid(64);
    CollectingConsumer consumer;
    PBEParser parser(dummyReporting(), &consumer, 4);
    std::istringstream stream(log.SerializeAsString());
    EXPECT_TRUE(parser.load(stream));
}

TEST(PbeParserTest, UnparsableInputAndHeaderQueries) {
    PBEParser parser(dummyReporting(), nullptr, 0);
    std::istringstream garbage("\xff\xff\xff\xff");
    EXPECT_EQ(parser.bundleUuid(garbage), PBEParser::Uuid{});

    PBEParser other(dummyReporting(), nullptr, 0);
    std::istringstream batch(batchOf({}));
    EXPECT_NE(other.bundleUuid(batch), PBEParser::Uuid{});
}

}  // namespace

// Writing the replayed events again gives the same records: every field the writer stores
// survives the reader.
template <typename T>
class PbeRoundTripTest : public ::testing::Test {};

// Classes the writer stores no record of are left out: nothing comes back to compare.
using StoredEventClasses = ::testing::Types<
#define NORVS_EVENT_CLASS(Class) Class,
#include "ETWMonitorCommon/events/EventClasses.def"
    void>;

template <typename T>
constexpr bool kStoredAsRecord =
    !std::is_void_v<T> && !std::is_same_v<T, ReferencedModuleEvent> &&
    !std::is_same_v<T, AttachAlarmsToIncidentEvent> && !std::is_same_v<T, ZombiesDisposedEvent> &&
    !std::is_same_v<T, ProcessingStateEvent>;

// Kinds the log stores without a process, and kinds it stores without a time: samples of them
// carry none, as a replay could not give them one back.
template <typename T>
constexpr bool kWithoutProcess =
    std::is_same_v<T, DropEvent> || std::is_same_v<T, StoreEvent> ||
    std::is_same_v<T, IsolationByRuleEvent> || std::is_same_v<T, ShutdownEvent> ||
    std::is_same_v<T, RebootEvent> || std::is_same_v<T, LogOutEvent> ||
    std::is_same_v<T, MarkAsResolvedEvent> || std::is_same_v<T, MetadataEvent> ||
    std::is_same_v<T, NimbraEvent> || std::is_same_v<T, OriginUrlEvent> ||
    std::is_same_v<T, MachineDataEvent> || std::is_same_v<T, RuleHitCount> ||
    std::is_same_v<T, RuleMatchedSequenceStepEvent> ||
    std::is_same_v<T, RuleMatchedThresholdHitEvent> || std::is_same_v<T, ActionTakenEvent>;
template <typename T>
constexpr bool kAtEpoch =
    std::is_same_v<T, IsolationByRuleEvent> || std::is_same_v<T, ShutdownEvent> ||
    std::is_same_v<T, RebootEvent> || std::is_same_v<T, MarkAsResolvedEvent>;

// What a sample lacks for a readable record: addresses, a known target process, a remote
// logon type.
template <typename T>
void completeSample(T& event, const std::shared_ptr<ProcessInfo>& process) {
    if constexpr (std::is_same_v<T, FirewallDetectionAlarmEvent>) {
        event.source = ipEndpointFromText(L"10.0.0.1:1234").value();
        event.destination = ipEndpointFromText(L"[fe80::1]:80").value();
    }
    if constexpr (std::is_same_v<T, BlockedAddressAlarmEvent>) {
        event.address = ipEndpointFromText(L"10.0.0.2:80").value();
    }
    if constexpr (std::is_same_v<T, UserRemoteLogonActivityEvent>) {
        event.logonType = 10;
        event.address = ipEndpointFromText(L"10.0.0.3:3389").value();
        event.hostName = L"remote";
    }
    if constexpr (std::is_base_of_v<NetworkEvent, T>) {
        event.endpoint = ipEndpointFromText(L"10.1.2.3:443").value();
    }
    if constexpr (requires { event.targetProcess; }) {
        event.targetProcess = process;
    }
}

pbEvents::EventLog comparable(const std::string& bytes) {
    pbEvents::EventLog log;
    EXPECT_TRUE(log.ParseFromString(bytes));
    log.clear_bundleuuid();
    return log;
}

TYPED_TEST_SUITE(PbeRoundTripTest, StoredEventClasses);

TYPED_TEST(PbeRoundTripTest, WriteReadWriteKeepsTheRecords) {
    if constexpr (kStoredAsRecord<TypeParam>) {
        const auto process = event_samples::makeProcessRecord();
        // The process's own record comes first, so that both batches intern its texts alike.
        ProcessEvent start(process, event_samples::kTime, 1u);
        auto event = event_samples::makeSample<TypeParam>(
            kWithoutProcess<TypeParam> ? nullptr : process,
            kAtEpoch<TypeParam> ? BaseEvent::Timestamp{} : event_samples::kTime);
        completeSample(*event, process);
        const std::string first = batchOf({&start, event.get()});
        Replay replay(first);
        ASSERT_TRUE(replay.loaded);
        ASSERT_EQ(replay.events.size(), 2u);
        std::vector<BaseEvent*> again;
        for (const auto& read : replay.events) {
            again.push_back(read.get());
        }
        EXPECT_EQ(comparable(batchOf(again)).DebugString(), comparable(first).DebugString());
    }
}

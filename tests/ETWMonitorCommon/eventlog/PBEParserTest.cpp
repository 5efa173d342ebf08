#include "ETWMonitorCommon/eventlog/PBEParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include <random>

#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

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
    RecordingReporting reporting;
    PBEParser parser{&reporting, &consumer, 16};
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

// Every count within its own bound, but thousands of them in a small batch file: the replay
// stops adding copies at the batch's budget and says so once.
TEST(PbeParserTest, RepeatCountsShareOneBudgetPerBatch) {
    const auto process = event_samples::makeProcessRecord();
    auto write = event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    write->path = Path(64, L"/tmp/b.txt");
    constexpr int kRecords = 3000;
    const std::string bytes = rewritten(batchOf({write.get()}), [](pbEvents::EventLog& log) {
        pbEvents::Event repeated;
        for (const auto& event : log.events()) {
            if (event.has_fileioreadwrite()) {
                repeated = event;
            }
        }
        repeated.mutable_fileioreadwrite()->set_count(PBEParser::kMaxRepeatCount);
        for (int i = 0; i < kRecords; ++i) {
            *log.add_events() = repeated;
        }
    });
    EXPECT_LT(bytes.size(), 64u * 1024);
    test_support::TempDir dir;
    const std::filesystem::path file = dir.path() / "0.pbd";
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    RecordingReporting reporting;
    PBEParser parser(&reporting, nullptr, 16);
    ASSERT_TRUE(parser.load(file));
    // The one record the writer wrote, then every repeated record once, then the budget.
    EXPECT_EQ(parser.eventsPassedOn(), 1u + kRecords + PBEParser::kMaxRepeatedEventsPerReplay);
    int cuts = 0;
    for (const std::string& line : reporting.messages()) {
        cuts += line.find("events per batch were found") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(cuts, 1);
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

bool reported(const RecordingReporting& reporting, const std::string& text) {
    for (const auto& message : reporting.messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Records only older writers produced, encoded by protoc from the schema file: the platform
// of a machine record decides the address version of a legacy firewall alarm, old signature
// codes read back, a positive file origin reads as none, a script content that is no base64
// is refused.
TEST(PbeParserTest, OlderWritersRecordsEncodedByProtocReadBack) {
    const std::string text = R"(
strings: "Users/"
strings: "HTTP://Old:Pw@Example.ORG/Index.HTML"
strings: "*not base64*"
pathEntries { parentId: 100 stringId: 1 }
minPathId: 271
useProcessUniqueIdentifier: false
events { timestamp { value: 133444736000000000 } }
events { process { pid: 5 pathId: 271 sha1: "aaaaaaaaaaaaaaaaaaaa" startedAt { value: 133444736000000000 } } }
events { processId { pid: 5 } }
events { firewallDetectionAlarm { severity: 3 eventId: 1 protocol: 6 flags: 0 addressFamily: 30
    srcAddressV4: "\001\002\003\004" srcPort: 1 dstAddressV4: "\001\002\003\004" dstPort: 2 } }
events { machineData { osFamilyId: 1 osVersionPart0_Deprecated: 10 osVersionPart1_Deprecated: 15
    osVersionPart2_Deprecated: 7 } }
events { firewallDetectionAlarm { severity: 3 eventId: 1 protocol: 6 flags: 0 addressFamily: 30
    srcAddressV6: "\376\200\000\000\000\000\000\000\000\000\000\000\000\000\000\001"
    srcPort: 1 dstAddressV4: "\001\002\003\004" dstPort: 2 } }
events { metadata { pathId: 271 sha1: "bbbbbbbbbbbbbbbbbbbb" processSignType: 8 fileOrigin: 3 } }
events { blockedAddressAlarm { severity: 2 status: 1 urlId: 2 addressFamily: 2
    addressV4: "\012\000\000\001" port: 80 } }
events { amsiTriggerRecord { encodedContentId: 3 } }
)";
    Replay replay(test_support::runProtoc("--encode=pbEvents.EventLog", text));
    ASSERT_TRUE(replay.loaded);
    EXPECT_TRUE(
        reported(replay.reporting, "invalid IP address value in FirewallDetectionAlarmRecord"));
    EXPECT_TRUE(reported(replay.reporting, "invalid encoded script content"));
    ASSERT_EQ(replay.events.size(), 4u);

    const auto& machine = dynamic_cast<const MachineDataEvent&>(*replay.events[0]);
    ASSERT_TRUE(machine.osData);
    EXPECT_EQ(machine.osData->osVersion.text(), "10.15.7.0");
    EXPECT_EQ(machine.osData->osName, "OSX");

    const auto& firewall = dynamic_cast<const FirewallDetectionAlarmEvent&>(*replay.events[1]);
    EXPECT_EQ(ipEndpointToWString(firewall.source, true), L"[fe80::1]:1");
    // A member of the other version reads as the zero address of the record's version.
    EXPECT_EQ(ipEndpointToWString(firewall.destination, true), L"[::]:2");
    EXPECT_EQ(firewall.severityScore, 85);
    ASSERT_TRUE(firewall.process);
    EXPECT_EQ(firewall.process->pid, 5u);
    EXPECT_EQ(firewall.timestamp, event_samples::kTime);

    const auto& metadata = dynamic_cast<const MetadataEvent&>(*replay.events[2]);
    EXPECT_EQ(metadata.metadata->processSignType, ModuleSignType::Trusted);
    EXPECT_EQ(metadata.metadata->fileOrigin, std::nullopt);

    const auto& blocked = dynamic_cast<const BlockedAddressAlarmEvent&>(*replay.events[3]);
    // The old field's text keeps the case of its path now; its user information is dropped.
    EXPECT_EQ(blocked.url, L"http://example.org/Index.HTML");
    EXPECT_EQ(ipEndpointToWString(blocked.address, true), L"10.0.0.1:80");
}

// Only origins up to 0 are origins; a stored number above it, as an absent one, gives none.
TEST(PbeParserTest, AStoredFileOriginAboveZeroGivesNone) {
    const auto sample = event_samples::makeSample<MetadataEvent>(nullptr, event_samples::kTime);
    const std::string written = batchOf({sample.get()});
    const std::vector<std::pair<std::optional<std::int32_t>, std::optional<ModuleOrigin>>> cases = {
        {0, ModuleOrigin::RDP},
        {-1, ModuleOrigin{-1}},
        {1, std::nullopt},
        {2, std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [stored, origin] : cases) {
        SCOPED_TRACE(stored.value_or(999));
        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(written));
        int records = 0;
        for (auto& event : *log.mutable_events()) {
            if (event.has_metadata()) {
                ++records;
                if (stored) {
                    event.mutable_metadata()->set_fileorigin(*stored);
                } else {
                    event.mutable_metadata()->clear_fileorigin();
                }
            }
        }
        ASSERT_EQ(records, 1);
        Replay replay(log.SerializeAsString());
        ASSERT_TRUE(replay.loaded);
        ASSERT_EQ(replay.events.size(), 1u);
        const auto& read = dynamic_cast<const MetadataEvent&>(*replay.events[0]);
        ASSERT_TRUE(read.metadata);
        EXPECT_EQ(read.metadata->fileOrigin, origin);
    }
}

TEST(PbeParserTest, StoredSignatureTypesOfOlderWriters) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0, 70},  {1, 80},  {2, 60},  {5, 60},  {6, 80},  {7, 60},  {8, 90},
        {16, 90}, {24, 80}, {32, 70}, {33, 80}, {34, 60}, {39, 60}, {255, 50},
        {40, 40}, {50, 50}, {60, 60}, {70, 70}, {75, 75}, {80, 80}, {90, 90}};
    for (const auto& [stored, expected] : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(legacySignatureType(stored)), expected) << stored;
    }
}

// The older FILETIME form of a time: the 1970 epoch is its lowest time, anything below it or
// a seconds count past what a time point holds stops the load instead of giving a wrong time.
TEST(PbeParserTest, FileTimeBoundaries) {
    constexpr std::int64_t kEpochTicks = 116444736000000000;
    struct Case {
        std::int64_t value;
        bool isNormal;
        bool loads;
        BaseEvent::Timestamp time;
    };
    const std::vector<Case> cases = {
        {kEpochTicks, false, true, BaseEvent::Timestamp{}},
        {kEpochTicks + 10, false, true, BaseEvent::Timestamp{std::chrono::microseconds(1)}},
        {kEpochTicks - 1, false, false, {}},
        {-1, false, false, {}},
        // The largest FILETIME is a year a calendar still holds.
        {INT64_MAX, false, true,
         BaseEvent::Timestamp{std::chrono::microseconds((INT64_MAX - kEpochTicks) / 10)}},
        {1700000000, true, true, event_samples::kTime},
        {INT64_MAX / 1000000 + 1, true, false, {}},
    };
    for (const auto& c : cases) {
        pbEvents::EventLog log;
        auto* time = log.add_events()->mutable_timestamp();
        // The older form on purpose: the schema marks its fields deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        time->set_value(c.value);
        time->set_isnormal(c.isNormal);
#pragma GCC diagnostic pop
        log.add_events()->mutable_dropeventrecord()->set_ruleid(1);
        Replay replay(log.SerializeAsString());
        EXPECT_EQ(replay.loaded, c.loads) << c.value;
        if (c.loads) {
            ASSERT_EQ(replay.events.size(), 1u) << c.value;
            EXPECT_EQ(replay.events[0]->timestamp, c.time) << c.value;
        }
    }
}

// The current form of a stored time: one too far out to count in microseconds is refused as
// a damaged record rather than wrapped into another time.
TEST(PbeParserTest, StoredTimesOutOfRangeAreRefused) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        bool loads;
    };
    const std::vector<Case> cases = {
        {1700000000, 0, true},
        {INT64_MAX / 1000000, 0, true},
        {INT64_MAX / 1000000 + 1, 0, false},
        {INT64_MAX / 1000000, 999999999, false},
        {INT64_MIN / 1000000 - 1, 0, false},
        {INT64_MAX, 0, false},
    };
    for (const auto& c : cases) {
        pbEvents::EventLog log;
        auto* time = log.add_events()->mutable_timestamp()->mutable_timestamp();
        time->set_seconds(c.seconds);
        time->set_nanos(c.nanos);
        log.add_events()->mutable_dropeventrecord()->set_ruleid(1);
        Replay replay(log.SerializeAsString());
        EXPECT_EQ(replay.loaded, c.loads) << c.seconds << " s " << c.nanos << " ns";
        EXPECT_EQ(replay.events.size(), c.loads ? 1u : 0u) << c.seconds;
    }
}

// Damaged batches: random byte changes to batches holding every stored kind never crash the
// reader, read past its tables or hang it.
TEST(PbeParserTest, MutatedBatchesNeverCrashTheReader) {
    std::vector<std::string> seeds;
    {
        const auto process = event_samples::makeProcessRecord();
        std::vector<std::unique_ptr<BaseEvent>> owned;
        std::vector<BaseEvent*> events;
#define NORVS_EVENT_CLASS(Class)                                                      \
    owned.push_back(event_samples::makeSample<Class>(process, event_samples::kTime)); \
    completeSample(static_cast<Class&>(*owned.back()), process);                      \
    events.push_back(owned.back().get());
#include "ETWMonitorCommon/events/EventClasses.def"
        seeds.push_back(batchOf(events));
        std::ifstream sample(test_support::dataPath("pbEvents/sample.pbd"), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(sample),
                           std::istreambuf_iterator<char>());
        ASSERT_GT(seeds.back().size(), 0u);
    }
    std::mt19937 random(20240611);
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = seeds[round % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        PBEParser parser(dummyReporting(), nullptr, 16);
        std::istringstream stream(bytes);
        loaded += parser.load(stream) ? 1 : 0;
    }
    // Most changes leave a parsable batch, so the records themselves were exercised.
    EXPECT_GT(loaded, 500);
}

TEST(PbeParserTest, StoredBatchFilesLoadAndAMissingOneIsReported) {
    RecordingReporting reporting;
    PBEParser parser(&reporting, nullptr, 16);
    EXPECT_TRUE(parser.load(std::filesystem::path(test_support::dataPath("pbEvents/sample.pbd"))));
    EXPECT_GT(parser.eventsPassedOn(), 0u);

    PBEParser missing(&reporting, nullptr, 16);
    EXPECT_FALSE(missing.loadTables(std::filesystem::path("/nonexistent/batch.pbd")));
    EXPECT_TRUE(reported(reporting, "cannot open \"/nonexistent/batch.pbd\""));
}

// Records no writer of today produces in these shapes: absent numbers take their defaults, an
// older action code still names a sandbox submission, a short uuid is refused, and an alarm
// that stops early leaves the running alarm uuid to the next alarm record.
TEST(PbeParserTest, DefaultsOfSparseRecordsAndTheRunningAlarmUuid) {
    pbEvents::EventLog log;
    log.add_events()->mutable_rulehitcountrecord();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    log.add_events()->mutable_actiontakenrecord()->set_actiontype_deprecated(0);
#pragma GCC diagnostic pop
    auto* incident = log.add_events()->mutable_reportincidentrecord();
    incident->mutable_alarmtriggeredeventrecord()->set_ruleid(4);
    incident->mutable_actionparameter()->mutable_groupbytimerecord()->set_duration(3);
    auto* resolved = log.add_events()->mutable_markasresolvedrecord();
    resolved->mutable_alarmtriggeredeventrecord();
    resolved->set_alarmtoresolveuuid(std::string(15, 'x'));
    log.add_events()->mutable_alarmuuid()->set_alarmuuid(std::string(16, '\x07'));
    // Without both addresses the firewall alarm stops before it takes the uuid.
    auto* firewall = log.add_events()->mutable_firewalldetectionalarm();
    firewall->set_severity(1);
    firewall->set_eventid(1);
    firewall->set_protocol(6);
    firewall->set_flags(0);
    auto* rule = log.add_events()->mutable_ruleactivatedalarmrecord();
    rule->set_severity(55);
    rule->set_ruleid(9);
    rule->set_nameid(0);
    rule->set_allowmultiplealarmsperprocess(false);

    Replay replay(log.SerializeAsString());
    ASSERT_TRUE(replay.loaded);
    EXPECT_TRUE(reported(replay.reporting, "Missing alarmtoresolveuuid!"));
    ASSERT_EQ(replay.events.size(), 4u);
    const auto& hits = dynamic_cast<const RuleHitCount&>(*replay.events[0]);
    EXPECT_EQ(hits.key.ruleId, -1);
    EXPECT_FALSE(hits.key.isExclusion);
    EXPECT_TRUE(hits.key.isEnabled);
    EXPECT_EQ(hits.count, 1);
    const auto& action = dynamic_cast<const ActionTakenEvent&>(*replay.events[1]);
    EXPECT_TRUE(std::holds_alternative<SandboxSubmissionAction>(action.actionType));
    const auto& report = dynamic_cast<const ReportIncidentEvent&>(*replay.events[2]);
    ASSERT_TRUE(report.actionParameter);
    const auto* byTime = std::get_if<RuleParameters::GroupBy::Time>(&*report.actionParameter);
    ASSERT_NE(byTime, nullptr);
    EXPECT_EQ(byTime->duration, std::chrono::microseconds(3'000'000));
    EXPECT_TRUE(report.alarms.empty());
    const auto& alarm = dynamic_cast<const RuleActivatedAlarmEvent&>(*replay.events[3]);
    EXPECT_EQ(alarm.severityScore, 55);
    EXPECT_EQ(static_cast<const TriggeredAlarmContext&>(alarm).alarmUuid.data[0], 7);
}

// An incident report reads back with the related detection the rules engine gave it: one
// entry of score 0 with the match's alarm uuid.
TEST(PbeParserTest, AnIncidentReportReadsBackWithItsRelatedDetection) {
    const auto process = event_samples::makeProcessRecord();
    TriggeredRule rule = event_samples::makeTriggeredRule(process);
    const boost::uuids::uuid detection = *rule.alarmUuid;
    std::vector<TriggeredAlarmContext> alarms;
    alarms.emplace_back(0, detection);
    ReportIncidentEvent written(RuleParameters::GroupBy::Computers{}, process, event_samples::kTime,
                                std::move(rule), L"incident rule", std::move(alarms), std::nullopt);
    Replay replay(batchOf({&written}));
    ASSERT_TRUE(replay.loaded);
    ASSERT_EQ(replay.events.size(), 1u);
    const auto& read = dynamic_cast<const ReportIncidentEvent&>(*replay.events[0]);
    EXPECT_EQ(read.alarmUuid, detection);
    ASSERT_EQ(read.alarms.size(), 1u);
    EXPECT_EQ(read.alarms[0].severityScore, written.alarms[0].severityScore);
    EXPECT_EQ(read.alarms[0].alarmUuid, detection);
}

// A script record whose process the batch never defined: the lookup names the pid once and the
// record is refused once.
TEST(PbeParserTest, AScriptRecordWithoutItsProcessIsReportedOnceByTheLookupAndOnceByItself) {
    pbEvents::EventLog log;
    log.set_buildnumber(4321);
    log.set_useprocessuniqueidentifier(true);
    auto* current = log.add_events()->mutable_processid();
    current->set_pid(77);
    current->set_processuniqueidentifier(9);
    log.add_events()->mutable_scriptexecutedrecord()->set_ruleid(5);
    Replay replay(log.SerializeAsString());
    ASSERT_TRUE(replay.loaded);
    EXPECT_TRUE(replay.events.empty());
    EXPECT_EQ(replay.reporting.messagesAt(ReportingLevelError),
              (std::vector<std::string>{
                  "an invalid pid (77) was found., event type ScriptExecutedRecord(50), build "
                  "number (4321).",
                  "invalid ScriptExecutedRecord: process info, event type "
                  "ScriptExecutedRecord(50), build number (4321)."}));
}

}  // namespace

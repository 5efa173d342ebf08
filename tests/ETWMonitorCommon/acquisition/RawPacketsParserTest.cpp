#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"

#include <unistd.h>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserTestAccess.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/KnownPathsProvider.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "libwardhook/events/Events.h"
#include "libwardhook/packets/PacketBuilders.h"
#include "support/FakeEnvironment.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"

namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t kAgentPid = 4321;  // the expected snapshot id the tests pass

class SteppingOsEnv : public OsEnv {
public:
    TimePoint now() override { return time; }
    TimePoint time{std::chrono::seconds(1700000000)};
};

class ConsumedEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        stamps.push_back(event->internalTimestamp);
        return true;
    }
    bool finish() override {
        ++finished;
        return true;
    }
    std::vector<std::optional<utils::TimePoint>> stamps;
    int finished = 0;
};

// The bytes of a packet with the event id and, when given, a pid and a snapshot id.
std::string packetBytes(std::uint32_t eventType, std::optional<std::uint32_t> pid = std::nullopt,
                        std::optional<std::uint32_t> snapshotId = std::nullopt) {
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
    if (pid) {
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, *pid);
    }
    if (snapshotId) {
        packet.AddAttributeDword(hv::ATT_MISC_SNAPSHOT_ID, *snapshotId);
    }
    return std::string(reinterpret_cast<const char*>(packet.GetData()),
                       static_cast<std::size_t>(packet.GetLength()));
}

class RawPacketsParserTest : public ::testing::Test {
protected:
    std::unique_ptr<RawPacketsParser> makeParser(
        bool dumpOnly, bool isOnline = true, RawPacketsParser::Configuration configuration = {}) {
        auto environment = std::make_unique<SteppingOsEnv>();
        clock = environment.get();
        return std::make_unique<RawPacketsParser>(
            &reporting, &consumed, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr,
            std::move(configuration), dumpOnly, false, isOnline, kAgentPid, &telemetry,
            [this] { return steady; }, std::move(environment));
    }

    // The event names of the packets that reached dispatch, from the parser's dump mode.
    std::vector<std::string> dispatched(RawPacketsParser& parser,
                                        const std::vector<std::string>& packets) {
        ::testing::internal::CaptureStdout();
        for (const std::string& bytes : packets) {
            parser.process(CRawPacket(bytes.data(), bytes.size()));
        }
        const std::string text = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> events;
        for (std::size_t at = text.find("Event "); at != std::string::npos;
             at = text.find("\nEvent ", at + 1)) {
            const std::size_t start = text[at] == '\n' ? at + 7 : at + 6;
            events.push_back(text.substr(start, text.find('(', start) - start));
        }
        return events;
    }

    RecordingReporting reporting;
    ConsumedEvents consumed;
    MockTelemetryClient telemetry;
    DummyIKnownPathsProvider knownPaths;
    SteppingOsEnv* clock = nullptr;
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
};

TEST(RawPacketHandlerTable, NamesEachKnownEventOnceAndLeavesTheRestToTheNoOpHandler) {
    std::set<std::uint32_t> ids;
    for (const auto& row : RawPacketsParser::handlerTable()) {
        EXPECT_TRUE(ids.insert(row.eventId).second) << row.eventId;
        EXPECT_NE(hv::rawPacketEventName(row.eventId), "UnknownEvent") << row.eventId;
    }
    EXPECT_EQ(ids.size(), 78u);
    for (std::uint32_t noRow :
         {0x0,   0x3,   0x5,   0x13,  0x101, 0x105, 0x106,  0x10b,  0x10e,  0x116,  0x117,
          0x201, 0x203, 0x206, 0x207, 0x208, 0x20c, 0x20e,  0x300,  0x305,  0x306,  0x307,
          0x309, 0x30a, 0x700, 0x701, 0x702, 0x801, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005}) {
        EXPECT_EQ(ids.count(noRow), 0u) << noRow;
    }
}

// Every row's id reaches its own handler, and every other id, of 16 bits and a few larger
// ones, the no-op handler.
TEST_F(RawPacketsParserTest, EachEventIdIsDispatchedToItsRow) {
    auto parser = makeParser(false);
    std::map<std::uint32_t, RawPacketsParser::Handler> rows;
    for (const auto& row : RawPacketsParser::handlerTable()) {
        rows.emplace(row.eventId, row.handler);
    }
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
        ids.push_back(id);
    }
    ids.insert(ids.end(), {0x10000, 0x10104, 0x8000000, 0xFFFFFFFF});
    for (const std::uint32_t id : ids) {
        const auto row = rows.find(id);
        ASSERT_TRUE(RawPacketsParserTestAccess::handlerOf(*parser, id) ==
                    (row != rows.end() ? row->second : nullptr))
            << id;
    }
}

TEST_F(RawPacketsParserTest, AFreshParserHandlesEverythingButLateSnapshotPackets) {
    auto parser = makeParser(true);
    EXPECT_EQ(parser->snapshotState(), RawPacketsParser::kSnapshotFinished);
    EXPECT_EQ(
        dispatched(*parser,
                   {packetBytes(0x200), packetBytes(0x601, 7, kAgentPid), packetBytes(0x601, 7)}),
        (std::vector<std::string>{"EVENT_PROCESS_WRITE_FILE", "EVENT_PROCESS_STARTED_AND_EXIST"}));
    EXPECT_EQ(parser->discardedCount(), 0u);

    auto offline = makeParser(true, false);
    EXPECT_EQ(dispatched(*offline, {packetBytes(0x601, 7, kAgentPid)}).size(), 1u);
}

struct GateCase {
    int state;
    std::uint32_t eventType;
    std::optional<std::uint32_t> snapshotId;
    bool dispatched;
    bool discarded;
    int stateAfter;
};

class SnapshotGate : public RawPacketsParserTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(SnapshotGate, PassesDropsAndCountsByStateAndEvent) {
    const GateCase& c = GetParam();
    auto parser = makeParser(true);
    RawPacketsParserTestAccess::setSnapshotState(*parser, c.state);
    const auto events = dispatched(*parser, {packetBytes(c.eventType, std::nullopt, c.snapshotId)});
    EXPECT_EQ(events.size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(parser->discardedCount(), c.discarded ? 1u : 0u);
    EXPECT_EQ(parser->snapshotState(), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    RawPacketsParser, SnapshotGate,
    ::testing::Values(
        // waiting: only status and module metadata pass; the start with our id opens it
        GateCase{0, 0x200, std::nullopt, false, true, 0},
        GateCase{0, 0x1, std::nullopt, true, false, 0},
        GateCase{0, 0x4000, std::nullopt, true, false, 0},
        GateCase{0, 0x4006, std::nullopt, true, false, 0},
        GateCase{0, 0x4003, kAgentPid, true, false, 1}, GateCase{0, 0x4003, 1234, false, true, 0},
        // in snapshot: everything passes; the end with our id is itself counted
        GateCase{1, 0x200, std::nullopt, true, false, 1},
        GateCase{1, 0x601, kAgentPid, true, false, 1}, GateCase{1, 0x4004, 1234, true, false, 1},
        GateCase{1, 0x4004, kAgentPid, false, true, 2},
        // ended: the marker finishes it and is counted too
        GateCase{2, 0x200, std::nullopt, false, true, 2},
        GateCase{2, 0x2, std::nullopt, true, false, 2},
        GateCase{2, 0x4005, kAgentPid, false, true, 3}, GateCase{2, 0x4005, 77, false, true, 2}));

TEST_F(RawPacketsParserTest, AFinishedSnapshotIsTimedAndReportedToTelemetry) {
    auto parser = makeParser(true);
    RawPacketsParserTestAccess::setSnapshotState(*parser, RawPacketsParser::kWaitingForSnapshot);
    dispatched(*parser, {packetBytes(0x4003, std::nullopt, kAgentPid)});
    clock->time += std::chrono::seconds(2);
    dispatched(*parser, {packetBytes(0x4004, std::nullopt, kAgentPid)});
    clock->time += std::chrono::milliseconds(5);
    dispatched(*parser, {packetBytes(0x4005, std::nullopt, kAgentPid)});
    EXPECT_THAT(reporting.messages(), ::testing::IsSupersetOf({"Snapshot starts", "Snapshot ends",
                                                               "Snapshot processed in 2s5ms"}));
    // The report runs on the parser's pool; nobody waits for it.
    const telemetry::Value<long long>* value = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((value = telemetry.find<telemetry::Value<long long>>("Agent/Snapshot_By_Toolhelp")) ==
               nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->value, 0);
}

TEST_F(RawPacketsParserTest, PacketsOfOurOwnProcessesAreDroppedExceptTheirLifeCycle) {
    auto parser = makeParser(true);
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(dispatched(*parser, {packetBytes(0x200, self), packetBytes(0x400, self),
                                   packetBytes(0x100, self), packetBytes(0x200, self + 1)}),
              (std::vector<std::string>{"EVENT_PROCESS_IP_CONNECT", "EVENT_PROCESS_CREATE_PROCESS",
                                        "EVENT_PROCESS_WRITE_FILE"}));
    // A place not set yet holds pid 0, which is no own process.
    EXPECT_EQ(dispatched(*parser, {packetBytes(0x202, 0)}),
              (std::vector<std::string>{"EVENT_PROCESS_DELETE_FILE"}));
    parser->onClientConnected(1, 777);
    parser->onClientConnected(5, 888);  // no such slot
    EXPECT_EQ(dispatched(*parser, {packetBytes(0x202, 777), packetBytes(0x202, 888)}),
              (std::vector<std::string>{"EVENT_PROCESS_DELETE_FILE"}));
    parser->onClientConnected(2, 999);  // the last place
    EXPECT_EQ(dispatched(*parser, {packetBytes(0x202, 999), packetBytes(0x202, 777),
                                   packetBytes(0x202, 1000)}),
              (std::vector<std::string>{"EVENT_PROCESS_DELETE_FILE"}));
}

TEST_F(RawPacketsParserTest, PacketTimeComesFromTheFileTimeOrElseTheSecondsOrElseStays) {
    auto parser = makeParser(false);
    const auto feed = [&](std::optional<std::uint64_t> fileTime,
                          std::optional<std::uint64_t> seconds) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, 0x200);
        if (fileTime) {
            packet.AddAttributeQword(hv::ATT_TIMESTAMP_HI_RESOLUTION, *fileTime);
        }
        if (seconds) {
            packet.AddAttributeQword(hv::ATT_TIMESTAMP, *seconds);
        }
        parser->process(CRawPacket(packet.GetData(), packet.GetLength()));
        return parser->packetTimestamp().time_since_epoch().count();
    };
    // 2023-11-14 22:13:20.1234567 UTC as 100-ns ticks since 1601
    EXPECT_EQ(feed(hv::kFileTimeAt1970 + 17000000001234567ULL, 5), 1700000000123456);
    EXPECT_EQ(feed(17000000001234567ULL, 1600000000), 1600000000000000);  // ticks from 1970
    EXPECT_EQ(feed(std::nullopt, std::nullopt), 1600000000000000);
}

// The library writes its event times as file time; the parser must read the same instant.
TEST_F(RawPacketsParserTest, TheLibrarysPacketTimeArrivesUnchanged) {
    auto parser = makeParser(false);
    const macOS_hips::HighResolutionTimestamp time{1700000000, 17000000001234567ULL};
    const auto packet = macOS_hips::build(macOS_hips::ExitEvent(42, time, std::nullopt));
    parser->process(CRawPacket(packet->GetData(), packet->GetLength()));
    EXPECT_EQ(parser->packetTimestamp().time_since_epoch().count(), 1700000000123456);
}

TEST_F(RawPacketsParserTest, EventsLeaveStampedWithTheirPacketsReceiveTime) {
    auto parser = makeParser(false);
    steady = RawPacketsParser::SteadyTime(std::chrono::microseconds(123456789));
    const std::string bytes = packetBytes(0x200);
    parser->process(CRawPacket(bytes.data(), bytes.size()));
    consumed.stamps.clear();  // the first packet's machine-data event
    ProcessEvent event(nullptr, utils::TimePoint{}, 1);
    parser->consumer()->consume(&event);
    parser->consumer()->finish();
    ASSERT_EQ(consumed.stamps.size(), 1u);
    ASSERT_TRUE(consumed.stamps[0].has_value());
    EXPECT_EQ(consumed.stamps[0]->time_since_epoch().count(), 123456789);
    EXPECT_EQ(consumed.finished, 1);
}

TEST_F(RawPacketsParserTest, EveryHalfMillionthPacketPrintsADotWhenVerbose) {
    auto environment = std::make_unique<SteppingOsEnv>();
    RawPacketsParser parser(
        &reporting, &consumed, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr, {}, false,
        true, true, kAgentPid, nullptr, [this] { return steady; }, std::move(environment));
    const std::string bytes = packetBytes(0x3);
    const CRawPacket packet(bytes.data(), bytes.size());
    ::testing::internal::CaptureStdout();
    for (std::uint64_t i = 1; i < RawPacketsParser::kVerboseDotInterval; ++i) {
        parser.process(packet);
    }
    const std::string before = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    parser.process(packet);
    EXPECT_EQ(before, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ".");
}

TEST_F(RawPacketsParserTest, AnEmptyClockIsReportedAndHoldsNoLock) {
    RawPacketsParser parser(&reporting, &consumed, nullptr, nullptr, &knownPaths, nullptr, nullptr,
                            nullptr, {}, false, false, true, kAgentPid, nullptr, nullptr,
                            std::make_unique<SteppingOsEnv>());
    const std::string bytes = packetBytes(0x200);
    EXPECT_THROW(parser.process(CRawPacket(bytes.data(), bytes.size())), std::bad_function_call);
    parser.onClientConnected(1, 5);  // the mutex was released
}

TEST_F(RawPacketsParserTest, PathsAreNormalisedEncodedAndReadFromPackets) {
    auto parser = makeParser(false, false);
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, 0x200);
    packet.AddAttributeString(hv::ATT_PROCESS_PATH, u"/Users/Bob/Docs");
    RawPacketsParser::EventHandlerContext context(*parser, packet, false);

    const auto directory = readRawPacketDirectoryText(context, hv::ATT_PROCESS_PATH, true);
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(directory->text, L"/Users/Bob/Docs/");
    EXPECT_EQ(directory->normalized, L"/users/bob/docs/");
    EXPECT_EQ(directory->path.toString(false), L"/users/bob/docs/");

    const RawPacketPathRecord file = requireRawPacketPath(context, hv::ATT_PROCESS_PATH);
    EXPECT_EQ(file.text, L"/Users/Bob/Docs");
    EXPECT_FALSE(readRawPacketDirectoryText(context, hv::ATT_PROCESS_LNK_PATH, true));
    EXPECT_THROW(requireRawPacketPath(context, hv::ATT_PROCESS_LNK_PATH),
                 MissingRawPacketProperties);

    const std::wstring longName = L"/" + std::wstring(400, L'd') + L"/" + std::wstring(300, L'f');
    EXPECT_EQ(parser->makePath(longName).toString(false).size(), 330u + 260u);
}

TEST_F(RawPacketsParserTest, AKeptPathReadingIsTheReadingOfItsOwnBytes) {
    const std::unique_ptr<IKnownPathsProvider> provider = createKnownPathsProvider(&reporting);
    for (const bool online : {false, true}) {
        RawPacketsParser parser(
            &reporting, &consumed, nullptr, nullptr, provider.get(), nullptr, nullptr, nullptr, {},
            false, false, online, kAgentPid, nullptr, [this] { return steady; },
            std::make_unique<SteppingOsEnv>());
        struct Reading {
            std::uint32_t id;
            std::string bytes;
            bool separator;
        };
        std::vector<Reading> readings;
        const auto utf16 = [](const std::u16string& text) {
            return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2) +
                   std::string(2, '\0');
        };
        // More distinct paths than are kept, under known folders and not, so that kept readings
        // are replaced and asked for again.
        for (std::size_t i = 0; i < RawPacketsParserTestAccess::keptPathReadings(); ++i) {
            const std::string name = std::to_string(i);
            const std::u16string wide(name.begin(), name.end());
            readings.push_back(
                {hv::ATT_PROCESS_FILE1, utf16(u"/Users/Bob/Desktop/F" + wide + u".txt"), false});
            readings.push_back({hv::ATT_PROCESS_FILE1, utf16(u"/tmp/Out" + wide), i % 2 == 0});
        }
        // One text's bytes as UTF-8, the same bytes read as a binary value's UTF-16, and with a
        // separator.
        const std::string narrow = "/Applications/Tool.app/Contents";
        readings.push_back({hv::ATT_PROCESS_PATH, narrow, false});
        readings.push_back({(hv::ATT_PROCESS_PATH & ~0xFFu) | 3u, narrow, false});
        readings.push_back({hv::ATT_PROCESS_PATH, narrow, true});
        readings.push_back(
            {hv::ATT_PROCESS_PATH, utf16(u"/Applications/Tool.app/Contents"), false});
        // Longer than what is kept, and the longest kept.
        readings.push_back(
            {hv::ATT_PROCESS_FILE1, utf16(u"/Users/Bob/" + std::u16string(600, u'x')), false});
        readings.push_back(
            {hv::ATT_PROCESS_FILE1, utf16(u"/tmp/" + std::u16string(506, u'y')), false});
        const std::vector<Reading> once = readings;
        readings.insert(readings.end(), once.rbegin(), once.rend());
        readings.insert(readings.end(), once.begin(), once.end());

        std::size_t asked = 0;
        for (const Reading& reading : readings) {
            const RawPacketAttribute attribute{
                static_cast<hv::PacketAttribs>(reading.id),
                reinterpret_cast<const unsigned char*>(reading.bytes.data()),
                static_cast<std::uint32_t>(reading.bytes.size())};
            RawPacketPathRecord expected;
            readRawPacketText(attribute, expected.text);
            if (reading.separator && !expected.text.empty() && expected.text.back() != L'/') {
                expected.text.push_back(L'/');
            }
            expected.path = parser.makePath(expected.text, &expected.normalized);
            const RawPacketsParser::PathReading& keptReading =
                parser.readPath(attribute, reading.separator);
            const RawPacketPathRecord& kept = keptReading.record;
            const std::string what = reading.bytes + (reading.separator ? " with separator" : "");
            EXPECT_EQ(kept.text, expected.text) << what;
            EXPECT_EQ(kept.normalized, expected.normalized) << what;
            EXPECT_EQ(kept.path.knownPathId(), expected.path.knownPathId()) << what;
            EXPECT_EQ(kept.path.remainderW(), expected.path.remainderW()) << what;
            // Some readings are the first to be replaced, as a plain file's read-only open is.
            if (++asked % 3 == 0) {
                parser.keepPathReadingLast(keptReading);
            }
        }
    }
}

// Readings that fall into one set are each kept and handed back as they are while the set has
// room (a reading made again would have lost the mark set on it), and the one asked least lately
// is the one replaced.
TEST_F(RawPacketsParserTest, ASetKeepsItsReadingsAndReplacesTheOneAskedLeastLately) {
    auto parser = makeParser(false, false);
    std::vector<std::string> sameSet;
    std::size_t set = 0;
    for (int i = 0; sameSet.size() < RawPacketsParserTestAccess::keptPathReadings() /
                                             RawPacketsParserTestAccess::pathReadingSets() +
                                         1;
         ++i) {
        std::string bytes = "/tmp/f" + std::to_string(i);
        const RawPacketAttribute attribute{hv::ATT_PROCESS_PATH,
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<std::uint32_t>(bytes.size())};
        const std::size_t its = RawPacketsParserTestAccess::pathReadingSetOf(attribute, false);
        if (sameSet.empty()) {
            set = its;
        }
        if (its == set) {
            sameSet.push_back(std::move(bytes));
        }
    }
    const auto read = [&](const std::string& bytes) -> RawPacketsParser::PathReading& {
        return parser->readPath(
            RawPacketAttribute{hv::ATT_PROCESS_PATH,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size())},
            false);
    };
    const std::string extra = sameSet.back();
    sameSet.pop_back();
    for (const std::string& bytes : sameSet) {
        read(bytes).sensitive = true;  // a mark that a new reading does not have
    }
    // Asked again in another order, each is the reading kept; the first asked is then the least
    // lately asked.
    for (auto it = sameSet.rbegin(); it != sameSet.rend(); ++it) {
        const RawPacketsParser::PathReading& again = read(*it);
        EXPECT_EQ(again.sensitive, std::optional<bool>(true)) << *it;
        EXPECT_EQ(again.record.text, std::wstring(it->begin(), it->end()));
    }
    EXPECT_FALSE(read(extra).sensitive.has_value());
    for (std::size_t i = 0; i + 1 < sameSet.size(); ++i) {
        EXPECT_EQ(read(sameSet[i]).sensitive, std::optional<bool>(true)) << sameSet[i];
    }
    // Asked last, as it is made again it replaces another.
    EXPECT_FALSE(read(sameSet.back()).sensitive.has_value()) << "replaced by " << extra;
}

// The image's kept reading is replaced by the working folder's and the shortcut's when all
// three fall into one set: the record still holds the image's own path, and each folder its own.
TEST_F(RawPacketsParserTest, AProcessStartKeepsItsImagePathWhenItsOtherPathsReplaceItsReading) {
    const auto setOf = [](hv::PacketAttribs id, const std::u16string& text) {
        CRawPacket alone;
        alone.AddAttributeString(id, text.c_str());
        std::uint32_t length = 0;
        const unsigned char* data = alone.GetAttribute(id, &length);
        return RawPacketsParserTestAccess::pathReadingSetOf(RawPacketAttribute{id, data, length},
                                                            false);
    };
    const std::u16string image = u"/Applications/Tool.app/Contents/MacOS/Tool";
    const auto inImagesSet = [&](hv::PacketAttribs id, const std::u16string& prefix) {
        for (int i = 0;; ++i) {
            const std::string digits = std::to_string(i);
            const std::u16string text = prefix + std::u16string(digits.begin(), digits.end());
            if (setOf(id, text) == setOf(hv::ATT_PROCESS_PATH, image)) {
                return text;
            }
        }
    };
    const std::u16string folder = inImagesSet(hv::ATT_PROCESS_CURRENTDIR, u"/Users/Bob/Work");
    const std::u16string shortcut = inImagesSet(hv::ATT_PROCESS_LNK_PATH, u"/Users/Bob/Link");

    class Starts : public IEventsConsumer {
    public:
        bool consume(BaseEvent* event) override {
            if (auto* started = dynamic_cast<ProcessEvent*>(event)) {
                records.push_back(started->process);
            }
            return true;
        }
        std::vector<std::shared_ptr<ProcessInfo>> records;
    } starts;
    RawPacketsParser parser(
        &reporting, &starts, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr, {}, false,
        false, true, kAgentPid, nullptr, [this] { return steady; },
        std::make_unique<SteppingOsEnv>());
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_CREATE_PROCESS);
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
    packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, 11);
    packet.AddAttributeString(hv::ATT_PROCESS_PATH, image.c_str());
    packet.AddAttributeString(hv::ATT_PROCESS_CURRENTDIR, folder.c_str());
    packet.AddAttributeString(hv::ATT_PROCESS_LNK_PATH, shortcut.c_str());
    packet.AddAttributeQword(hv::ATT_TIMESTAMP, 1000);
    parser.process(packet);

    ASSERT_EQ(starts.records.size(), 1u);
    const ProcessInfo& record = *starts.records[0];
    const auto wide = [](const std::u16string& text) {
        return std::wstring(text.begin(), text.end());
    };
    EXPECT_TRUE(record.imagePath.equals(parser.makePath(wide(image))));
    EXPECT_TRUE(record.currentDirPath.equals(parser.makePath(wide(folder))));
    EXPECT_TRUE(record.lnkPath.equals(parser.makePath(wide(shortcut))));
}

TEST_F(RawPacketsParserTest, APolicyChangeRereadsTheModuleFilter) {
    FakeEnvironment environment;
    ConfigurationManager configurationManager(nullptr, ApplicationKind::Agent, std::nullopt,
                                              std::nullopt, &environment);
    RawPacketsParser parser(
        &reporting, &consumed, nullptr, nullptr, &knownPaths, nullptr, nullptr,
        &configurationManager, {}, false, false, true, kAgentPid, nullptr,
        [this] { return steady; }, std::make_unique<SteppingOsEnv>());
    EXPECT_EQ(parser.configuration().moduleFilter->mode(), ProcessDllsMode::Untrusted);
    environment.values["HV_Agent_ProcessDlls"] = "None";
    static_cast<IPolicyChangeListener&>(parser).onPolicyChanged();
    EXPECT_EQ(parser.configuration().moduleFilter->mode(), ProcessDllsMode::None);
}

TEST_F(RawPacketsParserTest, MetadataIsAskedForOnTheParsersPoolWhileItIsNotFinal) {
    MockModuleInfoCache cache;
    MockMetadataCollector collector;
    RawPacketsParser parser(
        &reporting, &consumed, &cache, nullptr, &knownPaths, &collector, nullptr, nullptr, {},
        false, false, true, kAgentPid, nullptr, [this] { return steady; },
        std::make_unique<SteppingOsEnv>());
    const UniqueModuleIdentifier module;
    auto final = std::make_shared<ModuleMetadata>(module);
    final->processSignType = ModuleSignType::None;
    EXPECT_CALL(cache, getMetadata)
        .WillOnce(::testing::Return(nullptr))
        .WillOnce(::testing::Return(final));
    EXPECT_CALL(collector, collectMetadata(module, std::optional<std::wstring>(L"/bin/ls"),
                                           ::testing::_, &parser.collectingPool(),
                                           static_cast<RawPacketsProcessor*>(&parser)))
        .WillOnce([&](const UniqueModuleIdentifier& id, const std::optional<std::wstring>&,
                      IMetadataCollector::StillNeeded&& stillNeeded, IMetadataCollector::Pool*,
                      RawPacketsProcessor*) {
            EXPECT_TRUE(stillNeeded(id));
            EXPECT_FALSE(stillNeeded(id));
            return true;
        });
    EXPECT_TRUE(parser.collectMetadata(module, std::wstring(L"/bin/ls")));
    EXPECT_CALL(collector, collectNimbra(module, &parser.collectingPool(), ::testing::_))
        .WillOnce(::testing::Return(false));
    EXPECT_FALSE(parser.collectNimbra(module));
}

}  // namespace

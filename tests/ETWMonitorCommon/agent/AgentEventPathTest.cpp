// The event path as the daemon assembles it (support/AgentEventPath.h), over the replay
// benchmarks' packet stream with the end-to-end benchmark's rules: its batches, its ECS
// records and its event-log (PBE) output must stay byte for byte what the recorded golden file
// holds, and the benchmark's own loop must run through.
//
// The golden file was written by the path as it stood before its costs were cut. The outputs
// carry two kinds of values that change from run to run, which the comparison replaces before
// it compares (the same replacement was applied when the file was written):
// - readings of the wall clock become the epoch: every time at or after the start of the run
//   (the stream's own times are of 2023), which are the time an ECS record was built
//   (`event.created`, also inside the JSON text of a triggering event) and the time the parser
//   stamps on the outbound traffic it sums up when a process ends;
// - random UUIDs (alarm and triggering-event ids, the bundle id of a batch), found as the
//   version-4 values of the fields that carry them, become placeholders numbered in the order
//   they first appear, so that a value repeated elsewhere stays recognisably the same.
// Every output is parsed and written again for the replacement; the test first checks that
// this round trip gives back the very bytes the path wrote.
//
// To record the file anew, set NORVS_WRITE_AGENT_PATH_GOLDEN to the path to write.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ipc/Halvik.pb.h"
#include "libwardhook/tutils/CRawPacket.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/AgentEventPath.h"
#include "support/CurrentTestAlone.h"
#include "support/ReplayCorpus.h"
#include "support/TestPaths.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Six processes of the stream; two of the rules fire on the second and third.
constexpr int kGoldenProcesses = 6;

// ---- Normalisation ----

bool isRandomUuidText(const std::string& text) {
    static const std::regex pattern(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, pattern);
}

bool isRandomUuidBytes(const std::string& bytes) {
    return bytes.size() == 16 && (static_cast<std::uint8_t>(bytes[6]) & 0xF0) == 0x40 &&
           (static_cast<std::uint8_t>(bytes[8]) & 0xC0) == 0x80;
}

std::string uuidTextOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Random UUIDs become 00000000-0000-4000-8000-<n> in the order they first appear; the text and
// the byte forms of one value share their number.
class UuidPlaceholders {
public:
    std::string text(const std::string& uuid) { return uuidTextOf(bytesFor(uuid)); }
    std::string bytes(const std::string& uuidBytes) { return bytesFor(uuidTextOf(uuidBytes)); }

private:
    std::string bytesFor(const std::string& uuidText) {
        auto [at, added] = numbers_.emplace(uuidText, numbers_.size() + 1);
        std::string placeholder(16, '\0');
        placeholder[6] = 0x40;
        placeholder[8] = static_cast<char>(0x80);
        for (int i = 0; i < 6; ++i) {
            placeholder[15 - i] = static_cast<char>((at->second >> (8 * i)) & 0xFF);
        }
        return placeholder;
    }

    std::map<std::string, std::uint64_t> numbers_;
};

const std::map<std::string, bool>& uuidFieldNames() {
    static const std::map<std::string, bool> names = {
        {"id", true},
        {"uuid", true},
        {"bundleUuid", true},
        {"alarmUuid", true},
        {"alarmToResolveUuid", true},
    };
    return names;
}

std::string normalisedJsonText(std::string text) {
    static const std::regex created("\"created\":\"[^\"]*\"");
    return std::regex_replace(text, created, "\"created\":\"1970-01-01T00:00:00Z\"");
}

// Walks every field; replaces the wall-clock times and the random UUIDs as the file comment
// says.
void normaliseMessage(Message& message, UuidPlaceholders& uuids, std::int64_t runStart) {
    const Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    normaliseMessage(*reflection->MutableRepeatedMessage(&message, field, i), uuids,
                                     runStart);
                }
            } else if (field->message_type()->full_name() == "google.protobuf.Timestamp") {
                auto& time = static_cast<google::protobuf::Timestamp&>(
                    *reflection->MutableMessage(&message, field));
                if (time.seconds() >= runStart) {
                    time.Clear();
                }
            } else {
                normaliseMessage(*reflection->MutableMessage(&message, field), uuids, runStart);
            }
            continue;
        }
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
            continue;
        }
        const bool uuidField = uuidFieldNames().count(field->name()) != 0;
        const auto normalised = [&](const std::string& value) {
            if (uuidField && field->type() == FieldDescriptor::TYPE_BYTES &&
                isRandomUuidBytes(value)) {
                return uuids.bytes(value);
            }
            if (uuidField && isRandomUuidText(value)) {
                return uuids.text(value);
            }
            if (field->name() == "string_value" &&
                value.find("\"created\":\"") != std::string::npos) {
                return normalisedJsonText(value);
            }
            return value;
        };
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                reflection->SetRepeatedString(
                    &message, field, i,
                    normalised(reflection->GetRepeatedString(message, field, i)));
            }
        } else {
            reflection->SetString(&message, field,
                                  normalised(reflection->GetString(message, field)));
        }
    }
}

struct GoldenSection {
    std::string name;
    std::vector<std::string> items;
};

// Each output parsed as its message; the round trip must give back its bytes.
template <typename Record>
GoldenSection normalisedSection(const std::string& name, const std::vector<std::string>& items,
                                UuidPlaceholders& uuids, std::int64_t runStart) {
    GoldenSection section{name, {}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Record record;
        EXPECT_TRUE(record.ParseFromString(items[i])) << name << " " << i;
        EXPECT_EQ(record.SerializeAsString(), items[i])
            << name << " " << i << " does not survive parsing and writing again";
        normaliseMessage(record, uuids, runStart);
        section.items.push_back(record.SerializeAsString());
    }
    return section;
}

struct GoldenRun {
    test_support::AgentEventPathOutputs outputs;
    // The wall clock's seconds when the run started.
    std::int64_t start = 0;
};

std::vector<GoldenSection> normalisedOutputs(const GoldenRun& run) {
    const test_support::AgentEventPathOutputs& outputs = run.outputs;
    UuidPlaceholders uuids;
    std::vector<GoldenSection> sections;
    sections.push_back(
        normalisedSection<pbEvents::EventLog>("batches", outputs.batches, uuids, run.start));
    sections.push_back(
        normalisedSection<pbEvents::EventLog>("pbe", {outputs.pbe}, uuids, run.start));
    sections.push_back(normalisedSection<ecs::norv::v1::IncidentIndicatorLog>(
        "indicators", outputs.indicatorRecords, uuids, run.start));
    sections.push_back(normalisedSection<ecs::norv::v1::TelemetryEventLog>(
        "telemetry", outputs.telemetryRecords, uuids, run.start));
    sections.push_back(normalisedSection<GetRemediationActionsResponse::RemediationAction>(
        "rule actions", outputs.ruleActionRecords, uuids, run.start));
    return sections;
}

// ---- The file: per section a line with its name and count, then per item a line with its
// length and the bytes. ----

std::string goldenText(const std::vector<GoldenSection>& sections) {
    std::string text = "norvs agent event path golden 1\n";
    for (const GoldenSection& section : sections) {
        text += section.name + "\n" + std::to_string(section.items.size()) + "\n";
        for (const std::string& item : section.items) {
            text += std::to_string(item.size()) + "\n" + item;
        }
    }
    return text;
}

std::vector<GoldenSection> readGolden(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (line != "norvs agent event path golden 1") {
        ADD_FAILURE() << "not a golden file";
        return {};
    }
    std::vector<GoldenSection> sections;
    std::string name;
    while (std::getline(in, name)) {
        GoldenSection section{name, {}};
        std::getline(in, line);
        const std::size_t count = std::stoul(line);
        for (std::size_t i = 0; i < count; ++i) {
            std::getline(in, line);
            std::string item(std::stoul(line), '\0');
            in.read(item.data(), static_cast<std::streamsize>(item.size()));
            section.items.push_back(std::move(item));
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

// The text form of a normalised item, to show what differs.
std::string itemText(const std::string& section, const std::string& bytes) {
    std::unique_ptr<Message> record;
    if (section == "batches" || section == "pbe") {
        record = std::make_unique<pbEvents::EventLog>();
    } else if (section == "indicators") {
        record = std::make_unique<ecs::norv::v1::IncidentIndicatorLog>();
    } else if (section == "telemetry") {
        record = std::make_unique<ecs::norv::v1::TelemetryEventLog>();
    } else {
        record = std::make_unique<GetRemediationActionsResponse::RemediationAction>();
    }
    std::string text;
    record->ParseFromString(bytes);
    google::protobuf::TextFormat::PrintToString(*record, &text);
    return text;
}

GoldenRun goldenRun() {
    GoldenRun run;
    run.start = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    test_support::ReplayCorpus corpus(test_support::dataPath("rawpackets/make_packets.py"),
                                      kGoldenProcesses);
    EXPECT_EQ(corpus.error(), "");
    test_support::AgentEventPathOptions options;
    options.keepOutputs = true;
    options.rules = test_support::agentEventPathRules();
    // The event log in one piece, whatever the pace of the run.
    options.eventLogPieces = false;
    test_support::AgentEventPath path(options);
    // Each packet passes every stage before the next arrives: the records show the processes
    // as they were when their event came, and the batches are cut the same way in every run.
    for (const test_support::ReplayRecord& record : corpus.records()) {
        path.deliver(record.data, record.length);
        path.drain();
    }
    path.finish();
    run.outputs = path.outputs();
    return run;
}

// The recorded file holds the corpus's pids 2000 to 2005, and the agent leaves out the events
// of its own pid: a test process that has one of them runs the case again in a process of its
// own, whose pid differs from every live one, so that the runs end in at most six steps.
TEST(AgentEventPathGolden, BatchesRecordsAndEventLogAreTheRecordedOnes) {
    const pid_t own = ::getpid();
    if (own >= 2000 && own < 2000 + kGoldenProcesses) {
        const test_support::CurrentTestRun run = test_support::runCurrentTestAlone("", 600);
        EXPECT_TRUE(test_support::passedAlone(run)) << "pid " << own << ", run again:\n"
                                                    << run.output;
        return;
    }
    const std::vector<GoldenSection> actual = normalisedOutputs(goldenRun());
    if (const char* target = std::getenv("NORVS_WRITE_AGENT_PATH_GOLDEN")) {
        std::ofstream(target, std::ios::binary) << goldenText(actual);
        GTEST_SKIP() << "golden file written to " << target;
    }
    std::ifstream in(test_support::dataPath("agent_event_path/golden.bin"), std::ios::binary);
    const std::vector<GoldenSection> expected = readGolden(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t s = 0; s < actual.size(); ++s) {
        ASSERT_EQ(actual[s].name, expected[s].name);
        ASSERT_EQ(actual[s].items.size(), expected[s].items.size()) << actual[s].name;
        for (std::size_t i = 0; i < actual[s].items.size(); ++i) {
            ASSERT_TRUE(actual[s].items[i] == expected[s].items[i])
                << actual[s].name << " " << i << " differs; expected:\n"
                << itemText(expected[s].name, expected[s].items[i]) << "\nactual:\n"
                << itemText(actual[s].name, actual[s].items[i]);
        }
    }
}

// The events a log holds, read back and written as sequence text with their times, but for
// the traffic sums, which the agent dates by its own clock as it makes them.
std::string replayedText(const std::string& log) {
    std::istringstream in(log);
    std::ostringstream text;
    SequenceStreamWriter writer(dummyReporting(), true, true);
    writer.setOutputStream(&text);
    PBEParser parser(dummyReporting(), &writer, 2000);
    EXPECT_TRUE(parser.load(in));
    std::istringstream lines(std::move(text).str());
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(", OutboundTrafficEvent, ") != std::string::npos) {
            line.erase(0, line.find(','));
        }
        kept += line + '\n';
    }
    return kept;
}

// The daemon's event log (its standard output, here a stream in memory) goes out while the
// agent runs, not only when it stops, and what went out in pieces reads back as the events of
// the log written whole at the end.
TEST(AgentEventPathEventLog, GoesOutWhileTheAgentRunsAndReadsBackAsWrittenWhole) {
    test_support::ReplayCorpus corpus(test_support::dataPath("rawpackets/make_packets.py"), 300);
    ASSERT_EQ(corpus.error(), "");
    const auto& records = corpus.records();
    std::string logs[2];
    for (const bool pieces : {true, false}) {
        test_support::AgentEventPathOptions options;
        options.ecs = false;
        options.keepOutputs = true;
        options.eventLogPieces = pieces;
        test_support::AgentEventPath path(options);
        const std::size_t half = records.size() / 2;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i == half) {
                // Longer than a piece may wait.
                path.drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            path.deliver(records[i].data, records[i].length);
        }
        path.drain();
        if (pieces) {
            EXPECT_GT(path.counts().pbeBytes, 0u) << "nothing of the log went out while running";
        } else {
            EXPECT_EQ(path.counts().pbeBytes, 0u);
        }
        path.finish();
        logs[pieces ? 0 : 1] = path.outputs().pbe;
    }
    pbEvents::EventLog whole;
    ASSERT_TRUE(whole.ParseFromString(logs[0])) << "the pieces do not read as one log";
    const std::string text = replayedText(logs[1]);
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 300);
    EXPECT_EQ(replayedText(logs[0]), text);
}

// The benchmark's loop on a few processes: every packet delivered, then the end of the run.
TEST(AgentEventPathSmoke, TheBenchmarkLoopRunsWithAndWithoutTheEcsConverters) {
    test_support::ReplayCorpus corpus(test_support::dataPath("rawpackets/make_packets.py"), 4);
    ASSERT_EQ(corpus.error(), "");
    for (const bool ecs : {true, false}) {
        test_support::AgentEventPathOptions options;
        options.ecs = ecs;
        options.rules = test_support::agentEventPathRules();
        options.stageTimes = true;
        test_support::AgentEventPath path(options);
        for (const test_support::ReplayRecord& record : corpus.records()) {
            path.deliver(record.data, record.length);
        }
        path.finish();
        const test_support::AgentEventPathCounts counts = path.counts();
        SCOPED_TRACE(ecs ? "ECS on" : "ECS off");
        EXPECT_EQ(counts.packets, corpus.records().size());
        EXPECT_GT(counts.events, counts.packets / 3);
        EXPECT_GT(counts.batches, 0U);
        EXPECT_GT(counts.pbeBytes, 0U);
        EXPECT_EQ(counts.telemetryRecords > 0, ecs);
        EXPECT_EQ(counts.indicatorRecords > 0, ecs);
        EXPECT_EQ(counts.ruleActionRecords > 0, ecs);
        EXPECT_GT(counts.stageTimes.rulesHost, 0U);
        EXPECT_GT(counts.stageTimes.serializerThread, 0U);
    }
}

// A goodbye with reason 2 makes the parser wait for the snapshot that follows it, which
// carries the agent's own process id. Once that snapshot has passed, the events flow as
// before the goodbye.
TEST(AgentEventPathSnapshot, EventsFlowAgainAfterTheSnapshotThatFollowsAGoodbye) {
    test_support::ReplayCorpus corpus(test_support::dataPath("rawpackets/make_packets.py"), 2);
    ASSERT_EQ(corpus.error(), "");
    const auto packet = [](std::uint32_t eventType, hv::PacketAttribs attribute,
                           std::uint32_t value) {
        CRawPacket built;
        built.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
        built.AddAttributeQword(hv::ATT_TIMESTAMP, 1'700'000'000);
        built.AddAttributeDword(attribute, value);
        return std::string(reinterpret_cast<const char*>(built.GetData()),
                           static_cast<std::size_t>(built.GetLength()));
    };
    const auto ownPid = static_cast<std::uint32_t>(::getpid());
    const std::vector<std::string> startOver = {
        packet(hv::EVENT_MISC_GOODBYE, hv::ATT_MISC_HV_STATUS, 2),
        packet(hv::EVENT_METADATA_SNAPSHOT_START, hv::ATT_MISC_SNAPSHOT_ID, ownPid),
        packet(hv::EVENT_METADATA_SNAPSHOT_END, hv::ATT_MISC_SNAPSHOT_ID, ownPid),
        packet(hv::EVENT_METADATA_SNAPSHOT_MARKER, hv::ATT_MISC_SNAPSHOT_ID, ownPid),
    };
    const auto eventsOfRun = [&](bool goodbyeFirst) {
        test_support::AgentEventPath path(test_support::AgentEventPathOptions{});
        if (goodbyeFirst) {
            for (const std::string& bytes : startOver) {
                path.deliver(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            }
        }
        for (const test_support::ReplayRecord& record : corpus.records()) {
            path.deliver(record.data, record.length);
        }
        path.finish();
        return path.counts().events;
    };
    const std::uint64_t withoutGoodbye = eventsOfRun(false);
    ASSERT_GT(withoutGoodbye, corpus.records().size() / 3);
    EXPECT_EQ(eventsOfRun(true), withoutGoodbye);
}

}  // namespace

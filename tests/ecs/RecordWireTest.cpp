// The vendor blocks and the two ECS records on the wire, against encodings written by hand from
// the wire format: the records' timestamp and version go first although declared last, vendor
// blocks declared out of number order are written in number order, zero values and empty
// sub-messages are present, repeated occurrences merge, and unknown fields survive.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "tests/ecs/EcsTestSupport.h"

namespace {

using ecs_test::hexOfBytes;
using google::protobuf::util::MessageDifferencer;
namespace norv = ecs::norv::v1;

// The rows cover both whole records and single vendor blocks. A block encoded on its own has no
// outer tag, so its hex starts directly with its own fields.
const std::vector<ecs_test::GoldenEncoding>& recordGoldens() {
    using Indicator = norv::IncidentIndicatorLog;
    using TelemetryLog = norv::TelemetryEventLog;
    // The two records hold the norv block under different numbers: B2 02 is field 38 in the
    // indicator (38 * 8 + 2 = 306), while 82 01 is field 16 in the telemetry record (130).
    static const std::vector<ecs_test::GoldenEncoding> table = {
        {"empty indicator",
         [] { return std::make_unique<Indicator>(); },
         "",
         {},
         {"timestamp", "ecs", "norv"}},
        {"empty telemetry record",
         [] { return std::make_unique<TelemetryLog>(); },
         "",
         {},
         {"timestamp", "ecs", "norv"}},
        {"indicator with an empty norv",
         [] { return ecs_test::madeWith<Indicator>([](Indicator& m) { m.mutable_norv(); }); },
         "B2 02 00",
         {"norv"},
         {"norv.host"}},
        {"telemetry record with an empty norv",
         [] { return ecs_test::madeWith<TelemetryLog>([](TelemetryLog& m) { m.mutable_norv(); }); },
         "82 01 00",
         {"norv"},
         {"norv.telemetry"}},
        {"timestamp and ecs first although declared last",
         [] {
             // The calls run in the opposite order to the wire. The timestamp is field 1 with two
             // bytes inside (08 01, one second), the version block is field 2 holding the text "8"
             // (38), and the empty agent is field 33 (8A 02 00).
             return ecs_test::madeWith<Indicator>([](Indicator& m) {
                 m.mutable_agent();
                 m.mutable_ecs()->set_version("8");
                 m.mutable_timestamp()->set_seconds(1);
             });
         },
         "0A 02 08 01 12 03 0A 01 38 8A 02 00",
         {"timestamp", "ecs.version", "agent"},
         {"rule"}},
        {"telemetry record: email and volume after norv",
         [] {
             // Again filled backwards. 12 00 is the empty version block, 82 01 02 2A 00 is norv
             // with an empty field 5 inside, and 8A 01 and 92 01 are fields 17 and 18. The block
             // is present while its version is not.
             return ecs_test::madeWith<TelemetryLog>([](TelemetryLog& m) {
                 m.mutable_volume();
                 m.mutable_email();
                 m.mutable_norv()->mutable_telemetry();
                 m.mutable_ecs();
             });
         },
         "12 00 82 01 02 2A 00 8A 01 00 92 01 00",
         {"ecs", "norv.telemetry", "email", "volume"},
         {"ecs.version", "timestamp"}},
        {"test_only false",
         [] {
             return ecs_test::madeWith<Indicator::NorvExtension>(
                 [](Indicator::NorvExtension& m) { m.set_test_only(false); });
         },
         "58 00",
         {"test_only"},
         {"aggregated_count"}},
        {"aggregated_count 0",
         [] {
             // Field 52 as a varint is 52 * 8 = 416, which needs two tag bytes: A0 carries the low
             // seven bits (32) and 03 the rest (3 * 128).
             return ecs_test::madeWith<Indicator::NorvExtension>(
                 [](Indicator::NorvExtension& m) { m.set_aggregated_count(0); });
         },
         "A0 03 00",
         {"aggregated_count"},
         {"test_only"}},
        {"remediation actions in order",
         [] {
             // The severity is field 10 and comes before both actions, which are field 49 (8A 03).
             // Each action has its own tag and length, and "a" stays before "b" although another
             // field was set between them.
             return ecs_test::madeWith<Indicator::NorvExtension>([](Indicator::NorvExtension& m) {
                 m.add_remediation_action()->set_id("a");
                 m.set_severity("Threat");
                 m.add_remediation_action()->set_id("b");
             });
         },
         "52 06 54 68 72 65 61 74 8A 03 03 0A 01 61 8A 03 03 0A 01 62",
         {"severity", "remediation_action"},
         {"scan"}},
        {"file, dll and executable are independent",
         [] {
             // BA 03 is field 55, three bytes long, and 6A 01 64 inside it is the name as field
             // 13. Filling one of the three must leave the other two unset.
             return ecs_test::madeWith<Indicator::NorvExtension>(
                 [](Indicator::NorvExtension& m) { m.mutable_dll()->set_name("d"); });
         },
         "BA 03 03 6A 01 64",
         {"dll.name"},
         {"file", "executable"}},
        {"vendor Host written 1, 2, 4",
         [] {
             // The empty second group stays in the list as 12 00; dropping it would change the
             // number of elements. The id is set first but is field 4, so it ends the encoding.
             return ecs_test::madeWith<norv::Host>([](norv::Host& m) {
                 m.set_id("i");
                 m.set_network_isolated(true);
                 m.add_group_path("g1");
                 m.add_group_path("");
             });
         },
         "08 01 12 02 67 31 12 00 22 01 69",
         {"id", "network_isolated", "group_path"},
         {}},
        {"NimbraFindings 1 to 4 with eight-byte doubles",
         [] {
             // Doubles have wire type 1 and take eight bytes even for zero: 11 is field 2 followed
             // by eight zero bytes. The 1.5 under tag 21 is written lowest byte first, so its sign
             // and exponent come at the end as F8 3F.
             return ecs_test::madeWith<norv::NimbraFindings>([](norv::NimbraFindings& m) {
                 m.set_reputation(1.5);
                 m.mutable_first_occur_time();
                 m.set_popularity(0.0);
                 m.set_age_days(7);
             });
         },
         "08 07 11 00 00 00 00 00 00 00 00 1A 00 21 00 00 00 00 00 00 F8 3F",
         {"age_days", "popularity", "first_occur_time", "reputation"},
         {}},
        {"ProcessTreeNode written 2, 3, 5, 6, 11, 12",
         [] {
             return ecs_test::madeWith<norv::Process::ProcessTreeNode>(
                 [](norv::Process::ProcessTreeNode& m) {
                     m.set_id("i");
                     // The largest unsigned value has all 64 bits set: nine bytes of FF carry 63
                     // of them and the final 01 the last. A signed 64-bit -1 would give the same
                     // bytes.
                     m.set_pid(UINT64_MAX);
                     m.set_terminated(false);
                     m.set_subprocesses_count(0);
                     m.set_name("n");
                     m.set_integrity_level("l");
                 });
         },
         "10 00 18 00 2A 01 6E 32 01 6C 58 FF FF FF FF FF FF FF FF FF 01 62 01 69",
         {"terminated", "subprocesses_count", "pid"},
         {}},
        {"Process lists after risk_score: 22, 22, 23, 24, 24",
         [] {
             // The adds are interleaved on purpose of the check: on the wire each list is gathered
             // under its number, 22 (B2 01), 23 (BA 01) and 24 (C2 01), after field 21 (A8 01).
             // Within a list the order of adding stays, so the ancestor "a1" precedes the empty
             // one and the library "l2" follows it.
             return ecs_test::madeWith<norv::Process>([](norv::Process& m) {
                 m.add_loaded_libraries();
                 m.add_ancestors()->set_name("a1");
                 m.add_children();
                 m.add_loaded_libraries()->set_name("l2");
                 m.add_ancestors();
                 m.set_risk_score(1);
             });
         },
         "A8 01 01 B2 01 04 2A 02 61 31 B2 01 00 BA 01 00 C2 01 00 C2 01 04 6A 02 6C 32",
         {"risk_score", "ancestors", "children", "loaded_libraries"},
         {"executable"}},
        {"Executable false flags are written",
         [] {
             // Three of the four fields are varints with value zero (30, 50 and 70). 62 00 is the
             // list with one empty text, which is not the same as an empty list: that would write
             // nothing.
             return ecs_test::madeWith<norv::Executable>([](norv::Executable& m) {
                 m.set_pe_is_native(false);
                 m.set_marked_safe(false);
                 m.add_code_emulation_end_reasons("");
                 m.set_size(0);
             });
         },
         "30 00 50 00 62 00 70 00",
         {"marked_safe", "pe_is_native", "size"},
         {"is_dynamically_linked_library"}},
        {"file_count -1 in ten bytes",
         [] {
             // The count is sign-extended to 64 bits, so -1 costs ten bytes after its tag, field
             // 5.
             return ecs_test::madeWith<norv::Telemetry::BitsJobAddFileEvent>(
                 [](norv::Telemetry::BitsJobAddFileEvent& m) { m.set_file_count(-1); });
         },
         "28 FF FF FF FF FF FF FF FF FF 01",
         {"file_count"},
         {"owner"}},
        {"empty user_logon and wmi_query",
         [] {
             // Two sub-messages without content, fields 15 and 18, are told apart by their tags
             // alone. The neighbouring wmi_execution must stay unset.
             return ecs_test::madeWith<norv::Telemetry>([](norv::Telemetry& m) {
                 m.mutable_wmi_query();
                 m.mutable_user_logon();
             });
         },
         "7A 00 92 01 00",
         {"user_logon", "wmi_query"},
         {"event", "wmi_execution"}},
        {"epoch created",
         [] {
             // The time is present without any content, which reads as second zero. The seconds
             // field of a Timestamp has no presence of its own at zero, so its path counts as
             // absent.
             return ecs_test::madeWith<norv::RemediationAction>(
                 [](norv::RemediationAction& m) { m.mutable_created(); });
         },
         "12 00",
         {"created"},
         {"created.seconds"}},
        {"empty data",
         [] {
             // Touching the data is enough to write it: an empty map of values is still a present
             // sub-message.
             return ecs_test::madeWith<norv::TriggeringEvent>(
                 [](norv::TriggeringEvent& m) { m.mutable_data(); });
         },
         "1A 00",
         {"data"},
         {"argument"}},
        {"scheduled task disabled",
         [] {
             // A disabled task must differ from one whose state is not known, so the false goes
             // out as field 4 with value 0.
             return ecs_test::madeWith<norv::Telemetry::WinScheduledTaskEvent>(
                 [](norv::Telemetry::WinScheduledTaskEvent& m) { m.set_enabled(false); });
         },
         "20 00",
         {"enabled"},
         {"executable"}},
    };
    return table;
}

TEST(EcsRecordWire, GoldenEncodingsAndPresenceAfterParsing) {
    ecs_test::expectGoldenEncodings(recordGoldens());
}

TEST(EcsRecordWire, RepeatedOccurrencesMergeAndListsAppend) {
    // Two dns_resolve occurrences: the second's strings win, the replies are concatenated.
    norv::Telemetry first;
    auto* dns = first.mutable_dns_resolve();
    dns->set_query("a.example");
    dns->set_reply_code("NOERROR");
    dns->add_reply()->set_reply("192.0.2.1");
    norv::Telemetry second;
    // Both calls return the same sub-message, so the second encoding holds a single dns_resolve
    // with the new query and one reply.
    second.mutable_dns_resolve()->set_query("b.example");
    second.mutable_dns_resolve()->add_reply()->set_reply_type("AAAA");
    norv::Telemetry parsed;
    // Joining two encodings of one type and parsing the result is the same as merging the messages
    // in that order.
    ASSERT_TRUE(parsed.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
    EXPECT_EQ(parsed.dns_resolve().query(), "b.example");
    // The second occurrence has no reply code, and what is unset there leaves the earlier value
    // alone.
    EXPECT_EQ(parsed.dns_resolve().reply_code(), "NOERROR");
    ASSERT_EQ(parsed.dns_resolve().reply_size(), 2);
    EXPECT_EQ(parsed.dns_resolve().reply(0).reply(), "192.0.2.1");
    EXPECT_EQ(parsed.dns_resolve().reply(1).reply_type(), "AAAA");
    // Merged into a copy; the comparison below then holds the in-memory merge against the merge
    // done by the parser.
    norv::Telemetry merged = first;
    merged.MergeFrom(second);
    EXPECT_TRUE(MessageDifferencer::Equals(merged, parsed));

    // A present false overwrites true.
    norv::Telemetry::WinScheduledTaskEvent enabled;
    enabled.set_enabled(true);
    enabled.set_name("task");
    norv::Telemetry::WinScheduledTaskEvent disabled;
    // The explicit set is what matters here: a flag never set would be skipped by the merge, and
    // the task would stay enabled. The name, unset in this message, survives for that very reason.
    disabled.set_enabled(false);
    enabled.MergeFrom(disabled);
    EXPECT_TRUE(enabled.has_enabled());
    EXPECT_FALSE(enabled.enabled());
    EXPECT_EQ(enabled.name(), "task");

    // Ancestors are appended, the source's last; the executable merges field by field.
    norv::Process target;
    target.add_ancestors()->set_pid(1);
    target.add_ancestors()->set_pid(2);
    target.mutable_executable()->set_name("sh");
    target.mutable_executable()->mutable_hash()->set_md5("m");
    norv::Process source;
    source.add_ancestors()->set_pid(3);
    // Only the sha1 is set in the source. The merge descends through the executable into its hash,
    // so the target's name and md5 must remain.
    source.mutable_executable()->mutable_hash()->set_sha1("s");
    target.MergeFrom(source);
    ASSERT_EQ(target.ancestors_size(), 3);
    // The pids 1 and 2 keep their places, and the source's 3 takes index 2.
    EXPECT_EQ(target.ancestors(2).pid(), 3u);
    EXPECT_EQ(target.executable().name(), "sh");
    EXPECT_EQ(target.executable().hash().md5(), "m");
    EXPECT_EQ(target.executable().hash().sha1(), "s");
}

TEST(EcsRecordWire, UnknownNumbersAreKeptAfterTheKnownFields) {
    // In the Executable row field 5 (28 01) comes before field 4 (22 01 78) and stays so in the
    // output: unknown fields keep their order of arrival and are not sorted. A popularity with tag
    // 10 is field 2 as a varint, but a double needs tag 11, so the value is kept as unknown. The
    // null entries are rows that name no declared field to check.
    ecs_test::expectUnknownFieldsKept({
        {"Executable 4 and 5", norv::Executable::default_instance(), "28 01 22 01 78 0A 01 69",
         "0A 01 69 28 01 22 01 78", nullptr},
        {"Process 16", norv::Process::default_instance(), "80 01 09 0A 01 69", "0A 01 69 80 01 09",
         nullptr},
        {"Telemetry record 19", norv::TelemetryEventLog::default_instance(),
         "9A 01 01 7A 0A 02 08 01", "0A 02 08 01 9A 01 01 7A", nullptr},
        {"WmiExecutionEvent 4 length-delimited",
         norv::Telemetry::WmiExecutionEvent::default_instance(), "22 01 31 0A 01 63",
         "0A 01 63 22 01 31", "is_local"},
        {"NimbraFindings popularity as a varint", norv::NimbraFindings::default_instance(), "10 05",
         "10 05", "popularity"},
        {"Host 3", norv::Host::default_instance(), "1A 00 08 00", "08 00 1A 00", "group_path"},
    });
}

TEST(EcsRecordWire, TextThatIsNotUtf8InALibraryFailsTheWholeRecord) {
    norv::TelemetryEventLog record;
    // Points into the record, so libraries added through it belong to the record, and the same
    // block can be serialized alone further down.
    auto* process = record.mutable_norv()->mutable_process();
    process->add_loaded_libraries()->set_name("libc.dylib");
    // C0 never occurs in valid UTF-8. The good library before it shows that one bad name among
    // several is enough.
    process->add_loaded_libraries()->set_name("bad\xC0");
    std::string bytes;
    {
        // The catcher lives only in this block, because all catchers share one list of lines: its
        // destructor empties the list and puts the former handler back before the next catcher
        // starts. Serializing logs the name but still yields the bytes.
        const ecs_test::RuntimeLogCatcher log;
        bytes = record.SerializeAsString();
        EXPECT_NE(log.text().find("ecs.norv.v1.Executable.name"), std::string::npos);
    }
    const ecs_test::RuntimeLogCatcher log;
    norv::Process alone;
    // The process block is tried by itself first, so the failure is seen at its own level as well
    // as from the outermost record.
    EXPECT_FALSE(alone.ParseFromString(process->SerializeAsString()));
    norv::TelemetryEventLog parsed;
    // The bad text sits several levels down, under norv, process and the library list; the failure
    // is passed up through each of them.
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    EXPECT_NE(log.text().find("ecs.norv.v1.Executable.name"), std::string::npos) << log.text();
}

TEST(EcsRecordWire, RecordsWithoutTimestampAndVersionAreInitialised) {
    norv::IncidentIndicatorLog indicator;
    indicator.mutable_norv()->set_severity("Warning");
    norv::IncidentIndicatorLog parsed;
    // Only the severity travels. A missing timestamp or version neither fails the parse nor leaves
    // the record uninitialized, and both stay absent instead of being filled with defaults.
    ASSERT_TRUE(parsed.ParseFromString(indicator.SerializeAsString()));
    EXPECT_TRUE(parsed.IsInitialized());
    EXPECT_FALSE(parsed.has_timestamp());
    EXPECT_FALSE(parsed.has_ecs());
    EXPECT_EQ(parsed.norv().severity(), "Warning");

    // Clearing deletes timestamp and ecs and keeps the optional sub-messages allocated.
    norv::TelemetryEventLog record;
    record.mutable_timestamp()->set_seconds(5);
    record.mutable_ecs()->set_version("8.0.0");
    // The address is kept for comparison after the clearing; the next line fills the same object.
    const auto* host = record.mutable_host();
    record.mutable_host()->set_name("mac");
    record.Clear();
    EXPECT_FALSE(record.has_timestamp());
    EXPECT_FALSE(record.has_ecs());
    EXPECT_FALSE(record.has_host());
    EXPECT_EQ(record.ByteSizeLong(), 0u);
    // This must follow the check that the host is absent, since asking for the mutable host makes
    // it present again.
    EXPECT_EQ(record.mutable_host(), host);
    // The object is the old one, but the name "mac" must be gone from it.
    EXPECT_FALSE(record.host().has_name());
}

// The deprecated first_seen is reached through reflection only, so that no code of ours calls
// its accessors: it travels as field 18 like any other.
TEST(EcsRecordWire, DeprecatedFirstSeenStillTravels) {
    norv::Process process;
    // The lookup goes by name at run time, so a renamed or removed field would give null here, not
    // a compile error; the ASSERT stops before it is used.
    const auto* field = norv::Process::descriptor()->FindFieldByName("first_seen");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->options().deprecated());
    auto* reflection = process.GetReflection();
    // Reflection returns the plain base type, so the seconds are set through that message's own
    // descriptor and reflection as well.
    auto* seen = reflection->MutableMessage(&process, field);
    seen->GetReflection()->SetInt64(seen, seen->GetDescriptor()->FindFieldByName("seconds"), 3);
    // 92 01 is field 18 (18 * 8 + 2 = 146), followed by length 2 and 08 03, the seconds.
    EXPECT_EQ(hexOfBytes(process.SerializeAsString()), "92 01 02 08 03");
    norv::Process parsed;
    ASSERT_TRUE(parsed.ParseFromString(process.SerializeAsString()));
    // The reflection object belongs to the type and not to one message, so the one obtained from
    // the first process serves the parsed one too.
    EXPECT_TRUE(reflection->HasField(parsed, field));
}

}  // namespace

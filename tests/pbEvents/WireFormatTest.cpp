// Batches on the wire: what the generated code writes must read the same in protoc (an outside
// reader working from the schema file alone), and what protoc writes must read in our code.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "pbEvents/pbEvents.pb.h"
#include "support/TestPaths.h"
#include "support/Protoc.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using test_support::readFile;
using test_support::runProtoc;

const std::string kDecode = "--decode=pbEvents.EventLog";
const std::string kEncode = "--encode=pbEvents.EventLog";

// Two digits make one byte and zero bytes are kept: "0a00" gives 0x0A, 0x00. A last unpaired digit
// is dropped, and a pair that doesn't start with a hex digit makes stoi throw.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// With the indentation gone, a line matches at whatever depth it was printed. The set also forgets
// order and repeats, so callers can ask only whether a line was printed at all.
std::unordered_set<std::string> trimmedLines(const std::string& text) {
    std::unordered_set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // For a line that is empty or all spaces the search gives npos, and substr would throw.
        // The clamp to the line's size yields an empty string instead.
        lines.insert(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    }
    return lines;
}

// Gives every field it reaches a value of its own (signed fields negative, so that their
// ten-byte encoding is on the wire too) and notes the line protoc should print for it. A oneof
// gets the member chosen by `round`, so that a few rounds reach every member.
class Filler {
public:
    // Recurses through fillField() into submessages with the same round. Nothing limits the depth,
    // so the members chosen must not lead back to a message type that encloses them.
    void fill(Message& message, int round) {
        const auto* descriptor = message.GetDescriptor();
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            const auto* oneof = field->real_containing_oneof();
            // With three members, rounds 0, 1 and 2 take each in turn; with two, round 2 takes the
            // first again. Only one member may be set, since setting a second would clear the
            // first while its expected line stayed in the list.
            if (oneof == nullptr || oneof->field(round % oneof->field_count()) == field) {
                fillField(message, *field, round);
            }
        }
    }

    void fillField(Message& message, const FieldDescriptor& field, int round) {
        const auto* r = message.GetReflection();
        const bool repeated = field.is_repeated();
        // The counter runs on across calls and nested messages, so numbers and strings of the same
        // field differ from record to record. A value that ended up in another field would not
        // match its expected line.
        const int n = ++counter_;
        std::string text;
        switch (field.cpp_type()) {
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // A submessage adds no expected line itself, only its fields do. Asking for the
                // mutable message also marks it as present, even if it has no fields to fill.
                fill(repeated ? *r->AddMessage(&message, &field)
                              : *r->MutableMessage(&message, &field),
                     round);
                return;
            case FieldDescriptor::CPPTYPE_INT32:
                // The reflection setters are split: Set on a repeated field, or Add on a singular
                // one, is a fatal error in protobuf. A repeated field gets one entry per visit.
                repeated ? r->AddInt32(&message, &field, -n) : r->SetInt32(&message, &field, -n);
                text = std::to_string(-n);
                break;
            case FieldDescriptor::CPPTYPE_INT64: {
                // Widened before the shift, so the value lies outside 32 bits: n = 1 gives
                // -8589934592. A reader that kept just the low half would print something else.
                const int64_t v = -(int64_t{n} << 33);
                repeated ? r->AddInt64(&message, &field, v) : r->SetInt64(&message, &field, v);
                text = std::to_string(v);
                break;
            }
            case FieldDescriptor::CPPTYPE_UINT32:
                repeated ? r->AddUInt32(&message, &field, n) : r->SetUInt32(&message, &field, n);
                text = std::to_string(n);
                break;
            case FieldDescriptor::CPPTYPE_UINT64: {
                // Also beyond 32 bits: n = 1 gives 1099511627777.
                const uint64_t v = (uint64_t{1} << 40) + n;
                repeated ? r->AddUInt64(&message, &field, v) : r->SetUInt64(&message, &field, v);
                text = std::to_string(v);
                break;
            }
            case FieldDescriptor::CPPTYPE_BOOL:
                repeated ? r->AddBool(&message, &field, true) : r->SetBool(&message, &field, true);
                text = "true";
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                const std::string v = "v" + std::to_string(n);
                repeated ? r->AddString(&message, &field, v) : r->SetString(&message, &field, v);
                // The text format prints strings and bytes in quotes. The value is plain ASCII, so
                // no escapes need to be matched.
                text = '"' + v + '"';
                break;
            }
            // Enum, float and double fields end up here, so a schema that gains one fails until a
            // case with its printed form is added.
            default:
                ADD_FAILURE() << "no value for " << field.full_name();
                return;
        }
        expected_.push_back(field.name() + ": " + text);
    }

    const std::vector<std::string>& expectedLines() const { return expected_; }

private:
    int counter_ = 0;
    std::vector<std::string> expected_;
};

TEST(PbEventsWire, ProtocDecodesBatchSettingEveryMember) {
    pbEvents::EventLog log;
    Filler filler;
    filler.fill(log, 0);
    // Three rounds reach every member of the largest oneof inside a record.
    const auto& kinds = *pbEvents::Event::descriptor()->FindOneofByName("eventType");
    // fill() sets one member of each record, so every kind is filled directly here, three records
    // apiece. A oneof inside a record that grew to four members would need a fourth round.
    for (int k = 0; k < kinds.field_count(); ++k) {
        for (int round = 0; round < 3; ++round) {
            filler.fillField(*log.add_events(), *kinds.field(k), round);
        }
    }
    // The text names any required field that was left unset, which is clearer than a failure from
    // protoc later.
    ASSERT_TRUE(log.IsInitialized()) << log.InitializationErrorString();

    const auto printed = trimmedLines(runProtoc(kDecode, log.SerializeAsString()));
    size_t missing = 0;
    for (const auto& line : filler.expectedLines()) {
        // The count goes up for each missing line but only the first ten are reported: 25 missing
        // lines give ten messages and a final count of 25.
        if (printed.count(line) == 0 && ++missing <= 10) {
            ADD_FAILURE() << "protoc did not print: " << line;
        }
    }
    EXPECT_EQ(missing, 0u);
    // Submessages left no expected line of their own, so the kinds are looked for by how their
    // output opens: "name {" for a message, "name:" for a scalar.
    for (int k = 0; k < kinds.field_count(); ++k) {
        const auto* member = kinds.field(k);
        const std::string opening =
            member->message_type() != nullptr ? member->name() + " {" : member->name() + ":";
        const bool found = std::any_of(printed.begin(), printed.end(), [&](const auto& line) {
            return line.rfind(opening, 0) == 0;
        });
        EXPECT_TRUE(found) << "no record of kind " << member->name();
    }
}

TEST(PbEventsWire, ProtocEncodedTextBatchReadsInOurCode) {
    const auto text = readFile(test_support::dataPath("pbEvents/batch.txtpb"));
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(runProtoc(kEncode, text)));

    EXPECT_EQ(log.strings_size(), 7);
    EXPECT_EQ(log.strings(4), "curl https://example.org");
    // ASSERT rather than EXPECT where elements are indexed afterwards, because reading past the
    // end of a repeated field is not allowed.
    ASSERT_EQ(log.pathentries_size(), 3);
    EXPECT_EQ(log.pathentries(2).parentid(), 272u);
    EXPECT_EQ(log.pathentries(2).stringid(), 3u);
    EXPECT_EQ(log.minpathid(), 271);
    EXPECT_EQ(log.buildnumber(), 5767);
    EXPECT_EQ(log.eventsevaluatedwith().modulestagsversion(), 5);
    // Set to the empty string is not the same as absent: proto2 records presence, and it has to
    // survive the trip through protoc.
    EXPECT_TRUE(log.has_databaseid());
    EXPECT_EQ(log.databaseid(), "");
    EXPECT_TRUE(log.useprocessuniqueidentifier());
    EXPECT_EQ(log.bundleuuid(), fromHex("afca1b7e5ba94f5bb63551c5e74663e5"));

    ASSERT_EQ(log.events_size(), 15);
    const auto& time = log.events(0);
    ASSERT_EQ(time.eventType_case(), pbEvents::Event::kTimestamp);
    EXPECT_EQ(time.timestamp().timestamp().seconds(), 1700000000);
    EXPECT_EQ(time.timestamp().timestamp().nanos(), 123000);

    const auto& process = log.events(2).process();
    EXPECT_EQ(process.pid(), 501u);
    EXPECT_EQ(process.flags(), static_cast<uint32_t>(pbEvents::ProcessRecord::Compromised));
    // Negative and far outside 32 bits, so losing the high bits would show. The processId record
    // further down has to carry the same identifier.
    EXPECT_EQ(process.processuniqueidentifier(), -8070450532247928832LL);
    EXPECT_EQ(process.parentprocessuniqueidentifier(), 4096);
    EXPECT_FALSE(process.umid().has_sha1());
    EXPECT_EQ(process.umid().sha256().size(), 32u);
    EXPECT_EQ(process.userinfo().usernameid(), 4u);
    EXPECT_FALSE(process.has_stoppedat());
    EXPECT_EQ(log.events(3).processid().processuniqueidentifier(), -8070450532247928832LL);

    EXPECT_EQ(log.events(5).fileioreadwrite().count(), 3u);
    // Addresses are byte strings, so the comparison is with four bytes in order, not with an
    // integer whose byte order could matter.
    EXPECT_EQ(log.events(6).tcpv4().address(), fromHex("c0000201"));
    EXPECT_EQ(log.events(6).tcpv4().port(), 443u);

    const auto& dns = log.events(7).dnsrecord();
    ASSERT_EQ(dns.reply_size(), 2);
    EXPECT_EQ(dns.reply(0).ipreply().address_case(), pbEvents::DnsRecord::IpDnsReply::kAddressV4);
    EXPECT_FALSE(dns.reply(1).has_ipreply());
    EXPECT_EQ(dns.reply(1).stringreply().replyid(), 6u);

    EXPECT_EQ(log.events(8).alarmuuid().alarmuuid().size(), 16u);
    const auto& alarm = log.events(10).ruleactivatedalarmrecord();
    EXPECT_EQ(alarm.severity(), 85);
    EXPECT_FALSE(alarm.clouddata().has_umid());
    EXPECT_EQ(alarm.clouddata().reputation(), 7u);

    const auto& incident = log.events(11).reportincidentrecord();
    // The incident names its alarm by the same 16 bytes as the alarm record in event 8.
    EXPECT_EQ(incident.alarmtriggeredeventrecord().alarmuuid(),
              log.events(8).alarmuuid().alarmuuid());
    ASSERT_EQ(incident.actionparameter().parameter_case(),
              pbEvents::ActionParameterRecord::kGroupByTimeRecord);
    EXPECT_EQ(incident.actionparameter().groupbytimerecord().duration(), 300u);

    const auto& metadata = log.events(12).metadata();
    ASSERT_EQ(metadata.moduleTypeMedatada_case(), pbEvents::MetadataRecord::kMachoMetadata);
    EXPECT_EQ(metadata.tags_size(), 2);
    EXPECT_EQ(metadata.machometadata().machofilesignatureinfo().signercnid(1), 7u);

    // The older form of a time: present without its flag, which reads as its default. Its
    // accessors are marked deprecated, so readers of old batches silence the warning locally.
    const auto& legacy = log.events(13).timestamp();
    EXPECT_FALSE(legacy.has_timestamp());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(legacy.value(), 116444736000000000LL);
    EXPECT_FALSE(legacy.has_isnormal());
    EXPECT_FALSE(legacy.isnormal());
#pragma GCC diagnostic pop
    EXPECT_EQ(log.events(14).terminateprocess().opcode(), 2u);
}

TEST(PbEventsWire, SamplePbdFileDecodesWithProtoc) {
    const auto sample = readFile(test_support::dataPath("pbEvents/sample.pbd"));
    const auto printed = trimmedLines(runProtoc(kDecode, sample));
    for (const char* line :
         {"buildNumber: 5767", "startProcessRecord {", "count: 3", "groupByTimeRecord {",
          "duration: 300", "signerCnId: 7", "value: 116444736000000000", "terminateProcess {"}) {
        // The lines are a set, so 1 means printed at least once, however many records contain it.
        EXPECT_EQ(printed.count(line), 1u) << line;
    }

    // The sample is the text batch encoded; both must stay the same batch.
    pbEvents::EventLog fromSample;
    pbEvents::EventLog fromText;
    ASSERT_TRUE(fromSample.ParseFromString(sample));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        readFile(test_support::dataPath("pbEvents/batch.txtpb")), &fromText));
    // Compares field by field, not byte by byte, so an encoder that writes fields in another order
    // does not break this.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(fromSample, fromText));
}

TEST(PbEventsWire, LastMemberOfAOneofOnTheWireWins) {
    // A tag byte is the field number times 8 plus the wire type. 0a is field 1 with a length, here
    // 00 for empty; 12 is field 2 with length 02, holding 08 (field 1, varint) and the value 07.
    pbEvents::Event event;
    // timestamp {} then processId { pid: 7 }
    ASSERT_TRUE(
        event.ParseFromString(fromHex("0a00"
                                      "12020807")));
    EXPECT_EQ(event.eventType_case(), pbEvents::Event::kProcessId);
    EXPECT_FALSE(event.has_timestamp());
    EXPECT_EQ(event.processid().pid(), 7u);

    // The same two members the other way round.
    ASSERT_TRUE(
        event.ParseFromString(fromHex("12020807"
                                      "0a00")));
    // ParseFromString clears the message first, so nothing is left here from the previous parse.
    EXPECT_EQ(event.eventType_case(), pbEvents::Event::kTimestamp);
    EXPECT_FALSE(event.has_processid());

    // Inside a record: addressV4 192.0.2.1, then addressV6 ::1, then the port.
    pbEvents::IpAddress address;
    // 0a04 opens field 1 with four bytes, 1210 field 2 with sixteen, and 18 is field 3 as a
    // varint. bb03 carries seven bits a byte, lowest first: 0x3b + (3 << 7) = 59 + 384 = 443.
    ASSERT_TRUE(
        address.ParseFromString(fromHex("0a04c0000201"
                                        "121000000000000000000000000000000001"
                                        "18bb03")));
    // The port is outside the oneof, so reading it after the address leaves the address in place.
    EXPECT_EQ(address.address_case(), pbEvents::IpAddress::kAddressV6);
    EXPECT_EQ(address.addressv6(), fromHex("00000000000000000000000000000001"));
    EXPECT_EQ(address.port(), 443u);
}

TEST(PbEventsWire, RetiredKindReadsAsRecordWithoutMember) {
    // Field 5, a retired start-of-process kind, holding one varint field.
    pbEvents::Event event;
    // 2a is 5 * 8 + 2, field 5 with a length; its two bytes 0801 are field 1 with the value 1.
    ASSERT_TRUE(event.ParseFromString(fromHex("2a020801")));
    // Parsing succeeds, so code that switches on the kind has to expect this case in old batches.
    EXPECT_EQ(event.eventType_case(), pbEvents::Event::EVENTTYPE_NOT_SET);
    // The whole submessage counts as one unknown field, kept with the record rather than dropped.
    EXPECT_EQ(event.GetReflection()->GetUnknownFields(event).field_count(), 1);
}

TEST(PbEventsWire, RepeatedNumbersAreWrittenOnePerEntry) {
    // Not packed: older readers expect each tag as its own field-30 varint.
    pbEvents::MetadataRecord metadata;
    metadata.add_tags(1);
    metadata.add_tags(2);
    // Field 30 as a varint has the tag 30 * 8 = 240, which takes two bytes, f0 01, before each
    // value. Packed, the same list would be one field: f2 01 02 01 02.
    EXPECT_EQ(metadata.SerializeAsString(), fromHex("f00101"
                                                    "f00102"));
}

}  // namespace

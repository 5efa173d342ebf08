// The ECS field sets on the wire, against encodings written by hand from the wire format: zero
// values and empty sub-messages are present and written, fields go out in number order whatever
// their declaration order, unknown numbers and wrong wire types come back unchanged, and text
// that is not UTF-8 fails the parse. The field sets that the agent only carries behave exactly like
// the ones it fills, also nested in them.

#include <google/protobuf/arena.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ecs/v8/agent.pb.h"
#include "ecs/v8/cloud.pb.h"
#include "ecs/v8/code_signature.pb.h"
#include "ecs/v8/destination.pb.h"
#include "ecs/v8/ecs.pb.h"
#include "ecs/v8/email.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/pe.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/registry.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs/v8/source.pb.h"
#include "ecs/v8/threat.pb.h"
#include "ecs/v8/url.pb.h"
#include "ecs/v8/user.pb.h"
#include "ecs/v8/volume.pb.h"
#include "tests/ecs/EcsTestSupport.h"

namespace {

using ecs_test::bytesOfHex;
using ecs_test::hexOfBytes;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Each row pairs a message built through the generated setters with bytes typed by hand, so a
// changed field number or type in a schema shows up as a mismatch. The last two lists are dotted
// paths for hasPath: the first must be found after parsing the hex, the second must not. A new row
// needs its hex worked out from the schema; copying it from the serializer's output would check
// nothing.
const std::vector<ecs_test::GoldenEncoding>& fieldSetGoldens() {
    using namespace ecs::v8;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The lambdas capture nothing and build a fresh message at each call.
    static const std::vector<ecs_test::GoldenEncoding> table = {
        {"Host with an empty os",
         [] { return ecs_test::madeWith<Host>([](Host& m) { m.mutable_os(); }); },
         "8A 02 00",
         {"os"},
         {"os.name", "geo"}},
        {"Process with an empty end",
         [] { return ecs_test::madeWith<Process>([](Process& m) { m.mutable_end(); }); },
         "B2 02 00",
         {"end"},
         {"start", "parent"}},
        {"Process with an empty parent",
         [] { return ecs_test::madeWith<Process>([](Process& m) { m.mutable_parent(); }); },
         "9A 02 00",
         {"parent"},
         {"parent.pid", "end"}},
        {"Process parent's code signature is its field 9",
         [] {
             // 9A 02 is the two-byte tag of field 35 with a length-delimited payload (35 * 8 + 2 =
             // 282), then length 2, then 4A 00: field 9 (9 * 8 + 2 = 74) with length zero. The
             // absent path has no "parent." prefix, so it proves that the signature did not land
             // on the process itself.
             return ecs_test::madeWith<Process>(
                 [](Process& m) { m.mutable_parent()->mutable_code_signature(); });
         },
         "9A 02 02 4A 00",
         {"parent.code_signature"},
         {"code_signature"}},
        {"Event severity -1 takes ten bytes",
         [] { return ecs_test::madeWith<Event>([](Event& m) { m.set_severity(-1); }); },
         "68 FF FF FF FF FF FF FF FF FF 01",
         {"severity"},
         {"risk_score"}},
        {"Event severity 0 is written",
         [] { return ecs_test::madeWith<Event>([](Event& m) { m.set_severity(0); }); },
         "68 00",
         {"severity"},
         {}},
        {"Event category holding one empty text",
         [] { return ecs_test::madeWith<Event>([](Event& m) { m.add_category(""); }); },
         "12 00",
         {"category"},
         {"type"}},
        {"Volume writable false takes a two-byte tag",
         [] { return ecs_test::madeWith<Volume>([](Volume& m) { m.set_writable(false); }); },
         "80 01 00",
         {"writable"},
         {"removable"}},
        {"Volume size 2^63",
         [] {
             // The shift is done on an unsigned 64-bit one, since a plain int could not hold it. A
             // varint carries seven bits a byte, lowest first: nine bytes of 80 cover the 63 zero
             // bits, and the tenth byte, 01, is bit 63.
             return ecs_test::madeWith<Volume>(
                 [](Volume& m) { m.set_size(std::uint64_t{1} << 63); });
         },
         "68 80 80 80 80 80 80 80 80 80 01",
         {"size"},
         {}},
        {"Threat indicator holding an empty email",
         [] {
             // Asking for the email creates the indicator around it, so both levels become present
             // without any value: 2A 02 opens field 5 with two bytes, and 1A 00 is the empty field
             // 3 inside.
             return ecs_test::madeWith<Threat>(
                 [](Threat& m) { m.mutable_indicator()->mutable_email(); });
         },
         "2A 02 1A 00",
         {"indicator", "indicator.email"},
         {"indicator.email.address", "feed"}},
        {"Email filled to, from, to",
         [] {
             // Numbers decide the order between fields, insertion decides it within one list. The
             // sender is field 7 (3A) and goes first, then both recipients under field 14 (72) as
             // "a" and "c", although the sender was added between them.
             return ecs_test::madeWith<Email>([](Email& m) {
                 m.add_to()->set_address("a");
                 m.add_from()->set_address("b");
                 m.add_to()->set_address("c");
             });
         },
         "3A 03 0A 01 62 72 03 0A 01 61 72 03 0A 01 63",
         {"from", "to"},
         {"cc"}},
        {"Email attachment without a file",
         [] { return ecs_test::madeWith<Email>([](Email& m) { m.add_attachments(); }); },
         "0A 00",
         {"attachments"},
         {}},
        {"Hash set md5, sha1, sha256",
         [] {
             // The setters run in the reverse of the hash lengths, yet the bytes show sha1 as
             // field 1 (0A), sha256 as field 2 (12) and md5 as field 3 (1A). The one-letter values
             // 31, 32 and 6D make it visible which text went under which number.
             return ecs_test::madeWith<Hash>([](Hash& m) {
                 m.set_md5("m");
                 m.set_sha1("1");
                 m.set_sha256("2");
             });
         },
         "0A 01 31 12 01 32 1A 01 6D",
         {"md5", "sha1", "sha256"},
         {}},
        {"Agent set in declaration order goes out in number order",
         [] {
             // The build is set first and written last, because it is field 6: 32 03 wraps its own
             // field 1, 0A 01 6F. A different letter for each text means that two swapped numbers
             // would change the bytes.
             return ecs_test::madeWith<Agent>([](Agent& m) {
                 m.mutable_build()->set_original("o");
                 m.set_ephemeral_id("e");
                 m.set_name("n");
                 m.set_type("t");
                 m.set_version("v");
                 m.set_id("i");
             });
         },
         "0A 01 76 12 01 65 1A 01 69 22 01 6E 2A 01 74 32 03 0A 01 6F",
         {"version", "ephemeral_id", "id", "name", "type", "build.original"},
         {}},
        {"Pe company before architecture",
         [] {
             // The company is field 1 (0A) and the architecture field 5 (2A), so the setter order
             // is turned round on the wire.
             return ecs_test::madeWith<Pe>([](Pe& m) {
                 m.set_architecture("x");
                 m.set_company("c");
             });
         },
         "0A 01 63 2A 01 78",
         {"company", "architecture"},
         {"product"}},
        {"Code signature exists false",
         [] {
             // Presence is tracked apart from the value, so an explicit false is written as 08 00
             // while the two flags left alone stay absent.
             return ecs_test::madeWith<CodeSignature>(
                 [](CodeSignature& m) { m.set_exists(false); });
         },
         "08 00",
         {"exists"},
         {"trusted", "valid"}},
        {"File negative size and an empty hash",
         [] {
             // A negative value is sign-extended to 64 bits before it is cut into groups of seven,
             // which is why -2 takes ten bytes, from FE to 01. Its tag 98 01 is field 19; the hash
             // is field 34 (92 02) and follows it although it was touched first.
             return ecs_test::madeWith<File>([](File& m) {
                 m.mutable_hash();
                 m.set_size(-2);
             });
         },
         "98 01 FE FF FF FF FF FF FF FF FF 01 92 02 00",
         {"size", "hash"},
         {"hash.md5", "pe"}},
        {"Source port 0",
         [] { return ecs_test::madeWith<Source>([](Source& m) { m.set_port(0); }); },
         "28 00",
         {"port"},
         {"ip"}},
        {"Url path, port, query",
         [] {
             // Fields 7, 8 and 9 are set backwards. The port's tag 40 is 8 * 8 + 0, a varint, and
             // the 08 after it is the value; the two texts around it have length-delimited tags,
             // 3A and 4A.
             return ecs_test::madeWith<Url>([](Url& m) {
                 m.set_query("q");
                 m.set_port(8);
                 m.set_path("p");
             });
         },
         "3A 01 70 40 08 4A 01 71",
         {"path", "port", "query"},
         {"username"}},
        {"Registry with empty data",
         [] { return ecs_test::madeWith<Registry>([](Registry& m) { m.mutable_data(); }); },
         "2A 00",
         {"data"},
         {"data.type", "hive"}},
        {"User with an empty group and target",
         [] {
             // Both sub-messages are empty, so the encoding is two tags, fields 5 and 6, each with
             // length zero. The names are checked only by the path lists, after parsing.
             return ecs_test::madeWith<User>([](User& m) {
                 m.mutable_group();
                 m.mutable_target();
             });
         },
         "2A 00 32 00",
         {"target", "group"},
         {"group.name"}},
        {"Cloud region empty and machine without type",
         [] {
             // An empty text and an empty sub-message look alike on the wire, a tag and a zero
             // length; the schema alone tells the parser which of them 22 00 and 3A 00 are.
             return ecs_test::madeWith<Cloud>([](Cloud& m) {
                 m.set_region("");
                 m.mutable_machine();
             });
         },
         "22 00 3A 00",
         {"region", "machine"},
         {"machine.type"}},
        {"Ecs version empty",
         [] { return ecs_test::madeWith<Ecs>([](Ecs& m) { m.set_version(""); }); },
         "0A 00",
         {"version"},
         {}},
    };
    return table;
}

TEST(EcsFieldSetWire, GoldenEncodingsAndPresenceAfterParsing) {
    // Each row is checked in both directions: the built message must serialize to the hex, and the
    // hex must parse to an equal message that serializes to it again. A row whose hex does not
    // parse ends the walk, because the ASSERT returns from the helper; other mismatches are
    // reported under the row's name and the walk goes on.
    ecs_test::expectGoldenEncodings(fieldSetGoldens());
}

// This is the counterpart of the rows that write zero values: without a setter call nothing is
// written, not even a default.
TEST(EcsFieldSetWire, NewFieldSetsAreEmptyOnTheWire) {
    const ecs::v8::Agent agent;
    const ecs::v8::Ecs ecsVersion;
    const ecs::v8::Threat threat;
    const ecs::v8::Email email;
    // The four types differ, so they are visited through base-class pointers; the messages are
    // locals that outlive the loop.
    for (const Message* message :
         std::vector<const Message*>{&agent, &ecsVersion, &threat, &email}) {
        SCOPED_TRACE(message->GetDescriptor()->full_name());
        EXPECT_EQ(message->ByteSizeLong(), 0u);
        EXPECT_TRUE(message->IsInitialized());
    }
    // Never set is not the same as set to empty text, which the golden table expects as 0A 00.
    EXPECT_FALSE(ecsVersion.has_version());
}

TEST(EcsFieldSetWire, UnknownNumbersAndWrongWireTypesAreKeptAfterTheKnownFields) {
    // Most inputs put the unknown field first, so that the expected output shows it moved behind
    // the known one. In the File row C8 01 05 is field 25 with value 5, and 82 01 01 61 is the
    // known field 16. A known number with another wire type is treated the same way: 88 02 is
    // field 33 as a varint, whereas os would come as 8A 02. The prototypes are default instances,
    // which live as long as the program, so the rows can hold references to them.
    ecs_test::expectUnknownFieldsKept({
        {"File field 25 (a number the message skips)", ecs::v8::File::default_instance(),
         "C8 01 05 82 01 01 61", "82 01 01 61 C8 01 05", "size"},
        {"Threat.Software field 4 (the one gap)", ecs::v8::Threat_Software::default_instance(),
         "22 01 78 32 01 74", "32 01 74 22 01 78", "platforms"},
        {"Host field 33 as a varint is not os", ecs::v8::Host::default_instance(),
         "88 02 01 42 01 78", "42 01 78 88 02 01", "os"},
        {"Threat field 1 as a varint is no enrichment", ecs::v8::Threat::default_instance(),
         "08 05", "08 05", "enrichments"},
        {"Source port length-delimited", ecs::v8::Source::default_instance(), "2A 01 78 0A 01 61",
         "0A 01 61 2A 01 78", "port"},
        {"Volume field 17", ecs::v8::Volume::default_instance(), "88 01 07 80 01 01",
         "80 01 01 88 01 07", "removable"},
        {"Field 33 inside a process parent", ecs::v8::Process::default_instance(),
         "9A 02 04 8A 02 01 78", "9A 02 04 8A 02 01 78", "code_signature"},
    });
    // The last row's absent path looks only at the process itself, so the same bytes are parsed
    // once more to look inside the parent.
    ecs::v8::Process process;
    ASSERT_TRUE(process.ParseFromString(bytesOfHex("9A 02 04 8A 02 01 78")));
    EXPECT_FALSE(process.parent().has_code_signature());
    // Unknown fields are stored in the message in which they were met, so the count is taken on
    // the parent and not on the process.
    EXPECT_EQ(process.parent().GetReflection()->GetUnknownFields(process.parent()).field_count(),
              1);
}

TEST(EcsFieldSetWire, TextThatIsNotUtf8FailsTheParseAndIsNamedInTheLog) {
    struct Utf8Case {
        const char* name;
        // A default instance used only to create an empty message of the right type, so one loop
        // can serve all rows.
        const Message& prototype;
        const char* input;
        const char* fieldName;
    };
    // The bad texts are bad in different ways: FF and FE never occur in UTF-8, 80 is a
    // continuation byte with nothing before it, and C3 announces a second byte that 28 cannot be.
    // The first row holds a good element before the bad one, so one bad element is enough to fail.
    // The expected name is that of the innermost field with its own message type, not the path
    // that led to it.
    const std::vector<Utf8Case> cases = {
        {"one of two Related.ip elements", ecs::v8::Related::default_instance(),
         "1A 07 31 2E 32 2E 33 2E 34 1A 01 FF", "ecs.v8.Related.ip"},
        {"Host.mac", ecs::v8::Host::default_instance(), "32 02 C3 28", "ecs.v8.Host.mac"},
        {"Os.version inside a Host", ecs::v8::Host::default_instance(), "8A 02 03 1A 01 80",
         "ecs.v8.Os.version"},
        {"Threat.Software.platforms", ecs::v8::Threat::default_instance(), "32 03 1A 01 FF",
         "ecs.v8.Threat.Software.platforms"},
        {"Email.Address.address", ecs::v8::Email::default_instance(), "72 03 0A 01 FE",
         "ecs.v8.Email.Address.address"},
        {"Geo.location inside a Host", ecs::v8::Host::default_instance(), "92 02 03 32 01 FF",
         "ecs.v8.Geo.location"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catcher for each case: the collected lines are shared by all catchers and emptied
        // by the destructor, so a name logged for one case cannot satisfy the search of the next.
        const ecs_test::RuntimeLogCatcher log;
        std::unique_ptr<Message> parsed(c.prototype.New());
        EXPECT_FALSE(parsed->ParseFromString(bytesOfHex(c.input)));
        EXPECT_NE(log.text().find(c.fieldName), std::string::npos) << log.text();
        // The runtime's message also says which direction failed; the write below is told apart by
        // the word "serializing".
        EXPECT_NE(log.text().find("parsing"), std::string::npos) << log.text();
    }
    // Writing such text is no failure: it is logged and written as it is.
    const ecs_test::RuntimeLogCatcher log;
    ecs::v8::Related related;
    related.add_ip("1.2.3.4");
    related.add_ip("\xFF");
    // These are the very bytes that the first row above could not parse, so a message can write
    // what its own type refuses to read.
    EXPECT_EQ(hexOfBytes(related.SerializeAsString()), "1A 07 31 2E 32 2E 33 2E 34 1A 01 FF");
    EXPECT_NE(log.text().find("ecs.v8.Related.ip"), std::string::npos);
    EXPECT_NE(log.text().find("serializing"), std::string::npos);
    // Text that is valid but no address is the consumer's business.
    EXPECT_TRUE(related.ParseFromString(bytesOfHex("1A 02 6E 6F")));
}

// Host and Source are filled by the builders; Geo and As are only carried. Parsing, merging,
// copying, clearing and arenas cross from the one to the other unchanged.
TEST(EcsFieldSetWire, CarriedFieldSetsNestedInFilledOnesBehaveAlike) {
    // The input has field 34 twice with field 8 between them, so the merge does not depend on the
    // two occurrences being adjacent.
    ecs::v8::Host host;
    // Two geo occurrences merge into one, a second city name wins.
    ASSERT_TRUE(
        host.ParseFromString(bytesOfHex("92 02 03 0A 01 61 42 01 78 92 02 06 2A 01 62 0A 01 63")));
    EXPECT_EQ(host.geo().city_name(), "c");
    EXPECT_EQ(host.geo().country_name(), "b");
    // One geo comes out, six bytes long, behind field 8; inside it the city (0A) precedes the
    // country (2A), although the second occurrence had them the other way round.
    EXPECT_EQ(hexOfBytes(host.SerializeAsString()), "42 01 78 92 02 06 0A 01 63 2A 01 62");

    ecs::v8::Host other;
    other.mutable_geo()->set_region_name("r");
    // Setting an empty text makes the field present, and MergeFrom copies what is present. The
    // city "c" is therefore replaced by "", while the country, which was never set here, survives.
    other.mutable_geo()->set_city_name("");
    other.add_ip("10.0.0.1");
    host.MergeFrom(other);
    EXPECT_EQ(host.geo().city_name(), "");
    EXPECT_TRUE(host.geo().has_city_name());
    EXPECT_EQ(host.geo().country_name(), "b");
    EXPECT_EQ(host.geo().region_name(), "r");
    EXPECT_EQ(host.ip_size(), 1);

    // Clearing keeps the sub-message allocated: the next mutable access returns it again.
    const ecs::v8::Geo* geo = &host.geo();
    // The address was taken before this call and is only compared afterwards. The presence check
    // has to come before mutable_geo(), because that call makes the geo present again.
    host.Clear();
    EXPECT_FALSE(host.has_geo());
    EXPECT_EQ(host.ByteSizeLong(), 0u);
    EXPECT_EQ(host.mutable_geo(), geo);
    // The reused object must have been emptied too, or the old country "b" would show up again.
    EXPECT_FALSE(host.geo().has_country_name());

    // On an arena, and copied between the arena and the heap.
    google::protobuf::Arena arena;
    // The arena owns this message and what hangs below it, so nothing here deletes it; the pointer
    // is good for as long as the arena lives.
    auto* source = google::protobuf::Arena::CreateMessage<ecs::v8::Source>(&arena);
    source->set_ip("192.0.2.1");
    source->mutable_as()->set_number(-64500);
    source->mutable_as()->mutable_organization()->set_name("org");
    source->mutable_geo()->set_location("1,2");
    // Sub-messages created on demand are placed on their parent's arena.
    EXPECT_EQ(source->as().GetArena(), &arena);
    ecs::v8::Source heap;
    // The target has no arena, so this is a deep copy on the heap.
    heap.CopyFrom(*source);
    EXPECT_TRUE(MessageDifferencer::Equals(heap, *source));
    // The wire carries numbers and no type names, so a Destination can read the bytes of a Source;
    // the number and the organization come out right only if both types give them the same field
    // numbers.
    ecs::v8::Destination destination;
    ASSERT_TRUE(destination.ParseFromString(source->SerializeAsString()));
    EXPECT_EQ(destination.as().organization().name(), "org");
    EXPECT_EQ(destination.as().number(), -64500);
    EXPECT_EQ(destination.SerializeAsString(), heap.SerializeAsString());

    // A filled Hash inside a carried Email attachment.
    ecs::v8::Email email;
    // Points into the email and is used only while the attachment is there.
    auto* file = email.add_attachments()->mutable_file();
    file->mutable_hash()->set_sha256("ab");
    file->set_size(0);
    ecs::v8::Email twice;
    twice.MergeFrom(email);
    twice.MergeFrom(email);
    // Merging appends list elements without looking for duplicates, 1 + 1 = 2. It is an ASSERT
    // because the next lines read index 1.
    ASSERT_EQ(twice.attachments_size(), 2);
    EXPECT_EQ(twice.attachments(1).file().hash().sha256(), "ab");
    // The size was set to 0 explicitly, so it must still count as present after the merge.
    EXPECT_TRUE(twice.attachments(1).file().has_size());
    ecs::v8::Email parsed;
    ASSERT_TRUE(parsed.ParseFromString(twice.SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, twice));
}

}  // namespace

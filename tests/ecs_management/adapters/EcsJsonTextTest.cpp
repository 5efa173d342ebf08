// The JSON writer of the triggering event, held to protobuf's own MessageToJsonString: on
// every ASCII character, on numbers at their edges, on timestamps across RFC 3339's range,
// and on whole records of random content filled by reflection. Where the writer leaves a
// message to protobuf, jsonValueFrom must still give protobuf's text.

#include "ecs_management/adapters/EcsJsonText.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The reference side of each comparison, with protobuf's default print options. A failed
// conversion is recorded against the test but does not stop it, so the text returned then is
// whatever protobuf had put in the string. Messages protobuf refuses must not come through here;
// the timestamp past the range calls MessageToJsonString itself for that reason.
std::string protobufJson(const Message& message) {
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
    return json;
}

// The writer's text, or "(left to protobuf)".
std::string writerJson(const Message& message) {
    std::string json;
    // The marker cannot equal the JSON of a record, which starts with a brace. So a message the
    // writer turns down fails a comparison with protobufJson instead of passing unnoticed, and
    // tests that allow a refusal compare with this same text.
    return ecs_management::adapters::writeEcsJsonText(message, json) ? json : "(left to protobuf)";
}

// Protobuf's output is the expected value, so no table of escapes is kept here that could drift
// from the library.
TEST(EcsJsonText, EveryAsciiCharacterAsProtobufEscapesIt) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) {
        ecs::v8::Process process;
        // The count constructor keeps the character when it is NUL, where a C string would end.
        // The "x" after it shows that the text goes on past an escaped or zero character.
        process.set_name(std::string(1, static_cast<char>(c)) + "x");
        EXPECT_EQ(writerJson(process), protobufJson(process)) << "character " << c;
        all += static_cast<char>(c);
    }
    // All 128 characters in one text, through a singular and a repeated field, so that
    // neighbouring escapes and plain characters meet in both kinds of string output.
    ecs::v8::Process process;
    process.set_name(all);
    process.add_args(all);
    EXPECT_EQ(writerJson(process), protobufJson(process));
}

// Each character, and a byte beyond ASCII, at every place of a text longer than two blocks
// of sixteen that the writer looks at together, and the text's tail.
TEST(EcsJsonText, EveryCharacterAtEveryPlaceOfALongText) {
    // The bound takes in 0x80, the one value here beyond ASCII; 0 to 0x7F must be written and 0x80
    // must be refused.
    for (int c = 0; c < 0x81; ++c) {
        // Forty characters make two blocks of sixteen, places 0 to 15 and 16 to 31, and a tail of
        // eight, places 32 to 39. A special character missed at the edge of a block or in the tail
        // shows as a mismatch at that place.
        for (std::size_t place = 0; place < 40; ++place) {
            std::string text(40, 'a');
            text[place] = static_cast<char>(c);
            ecs::v8::Process process;
            process.set_name(text);
            if (c < 0x80) {
                ASSERT_EQ(writerJson(process), protobufJson(process))
                    << "character " << c << " at " << place;
            } else {
                // Protobuf's text is not asked for here: a lone 0x80 is not valid UTF-8, so the
                // refusal itself is what is checked.
                ASSERT_EQ(writerJson(process), "(left to protobuf)") << "at " << place;
            }
        }
    }
}

// The text grows past the room first made for it (twice the message's bytes) where escapes
// lengthen it, at the start, the middle or the end of a long text, and lands after what the
// caller's string held.
TEST(EcsJsonText, EscapesBeyondTheFirstRoomAndAfterWhatTheStringHeld) {
    const std::string controls(3000, '\x01');
    const std::vector<std::string> texts{controls,
                                         controls + std::string(3000, 'a'),
                                         std::string(3000, 'a') + controls,
                                         std::string(2000, 'a') + "<\"\\>" + controls + "\n",
                                         std::string(5000, 'a'),
                                         ""};
    for (const std::string& text : texts) {
        ecs::v8::Process process;
        process.set_name(text);
        process.add_args(text);
        process.set_pid(7);
        const std::string expected = protobufJson(process);
        // The string starts with text of its own, so the writer must append, and must keep that
        // text when the string grows and its storage moves.
        std::string json = "held";
        ASSERT_TRUE(ecs_management::adapters::writeEcsJsonText(process, json)) << text.size();
        EXPECT_EQ(json, "held" + expected) << text.size();
    }
}

TEST(EcsJsonText, NumbersAtTheirEdges) {
    // The limits of both integer widths and the values around zero, where the sign and the number
    // of digits change. The most negative 64-bit value has no positive counterpart, so a writer
    // that negates before it prints must treat it apart.
    const std::vector<std::int64_t> integers{0,
                                             1,
                                             -1,
                                             std::numeric_limits<std::int32_t>::max(),
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t value : integers) {
        ecs::v8::Process process;
        process.set_pid(value);
        process.set_args_count(value);
        EXPECT_EQ(writerJson(process), protobufJson(process)) << value;
    }
    // Both zeros, fractions that do and do not end in binary, magnitudes that call for an
    // exponent, the smallest subnormal and the largest finite double.
    const std::vector<double> doubles{0.0,
                                      -0.0,
                                      0.1,
                                      0.5,
                                      55.0,
                                      1.0 / 3.0,
                                      123456789.123,
                                      1e21,
                                      1e-7,
                                      5e-324,
                                      std::numeric_limits<double>::max(),
                                      -2.5e-300};
    for (const double value : doubles) {
        ecs::norv::v1::NimbraFindings findings;
        findings.set_popularity(value);
        EXPECT_EQ(writerJson(findings), protobufJson(findings)) << value;
        // The largest double is no float: that infinity is left to protobuf (below).
        if (std::isfinite(static_cast<float>(value))) {
            // The same values as floats. 5e-324 is too small for one and becomes 0, and -2.5e-300
            // becomes -0, so the float path meets both signs of zero as well.
            ecs::v8::Event event;
            event.set_risk_score(static_cast<float>(value));
            EXPECT_EQ(writerJson(event), protobufJson(event)) << value;
        }
    }
}

// Random bit patterns of both widths, as protobuf's own number writer gives them.
TEST(EcsJsonText, RandomNumbersAsProtobufWritesThem) {
    // The fixed seed gives the same 8000 patterns on each run, so a value that fails once fails
    // again.
    std::mt19937_64 random(7);
    for (int i = 0; i < 8000; ++i) {
        std::uint64_t bits = random();
        // Every eighth value with no exponent: the subnormal ones.
        if (i % 8 == 0) {
            // The first mask clears bits 52 to 62, the exponent of a double, and keeps sign and
            // fraction. The second serves the float taken from bit 17 upwards: shifted by 17,
            // 0x807FFFFF clears bits 40 to 47 of the word, which become the float's exponent bits
            // 23 to 30, and 0x1FFFF keeps the low bits below it. Multiples of sixteen, such as i =
            // 16, use the first mask; i = 8 or 24 use the second.
            bits &= i % 16 == 0 ? 0x800FFFFFFFFFFFFFULL : 0xFFFFFFFF807FFFFFULL << 17 | 0x1FFFFULL;
        }
        double wide = 0;
        // The bytes are copied because the pattern itself is to become the number; a cast would
        // convert the integer's value instead.
        std::memcpy(&wide, &bits, sizeof wide);
        float narrow = 0;
        // Bits 17 to 48 of the word. The shift must stay the same as the one in the mask above, or
        // the cleared bits no longer line up with the float's exponent.
        const auto narrowBits = static_cast<std::uint32_t>(bits >> 17);
        std::memcpy(&narrow, &narrowBits, sizeof narrow);
        // Patterns with every exponent bit set are infinities or NaNs and are passed over, for the
        // two widths apart: a word can give a finite double and a float that is not, or the other
        // way round.
        if (std::isfinite(wide)) {
            ecs::norv::v1::NimbraFindings findings;
            findings.set_popularity(wide);
            ASSERT_EQ(writerJson(findings), protobufJson(findings)) << bits;
        }
        if (std::isfinite(narrow)) {
            ecs::v8::Event event;
            event.set_risk_score(narrow);
            ASSERT_EQ(writerJson(event), protobufJson(event)) << narrowBits;
        }
    }
}

// Numbers of few digits, as many as the type's decimal digits and one more, at every decimal
// exponent: where %g turns from the fixed form to the exponent form, and where the shorter
// form stops reading back.
TEST(EcsJsonText, NumbersOfFewAndManyDigitsAtEveryExponent) {
    // The exponents run past both ends of a double's range on purpose. With the digit 1, -330
    // reads as zero and is still compared, while 310 reads as infinity and is skipped below.
    for (int exponent = -330; exponent <= 310; ++exponent) {
        // Six and fifteen digits are what a float and a double hold in decimal without loss. The
        // texts of seven and sixteen digits are one beyond that, so the shorter form may read back
        // as another number.
        for (const char* digits : {"1", "-25", "12345", "123456", "1234567", "100000000000001",
                                   "123456789012345", "-1234567890123456"}) {
            const std::string text = std::string(digits) + "e" + std::to_string(exponent);
            const double wide = std::strtod(text.c_str(), nullptr);
            if (std::isfinite(wide)) {
                ecs::norv::v1::NimbraFindings findings;
                findings.set_popularity(wide);
                ASSERT_EQ(writerJson(findings), protobufJson(findings)) << text;
            }
            // Read from the text anew, not cast from the double, so that the decimal is rounded
            // once, straight to the nearest float. From about 1e39 on this is infinite while the
            // double above is still compared.
            const float narrow = std::strtof(text.c_str(), nullptr);
            if (std::isfinite(narrow)) {
                ecs::v8::Event event;
                event.set_risk_score(narrow);
                ASSERT_EQ(writerJson(event), protobufJson(event)) << text;
            }
        }
    }
}

TEST(EcsJsonText, TimestampsAcrossTheRange) {
    struct Row {
        std::int64_t seconds;
        std::int32_t nanos;
    };
    // The rows cover each length of the fraction: none, three digits, six, and nine both for a
    // full value and for a single nanosecond. Seconds -1 with 999999999 nanos is the last
    // nanosecond before 1970, as nanos count forward even from negative seconds. The two large
    // values are the first second of year 1 and the last of year 9999, and the final row is 29
    // February 2000.
    const std::vector<Row> rows{{0, 0},
                                {1700000000, 0},
                                {1700000000, 123000000},
                                {1700000000, 123456000},
                                {1700000000, 123456789},
                                {1700000000, 1},
                                {-1, 999999999},
                                {-62135596800, 0},
                                {253402300799, 999999999},
                                {951782400, 0}};
    for (const Row& row : rows) {
        ecs::v8::Event event;
        event.mutable_created()->set_seconds(row.seconds);
        event.mutable_created()->set_nanos(row.nanos);
        EXPECT_EQ(writerJson(event), protobufJson(event)) << row.seconds << " " << row.nanos;
    }
    std::mt19937_64 random(11);
    // Nanos drawn evenly almost always need nine digits, so the shorter fractions rest on the rows
    // above; what this loop adds is dates spread over the whole range.
    for (int i = 0; i < 5000; ++i) {
        ecs::v8::Event event;
        event.mutable_created()->set_seconds(
            std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(random));
        event.mutable_created()->set_nanos(
            std::uniform_int_distribution<std::int32_t>(0, 999999999)(random));
        ASSERT_EQ(writerJson(event), protobufJson(event)) << event.created().ShortDebugString();
    }
}

// Beyond what the writer knows, jsonValueFrom gives what protobuf gives, a failure included.
TEST(EcsJsonText, WhatTheWriterLeavesOutIsProtobufs) {
    ecs::v8::Process accented;
    // Valid UTF-8 for an accented letter, so protobuf can write it although the writer turns down
    // bytes beyond ASCII.
    accented.set_name("caf\xC3\xA9");
    ecs::norv::v1::NimbraFindings infinite;
    // JSON has no number for infinity; protobuf writes it as a quoted word.
    infinite.set_popularity(std::numeric_limits<double>::infinity());
    ecs::norv::v1::IncidentIndicatorLog withStruct;
    // The mutable calls alone make the nested messages present, so an empty data field is enough
    // for the writer to leave the whole record to protobuf.
    withStruct.mutable_norv()->mutable_triggering_event()->mutable_data();
    for (const Message* message : std::vector<const Message*>{&accented, &infinite, &withStruct}) {
        EXPECT_EQ(writerJson(*message), "(left to protobuf)");
        const auto value = ecs_management::adapters::jsonValueFrom(*message);
        ASSERT_TRUE(value);
        // The value carries the JSON as text in its string_value, not as a parsed structure.
        EXPECT_EQ(value->string_value(), protobufJson(*message));
    }
    ecs::v8::Event late;
    // One second past the last one of year 9999, which the timestamp rows still accept.
    late.mutable_created()->set_seconds(253402300800);
    std::string ignored;
    // Shows first that protobuf itself refuses this message, so the empty result from
    // jsonValueFrom is the same failure passed on.
    EXPECT_FALSE(google::protobuf::util::MessageToJsonString(late, &ignored).ok());
    EXPECT_FALSE(ecs_management::adapters::jsonValueFrom(late));
}

// Every field of a telemetry record, at random: ASCII texts, numbers of any size, repeated
// fields of zero to two elements, timestamps within the range, to a depth of six messages.
class RandomRecordFiller {
public:
    // One seed fixes every later draw, so the seed printed by a failing test is enough to build
    // its record again with the same standard library.
    explicit RandomRecordFiller(std::uint32_t seed) : random_(seed) {}

    // Works with set() in a recursion: this picks the fields and how many elements each gets,
    // set() writes one value, and a message field leads back here one level deeper.
    void fill(Message& message, int depth) {
        const Reflection* reflection = message.GetReflection();
        const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
        // Timestamps are handled before the general loop because random 64-bit seconds would
        // nearly all fall outside the range protobuf accepts, and the whole record would be
        // refused.
        if (descriptor->well_known_type() ==
            google::protobuf::Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
            // The cast needs the generated Timestamp class. That holds for the generated records;
            // the types the tests build at run time have no timestamp fields and must not gain one
            // without a change here.
            auto& time = static_cast<google::protobuf::Timestamp&>(message);
            time.set_seconds(pick(-62135596800, 253402300799));
            // The product is 0, 333333333, 666666666 or 999999999, so it stays below one second
            // and within 32 bits. The second draw makes zero more likely, five cases in eight, so
            // that timestamps without a fraction are common too.
            time.set_nanos(static_cast<std::int32_t>(pick(0, 3)) * 333333333 *
                           static_cast<std::int32_t>(pick(0, 1)));
            return;
        }
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            // About one field in three stays unset, which makes records differ in which fields
            // they carry as well as in their values.
            if (pick(0, 2) == 0) {
                continue;
            }
            const int count = field->is_repeated() ? static_cast<int>(pick(0, 2)) : 1;
            for (int n = 0; n < count; ++n) {
                set(message, reflection, field, depth);
            }
        }
    }

private:
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }

    // Zero to twelve characters, NUL and control characters included. Staying at or below 0x7F
    // matters: a single higher byte would leave the record to protobuf and make the text invalid
    // UTF-8.
    std::string text() {
        std::string value(static_cast<std::size_t>(pick(0, 12)), ' ');
        for (char& c : value) {
            c = static_cast<char>(pick(0, 0x7F));
        }
        return value;
    }

    // Mixes four kinds of finite number: small integers, thousandths, magnitudes far from one, and
    // fractions with many digits.
    double number() {
        switch (pick(0, 3)) {
            case 0:
                return static_cast<double>(pick(-1000, 1000));
            case 1:
                return static_cast<double>(pick(-1000000, 1000000)) / 1000.0;
            case 2:
                // At most 2^30 times 2^80, so 2^110, and at least 2^-80. Both lie within a float's
                // range, so the cast for float fields cannot give the infinity that the writer
                // leaves to protobuf.
                return std::ldexp(static_cast<double>(pick(1, 1 << 30)),
                                  static_cast<int>(pick(-80, 80)));
            default:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
        }
    }

    // Writes one value by the field's C++ type, not its wire type, so int32, sint32 and sfixed32
    // share a branch. A repeated field gains one element per call; a singular one is set.
    void set(Message& message, const Reflection* reflection, const FieldDescriptor* field,
             int depth) {
        const bool repeated = field->is_repeated();
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: {
                const auto value = static_cast<std::int32_t>(pick(INT32_MIN, INT32_MAX));
                repeated ? reflection->AddInt32(&message, field, value)
                         : reflection->SetInt32(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_UINT32: {
                const auto value = static_cast<std::uint32_t>(pick(0, UINT32_MAX));
                repeated ? reflection->AddUInt32(&message, field, value)
                         : reflection->SetUInt32(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_INT64: {
                const std::int64_t value = pick(INT64_MIN, INT64_MAX);
                repeated ? reflection->AddInt64(&message, field, value)
                         : reflection->SetInt64(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_UINT64: {
                // Drawn over the signed range and converted, which covers all unsigned values: -1
                // becomes 2^64 - 1.
                const auto value = static_cast<std::uint64_t>(pick(INT64_MIN, INT64_MAX));
                repeated ? reflection->AddUInt64(&message, field, value)
                         : reflection->SetUInt64(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_DOUBLE:
                repeated ? reflection->AddDouble(&message, field, number())
                         : reflection->SetDouble(&message, field, number());
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                repeated ? reflection->AddFloat(&message, field, static_cast<float>(number()))
                         : reflection->SetFloat(&message, field, static_cast<float>(number()));
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                repeated ? reflection->AddBool(&message, field, pick(0, 1) == 1)
                         : reflection->SetBool(&message, field, pick(0, 1) == 1);
                break;
            case FieldDescriptor::CPPTYPE_STRING:
                repeated ? reflection->AddString(&message, field, text())
                         : reflection->SetString(&message, field, text());
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Ends the recursion for types that contain themselves. At depth 6 the field is
                // not even created, so no empty message appears there.
                if (depth < 6) {
                    fill(repeated ? *reflection->AddMessage(&message, field)
                                  : *reflection->MutableMessage(&message, field),
                         depth + 1);
                }
                break;
            // Enum fields come here and stay unset.
            default:
                break;
        }
    }

    std::mt19937 random_;
};

TEST(EcsJsonText, RandomTelemetryRecordsAsProtobufWritesThem) {
    // Counts the records the writer took on itself, since a refusal is no failure for a single
    // record. At least 251 of the 300 must be written.
    int written = 0;
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        ecs::norv::v1::TelemetryEventLog record;
        RandomRecordFiller(seed).fill(record, 0);
        const std::string ours = writerJson(record);
        if (ours != "(left to protobuf)") {
            ++written;
            ASSERT_EQ(ours, protobufJson(record)) << "seed " << seed;
        }
    }
    // The records must reach the writer's own path, not only protobuf's.
    EXPECT_GT(written, 250);
}

// Each pool's types as that pool has them, though a pool made after one that went may get its
// descriptors' addresses: laid out once per thread by address, a later pool's field read under
// the earlier one's name. (Under AddressSanitizer freed memory is held back and the addresses
// are not given again; the optimised build shows the fault.)
TEST(EcsJsonText, TypesOfEachPoolAsItsOwn) {
    using google::protobuf::FieldDescriptorProto;
    for (int round = 0; round < 8; ++round) {
        google::protobuf::FileDescriptorProto file;
        file.set_name("ecs_json_text_pools.proto");
        file.set_package("ecs_json_text_pools");
        file.set_syntax("proto3");
        google::protobuf::DescriptorProto* type = file.add_message_type();
        type->set_name("Renamed");
        FieldDescriptorProto* field = type->add_field();
        // The name changes with the round, so the JSON key shows whose layout was used: in round 1
        // a kept layout would print the key of round 0.
        field->set_name("round_" + std::to_string(round));
        field->set_number(1);
        field->set_type(round % 2 == 0 ? FieldDescriptorProto::TYPE_STRING
                                       : FieldDescriptorProto::TYPE_INT64);
        field->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
        // The pool lives for one round. Message, factory and pool are destroyed in that order, the
        // reverse of their declaration, as each needs the next one until it is gone.
        auto pool = std::make_unique<google::protobuf::DescriptorPool>();
        const google::protobuf::FileDescriptor* built = pool->BuildFile(file);
        ASSERT_NE(built, nullptr);
        google::protobuf::DynamicMessageFactory factory(pool.get());
        const google::protobuf::Descriptor* descriptor = built->message_type(0);
        const std::unique_ptr<Message> message(factory.GetPrototype(descriptor)->New());
        if (round % 2 == 0) {
            message->GetReflection()->SetString(message.get(), descriptor->field(0), "text");
        } else {
            // The value is 1, 3, 5 or 7 here. It must not be zero, since a proto3 field without
            // presence is not serialised at its default and the name would not appear at all.
            message->GetReflection()->SetInt64(message.get(), descriptor->field(0), round);
        }
        EXPECT_EQ(writerJson(*message), protobufJson(*message)) << "round " << round;
    }
}

// Threads that write at once share the layouts of the generated types: each meets the fields
// of random records in its own order, and each text is protobuf's.
TEST(EcsJsonText, ThreadsWritingAtOnceAsProtobufWritesThem) {
    constexpr int kThreads = 6;
    constexpr std::uint32_t kRecords = 60;
    std::vector<ecs::norv::v1::TelemetryEventLog> records(kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        RandomRecordFiller(1000 + i).fill(records[i], 0);
    }
    // A start gate: each thread counts itself in and then spins until the count is zero, so that
    // all six meet the layouts at about the same time instead of one thread preparing them for the
    // rest.
    std::atomic<int> waiting{kThreads};
    std::vector<std::vector<std::string>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (std::uint32_t k = 0; k < kRecords; ++k) {
                // Each thread starts eleven records further on, thread 1 at record 11 and thread 5
                // at record 55, and wraps around, so the threads meet the fields in different
                // orders.
                const std::uint32_t i = (k + static_cast<std::uint32_t>(t) * 11) % kRecords;
                // No lock is needed: the outer vector has its full size before the threads start,
                // each thread appends to its own inner one, and the records are only read.
                written[static_cast<std::size_t>(t)].push_back(writerJson(records[i]));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int ours = 0;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        // Written once more with no other thread running. Records left to protobuf are compared as
        // well, so a thread that refuses a record another accepts is also found.
        const std::string alone = writerJson(records[i]);
        if (alone != "(left to protobuf)") {
            ++ours;
            ASSERT_EQ(alone, protobufJson(records[i])) << "record " << i;
        }
        for (int t = 0; t < kThreads; ++t) {
            // Turns the starting offset back to find where thread t put record i. For thread 5 and
            // record 3 this is (3 + 60 - 55) % 60 = 8, and that thread's ninth text was indeed
            // record (8 + 55) % 60 = 3. Adding kRecords first keeps the unsigned difference from
            // wrapping below zero.
            const std::uint32_t k =
                (i + kRecords - static_cast<std::uint32_t>(t) * 11 % kRecords) % kRecords;
            ASSERT_EQ(written[static_cast<std::size_t>(t)][k], alone)
                << "thread " << t << " record " << i;
        }
    }
    EXPECT_GT(ours, 40);
}

// The writer reads the serialised message: every scalar type, singular, repeated packed and
// repeated unpacked, and nested messages of the same type, in types made here (the records
// hold no zigzag or fixed-width numbers and no unpacked repeated numbers). The types number
// their fields from 1, up to 1024 (the last number the writer finds in a table) and from past
// it up to the highest number a field may have (which it searches for).
TEST(EcsJsonText, EveryWireFormAsProtobufWritesIt) {
    using google::protobuf::FieldDescriptorProto;
    google::protobuf::FileDescriptorProto file;
    file.set_name("ecs_json_text_wire_forms.proto");
    file.set_package("ecs_json_text_test");
    file.set_syntax("proto3");
    struct Numbering {
        const char* name;
        int first;
        int step;
    };
    // Each type gets 44 fields, fourteen scalar types in three forms and two message fields, so
    // the last number is the first plus 43 steps. TableEdge runs from 1024 - 989 = 35 to 1024.
    // Searched starts at 15911 and its next number is 12500911, which also steps over 19000 to
    // 19999, the numbers protobuf reserves.
    const std::vector<Numbering> numberings{
        {"WireForms", 1, 1},
        {"TableEdge", 1024 - 43 * 23, 23},
        {"Searched", FieldDescriptor::kMaxNumber - 43 * 12485000, 12485000}};
    for (const Numbering& numbering : numberings) {
        google::protobuf::DescriptorProto* type = file.add_message_type();
        type->set_name(numbering.name);
        int number = numbering.first;
        const auto addField = [&](FieldDescriptorProto::Type fieldType, bool repeated,
                                  bool packed) {
            FieldDescriptorProto* field = type->add_field();
            // The number in the middle and the letter after it put the JSON name's camel case to
            // the test: value_1_x is printed as value1X.
            field->set_name("value_" + std::to_string(number) + "_x");
            field->set_number(number);
            number += numbering.step;
            field->set_type(fieldType);
            field->set_label(repeated ? FieldDescriptorProto::LABEL_REPEATED
                                      : FieldDescriptorProto::LABEL_OPTIONAL);
            // In proto3 repeated numbers are packed unless the option says otherwise, so the
            // unpacked form has to be asked for. For strings and messages it makes no difference
            // on the wire.
            if (repeated && !packed) {
                field->mutable_options()->set_packed(false);
            }
            return field;
        };
        for (const FieldDescriptorProto::Type fieldType :
             {FieldDescriptorProto::TYPE_INT32, FieldDescriptorProto::TYPE_INT64,
              FieldDescriptorProto::TYPE_UINT32, FieldDescriptorProto::TYPE_UINT64,
              FieldDescriptorProto::TYPE_SINT32, FieldDescriptorProto::TYPE_SINT64,
              FieldDescriptorProto::TYPE_FIXED32, FieldDescriptorProto::TYPE_FIXED64,
              FieldDescriptorProto::TYPE_SFIXED32, FieldDescriptorProto::TYPE_SFIXED64,
              FieldDescriptorProto::TYPE_FLOAT, FieldDescriptorProto::TYPE_DOUBLE,
              FieldDescriptorProto::TYPE_BOOL, FieldDescriptorProto::TYPE_STRING}) {
            addField(fieldType, false, false);
            addField(fieldType, true, true);
            addField(fieldType, true, false);
        }
        const std::string self = std::string(".ecs_json_text_test.") + numbering.name;
        // The leading dot makes the name fully qualified. Each type contains itself, singular and
        // repeated, and the filler's depth limit is what keeps such messages finite.
        addField(FieldDescriptorProto::TYPE_MESSAGE, false, false)->set_type_name(self);
        addField(FieldDescriptorProto::TYPE_MESSAGE, true, false)->set_type_name(self);
    }
    // Holds the arithmetic of the numberings to the fields really added. Whoever adds or removes a
    // field form must change the 43 there and the index here together.
    ASSERT_EQ(file.message_type(1).field(43).number(), 1024);
    ASSERT_EQ(file.message_type(2).field(43).number(), FieldDescriptor::kMaxNumber);

    google::protobuf::DescriptorPool pool;
    const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
    ASSERT_NE(built, nullptr);
    google::protobuf::DynamicMessageFactory factory(&pool);
    for (int i = 0; i < built->message_type_count(); ++i) {
        const Message* prototype = factory.GetPrototype(built->message_type(i));
        int written = 0;
        for (std::uint32_t seed = 1; seed <= 200; ++seed) {
            const std::unique_ptr<Message> message(prototype->New());
            // Starting at depth 3 leaves three levels of nesting below the outer message, as set()
            // stops at depth 6; from 0 these types, which contain themselves, would grow far
            // larger.
            RandomRecordFiller(seed).fill(*message, 3);
            const std::string ours = writerJson(*message);
            if (ours != "(left to protobuf)") {
                ++written;
                ASSERT_EQ(ours, protobufJson(*message))
                    << built->message_type(i)->name() << " seed " << seed;
            }
        }
        // Counted per type, so that each of the three numberings has to reach the writer's own
        // path at least 151 times in 200.
        EXPECT_GT(written, 150) << built->message_type(i)->name();
    }
}

}  // namespace

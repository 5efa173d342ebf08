/*
 * Plays fixed call sequences into the streaming JSON writer and compares the finished text byte
 * for byte, from layout and escaping over numbers, times and identifiers to embedded documents.
 * The writer keeps state between calls: names and array elements are announced before their value,
 * and the writer then supplies commas, line breaks and indents. The last two tests turn to the
 * functions that write a whole tree, holding them against literal text and against nlohmann-json.
 */
#include "ETWMonitorCommon/Utility/JsonSerializer.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "support/LocaleGuard.h"

namespace {

// Lower case with hyphens, 36 characters. The expected text reuses it unchanged, so the writer has
// to print lower-case digits.
constexpr const char* kUuid = "0123abcd-89ab-cdef-0123-456789abcdef";

// The calls of the usual writing pattern: an object with a string and an array.
void writeSample(JsonSerializer& s) {
    s.beginObject();
    // The second argument is the length of the name, without the terminating zero.
    s.key("a", 1);
    s.value("x");
    s.key("b", 1);
    s.beginArray();
    // Needed before the first element as well; the comma appears only from the second element on.
    s.nextElement();
    s.raw("1");
    s.nextElement();
    s.raw("2");
    s.endArray();
    s.endObject();
}

// Fills the hash with first, first + 1 and so on. The cast wraps at 256: bytesFrom<8>(250) would
// hold 250 to 255, then 0 and 1.
template <std::size_t N>
StaticBufferHash<N> bytesFrom(std::uint8_t first) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return StaticBufferHash<N>(bytes);
}

}  // namespace

// The first constructor argument picks the layout: false breaks lines with CR LF, true keeps all
// on one line, and the space after a colon stays in both. The second is the indent for one level,
// so an element of an array inside an object gets it twice.
TEST(JsonSerializer, LayoutInBothModes) {
    JsonSerializer lines(false, "");
    writeSample(lines);
    EXPECT_EQ(lines.str(), "{\r\n\"a\": \"x\",\r\n\"b\": [\r\n1,\r\n2\r\n]\r\n}");

    JsonSerializer compact(true, "");
    writeSample(compact);
    EXPECT_EQ(compact.str(), "{\"a\": \"x\",\"b\": [1,2]}");
    EXPECT_EQ(compact.toString(), compact.str());

    JsonSerializer indented(false, "  ");
    writeSample(indented);
    EXPECT_EQ(indented.str(), "{\r\n  \"a\": \"x\",\r\n  \"b\": [\r\n    1,\r\n    2\r\n  ]\r\n}");

    // Empty containers close right behind their opening bracket, even with line breaks on, and
    // compact mode ignores the indent.
    for (bool compactMode : {true, false}) {
        JsonSerializer empty(compactMode, "  ");
        empty << ISerializer::beginArray;
        empty.nextElement();
        empty << ISerializer::beginObject << ISerializer::endObject;
        empty.nextElement();
        empty << ISerializer::beginArray << ISerializer::endArray << ISerializer::endArray;
        EXPECT_EQ(empty.str(), compactMode ? "[{},[]]" : "[\r\n  {},\r\n  []\r\n]");
    }
}

TEST(JsonSerializer, StringsAndMemberNamesAreEscaped) {
    JsonSerializer s(true, "");
    const std::string name = "na\"me\\";
    const std::string text = "q\"b\\t\t\x01/\xC3\xA9\x7F";
    s << ISerializer::beginObject;
    s.key(name.data(), name.size());
    s << text;
    // Wide text comes out as UTF-8: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC. The length 2
    // counts wide characters, not bytes.
    s.key(L"w\u00e9", 2);
    s.value(L"\u20ac");
    s << ISerializer::endObject;
    EXPECT_EQ(s.str(),
              "{\"na\\\"me\\\\\": \"q\\\"b\\\\t\\t\\u0001/\xC3\xA9\x7F\",\"w\xC3\xA9\": "
              "\"\xE2\x82\xAC\"}");
    // Reading the text back with another parser shows that the escapes restore the original bytes.
    const auto parsed = nlohmann::json::parse(s.str());
    EXPECT_EQ(parsed.at(name), text);
}

// A wrapped bool is written as the number 1, not as true. Infinities and NaN have no JSON form and
// become null. The largest 64-bit number must keep all 20 digits, which a detour through double
// would round.
TEST(JsonSerializer, WrappedValuesAndNonFiniteDoubles) {
    // A global locale with digit grouping must not reach the JSON text.
    LocaleGuard locale("en_US.UTF-8");
    JsonSerializer s(true, "");
    const int number = 1234567;
    const std::uint64_t large = 18446744073709551615ULL;
    const bool yes = true;
    const double half = 0.5;
    const double infinite = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto put = [&s](const ISerializer::ISerializableValue& v) {
        s.nextElement();
        s.value(v);
    };
    s << ISerializer::beginArray;
    put(ISerializer::WrappedValue<int>(number));
    put(ISerializer::WrappedValue<std::uint64_t>(large));
    put(ISerializer::WrappedValue<bool>(yes));
    put(ISerializer::WrappedValue<double>(half));
    put(ISerializer::WrappedValue<double>(infinite));
    put(ISerializer::WrappedValue<double>(-infinite));
    put(ISerializer::WrappedValue<double>(nan));
    s << ISerializer::endArray;
    EXPECT_EQ(s.str(), "[1234567,18446744073709551615,1,0.5,null,null,null]");
    EXPECT_EQ(ISerializer::WrappedValue<int>(number).toString(), "1234567");

    // A plain number goes the same way and chains.
    JsonSerializer numbers(true, "");
    numbers << ISerializer::beginArray;
    numbers.nextElement();
    // value() returns the serializer, so the next element can be announced in the same statement.
    numbers.value(std::numeric_limits<std::int32_t>::min()).nextElement();
    numbers.value(7);
    numbers << ISerializer::endArray;
    EXPECT_EQ(numbers.str(), "[-2147483648,7]");
}

// A tm of zeros and an empty optional both give null. Time points count microseconds since 1970:
// 1706745599999999 is one short of midnight on 1 February 2024 UTC, and the fraction is cut rather
// than rounded, so it still prints 23:59:59.
TEST(JsonSerializer, TimesUuidsAndHashes) {
    JsonSerializer s(true, "");
    const auto uuid = utils::uuidFromString(kUuid, 36);
    s << ISerializer::beginArray;
    s.nextElement();
    s.writeTime(std::tm{});
    s.nextElement();
    s.writeTime(std::optional<std::tm>());
    s.nextElement();
    s.writeTime(utils::toTm(utils::toTimePoint(1706745599000000), false));
    s.nextElement();
    s.writeTime(utils::toTimePoint(1706745599999999));
    // No nextElement() here: this call brings its own comma. writeUuidAndInt() below does need the
    // announcement, and writes a nested array of two.
    s.writeUuidElement(uuid);
    s.nextElement();
    s.writeUuidAndInt(uuid, -5);
    s << ISerializer::endArray;
    EXPECT_EQ(s.str(),
              std::string("[null,null,\"2024-01-31T23:59:59Z\",\"2024-01-31T23:59:59Z\",\"") +
                  kUuid + "\",[\"" + kUuid + "\",-5]]");

    JsonSerializer both(false, "");
    // The bytes 0 to 31 give 64 digits, in upper case unlike the uuids.
    writeHashOrNull(both, bytesFrom<32>(0));
    EXPECT_EQ(both.str(), "\"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\"");
}

TEST(JsonSerializer, EmbeddedDocumentsAndAppend) {
    JsonSerializer s(true, "");
    s << ISerializer::beginObject << ISerializer::key("doc");
    // The document is parsed and written anew, not copied: members are sorted by name, blanks go,
    // and doubles keep six significant digits, so 3.14159265 becomes 3.14159.
    s.json(R"({"b": "say \"hi\"", "a": [3.14159265, 1e300, 2.0, -0.0, 1234567.0]})");
    s << ISerializer::key("bad");
    EXPECT_THROW(
        {
            try {
                // A bare number is refused before it leaves any text, so the output still ends
                // after the colon of "bad".
                s.json("5");
            } catch (const JsonParserError& e) {
                EXPECT_STREQ(e.what(),
                             "A valid JSON document must be either an array or an object");
                // Thrown on so that EXPECT_THROW still sees the exception.
                throw;
            }
        },
        JsonParserError);
    EXPECT_EQ(
        s.str(),
        "{\"doc\": {\"a\":[3.14159,1e+300,2,-0,1.23457e+06],\"b\":\"say \\\"hi\\\"\"},\"bad\": ");

    JsonSerializer outer(true, "");
    outer << ISerializer::beginObject << ISerializer::key("a");
    JsonSerializer inner(true, "");
    inner << ISerializer::beginArray;
    inner.nextElement();
    inner.raw("1");
    // The open array comes along with the text: outer puts a comma before its next element and
    // closes an array it did not open itself.
    outer.append(inner);
    outer.nextElement();
    outer.raw("2");
    outer << ISerializer::endArray << ISerializer::endObject;
    EXPECT_EQ(outer.str(), "{\"a\": [1,2]}");

    EXPECT_EQ(outer.language(), nullptr);
    const JsonSerializer localised(Language::EN_US, true, "");
    ASSERT_NE(localised.language(), nullptr);
    EXPECT_EQ(*localised.language(), defaultLanguage());
}

TEST(JsonSerializer, CompactTextOfTrees) {
    auto doc = parseJsonText(R"({"z": null, "k\"ey": [true, false, "\u0001"], "a": {}})", true);
    EXPECT_EQ(toCompactJson(doc).str(), R"({"a":{},"k\"ey":[true,false,"\u0001"],"z":null})");
    auto nan = std::make_shared<JsonValue>(JsonValue::Double, 0);
    nan->setDouble(std::numeric_limits<double>::quiet_NaN());
    doc->asObject()->set("a", nan);
    EXPECT_EQ(toCompactJson(doc).str(), R"({"a":null,"k\"ey":[true,false,"\u0001"],"z":null})");
    // A null pointer gives empty text; the word null is kept for a JSON null node.
    EXPECT_EQ(toCompactJson(nullptr).str(), "");
}

// Without doubles (written with six digits here) and with valid UTF-8, the compact text
// is byte for byte what nlohmann-json writes: its objects are ordered by unsigned bytes
// too, and it escapes the same characters the same way. The documents outgrow the room
// the writer starts with, and the text is appended after what the caller already holds.
TEST(JsonSerializer, CompactTextAgreesWithNlohmann) {
    std::string everyByte;
    for (int c = 1; c < 0x80; ++c) {
        everyByte += static_cast<char>(c);
    }
    const nlohmann::json strings = {everyByte, std::string(1, '\0'),
                                    "caf\xC3\xA9 \xF0\x9F\x98\x80"};
    // A braced list whose elements are all pairs starting with a string becomes an object in
    // nlohmann-json, other lists become arrays. The smallest 64-bit integer is a subtraction
    // because its digits alone do not fit a long long literal.
    std::vector<nlohmann::json> documents = {
        strings,
        {{everyByte, strings}, {"", nullptr}, {"\xC3\xA9", true}, {"Z", false}, {"a", {}}},
        {-9223372036854775807LL - 1, 18446744073709551615ULL, 0, nlohmann::json::object(),
         nlohmann::json::array()},
    };
    nlohmann::json nested = "leaf";
    for (int depth = 0; depth < 100; ++depth) {
        // Each round adds an object and an array, so the leaf ends up 200 containers deep.
        nested = {{"level", {depth, nested}}};
    }
    documents.push_back(nested);
    // Each line feed takes two characters once escaped, so this text exceeds 10000 characters.
    documents.push_back(nlohmann::json::array({std::string(5000, '\n') + "x", everyByte}));

    for (const auto& document : documents) {
        const std::string expected = document.dump();
        std::string written = "held:";
        appendCompactJson(written, parseJsonText(expected, true).get());
        EXPECT_EQ(written, "held:" + expected);
    }
    // The streaming writer escapes strings and names the same way.
    JsonSerializer serializer(true, "");
    serializer.beginObject();
    serializer.key(everyByte.data(), everyByte.size());
    serializer.value(everyByte);
    serializer.endObject();
    // Put together from dumped strings, because the streaming writer has a space after the colon
    // and dump() has none.
    EXPECT_EQ(serializer.str(), "{" + nlohmann::json(everyByte).dump() + ": " +
                                    nlohmann::json(everyByte).dump() + "}");
}

/*
 * Checks the JSON tree: which C++ types a node converts to, how it refuses the others, and how
 * objects and arrays order, edit and export what they hold. Small factories build single nodes,
 * and parsed documents serve where lines or mixed kinds matter. A refused conversion throws a
 * JsonParserError that names the target type and carries the line of the node, not of the call.
 * The last test looks at the error types alone.
 */
#include "ETWMonitorCommon/Utility/JsonValue.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonTestSupport.h"

namespace {

// The kind is given at construction and the number follows through the setter that matches it.
std::shared_ptr<JsonValue> integer(std::int64_t v) {
    auto value = std::make_shared<JsonValue>(JsonValue::Integer, 0);
    value->setInt64(v);
    return value;
}

// A kind of its own, so that numbers above the signed 64-bit maximum are held exactly.
std::shared_ptr<JsonValue> unsignedInteger(std::uint64_t v) {
    auto value = std::make_shared<JsonValue>(JsonValue::Unsigned, 0);
    value->setUInt64(v);
    return value;
}

std::shared_ptr<JsonValue> real(double v) {
    auto value = std::make_shared<JsonValue>(JsonValue::Double, 0);
    value->setDouble(v);
    return value;
}

// Strings need their own node class: the JsonValue constructor refuses the string kind.
std::shared_ptr<JsonValue> text(const std::string& v) {
    return std::make_shared<JsonString>(0, v);
}

// For kinds that carry no further content, such as true and false.
std::shared_ptr<JsonValue> literal(std::uint32_t type) {
    return std::make_shared<JsonValue>(type, 0);
}

// Keeps the object's own iteration order, which is what the ordering tests compare.
std::vector<std::string> names(const JsonObject& object) {
    std::vector<std::string> out;
    for (const auto& member : object) {
        out.push_back(member.first);
    }
    return out;
}

// The 64-bit getters use these same messages, although the text speaks of int and unsigned int.
constexpr const char* kNotInt = "The value can not be converted to int type";
constexpr const char* kNotUnsigned = "The value can not be converted to unsigned int type";

}  // namespace

// Between integer kinds the getters wrap without an error: -1 reads as 18446744073709551615, and
// 4294967297, which is 2^32 + 1, reads as 1 in 32 bits. Doubles are cut toward zero, so 2.9 gives
// 2 and -2.9 gives -2.
TEST(JsonValue, NumericGettersFollowTheConversionRules) {
    // This number needs 63 bits and a double holds 53, so it rounds up to 2^63.
    EXPECT_EQ(integer(std::numeric_limits<std::int64_t>::max())->asDouble(), 9223372036854775808.0);
    EXPECT_EQ(unsignedInteger(18446744073709551615ULL)->asDouble(), 18446744073709551615.0);
    EXPECT_EQ(unsignedInteger(18446744073709551615ULL)->asInt64(), -1);
    EXPECT_EQ(integer(-1)->asUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(integer(4294967297)->asInt(), 1);
    EXPECT_EQ(integer(4294967297)->asUInt(), 1U);
    EXPECT_EQ(real(2.9)->asInt64(), 2);
    EXPECT_EQ(real(-2.9)->asInt64(), -2);
    // Accepted although negative, since cutting the fraction leaves 0; -1.0 is refused.
    EXPECT_EQ(real(-0.5)->asUInt64(), 0U);
    // Above the signed maximum but below 2^64, so the conversion must not pass through a signed
    // integer.
    EXPECT_EQ(real(1e19)->asUInt64(), 10000000000000000000ULL);
    EXPECT_EQ(integer(-7)->asDouble(), -7.0);
    EXPECT_TRUE(literal(JsonValue::True)->asBool());
    EXPECT_FALSE(literal(JsonValue::False)->asBool());
}

// Doubles that no integer of the target type holds are refused rather than converted
// with undefined behaviour.
TEST(JsonValue, DoublesOutsideTheIntegerRangeAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(test_support::jsonErrorMessage([&] { real(9223372036854775808.0)->asInt64(); }),
              kNotInt);
    // The next double below -2^63, as doubles of this size lie 2048 apart. -2^63 itself still
    // fits, which the last check of this test shows, while 2^63 is already too large.
    EXPECT_EQ(test_support::jsonErrorMessage([&] { real(-9223372036854777856.0)->asInt64(); }),
              kNotInt);
    EXPECT_EQ(test_support::jsonErrorMessage([&] { real(nan)->asInt(); }), kNotInt);
    EXPECT_EQ(test_support::jsonErrorMessage([&] { real(-1.0)->asUInt64(); }), kNotUnsigned);
    EXPECT_EQ(test_support::jsonErrorMessage([&] { real(18446744073709551616.0)->asUInt(); }),
              kNotUnsigned);
    EXPECT_EQ(real(-9223372036854775808.0)->asInt64(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonValue, WrongKindsThrowWithTheValuesLine) {
    const auto doc = parseJsonText("{\n\"n\": 1,\n\"s\": \"x\",\n\"z\": null}", true);
    const auto n = doc->asObject()->get("n");
    const auto s = doc->asObject()->get("s");
    const auto z = doc->asObject()->get("z");
    struct Case {
        std::function<void()> call;
        const char* message;
        std::uint64_t line;
    };
    // The calls capture the nodes by reference and run later, in the loop. std::as_const picks the
    // const overload of asObject().
    const Case cases[] = {
        {[&] { n->asBool(); }, "The value can not be converted to boolean type", 2},
        {[&] { n->asString(); }, "The value can not be converted to string type", 2},
        {[&] { s->asInt(); }, kNotInt, 3},
        {[&] { s->asUInt64(); }, kNotUnsigned, 3},
        {[&] { s->asDouble(); }, "The value can not be converted to double type", 3},
        {[&] { z->asInt64(); }, kNotInt, 4},
        {[&] { z->asArray(); }, "The value can not be converted to array type", 4},
        {[&] { std::as_const(*n).asObject(); }, "The value can not be converted to object type", 2},
        {[&] { doc->asArray(); }, "The value can not be converted to array type", 1},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const JsonParserError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.line(), c.line) << c.message;
            // A conversion error knows only the line, so the column is 0 and no context lines are
            // given.
            EXPECT_EQ(e.column(), 0U);
            EXPECT_TRUE(e.contextLines().empty());
        }
    }
    EXPECT_TRUE(literal(JsonValue::True)->isBool());
    EXPECT_TRUE(literal(JsonValue::False)->isBool());
    EXPECT_FALSE(literal(JsonValue::False)->isTrue());
    // asObject() gives the node itself, not a copy.
    EXPECT_EQ(doc->asObject(), doc.get());
}

// Text belongs to string values alone: a node of another kind neither holds nor takes it.
TEST(JsonValue, OnlyStringValuesHoldText) {
    EXPECT_THROW(JsonValue(JsonValue::String, 0), std::invalid_argument);
    const auto number = integer(7);
    // The refused call must leave the node as it was, with the value 7. text() on a number is no
    // error and gives an empty string, whereas asString() would throw.
    EXPECT_THROW(number->setString("seven"), std::logic_error);
    EXPECT_EQ(number->text(), "");
    EXPECT_EQ(number->asInt64(), 7);

    const auto parsed = parseJsonText(R"(["a parsed string, longer than fifteen", 1])", true);
    const auto element = parsed->asArray()->at(0);
    // at() hands out the node that the tree holds, so the change shows when the whole document is
    // written.
    element->setString("replaced");
    EXPECT_EQ(element->asString(), "replaced");
    EXPECT_EQ(parsed->asArray()->at(1)->text(), "");
    EXPECT_EQ(test_support::compact(parsed), R"(["replaced",1])");
}

TEST(JsonValue, ObjectOrderingAndCaseSensitivity) {
    // Names are ordered by bytes: K comes first as a prefix of the others, and KEY precedes Key
    // because 'E' (0x45) is below 'e' (0x65).
    JsonObject sensitive(0);
    EXPECT_TRUE(sensitive.insert("Key", integer(1)));
    EXPECT_TRUE(sensitive.insert("KEY", integer(2)));
    EXPECT_TRUE(sensitive.insert("\xC3\xA9", integer(3)));  // bytes above 0x7F sort last
    EXPECT_TRUE(sensitive.insert("K", integer(4)));
    EXPECT_EQ(names(sensitive), (std::vector<std::string>{"K", "KEY", "Key", "\xC3\xA9"}));
    // find() answers a miss with a null pointer, whereas get() throws.
    EXPECT_EQ(sensitive.find("key"), nullptr);

    // With case ignored, KEY counts as a duplicate of Key and is rejected; the first spelling
    // stays as the member's name.
    JsonObject insensitive(0, false);
    EXPECT_TRUE(insensitive.insert("Key", integer(1)));
    EXPECT_FALSE(insensitive.insert("KEY", integer(2)));
    EXPECT_EQ(insensitive.size(), 1U);
    EXPECT_EQ(insensitive.get("kEy")->asInt(), 1);
    // Upper-casing puts '_' (0x5F) after the letters of either case.
    EXPECT_TRUE(insensitive.insert("_", integer(3)));
    EXPECT_TRUE(insensitive.insert("b", integer(4)));
    EXPECT_EQ(names(insensitive), (std::vector<std::string>{"b", "Key", "_"}));
}

TEST(JsonValue, ObjectMemberEditing) {
    // insert() and set() both return true when the name is new. On a known name insert() keeps the
    // old value and set() replaces it. The 7 is the object's line, which the error for a missing
    // field reports.
    JsonObject object(7);
    EXPECT_TRUE(object.insert("a", integer(1)));
    EXPECT_FALSE(object.insert("a", integer(2)));
    EXPECT_EQ(object.get("a")->asInt(), 1);
    EXPECT_FALSE(object.set("a", integer(3)));
    EXPECT_EQ(object.get("a")->asInt(), 3);
    EXPECT_TRUE(object.set("b", integer(4)));

    // Renaming an absent member changes nothing and raises no error.
    object.renameMember("missing", "c");
    EXPECT_EQ(object.size(), 2U);
    object.renameMember("a", "c");
    EXPECT_EQ(names(object), (std::vector<std::string>{"b", "c"}));
    object.renameMember("c", "b");  // onto an existing name: the moved member is dropped
    EXPECT_EQ(object.size(), 1U);
    EXPECT_EQ(object.get("b")->asInt(), 4);

    EXPECT_TRUE(object.set("d", integer(5)));
    // erase() returns the position after the removed member, here d, or end() when the name is
    // absent.
    EXPECT_EQ(object.erase("b")->first, "d");
    EXPECT_EQ(object.erase("b"), object.end());

    JsonObject::Members unordered;
    unordered.emplace_back("b", integer(1));
    unordered.emplace_back("a", integer(2));
    // A ready list is not sorted by the constructor but refused when out of order. The swap below
    // moves names together with their values, so b still holds 1.
    EXPECT_THROW(JsonObject(0, true, unordered), std::invalid_argument);
    std::swap(unordered[0], unordered[1]);
    EXPECT_EQ(JsonObject(0, true, unordered).get("b")->asInt(), 1);

    try {
        object.get("gone");
        ADD_FAILURE();
    } catch (const JsonParserError& e) {
        EXPECT_STREQ(e.what(), "The requested field can not be found: gone");
        EXPECT_EQ(e.line(), 7U);
    }
}

TEST(JsonValue, ArrayAccessAndVectorConversions) {
    JsonArray array(0);
    array.add(integer(1));
    array.add(text("x"));
    array.add(integer(3));
    EXPECT_EQ(array.at(1)->asString(), "x");
    EXPECT_THROW(array.at(3), std::out_of_range);

    // Skip leaves out what does not convert, so 1 and 3 close up. ReturnEmpty gives up the whole
    // result over one such element, and Throw lets the element's own error through.
    EXPECT_EQ(array.toIntVector(JsonConversionPolicy::Skip), (std::vector<int>{1, 3}));
    EXPECT_EQ(array.toIntVector(42), (std::vector<int>{1, 3}));  // unknown policies skip
    EXPECT_TRUE(array.toIntVector(JsonConversionPolicy::ReturnEmpty).empty());
    EXPECT_EQ(
        test_support::jsonErrorMessage([&] { array.toIntVector(JsonConversionPolicy::Throw); }),
        kNotInt);
    EXPECT_EQ(array.toStringVector(JsonConversionPolicy::Skip), (std::vector<std::string>{"x"}));

    const auto doc = parseJsonText("[1, 2.5, 18446744073709551615, true, false]", true);
    const JsonArray& mixed = *doc->asArray();
    // Booleans do not count as numbers. 2.5 is cut to 2 and the largest unsigned number wraps to
    // -1, as with asInt64().
    EXPECT_EQ(mixed.toInt64Vector(JsonConversionPolicy::Skip),
              (std::vector<std::int64_t>{1, 2, -1}));
    EXPECT_EQ(mixed.toDoubleVector(JsonConversionPolicy::Skip),
              (std::vector<double>{1.0, 2.5, 18446744073709551615.0}));
    EXPECT_EQ(mixed.toBoolVector(JsonConversionPolicy::Skip), (std::vector<bool>{true, false}));
}

TEST(JsonParserError, ConstructorsAndJsonError) {
    // The cast names the constructor that takes a context. Without one the line is 0 and the
    // column the largest 64-bit number.
    const JsonParserError withoutContext(static_cast<const JsonParserErrorContext*>(nullptr), "m");
    EXPECT_EQ(withoutContext.line(), 0U);
    EXPECT_EQ(withoutContext.column(), std::numeric_limits<std::uint64_t>::max());

    // The length 8 keeps the text behind the embedded zero in the string, yet what() is read as a
    // C string and ends there.
    const JsonError error(std::string("cut\0here", 8));
    EXPECT_STREQ(error.what(), "cut");
    EXPECT_EQ(error.line(), 0U);
    EXPECT_EQ(error.column(), JsonParserError::kNoColumn);
    EXPECT_TRUE(error.contextLines().empty());
}

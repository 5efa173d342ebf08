/*
 * Values are read back in the ways a caller can: conversions, truth, positions, keys, comparison,
 * iteration and strings. Most tests parse a short text and query the result, while some build
 * values directly from C++ numbers and text. The last group hands raw document bytes to
 * from_buffer, first intact, then cut short, falsified or randomly damaged. It counts calls of the
 * release callback to prove when memory is given back, and it reads everything reachable so that a
 * memory checker can see an access outside the buffer.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/norvjson/Document.h"
#include "legacy/norvjson/NorvjsonTestSupport.h"
#include "support/LocaleGuard.h"

using norvjson::value;
using norvjson_test::documentBytes;
using norvjson_test::mallocCopy;
using norvjson_test::parse;
using norvjson_test::parseWide;

namespace {

// Not an expected result of any real conversion in the integer table, so seeing it means the
// getter fell back.
constexpr std::int32_t kIntFallback = -7;

// The two flags ask what the node is, the two numbers what it converts to. They can disagree: the
// text "42" is no integer node, yet both getters return 42.
struct IntegerCase {
    const char* name;
    const char* json;
    bool isInt;
    bool isInt64;
    std::int32_t asInt;
    std::int64_t asInt64;
};

class NorvjsonIntegers : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(NorvjsonIntegers, ConvertWithTheirRangeRules) {
    const IntegerCase& c = GetParam();
    const value v = parse(c.json);
    // Rows that expect the fallback would also pass after a failed parse, so that case is ruled
    // out first.
    ASSERT_FALSE(v.is_undefined()) << c.json;
    EXPECT_EQ(v.is_int(), c.isInt);
    EXPECT_EQ(v.is_int64(), c.isInt64);
    EXPECT_EQ(v.get_int(kIntFallback), c.asInt);
    EXPECT_EQ(v.get_int64(kIntFallback), c.asInt64);
}

// A number node counts as int from -2147483648 up to 4294967295, and the upper half wraps, so
// 4294967295 reads as -1. The next number, 4294967296, gives the fallback. The same digits as text
// skip that range check and keep only the low 32 bits, which are 0. Text must be used up entirely,
// so "42x" and "" fall back.
INSTANTIATE_TEST_SUITE_P(
    Table, NorvjsonIntegers,
    ::testing::Values(
        IntegerCase{"Uint32Max", "4294967295", true, true, -1, 4294967295},
        IntegerCase{"Uint32MaxPlusOne", "4294967296", false, true, kIntFallback, 4294967296},
        IntegerCase{"Int32MinMinusOne", "-2147483649", false, true, kIntFallback, -2147483649},
        IntegerCase{"Int32Min", "-2147483648", true, true, INT32_MIN, -2147483648},
        IntegerCase{"TextTruncatedWithoutRangeCheck", "\"4294967296\"", false, false, 0,
                    4294967296},
        IntegerCase{"Text", "\"42\"", false, false, 42, 42},
        IntegerCase{"TextWithTrailingLetter", "\"42x\"", false, false, kIntFallback, kIntFallback},
        IntegerCase{"EmptyText", "\"\"", false, false, kIntFallback, kIntFallback},
        IntegerCase{"DoubleNode", "1.5", false, false, kIntFallback, kIntFallback},
        IntegerCase{"UnsignedNode", "18446744073709551615", false, false, kIntFallback,
                    kIntFallback},
        IntegerCase{"Boolean", "true", false, false, 1, 1},
        IntegerCase{"Null", "null", false, false, kIntFallback, kIntFallback}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NorvjsonConversions, UnsignedAndDoubleAndBool) {
    EXPECT_TRUE(parse("18446744073709551615").is_uint64());
    EXPECT_EQ(parse("18446744073709551615").get_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    // A negative number in a document has no unsigned value and gives the default; compare the
    // directly built -3 further down, which wraps.
    EXPECT_FALSE(parse("-1").is_uint64());
    EXPECT_EQ(parse("-1").get_uint64(5), 5u);
    EXPECT_TRUE(parse("3").is_uint64());
    EXPECT_EQ(parse("\"18446744073709551615\"").get_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    // The nearest double to the largest unsigned number is 2^64, and the literal rounds the same
    // way.
    EXPECT_EQ(parse("18446744073709551615").get_double(), 18446744073709551615.0);
    EXPECT_EQ(parse("\"2.5e1\"").get_double(), 25.0);
    EXPECT_EQ(parse("\"2.5 \"").get_double(-1), -1) << "the text must be used up";
    EXPECT_EQ(parse("[]").get_double(-1), -1);
    // The default passed is the opposite of the right answer, here and on the next line, so a
    // fallback would be noticed.
    EXPECT_TRUE(parse("0.5").get_bool(false));
    EXPECT_FALSE(parse("0").get_bool(true));
    // Asking with both defaults shows that the text itself has no influence.
    EXPECT_TRUE(parse("\"x\"").get_bool(true)) << "strings give the default";
    EXPECT_FALSE(parse("\"x\"").get_bool(false));
    // A value built from a signed integer is converted by a plain cast: -3 becomes 2^64 - 3.
    EXPECT_EQ(value(std::int64_t{-3}).get_uint64(), static_cast<std::uint64_t>(-3));
    // The int range of a directly built unsigned value also reaches up to 4294967295.
    EXPECT_TRUE(value(std::uint64_t{4294967295}).is_int());
    EXPECT_EQ(value(L"12").get_int64(), 12);
    EXPECT_EQ(parseWide("\"12\"").get_int64(), 12);
    EXPECT_EQ(parseWide("\"1.25\"").get_double(), 1.25);
}

TEST(NorvjsonConversions, TextNumbersIgnoreTheProcessLocale) {
    LocaleGuard locale("de_DE.UTF-8");
    // Numbers held in text are converted only on request, so the locale in force at the time of
    // the getter call matters too.
    EXPECT_EQ(parse("\"1.5\"").get_double(), 1.5);
    EXPECT_EQ(parseWide("\"1.5\"").get_double(), 1.5);
    // Writing a double is covered as well: six decimals, and a point even where the locale uses a
    // comma.
    EXPECT_EQ(parse("2.5").get_string().view(), "2.500000");
}

struct StringFormCase {
    const char* name;
    const char* json;
    const char* expected;  // null: the fallback
};

class NorvjsonStringForms : public ::testing::TestWithParam<StringFormCase> {};

TEST_P(NorvjsonStringForms, GetString) {
    const StringFormCase& c = GetParam();
    const value v = parse(c.json);
    // The table marks a kind without a text form by null, which stands for the fallback passed
    // below.
    const char* expected = c.expected != nullptr ? c.expected : "fallback";
    // The string is a temporary that lives until the end of the statement, so its pointer may be
    // used inside the assertion but not kept.
    EXPECT_STREQ(v.get_string("fallback").c_str(), expected);
    // Widening character by character is enough because the expected texts are plain ASCII.
    const std::wstring wideExpected(expected, expected + std::strlen(expected));
    EXPECT_EQ(std::wstring(v.get_string(L"fallback").c_wstr()), wideExpected);
}

// Signed integers, doubles and booleans have a text form, with booleans as "1" and "0". The
// unsigned node, containers and null give the fallback.
INSTANTIATE_TEST_SUITE_P(
    Table, NorvjsonStringForms,
    ::testing::Values(StringFormCase{"Text", "\"abc\"", "abc"}, StringFormCase{"True", "true", "1"},
                      StringFormCase{"False", "false", "0"},
                      StringFormCase{"Integer", "-42", "-42"},
                      StringFormCase{"Double", "2.5", "2.500000"},
                      StringFormCase{"Unsigned", "18446744073709551615", nullptr},
                      StringFormCase{"Array", "[1]", nullptr},
                      StringFormCase{"Object", "{}", nullptr},
                      StringFormCase{"Null", "null", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct TruthCase {
    const char* json;
    bool truth;
};

class NorvjsonTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(NorvjsonTruth, IsTrue) {
    // The rows have no names, so the JSON text is printed to tell which one failed.
    EXPECT_EQ(parse(GetParam().json).is_true(), GetParam().truth) << GetParam().json;
}

// Text is true when it is not empty, so even "false" in quotes is true. Containers are true even
// when empty. The last row is an empty input, whose failed parse gives an undefined value, and
// that is false.
INSTANTIATE_TEST_SUITE_P(Table, NorvjsonTruth,
                         ::testing::Values(TruthCase{"\"\"", false}, TruthCase{"\"false\"", true},
                                           TruthCase{"[]", true}, TruthCase{"{}", true},
                                           TruthCase{"null", false}, TruthCase{"0", false},
                                           TruthCase{"0.0", false}, TruthCase{"1", true},
                                           TruthCase{"false", false}, TruthCase{"true", true},
                                           TruthCase{"18446744073709551615", true},
                                           TruthCase{"", false}));

// Values made without any JSON text answer the same questions. A zero is false but still defined,
// unlike a default-constructed value.
TEST(NorvjsonImmediates, StringsAndNumbers) {
    EXPECT_TRUE(value("").is_string());
    EXPECT_FALSE(value("").is_true());
    EXPECT_TRUE(value(std::int64_t{0}).is_int64());
    EXPECT_FALSE(value(0).is_true());
    EXPECT_FALSE(value(0).is_undefined());
    EXPECT_TRUE(value().is_undefined());
    EXPECT_EQ(value(42).get_string().view(), "42");
    // The narrow view of a wide text is a converted copy of it.
    EXPECT_EQ(value(L"wide").get_string().view(), "wide");
}

// Access to members of a number must do no harm: the size is 0, lookups give undefined, and a loop
// from begin to end does not run.
TEST(NorvjsonContainers, ScalarRootHasNoMembers) {
    const value v = parse("42");
    EXPECT_EQ(v.size(), 0u);
    EXPECT_TRUE(v.at(0).is_undefined());
    EXPECT_TRUE(v["a"].is_undefined());
    EXPECT_TRUE(v.key_at(0).is_undefined());
    EXPECT_TRUE(v.begin() == v.end());
}

TEST(NorvjsonContainers, PositionsAndKeys) {
    const value v = parse(R"({"a":[10,20],"b":null})");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.key_at(1).get_string().view(), "b");
    // A stored null is different from an absent member: position 1 is null, while position 2 is
    // undefined.
    EXPECT_TRUE(v.at(1).is_null());
    EXPECT_TRUE(v.at(2).is_undefined());
    const value array = v["a"];
    EXPECT_EQ(array.at(1).get_int64(), 20);
    // The key of an array element is its position as an integer, so key_at(1) reads as 1.
    EXPECT_EQ(array.key_at(1).get_int64(-1), 1);
    EXPECT_TRUE(array.key_at(2).is_undefined());
    EXPECT_TRUE(array["a"].is_undefined());
    // A number is not taken as a position in the bracket operator, although the object does have a
    // member 1.
    EXPECT_TRUE(v[value(1)].is_undefined()) << "a key must be a string";
}

// Builds an object whose member i has the key key(i) and the value i, so a lookup result tells
// which member was found. With keys "k0" and "k1" the text is {"k0":0,"k1":1}. Keys are inserted
// unescaped and so must not contain quotes or backslashes. Callers add members in front by
// inserting at position 1, just after the brace.
std::string objectOf(int count, const std::function<std::string(int)>& key) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        text += (i ? "," : "") + ("\"" + key(i) + "\":") + std::to_string(i);
    }
    return text + "}";
}

TEST(NorvjsonLookup, FirstOfDuplicatesAndExactCase) {
    const value v = parse(R"({"Key":1,"key":2,"key":3})");
    EXPECT_EQ(v["key"].get_int64(), 2);
    EXPECT_EQ(v["Key"].get_int64(), 1);
    EXPECT_TRUE(v["KEY"].is_undefined());
    // A key must match in full; a prefix of an existing key finds nothing.
    EXPECT_TRUE(v["ke"].is_undefined());
}

TEST(NorvjsonLookup, IndexedObjectsFindEveryKey) {
    // Keys of varied lengths, out of order, so that the index order differs from the
    // document order; the counts take each index entry width.
    for (const int count : {33, 40, 300, 70000}) {
        // 7919 is prime and divides none of the counts, so the remainders are a permutation and no
        // key repeats. With 33 members, i = 1 gives "k32x" and i = 2 gives "k31xx".
        const auto key = [count](int i) {
            return "k" + std::to_string((i * 7919) % count) + std::string(i % 3, 'x');
        };
        const std::string text = objectOf(count, key);
        for (const value& v : {parse(text), parseWide(text)}) {
            ASSERT_EQ(v.size(), static_cast<std::uint32_t>(count));
            // The largest object is only sampled, every 97th member, to keep the test short.
            const int step = count > 1000 ? 97 : 1;
            for (int i = 0; i < count; i += step) {
                ASSERT_EQ(v[key(i).c_str()].get_int64(-1), i)
                    << count << " members, key " << key(i);
            }
            // Steps of 97 end at 69937, so the last member, 69999, needs its own check.
            EXPECT_EQ(v[key(count - 1).c_str()].get_int64(-1), count - 1);
            // Three absent keys: a prefix of every key, one longer than any of them, and "k0x",
            // which is close to the existing "k0".
            EXPECT_TRUE(v["k"].is_undefined());
            EXPECT_TRUE(v["zzzzzzzzzzzzzzzzzzzz"].is_undefined());
            EXPECT_TRUE(v["k0x"].is_undefined());
        }
    }
}

TEST(NorvjsonLookup, IndexedObjectFindsAmongDuplicates) {
    std::string text = objectOf(40, [](int i) { return "m" + std::to_string(i); });
    // Puts two equal keys ahead of the 40 others, which makes 42 members. Both hold -1, so this
    // test asks only that one of them is found.
    text.insert(1, "\"dup\":-1,\"dup\":-1,");
    const value v = parse(text);
    ASSERT_EQ(v.size(), 42u);
    EXPECT_EQ(v["dup"].get_int64(), -1);
}

// Objects on both sides of the index threshold, the duplicates placed apart and with
// different values, written and read back: the first occurrence wins whatever the size, and
// still after the round trip.
TEST(NorvjsonLookup, DuplicatesResolveToTheFirstAtEverySize) {
    for (const int count : {8, 32, 33, 40, 300, 5000}) {
        std::string text = objectOf(count, [count](int i) {
            // Every fifth member in the first half is called "dup". For 40 members these are 0, 5,
            // 10 and 15, with the values 0, 5, 10 and 15, so a result other than 0 names the wrong
            // occurrence.
            return i % 5 == 0 && i < count / 2 ? std::string("dup") : "m" + std::to_string(i);
        });
        for (int pass = 0; pass < 2; ++pass) {
            const value v = parse(text);
            ASSERT_EQ(v.size(), static_cast<std::uint32_t>(count));
            EXPECT_EQ(v["dup"].get_int64(-1), 0) << count << " members, pass " << pass;
            // The second pass parses what the writer produced, so the writer must keep the order
            // and all duplicates for the checks to hold again.
            text = norvjson_test::toText(v);
        }
    }
}

TEST(NorvjsonLookup, KeysOfTheOtherWidthAreConverted) {
    const value narrow = parse("{\"\xc3\xa9t\xc3\xa9\":1,\"b\":2}");
    EXPECT_EQ(narrow[L"\u00e9t\u00e9"].get_int64(), 1);
    // The é is written as an escape here, because parseWide would turn its two raw UTF-8 bytes
    // into two separate units.
    const value wide = parseWide(R"({"\u00e9t\u00e9":1,"b":2})");
    // The UTF-8 key has to be decoded before it can match the wide one: five bytes stand for three
    // units.
    EXPECT_EQ(wide["\xc3\xa9t\xc3\xa9"].get_int64(), 1);
    EXPECT_EQ(wide[L"b"].get_int64(), 2);
    EXPECT_EQ(narrow[parse("\"b\"")].get_int64(), 2) << "a key from another document";
}

TEST(NorvjsonEquality, ComparesByKindSizeAndContent) {
    // Member order does not matter for objects, though it does for arrays, as the next check
    // shows.
    EXPECT_TRUE(parse(R"({"a":1,"b":[true,null,"x",2.5],"c":{"d":18446744073709551615}})") ==
                parse(R"({"c":{"d":18446744073709551615},"b":[true,null,"x",2.5],"a":1})"));
    EXPECT_FALSE(parse("[1,2]") == parse("[2,1]"));
    EXPECT_FALSE(parse(R"({"a":1})") == parse(R"({"a":1,"b":2})"));
    EXPECT_FALSE(parse(R"({"a":1})") == parse(R"({"b":1})"));
    EXPECT_TRUE(parse("\"x\"") == value("x"));
    EXPECT_FALSE(parse("\"x\"") == value(L"x")) << "the widths differ";
    EXPECT_TRUE(parseWide("\"x\"") == value(L"x"));
    EXPECT_TRUE(parse("7") == value(7));
    // The kinds differ, integer and double, so equal numeric value is not enough.
    EXPECT_FALSE(parse("7") == parse("7.0"));
    EXPECT_TRUE(parse("null") == parse("null"));
    // Two undefined values are equal, whether default-made or left by a failed parse.
    EXPECT_TRUE(value() == parse("not json"));
    // The difference in width reaches containers too: equal text in a narrow and a wide document
    // does not compare equal.
    EXPECT_FALSE(parse(R"({"a":1})") == parseWide(R"({"a":1})"));
    EXPECT_TRUE(parseWide(R"({"a":[1,"z"]})") == parseWide(R"({"a":[1,"z"]})"));
}

TEST(NorvjsonIteration, WalksMembersAndElements) {
    const value object = parse(R"({"x":1,"y":"two","z":[3]})");
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.emplace_back(it.key().view());
        values.push_back(norvjson_test::toText(*it));
        EXPECT_TRUE(it.valid());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "\"two\"", "[3]"}));

    const value array = parse("[5,6]");
    auto it = array.begin();
    // Array elements have no key, so the iterator gives a null string; key_at, by contrast, gives
    // the position.
    EXPECT_TRUE(it.key().is_null());
    // The postfix step hands back the old place, so previous still reads 5 while the iterator has
    // moved on to 6.
    const auto previous = it++;
    EXPECT_EQ(previous.get_int64(), 5);
    EXPECT_EQ(it->get_int64(), 6);
    ++it;
    EXPECT_FALSE(it.valid());
    EXPECT_TRUE(it == array.end());
    // The two empty arrays belong to different documents, and their iterators still compare equal.
    EXPECT_TRUE(parse("[]").begin() == parse("[]").end());

    std::vector<std::string> seen;
    object.for_each([&](const value& key, const value&) {
        seen.emplace_back(key.get_string().view());
        // The callback's result says whether to go on. After "y" two keys are stored, the result
        // is false, and "z" is not visited.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

TEST(NorvjsonStringsOfValues, ConvertOnceAndKeepTheDocument) {
    const value v = parseWide(R"(["\u00e9l\u00e8ve"])");
    norvjson::string text = v.at(0).get_string(L"");
    const char* first = text.c_str();
    EXPECT_STREQ(first, "\xc3\xa9l\xc3\xa8ve");
    // The pointer from the first call must stay usable, so a second call may not convert into new
    // memory.
    EXPECT_EQ(text.c_str(), first) << "converted once";
    // Seven bytes for five characters: é and è take two each.
    EXPECT_EQ(text.view().size(), 7u);

    // Declared outside the block so that it outlives the value it was taken from.
    norvjson::string kept;
    {
        const value document = parse(R"({"k":"v"})");
        kept = document["k"].get_string();
    }
    EXPECT_EQ(kept.view(), "v") << "the string keeps its document alive";
    EXPECT_TRUE(norvjson::string().is_null());
    // Strings of different widths are ordered by their text; the last check puts a null string
    // before any real one.
    EXPECT_LT(norvjson::string("a").compare(norvjson::string(L"b")), 0);
    EXPECT_EQ(norvjson::string("b").compare(norvjson::string(L"b")), 0);
    EXPECT_GT(norvjson::string("a").compare(norvjson::string()), 0);
}

TEST(NorvjsonFromBuffer, ReleasesOnceAfterTheLastValue) {
    const std::string bytes = documentBytes(parse(R"({"a":[1,2,{"b":"c"}]})"));
    int released = 0;
    void* memory = mallocCopy(bytes);
    void* releasedMemory = nullptr;
    // Declared after the counters that the release callback writes to, so it is destroyed before
    // them.
    value inner;
    {
        const value root = value::from_buffer(memory, bytes.size(), [&](void* p) {
            ++released;
            releasedMemory = p;
            std::free(p);
        });
        ASSERT_TRUE(root.is_object());
        // Takes hold of the nested object, the third element, so that the document has an owner
        // once root is gone.
        inner = root["a"].at(2);
    }
    EXPECT_EQ(released, 0);
    EXPECT_EQ(inner["b"].get_string().view(), "c");
    // Overwriting the last value that refers to the document must run the callback, exactly once.
    inner = value();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(releasedMemory, memory);
}

TEST(NorvjsonFromBuffer, ForeignMemoryIsNotTaken) {
    std::string bytes = documentBytes(parse("[1]"));
    // The first byte belongs to the version number, which is 4 in the documents this library
    // writes, so the buffer no longer counts as its own.
    bytes[0] = 3;
    int released = 0;
    void* memory = mallocCopy(bytes);
    EXPECT_TRUE(
        value::from_buffer(memory, bytes.size(), [&](void*) { ++released; }).is_undefined());
    // Four bytes cannot hold the eight-byte header.
    EXPECT_TRUE(value::from_buffer(memory, 4, [&](void*) { ++released; }).is_undefined());
    // A refused buffer stays with the caller: the callback is not run, the same memory could be
    // offered twice, and it is freed here by hand.
    EXPECT_EQ(released, 0);
    std::free(memory);
}

TEST(NorvjsonFromBuffer, WideDocumentsComeBack) {
    const std::string bytes = documentBytes(parseWide(R"({"k":["\u00e9"]})"));
    const value v =
        value::from_buffer(mallocCopy(bytes), bytes.size(), [](void* p) { std::free(p); });
    EXPECT_TRUE(v.is_wide());
    EXPECT_EQ(v["k"].at(0).get_string().view(), "\xc3\xa9");
}

// Reads everything reachable, as a careless caller would; a buffer that lies must not make
// any of it read outside the memory (AddressSanitizer watches the exact allocation).
void readEverything(const value& v, int depth = 0) {
    (void)v.is_true();
    (void)v.get_string("").view();
    (void)v.get_double();
    (void)(v == v);
    // Members are visited by position and again by key, so the work can double with each level;
    // the limit keeps damaged documents from taking too long.
    if (depth > 20) {
        return;
    }
    // The loop trusts size(), so a false count in the buffer has to be caught there or in the
    // accessors.
    for (std::uint32_t i = 0; i < v.size(); ++i) {
        const value key = v.key_at(i);
        (void)key.get_string("").view();
        readEverything(v.at(i), depth + 1);
        // For arrays the key is a number, the lookup gives undefined, and this branch ends at
        // once.
        readEverything(v[key], depth + 1);
    }
    for (const auto& element : v) {
        (void)element.type();
    }
}

// Gives from_buffer an exact-size copy and counts its release. The counter is held by reference
// and must outlive the value. The bytes need an acceptable header, since a refused buffer is not
// released and the copy would leak.
value fromCopy(const std::string& bytes, int& released) {
    return value::from_buffer(mallocCopy(bytes), bytes.size(), [&released](void* p) {
        ++released;
        std::free(p);
    });
}

TEST(NorvjsonFromBuffer, TruncatedDocumentsReadAsUndefined) {
    std::string text = objectOf(40, [](int i) { return "key" + std::to_string(i); });
    // Adds a string, a double, a boolean, a null and a large unsigned number, so that the cuts
    // fall into many kinds of node.
    text.insert(1, R"("s":"text","a":[1.5,true,null,18446744073709551615],)");
    for (const bool wide : {false, true}) {
        const std::string bytes = documentBytes(wide ? parseWide(text) : parse(text));
        int released = 0;
        // Starting at 8 keeps the header whole, so each shortened buffer is accepted and later
        // released.
        for (std::size_t cut = 8; cut < bytes.size(); ++cut) {
            const value v = fromCopy(bytes.substr(0, cut), released);
            readEverything(v);
            // The root lies behind the cut unless only the final mark was cut away.
            EXPECT_TRUE(v.is_undefined() || cut + 5 >= bytes.size()) << cut;
        }
        // One release for each cut from 8 to size - 1: a document of 100 bytes would give 92.
        EXPECT_EQ(released, static_cast<int>(bytes.size() - 8));
    }
}

// A named change to a good document. The lie receives the bytes and the root's offset; other
// offsets are captured by the lambda.
struct LieCase {
    const char* name;
    std::function<void(std::string&, std::uint32_t root)> lie;
};

// Overwrites four bytes in the machine's own byte order and does not check the range, so at + 4
// must lie within the string.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

TEST(NorvjsonFromBuffer, LyingNodesReadAsUndefined) {
    // Root: an object of 40 members (indexed); member 0's value is an array of one string.
    std::string text = objectOf(39, [](int i) { return "key" + std::to_string(i); });
    // Placed first so that its key and value offsets are the first entry of the root, and the
    // total becomes 40 members.
    text.insert(1, R"("first":["elem"],)");
    const std::string good = documentBytes(parse(text));
    std::uint32_t root;
    std::memcpy(&root, good.data() + 4, 4);
    std::uint32_t arrayNode;
    // An object node has a kind byte, a four-byte count and then a key offset and a value offset
    // for each member. The first key offset is therefore at root + 5 and the first value offset at
    // root + 9.
    std::memcpy(&arrayNode, good.data() + root + 9, 4);
    std::uint32_t keyNode;
    std::memcpy(&keyNode, good.data() + root + 5, 4);
    // Each row breaks one thing the reader depends on. The index follows the 40 members of eight
    // bytes, so its first entry is at root + 5 + 320, and 200 names no member of 40. The
    // terminator of "first" comes after the kind byte, the four-byte length and five letters,
    // which is keyNode + 5 + 5.
    const std::vector<LieCase> lies = {
        {"RootPastEnd",
         [](std::string& b, std::uint32_t) { putU32(b, 4, static_cast<std::uint32_t>(b.size())); }},
        {"RootInHeader", [](std::string& b, std::uint32_t) { putU32(b, 4, 2); }},
        {"HugeMemberCount", [](std::string& b, std::uint32_t r) { putU32(b, r + 1, 0x10000000); }},
        {"HugeElementCount",
         [=](std::string& b, std::uint32_t) { putU32(b, arrayNode + 1, 0xFFFFFFF0); }},
        {"ElementIsItsArray",
         [=](std::string& b, std::uint32_t) { putU32(b, arrayNode + 5, arrayNode); }},
        {"MemberValueIsTheRoot", [](std::string& b, std::uint32_t r) { putU32(b, r + 9, r); }},
        {"KeyIsNotAString",
         [=](std::string& b, std::uint32_t) { b[keyNode] = norvjson::node_int; }},
        {"KeyLengthPastEnd",
         [=](std::string& b, std::uint32_t) { putU32(b, keyNode + 1, 0x7FFFFFFF); }},
        {"KeyUnterminated", [=](std::string& b, std::uint32_t) { b[keyNode + 5 + 5] = 'x'; }},
        {"IndexEntryOutOfRange",
         [](std::string& b, std::uint32_t r) { b[r + 5 + 40 * 8] = static_cast<char>(200); }},
        {"UnknownKind", [=](std::string& b, std::uint32_t) { b[arrayNode] = 0x42; }},
    };
    for (const LieCase& c : lies) {
        // Every lie starts from a fresh copy, so the changes do not add up.
        std::string bytes = good;
        c.lie(bytes, root);
        int released = 0;
        {
            const value v = fromCopy(bytes, released);
            readEverything(v);
            (void)v["first"];
            (void)v["key38"];
        }
        // Checked after the block has ended the value's life. A falsified node does not make
        // from_buffer refuse the memory, so one release is due in every row.
        EXPECT_EQ(released, 1) << c.name;
    }
    // The lies that make one node unreadable leave the rest readable.
    std::string bytes = good;
    putU32(bytes, arrayNode + 1, 0xFFFFFFF0);
    int released = 0;
    const value v = fromCopy(bytes, released);
    EXPECT_TRUE(v["first"].is_undefined());
    // This is the last member, found through the index although the first member's value is
    // unreadable.
    EXPECT_EQ(v["key38"].get_int64(), 38);
    bytes = good;
    // The array now names itself as its element. Accepting only offsets below the container's own
    // is what stops such a loop.
    putU32(bytes, arrayNode + 5, arrayNode);
    const value looped = fromCopy(bytes, released);
    EXPECT_TRUE(looped["first"].is_array());
    EXPECT_TRUE(looped["first"].at(0).is_undefined()) << "children lie before their container";
}

TEST(NorvjsonFromBuffer, RandomDamageNeverReadsOutside) {
    std::string text = objectOf(35, [](int i) { return "m" + std::to_string(i); });
    text.insert(1, R"("s":["abc",{"t":[1,2.5,"\u00e9"]}],)");
    for (const bool wide : {false, true}) {
        const std::string good = documentBytes(wide ? parseWide(text) : parse(text));
        // Fixed seeds make the damage the same on every run, so a failure can be repeated.
        std::mt19937 random(wide ? 11 : 7);
        int released = 0;
        for (int round = 0; round < 400; ++round) {
            std::string bytes = good;
            // One to four bytes are overwritten, depending on the round.
            for (int flips = 1 + round % 4; flips > 0; --flips) {
                // Offsets start at 8 to spare the header; with a damaged one the buffer could be
                // refused and the count of 400 below would not hold.
                const std::size_t at = 8 + random() % (bytes.size() - 8);
                bytes[at] = static_cast<char>(random());
            }
            // The value is a temporary, so its copy is released at the end of this statement.
            readEverything(fromCopy(bytes, released));
        }
        EXPECT_EQ(released, 400);
    }
}

}  // namespace

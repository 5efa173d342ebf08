/*
 * Small JSON texts go through the narrow and the wide parser, and the tests compare the kind of
 * the root, the numbers, the stored text and the raw document bytes with expected results. Tables
 * drive the grammar, number and string checks, and each row's name becomes part of the test name.
 * Single tests then cover number endings, the locale, the nesting budget, the document layout,
 * node sharing, string compression and repeated keys. The byte-level tests read offsets straight
 * from the document, so they must change together with its layout.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "legacy/norvjson/Document.h"
#include "legacy/norvjson/NorvjsonTestSupport.h"
#include "support/LocaleGuard.h"

using norvjson::value;
using norvjson_test::documentBytes;
using norvjson_test::parse;
using norvjson_test::parseWide;

namespace {

// One text and the kind its root must have. The text is a std::string because two rows hold a zero
// character, which would end a plain C string early.
struct ParseShapeCase {
    const char* name;
    std::string text;
    int kind;  // -1: the parse fails
};

class NorvjsonParseShape : public ::testing::TestWithParam<ParseShapeCase> {};

TEST_P(NorvjsonParseShape, ParsesOrFails) {
    const ParseShapeCase& c = GetParam();
    const value narrow = parse(c.text);
    // Failure has two signs here: the value is undefined, and it has no document attached.
    if (c.kind < 0) {
        EXPECT_TRUE(narrow.is_undefined());
        EXPECT_EQ(narrow.document(), nullptr) << "a failed parse keeps no document";
    } else {
        EXPECT_EQ(narrow.type(), c.kind);
    }
    // Rows with a zero character are checked on the narrow parser only.
    if (c.text.find('\0') == std::string::npos) {
        // The marker -1 is not a node kind, so it is mapped to node_undefined, the type a failed
        // parse reports.
        EXPECT_EQ(parseWide(c.text).type(), c.kind < 0 ? norvjson::node_undefined : c.kind)
            << "wide";
    }
}

// What follows the root is not looked at, so "truex" parses as true, while in "[truex]" the x
// stands where a comma or bracket must come and the parse fails. The explicit length 5 counts both
// quotes, a, the zero and b. Row names must be unique and free of spaces or punctuation, since
// googletest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Grammar, NorvjsonParseShape,
    ::testing::Values(
        ParseShapeCase{"Empty", "", -1}, ParseShapeCase{"OnlyWhitespace", " \t\r\n ", -1},
        ParseShapeCase{"Number", " 42 ", norvjson::node_int},
        ParseShapeCase{"String", "\"x\"", norvjson::node_string},
        ParseShapeCase{"True", "true", norvjson::node_bool},
        ParseShapeCase{"False", "false", norvjson::node_bool},
        ParseShapeCase{"Null", "null", norvjson::node_null},
        ParseShapeCase{"EmptyArray", "[ ]", norvjson::node_array},
        ParseShapeCase{"EmptyObject", "{ }", norvjson::node_object},
        ParseShapeCase{"ArrayTrailingComma", "[1,]", -1},
        ParseShapeCase{"ObjectTrailingComma", "{\"a\":1,}", -1},
        ParseShapeCase{"ElementsWithoutComma", "[1 2]", -1},
        ParseShapeCase{"DoubleComma", "[1,,2]", -1}, ParseShapeCase{"UnquotedKey", "{a:1}", -1},
        ParseShapeCase{"MissingColon", "{\"a\" 1}", -1},
        ParseShapeCase{"MissingMemberValue", "{\"a\":}", -1},
        ParseShapeCase{"Unclosed", "[1,2", -1},
        ParseShapeCase{"GarbageAfterRoot", "{\"a\":1} garbage", norvjson::node_object},
        ParseShapeCase{"LiteralEndUncheckedAtRoot", "truex", norvjson::node_bool},
        ParseShapeCase{"LiteralEndInsideArray", "[truex]", -1},
        ParseShapeCase{"ShortTrue", "tru", -1}, ParseShapeCase{"ShortFalse", "fals", -1},
        ParseShapeCase{"ShortNull", "nul", -1}, ParseShapeCase{"LeadingPlus", "+1", -1},
        ParseShapeCase{"LeadingDot", ".5", -1}, ParseShapeCase{"LoneMinus", "-", -1},
        ParseShapeCase{"MinusDot", "-.5", -1}, ParseShapeCase{"MinusLetter", "-a", -1},
        ParseShapeCase{"HugeExponent", "1e400", -1},
        ParseShapeCase{"UnterminatedString", "\"abc", -1},
        ParseShapeCase{"BadEscape", "\"a\\x\"", -1},
        ParseShapeCase{"EscapeWithoutHexDigit", "\"\\uzz\"", -1},
        ParseShapeCase{"ZeroCharacterInString", std::string("\"a\0b\"", 5), -1},
        ParseShapeCase{"ZeroCharacterAsValue", std::string("[\0]", 3), -1},
        ParseShapeCase{"Comment", "[1 /* no */]", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the value field that belongs to the row's kind is compared; the other two are filler zeros.
struct NumberCase {
    const char* name;
    const char* text;
    int kind;
    std::int64_t signedValue;
    std::uint64_t unsignedValue;
    double doubleValue;
};

class NorvjsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NorvjsonNumbers, KeepTheirKind) {
    const NumberCase& c = GetParam();
    // Both widths must agree on kind and value, so one row checks both parsers.
    for (const value& v : {parse(c.text), parseWide(c.text)}) {
        // A wrong kind ends the test at once, because the switch below picks the getter by the
        // expected kind.
        ASSERT_EQ(v.type(), c.kind) << c.text << (v.is_wide() ? " (wide)" : "");
        switch (c.kind) {
            case norvjson::node_int:
                // The default -7 is in no row, so a getter that falls back cannot pass by
                // accident.
                EXPECT_EQ(v.get_int64(-7), c.signedValue);
                break;
            case norvjson::node_uint:
                EXPECT_EQ(v.get_uint64(7), c.unsignedValue);
                // Unsigned rows start at 2^63, one past the signed maximum, so the signed getter
                // must return its default and not a wrapped negative number.
                EXPECT_EQ(v.get_int64(-7), -7) << "an unsigned node has no signed value";
                break;
            default:
                // The comparison is exact: the parser must arrive at the same double as the
                // compiler does for the literal in the row.
                EXPECT_EQ(v.get_double(-7), c.doubleValue);
                break;
        }
    }
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// The rows sit on both sides of each limit. Up to 9223372036854775807 a number is signed, from
// there to 18446744073709551615 unsigned, and beyond that a double. Below the signed minimum there
// is no unsigned step, so -9223372036854775809 goes straight to double. A fraction or exponent
// makes a double even for a whole value such as 1.0. The 24-character row shows that leading zeros
// do not count towards the size.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NorvjsonNumbers,
    ::testing::Values(
        NumberCase{"LeadingZeros", "007", norvjson::node_int, 7, 0, 0},
        NumberCase{"ManyLeadingZeros", "000000000000000000000001", norvjson::node_int, 1, 0, 0},
        NumberCase{"Zero", "0", norvjson::node_int, 0, 0, 0},
        NumberCase{"NegativeZero", "-0", norvjson::node_int, 0, 0, 0},
        NumberCase{"Int64Max", "9223372036854775807", norvjson::node_int, kInt64Max, 0, 0},
        NumberCase{"Int64MaxPlusOne", "9223372036854775808", norvjson::node_uint, 0,
                   std::uint64_t{1} << 63, 0},
        NumberCase{"Int64Min", "-9223372036854775808", norvjson::node_int, kInt64Min, 0, 0},
        NumberCase{"Int64MinMinusOne", "-9223372036854775809", norvjson::node_double, 0, 0,
                   -9223372036854775809.0},
        NumberCase{"Uint64Max", "18446744073709551615", norvjson::node_uint, 0, kUint64Max, 0},
        NumberCase{"Uint64MaxPlusOne", "18446744073709551616", norvjson::node_double, 0, 0,
                   18446744073709551616.0},
        NumberCase{"TwentyNines", "99999999999999999999", norvjson::node_double, 0, 0, 1e20},
        NumberCase{"TwentyOneDigits", "123456789012345678901", norvjson::node_double, 0, 0,
                   123456789012345678901.0},
        NumberCase{"Fraction", "1.0", norvjson::node_double, 0, 0, 1.0},
        NumberCase{"Exponent", "1e3", norvjson::node_double, 0, 0, 1000.0},
        NumberCase{"SmallExponent", "1e-5", norvjson::node_double, 0, 0, 1e-5},
        NumberCase{"NegativeExponentForm", "-2.5E+2", norvjson::node_double, 0, 0, -250.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NorvjsonNumberText, StopsWhereStrtodStops) {
    // "1-2" reads 1 as a double; the rest is left over, which only a container rejects.
    EXPECT_EQ(parse("1-2").get_double(), 1.0);
    // After the 1 the array needs a comma or a closing bracket and finds a minus.
    EXPECT_TRUE(parse("[1-2]").is_undefined());
    // Here the exponent and the sign do belong to the numbers: 1.5e2 is 150, and -3 stays an
    // integer.
    EXPECT_EQ(parse("[1.5e2,-3]").at(0).get_double(), 150.0);
    EXPECT_EQ(parse("[1.5e2,-3]").at(1).get_int64(), -3);
}

TEST(NorvjsonNumberText, ReadsTheDecimalPointUnderAnyLocale) {
    // German uses a comma as decimal mark, so a conversion that followed the locale would stop at
    // the point and read "1.5" as 1.
    LocaleGuard locale("de_DE.UTF-8");
    EXPECT_EQ(parse("1.5").get_double(), 1.5);
    EXPECT_EQ(parseWide("[2.25]").at(0).get_double(), 2.25);
}

struct StringCase {
    const char* name;
    std::string json;     // the literal, quotes included
    std::string narrow;   // the stored bytes of a narrow document
    std::u32string wide;  // the stored units of a wide document
};

class NorvjsonStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(NorvjsonStrings, StoreTheirText) {
    const StringCase& c = GetParam();
    const value narrow = parse(c.json);
    ASSERT_TRUE(narrow.is_string());
    const norvjson::string text = narrow.get_string();
    EXPECT_EQ(std::string(text.view()), c.narrow);
    // The length counts stored bytes, not characters: an é counts as 2, and a zero inside the text
    // is counted like any other byte.
    EXPECT_EQ(text.length(), static_cast<std::int32_t>(c.narrow.size()));

    const value wide = parseWide(c.json);
    ASSERT_TRUE(wide.is_string());
    const std::wstring_view units = wide.get_string(L"").wview();
    // Units are compared one to one with code points, so the surrogate pair row needs a wchar_t
    // that can hold 0x1F600.
    EXPECT_EQ(std::u32string(units.begin(), units.end()), c.wide);
}

// A pair is joined before it is stored: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, four bytes in UTF-8. A half without its partner is kept and written as three bytes,
// such as ED A0 80 for d800. With two high halves in a row the first stays alone and the second
// takes the low one. The "A" is a separate literal because "\x80A" would be read as one longer hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    Escapes, NorvjsonStrings,
    ::testing::Values(
        StringCase{"RawTabAndNewline", "\"a\tb\nc\"", "a\tb\nc", U"a\tb\nc"},
        StringCase{"RawUtf8Kept", "\"\xc3\xa9\"", "\xc3\xa9", U"\u00c3\u00a9"},
        StringCase{"ShortEscape", "\"\\u41\"", "A", U"A"},
        StringCase{"SpaceInsideEscape", "\"\\u 41\"", "A", U"A"},
        StringCase{"SpaceAfterShortEscapeIsLost", "\"\\u41 \"", "A", U"A"},
        StringCase{"EscapedZero", "\"a\\u0000b\"", std::string("a\0b", 3),
                   std::u32string(U"a\0b", 3)},
        StringCase{"SlashAndQuote", "\"\\/\\\"\"", "/\"", U"/\""},
        StringCase{"ControlEscapes", "\"\\b\\f\\n\\r\\t\\\\\"", "\b\f\n\r\t\\", U"\b\f\n\r\t\\"},
        StringCase{"TwoByteEscape", "\"\\u00e9\"", "\xc3\xa9", U"\u00e9"},
        StringCase{"ThreeByteEscape", "\"\\u4E2D\"", "\xe4\xb8\xad", U"\u4e2d"},
        StringCase{"SurrogatePairIsOneCodePoint", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80",
                   U"\U0001F600"},
        StringCase{"LoneHighSurrogate", "\"\\ud800x\"", "\xed\xa0\x80x",
                   std::u32string{0xD800, U'x'}},
        StringCase{"LoneLowSurrogate", "\"\\udc00\"", "\xed\xb0\x80", std::u32string{0xDC00}},
        StringCase{"HighSurrogateBeforeOtherEscape", "\"\\ud800\\u0041\"",
                   "\xed\xa0\x80"
                   "A",
                   std::u32string{0xD800, U'A'}},
        StringCase{"TwoHighsThenLow", "\"\\ud800\\ud83d\\ude00\"", "\xed\xa0\x80\xf0\x9f\x98\x80",
                   std::u32string{0xD800, 0x1F600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NorvjsonDepth, BudgetCountsEveryContainer) {
    // Builds nested containers around an inner text: depth 2 with braces and "1" gives
    // {"k":{"k":1}}.
    const auto nested = [](int depth, char open, char close, const std::string& inner) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += open;
            if (open == '{') {
                text += "\"k\":";
            }
        }
        text += inner;
        text.append(static_cast<std::size_t>(depth), close);
        return text;
    };
    // The helper's default budget is 500, so 500 levels just fit and one more makes the whole
    // parse fail.
    EXPECT_TRUE(parse(nested(500, '[', ']', "1")).is_array());
    EXPECT_TRUE(parse(nested(501, '[', ']', "1")).is_undefined());
    EXPECT_TRUE(parse(nested(500, '{', '}', "1")).is_object());
    EXPECT_TRUE(parse(nested(501, '{', '}', "1")).is_undefined());
    // Scalars use no budget, but an empty container already needs one level, as the next line
    // shows.
    EXPECT_TRUE(parse("7", 0, 0).is_int64());
    EXPECT_TRUE(parse("[]", 0, 0).is_undefined());
    EXPECT_TRUE(parse("[[1]]", 0, 2).is_array());
}

TEST(NorvjsonDocument, HeaderNamesVersionWidthAndRoot) {
    const std::string narrow = documentBytes(parse("[1]"));
    // The reads below touch the first eight bytes, so a shorter document must stop the test here.
    ASSERT_GE(narrow.size(), 8u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(narrow.data());
    // The header holds the version in two bytes, the width in two (0 narrow, 1 wide) and the
    // root's offset in four.
    EXPECT_EQ(norvjson::load_u16(bytes), 4);
    EXPECT_EQ(norvjson::load_u16(bytes + 2), 0);
    const std::uint32_t root = norvjson::load_u32(bytes + 4);
    EXPECT_EQ(bytes[root], norvjson::node_array);
    // The header ends at offset 8, so a root beyond 9 leaves room for the element's node in front
    // of it.
    EXPECT_LT(9u, root) << "the element comes first";
    const std::string wide = documentBytes(parseWide("[1]"));
    EXPECT_EQ(norvjson::load_u16(reinterpret_cast<const unsigned char*>(wide.data()) + 2), 1);
}

TEST(NorvjsonDocument, DeduplicationSharesIdenticalNodes) {
    const std::string text = R"(["abc","abc",[1,{"k":2}],[1,{"k":2}],"abd"])";
    const value plain = parse(text);
    // Flag 1 turns the sharing of equal nodes on.
    const value shared = parse(text, 1);
    ASSERT_TRUE(shared.is_array());
    // Equality goes by content, so the two documents match although their nodes lie at different
    // offsets.
    EXPECT_TRUE(shared == plain);
    EXPECT_LT(documentBytes(shared).size(), documentBytes(plain).size());

    const std::string copy = documentBytes(shared);
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy.data());
    const std::uint32_t root = norvjson::load_u32(bytes + 4);
    // An array node is a kind byte, a four-byte count and then four-byte element offsets, so
    // element 2 is read at root + 5 + 8 = root + 13.
    const auto element = [&](int i) { return norvjson::load_u32(bytes + root + 5 + 4 * i); };
    EXPECT_EQ(element(0), element(1));
    // Sharing covers whole containers too: both copies of [1,{"k":2}] end up as one node.
    EXPECT_EQ(element(2), element(3));
    EXPECT_NE(element(0), element(4));
}

TEST(NorvjsonDocument, CompressionShortensValuesButNotKeys) {
    // Keeps the first half of every string value.
    const norvjson::StringCompressFunc<char> halve = [](char*, std::uint32_t length,
                                                        unsigned char* data, std::uint32_t node) {
        // The kind byte is already in place when the callback runs. EXPECT is used because ASSERT
        // returns without a value, which this lambda cannot do.
        EXPECT_EQ(data[node], norvjson::node_string);
        return length / 2;
    };
    const std::string text = R"({"long key":"abcdefgh","n":[ "xyzw" ]})";
    // Calls the library directly, since the parse helper has no parameter for a callback.
    const value v = value::from_string(text.data(), text.size(), 0, 500, halve);
    ASSERT_TRUE(v.is_object());
    // The returned length becomes the string's length: 8 / 2 keeps "abcd", and 4 / 2 keeps "xy" in
    // the nested array.
    EXPECT_EQ(v["long key"].get_string().view(), "abcd");
    EXPECT_EQ(v["n"].at(0).get_string().view(), "xy");
    EXPECT_EQ(v.key_at(0).get_string().view(), "long key");
    // The smaller total shows that the cut characters do not stay behind in the document.
    EXPECT_LT(documentBytes(v).size(), documentBytes(parse(text)).size());
}

TEST(NorvjsonDocument, DuplicateKeysAreAllStored) {
    const value v = parse(R"({"a":1,"a":2,"b":3})");
    ASSERT_EQ(v.size(), 3u);
    // Positions reach the second "a" too, which a lookup by key does not return.
    EXPECT_EQ(v.at(1).get_int64(), 2);
    EXPECT_EQ(v.key_at(1).get_string().view(), "a");
}

}  // namespace

/*
 * Checks what parseJsonText and parseJson accept, refuse and build: error messages with their
 * places, context lines, number types, escapes, nesting depth and the line a value remembers.
 * Tables of inputs drive several tests through small helpers: expectError runs a parse that must
 * throw, errorOf hands the thrown error back for a closer look, and firstElement wraps a scalar in
 * an array and takes it out again. Many inputs go through both the text and the stream entry
 * point, which must agree. The last test runs python scripts and compares values with python's
 * json module and nlohmann-json.
 */
#include "ETWMonitorCommon/Utility/JsonParser.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonTestSupport.h"
#include "support/PythonOracle.h"

namespace {

// One input with the error expected of it, the same whether it is parsed from a text or from a
// stream.
struct ErrorCase {
    std::string input;
    std::string message;
    // Counted from 1; a line feed starts the next line, with or without a carriage return before
    // it.
    std::uint64_t line;
    std::uint64_t column;
};

// Error positions: the column counts the characters of the line read when the error was
// found; a character the tokenizer only looked at (the first of a number) is not read.
const std::vector<ErrorCase> kErrorCases = {
    {"", "an unexpected token. a value expected", 1, 1},
    {"5", "A valid JSON document must be either an array or an object", 1, 1},
    {"\"s\"", "A valid JSON document must be either an array or an object", 1, 3},
    {"[1,2,]", "an unexpected token ']'. A next array element expected", 1, 6},
    {"{\"a\":1,}", "an unexpected '}'. A next field name expected", 1, 8},
    {"[1 2]", "an unexpected token. ',' expected", 1, 3},
    {"{\"a\":1 \"b\":2}", "an unexpected token. ',' expected", 1, 8},
    {"[1", "an unexpected token. ',' expected", 1, 3},
    {"[", "end of file before end of the array", 1, 2},
    {"[1,", "end of file before end of the array", 1, 4},
    {"{\"a\":1,\"a\":2}", "found key duplicate in object", 1, 12},
    // The name repeated first in the document is reported, where its value ended.
    {"{\"b\":1,\"a\":2,\"b\":[3,\n4],\"a\":5}", "found key duplicate in object", 2, 2},
    {"{", "end of file before end of the object", 1, 2},
    {"{\"a\":1", "end of file before end of the object", 1, 7},
    {"{\"a\":1,", "end of file before end of the object", 1, 8},
    {"{1:2}", "an unexpected token. A field name expected", 1, 1},
    {"{\"a\":1,2}", "an unexpected token. A field name expected", 1, 7},
    {"{\"a\" 1}", "an unexpected token. ':' expected", 1, 5},
    {"[}", "an unexpected token. a value expected", 1, 2},
    {"[tru]", "an unrecognized token", 1, 5},
    {"[nul", "an unrecognized token", 1, 5},
    {"[True]", "'T' - an unrecognized token", 1, 2},
    {"[.5]", "'.' - an unrecognized token", 1, 2},
    {"[+1]", "'+' - an unrecognized token", 1, 2},
    {"[1.5.2]", "a bad number", 1, 5},
    {"[1e5.5]", "a bad number", 1, 5},
    {"[1-2]", "a bad number", 1, 3},
    {"[1.e5]", "a bad number", 1, 4},
    {"[--1]", "a bad number", 1, 3},
    {"[-]", "a bad number", 1, 2},
    {"[18446744073709551616]", "a bad number", 1, 21},
    {"[-9223372036854775809]", "a bad number", 1, 21},
    {"[1e400]", "a bad number", 1, 6},
    {"[1e-400]", "a bad number", 1, 7},
    {"[\"\\u12G4\"]", "invalid unicode escaped char", 1, 8},
    {"[\"\\u12", "end of file before end of escaped char", 1, 7},
    {"[\"abc", "end of file before end of the string", 1, 6},
    {"[\"\\", "end of file before end of the string", 1, 4},
    {"[\"\\ud83d\"]", "an unpaired UTF-16 surrogate in an escaped char", 1, 9},
    {"[\"\\ude00\"]", "an unpaired UTF-16 surrogate in an escaped char", 1, 8},
    {"[\"\\ud83d\\u0041\"]", "an unpaired UTF-16 surrogate in an escaped char", 1, 14},
    {"[\"\\ud83dx\"]", "an unpaired UTF-16 surrogate in an escaped char", 1, 9},
    {std::string(256, '['), "maximum nesting depth exceeded", 1, 256},
    {std::string(255, '[') + "1", "maximum nesting depth exceeded", 1, 255},
    {"[1,\n2,]", "an unexpected token ']'. A next array element expected", 2, 3},
    {"[1,\r\n2,]", "an unexpected token ']'. A next array element expected", 2, 3},
    {"[\"a\nb\", x]", "'x' - an unrecognized token", 2, 5},
    {"[1,\n", "end of file before end of the array", 2, 1},
    {"[\n1,\n2\n3]", "an unexpected token. ',' expected", 4, 0},
};

// Runs the parse and compares the thrown error with the case. The source only labels failures as
// text or stream. An exception of another type is not caught here, so it leaves the helper and
// fails the whole test.
void expectError(const std::string& input, const ErrorCase& c, const char* source,
                 const std::function<void()>& parse) {
    try {
        parse();
        ADD_FAILURE() << source << ": no error for " << input;
    } catch (const JsonParserError& e) {
        // The std::string on the right makes this a comparison of contents, not of pointers.
        EXPECT_EQ(e.what(), c.message) << source << ": " << input;
        EXPECT_EQ(e.line(), c.line) << source << ": " << input;
        EXPECT_EQ(e.column(), c.column) << source << ": " << input;
    }
}

// Returns the error by value so that a test can look at it after the catch block. An input that
// parses gives an error built from "no error", so a wrong acceptance shows up as a failed
// comparison in the caller.
JsonParserError errorOf(const std::string& input) {
    try {
        parseJsonText(input, true);
    } catch (const JsonParserError& e) {
        return e;
    }
    return JsonParserError(std::uint64_t{0}, "no error");
}

using test_support::compact;

// The wrapping is needed because a scalar is refused as the root of a document. The root dies when
// this returns, and the returned pointer alone keeps the element alive.
std::shared_ptr<JsonValue> firstElement(const std::string& elementText) {
    return parseJsonText("[" + elementText + "]", true)->asArray()->at(0);
}

}  // namespace

TEST(JsonParser, ErrorsCarryMessageLineAndColumn) {
    for (const auto& c : kErrorCases) {
        expectError(c.input, c, "text", [&] { parseJsonText(c.input, true); });
        // The stream is made inside the lambda, so the parse starts at the first character with
        // nothing consumed by the text run before it.
        expectError(c.input, c, "stream", [&] {
            std::istringstream in(c.input);
            parseJson(in, true);
        });
    }
}

TEST(JsonParser, ContextLinesAndDescription) {
    const JsonParserError e = errorOf("[1,\n2,]");
    ASSERT_EQ(e.contextLines().size(), 2U);
    EXPECT_EQ(e.contextLines()[0], (JsonParserError::ContextLine{1, "[1,"}));
    EXPECT_EQ(e.contextLines()[1], (JsonParserError::ContextLine{2, "2,]"}));
    // The caret stands under the character at the error's column: the prefix "0002:" takes 5
    // places, so column 3 needs 5 + 3 - 1 = 7 blanks before it. The text passed as second argument
    // is appended whole after "JSON:".
    EXPECT_EQ(e.describe("Test", "[1,\n2,]"),
              "Test: an invalid JSON at (2,3). an unexpected token ']'. A next array element "
              "expected.\r\n0001:[1,\r\n0002:2,]\r\n       ^ JSON:\"\r\n[1,\n2,]\"\r\n");

    // Line ends and trailing blanks are not part of a context line; the first line has
    // no line before it.
    const JsonParserError crlf = errorOf("[1,  \r\n2,]");
    EXPECT_EQ(crlf.contextLines()[0].second, "[1,");
    const JsonParserError first = errorOf("[x]");
    ASSERT_EQ(first.contextLines().size(), 1U);
    // A null text leaves out the "JSON:" part, and the description then ends at the caret.
    EXPECT_EQ(first.describe("P", nullptr),
              "P: an invalid JSON at (1,2). 'x' - an unrecognized token.\r\n0001:[x]\r\n      ^");

    // A stream positioned after other text reads its context from where parsing began.
    std::istringstream in("ignored[1,\n2,]");
    // Skips the seven letters of "ignored", so that parsing starts at the bracket.
    in.ignore(7);
    try {
        parseJson(in, true);
        ADD_FAILURE();
    } catch (const JsonParserError& streamError) {
        EXPECT_EQ(streamError.contextLines(), e.contextLines());
        EXPECT_EQ(streamError.column(), 3U);
    }
}

TEST(JsonParser, ForbiddenCharacters) {
    // The forbidden character has index 7 + 40 = 47, reported as position 48 because positions
    // count from 1. The body is 100 characters long, so the excerpts at its start, around the
    // character and at its end are all cut from a longer text.
    const std::string body =
        "{\"k\": [" + std::string(40, ' ') + "\x01" + std::string(50, ' ') + "]}";
    const JsonParserError e = errorOf(body);
    // This error is placed by the position in its message: the column stays 0 and no context lines
    // are kept.
    EXPECT_EQ(e.line(), 1U);
    EXPECT_EQ(e.column(), 0U);
    EXPECT_TRUE(e.contextLines().empty());
    // The start and end excerpts are 32 characters each. The surroundings are 32 characters on
    // both sides of the bad one, 32 + 1 + 32 = 65, starting at index 47 - 32 = 15.
    EXPECT_EQ(std::string(e.what()),
              "A forbidden character was found in a body: position 48, code 0x01, JSON start: \"" +
                  body.substr(0, 32) + "\", char.surroundings: \"" + body.substr(15, 65) +
                  "\", JSON end: \"" + body.substr(body.size() - 32) + "\"");

    std::istringstream in(body);
    try {
        parseJson(in, true);
        ADD_FAILURE();
    } catch (const JsonParserError& streamError) {
        EXPECT_STREQ(streamError.what(), e.what());
    }

    // A body shorter than the excerpts is quoted whole in all three places.
    EXPECT_STREQ(errorOf("[\x7F]").what(),
                 "A forbidden character was found in a body: position 2, code 0x7F, JSON start: "
                 "\"[\x7F]\", char.surroundings: \"[\x7F]\", JSON end: \"[\x7F]\"");
    // Being inside a string does not excuse 0x1F, unlike the 0x7F below, which is refused between
    // tokens but accepted as string text.
    EXPECT_EQ(errorOf("[\"\x1F\"]").what(), std::string("A forbidden character was found in a "
                                                        "body: position 3, code 0x1F, JSON "
                                                        "start: \"[\"\x1F\"]\", "
                                                        "char.surroundings: \"[\"\x1F\"]\", "
                                                        "JSON end: \"[\"\x1F\"]\""));
    EXPECT_EQ(errorOf("[1\x02]").line(), 1U);  // also right after a number
    EXPECT_EQ(firstElement("\"\x7F\"")->asString(), "\x7F");
    // Vertical tab and form feed count as blanks too, even before the root.
    EXPECT_EQ(parseJsonText("\v\f[\t1\r\n]", true)->asArray()->size(), 1U);
}

TEST(JsonParser, NumbersAndTheirTypes) {
    struct Case {
        const char* text;
        std::uint32_t type;
        std::string compact;
    };
    // The type follows from the spelling and the range. A point or an exponent makes a Double even
    // for a whole value. Other numbers are Integer while they fit a signed 64-bit value and
    // Unsigned from 9223372036854775808 up to 18446744073709551615; one more is "a bad number" in
    // kErrorCases.
    const Case cases[] = {
        {"01", JsonValue::Integer, "1"},
        {"-0", JsonValue::Integer, "0"},
        {"1.", JsonValue::Double, "1"},
        {"1e5", JsonValue::Double, "100000"},
        {"1E+5", JsonValue::Double, "100000"},
        {"1.-5", JsonValue::Double, "1"},
        {"1e5e6", JsonValue::Double, "100000"},
        {"2.5e-3", JsonValue::Double, "0.0025"},
        {"9223372036854775807", JsonValue::Integer, "9223372036854775807"},
        {"-9223372036854775808", JsonValue::Integer, "-9223372036854775808"},
        {"9223372036854775808", JsonValue::Unsigned, "9223372036854775808"},
        {"18446744073709551615", JsonValue::Unsigned, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const auto value = firstElement(c.text);
        // The compact text cannot replace this check, since the Double "1." and the Integer "01"
        // are both written as 1.
        EXPECT_EQ(value->getType(), c.type) << c.text;
        EXPECT_EQ(compact(value), c.compact) << c.text;
    }
    EXPECT_EQ(firstElement("1.")->asDouble(), 1.0);
    // Far below the smallest normal double, about 2.2e-308, yet still representable; 1e-400 is not
    // and is refused in kErrorCases.
    EXPECT_EQ(firstElement("4e-320")->asDouble(), 4e-320);  // subnormal, not an underflow
}

TEST(JsonParser, StringEscapes) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\/\\\"\q")", "/\\\"q"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {"\"raw\ttab\nline \xF0\x9F\x98\x80\"", "raw\ttab\nline \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        // Hex over an explicit size keeps zero bytes in the comparison and makes a mismatch
        // readable. The data and the size come from two parses of the same text, and both
        // temporaries live until toHex has returned.
        EXPECT_EQ(utils::toHex(firstElement(c.text)->asString().data(),
                               firstElement(c.text)->asString().size(), true, 0),
                  utils::toHex(c.value.data(), c.value.size(), true, 0))
            << c.text;
    }
}

TEST(JsonParser, DocumentShapeDepthAndLines) {
    // The parse ends with the root's closing bracket, so what follows need not be JSON.
    const auto empty = parseJsonText("{} followed by words", true);
    EXPECT_TRUE(empty->isObject());
    EXPECT_EQ(empty->asObject()->size(), 0U);

    // Nothing after the root value is taken from a stream.
    std::istringstream in("[1] rest");
    parseJson(in, true);
    std::string rest;
    in >> rest;
    // The extraction skips blanks, so this shows that no letter was consumed: one character too
    // many would leave "est".
    EXPECT_EQ(rest, "rest");

    // 255 nested arrays are the limit, and the innermost must be empty: a scalar inside it counts
    // as one more level and is refused in kErrorCases.
    const std::string deepest = std::string(255, '[') + std::string(255, ']');
    EXPECT_EQ(compact(parseJsonText(deepest, true)), deepest);

    const auto doc = parseJsonText("{\n\"a\": [\n1,\n\"x\"],\n\"b\":\n{}}", true);
    EXPECT_EQ(doc->line(), 1U);
    const auto a = doc->asObject()->get("a");
    EXPECT_EQ(a->line(), 2U);
    EXPECT_EQ(a->asArray()->at(0)->line(), 3U);
    EXPECT_EQ(a->asArray()->at(1)->line(), 4U);
    EXPECT_EQ(doc->asObject()->get("b")->line(), 6U);

    // With case sensitivity on, names that differ only in case are two members and not a
    // duplicate.
    EXPECT_EQ(parseJsonText("{\"K\":1,\"k\":2}", true)->asObject()->size(), 2U);
}

// Random documents from python's json module, one per line (some with every non-ASCII
// character escaped, so characters outside the basic plane arrive as surrogate pairs).
// Ours parsed and written back compact must load in python and in nlohmann-json as the
// same value as the original. Doubles carry at most six significant digits, which is what
// the compact writer keeps.
TEST(JsonParser, RoundTripAgreesWithPythonAndNlohmann) {
    // The fixed seed makes a failure repeatable. The generator stays within what the parser takes:
    // integers span the signed and unsigned 64-bit ranges, lone surrogates are left out, nesting
    // is shallow, and a python dict cannot repeat a key.
    const std::string generator = R"(
import json, random, sys
random.seed(20240611)
def text():
    out = []
    for _ in range(random.randint(0, 12)):
        k = random.random()
        if k < 0.55: out.append(chr(random.randint(0x20, 0x7e)))
        elif k < 0.7: out.append(random.choice('"\\/\b\f\n\r\t\x00\x01\x1f\x7f'))
        elif k < 0.82: out.append(chr(random.randint(0xa0, 0xd7ff)))
        elif k < 0.94: out.append(chr(random.randint(0x10000, 0x10ffff)))
        else: out.append(chr(random.randint(0xe000, 0xfffd)))
    return ''.join(out)
def number():
    k = random.random()
    if k < 0.3: return random.randint(-2**63, 2**63 - 1)
    if k < 0.4: return random.randint(2**63, 2**64 - 1)
    if k < 0.7: return random.randint(-1000, 1000)
    return random.randint(-999999, 999999) / 1000
def value(depth):
    k = random.random()
    if depth > 6 or k < 0.5:
        return random.choice([text, number, lambda: True, lambda: False, lambda: None])()
    if k < 0.75:
        return [value(depth + 1) for _ in range(random.randint(0, 5))]
    return {text(): value(depth + 1) for _ in range(random.randint(0, 5))}
out = sys.stdout.buffer
for i in range(300):
    root = [value(1) for _ in range(3)] if i % 2 else {text(): value(1) for _ in range(3)}
    out.write(json.dumps(root, ensure_ascii=(i % 3 == 0)).encode('utf-8') + b'\n')
)";
    const std::vector<std::string> documents = test_support::runPython(generator, "");
    // Without this, a generator that printed nothing would let the loop below pass with no
    // document checked.
    ASSERT_EQ(documents.size(), 300U);

    std::string pairs;
    for (const auto& document : documents) {
        const std::string ours = compact(parseJsonText(document, true));
        std::istringstream in(document);
        EXPECT_EQ(compact(parseJson(in, true)), ours);
        // Numbers are compared by value, so a document's 3.0 written back as 3 still matches. This
        // side also tells true from 1, which python's == treats as equal.
        EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(document)) << document;
        // Tab and line feed can separate the fields because JSON writers escape them inside
        // strings; a raw tab in ours would break the checker's unpacking into two names.
        pairs += document + "\t" + ours + "\n";
    }
    // Splits on line feeds alone, since splitlines would also break at characters such as U+2028
    // that the documents may hold raw. The slice drops the empty piece after the last line feed.
    const std::string checker = R"(
import json, sys
for i, line in enumerate(sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]):
    original, ours = line.split('\t')
    print('ok' if json.loads(original) == json.loads(ours) else 'differs %d: %s' % (i, ours))
)";
    const std::vector<std::string> verdicts = test_support::runPython(checker, pairs);
    // One verdict is due for each pair, so a checker that stopped early fails here and not
    // silently.
    ASSERT_EQ(verdicts.size(), documents.size());
    for (const auto& verdict : verdicts) {
        EXPECT_EQ(verdict, "ok");
    }
}

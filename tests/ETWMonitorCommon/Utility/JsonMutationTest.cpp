// Damaged JSON documents: the reader refuses them with JsonParserError or gives a tree, the
// same one from a text and from a stream, and the value nlohmann-json reads from the same
// bytes whenever it reads them too.

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonTestSupport.h"
#include "support/MutationRun.h"
#include "support/Mutations.h"

namespace {

// Documents of the kinds the server sends: commands with nested members, every scalar
// kind, escapes (a surrogate pair among them), numbers at the edges of their types, and
// a pretty-printed one whose errors fall on later lines.
const std::vector<std::string> kJsonSeeds = {
    R"({"command":"isolate","id":17,"args":{"hosts":["10.0.0.1","fe80::1"],"force":true},)"
    R"("reason":null,"ttl":-3.25e2})",
    R"([0,-1,9223372036854775807,18446744073709551615,-9223372036854775808,1.5,2E-3,)"
    R"("tab\tquote\"slash\/\\ \u00e9\ud83d\ude00",true,false,null,[],{}])",
    "{\n  \"rules\": [\n    {\"name\": \"caf\xc3\xa9\", \"enabled\": false},\n"
    "    {\"name\": \"b\", \"weight\": 0.125}\n  ],\n  \"version\": \"1.2.3\"\n}\n",
    R"({"a":{"b":{"c":[[["deep"]]]}}})",
};

constexpr std::uint32_t kJsonMutationSeed = 0x4A534F4E;
constexpr std::size_t kJsonMutationCount = 3000;

// The tree as nlohmann-json holds a value.
nlohmann::json toNlohmann(const JsonValue& value) {
    switch (value.getType()) {
        case JsonValue::Object: {
            auto object = nlohmann::json::object();
            for (const auto& [name, member] : *value.asObject()) {
                object[name] = toNlohmann(*member);
            }
            return object;
        }
        case JsonValue::Array: {
            auto array = nlohmann::json::array();
            for (const auto& element : *value.asArray()) {
                array.push_back(toNlohmann(*element));
            }
            return array;
        }
        case JsonValue::Integer:
            return static_cast<std::int64_t>(value.rawInteger());
        case JsonValue::Unsigned:
            return value.rawInteger();
        case JsonValue::Double:
            return value.rawDouble();
        case JsonValue::String:
            return value.text();
        case JsonValue::True:
            return true;
        case JsonValue::False:
            return false;
        default:
            return nullptr;
    }
}

// The compact text of the tree, or the error with its place.
std::string outcome(const std::function<std::shared_ptr<JsonValue>()>& parse) {
    try {
        return "tree " + test_support::compact(parse());
    } catch (const JsonParserError& e) {
        return "error " + std::string(e.what()) + " at " + std::to_string(e.line()) + "," +
               std::to_string(e.column());
    }
}

void checkJsonInput(const std::string& input) {
    const std::string fromText = outcome([&] { return parseJsonText(input, true); });
    std::istringstream stream(input);
    const std::string fromStream = outcome([&] { return parseJson(stream, true); });
    EXPECT_EQ(fromText, fromStream) << test_support::hexOf(input);
    if (fromText.rfind("tree ", 0) != 0) {
        return;
    }
    const auto reference = nlohmann::json::parse(input, nullptr, false);
    if (!reference.is_discarded()) {
        EXPECT_EQ(toNlohmann(*parseJsonText(input, true)), reference) << test_support::hexOf(input);
    }
}

TEST(JsonParserMutations, RefuseCleanlyOrAgreeWithTheReference) {
    for (const auto& seed : kJsonSeeds) {
        checkJsonInput(seed);  // the seeds themselves parse to the reference's values
        ASSERT_TRUE(parseJsonText(seed, true));
    }
    EXPECT_TRUE(test_support::parsesWithin(
        std::chrono::seconds(60),
        test_support::mutations(kJsonSeeds, kJsonMutationSeed, kJsonMutationCount),
        checkJsonInput));
}

// Strings dense with escapes and objects wider than a sort's small-range cut-off: text
// read in place takes escapes and names by shortcuts that a stream reads character by
// character, so the two must agree on every value and on every error and its place,
// with the input cut at each length (errors at the very end of the text) and damaged.
std::vector<std::string> escapeSeeds() {
    std::string everyEscape = "[\"";
    for (int c = 0x20; c < 0x100; ++c) {
        if (c != 'u') {
            everyEscape += '\\';
            everyEscape += static_cast<char>(c);
        }
    }
    everyEscape += "\"]";
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) {
        wide += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('A' + i % 26)) +
                std::to_string(i % 7) + "\":" + std::to_string(i);
    }
    wide += "}";
    // Numbers and string runs on the edges of the in-place shortcuts: integers of 18 and 19
    // digits, numbers ended by every blank, runs that end on and around 16-byte steps, raw
    // control characters inside long strings, and every kind of blank between tokens.
    const std::string runs =
        "[\r\n\t 123456789012345678,\t1234567890123456789 ,-123456789012345678\r,-0\n,"
        "\"0123456789abcdef0123456789abcdef\",\"0123456789abcde\\\"0123456789\\u00e9\","
        "\"0123456789abcdef\t0123456789abcde\n0123\",\v\f 5,\"0123456789abcdefghij\x01\"]";
    return {
        everyEscape,
        runs,
        R"(["\u0000\u007F\u0080\u07FF\u0800\uFFFF\uD800\uDC00\uDBFF\uDFFF\u00e9x\uabcd"])",
        "[\"\\\t\\\\\\/\\\"tail\\u00",  // an escape cut short by the end of the text
        wide,
    };
}

void checkJsonInputBothCases(const std::string& input) {
    checkJsonInput(input);
    std::istringstream stream(input);
    EXPECT_EQ(outcome([&] { return parseJsonText(input, false); }),
              outcome([&] { return parseJson(stream, false); }))
        << test_support::hexOf(input);
}

TEST(JsonParserMutations, EscapesAndWideObjectsAgreeBetweenTextAndStream) {
    const std::vector<std::string> seeds = escapeSeeds();
    for (const auto& seed : seeds) {
        for (std::size_t length = 0; length <= seed.size(); ++length) {
            checkJsonInputBothCases(seed.substr(0, length));
        }
    }
    EXPECT_TRUE(test_support::parsesWithin(
        std::chrono::seconds(60),
        test_support::mutations(seeds, kJsonMutationSeed + 1, kJsonMutationCount),
        checkJsonInputBothCases));

    // Names equal but for case repeat one another only when case is ignored; the
    // repetition that comes first in the document is the one reported.
    const std::string mixedCase = R"({"m":0,"B":1,"a":2,"b":3,"A":4})";
    EXPECT_EQ(outcome([&] { return parseJsonText(mixedCase, true); }),
              R"(tree {"A":4,"B":1,"a":2,"b":3,"m":0})");
    EXPECT_EQ(outcome([&] { return parseJsonText(mixedCase, false); }),
              "error found key duplicate in object at 1,24");
}

}  // namespace

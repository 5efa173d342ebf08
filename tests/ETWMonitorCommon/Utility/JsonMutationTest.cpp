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

}  // namespace

/*
 * Checks how values are taken out of parsed JSON and how they are built: members with and without
 * a default, paths, hashes and the toJsonValue overloads. Most tests parse the same small document
 * and compare results or the exact text of the error. The get functions throw when something is
 * missing or has the wrong type, while findJsonPath answers a failed lookup with a null pointer.
 * Values built in code are checked through their compact text.
 */
#include "ETWMonitorCommon/Utility/JsonAccess.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonTestSupport.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"

namespace {

// Holds the awkward cases on purpose: a number beyond 32 bits, a digit in a string, a null, a
// member with an empty name, and a name that contains a path separator.
const char* const kDocument = R"({
  "s": "text", "i": 42, "big": 5000000000, "b": true, "n": null, "five": "5",
  "a": {"b": {"c": 1}, "": {"b": 2}, "list": [10, 20, 30]},
  "x.y": 3
})";

using test_support::compact;

}  // namespace

TEST(JsonAccess, OptionalMembers) {
    const auto doc = parseJsonText(kDocument, true);
    // Refers into the tree that doc owns, so doc has to stay alive as long as it is used.
    const JsonObject& object = *doc->asObject();
    EXPECT_EQ(utils::getOptional<std::string>(object, "s"), std::string("text"));
    EXPECT_EQ(utils::getOptional<int>(object, "i"), 42);
    EXPECT_EQ(utils::getOptional<long long>(object, "big"), 5000000000LL);
    // A null member and a missing one look the same to the caller: both give no value.
    EXPECT_FALSE(utils::getOptional<int>(object, "n"));
    EXPECT_FALSE(utils::getOptional<std::string>(object, "missing"));
    // A member that exists with the wrong type is an error, not an empty result. The text "5" is
    // not turned into a number.
    EXPECT_EQ(test_support::jsonErrorMessage([&] { utils::getOptional<int>(object, "five"); }),
              "The value can not be converted to int type");
}

TEST(JsonAccess, RequiredMembersLeaveTheResultOnError) {
    const auto doc = parseJsonText(kDocument, true);
    // A null name means the value itself, which also holds for an array further down. Only a real
    // name requires an object.
    EXPECT_EQ(getJsonMember(doc, nullptr), doc);
    EXPECT_EQ(getJsonMember(doc, "i")->asInt(), 42);

    bool flag = false;
    int number = -1;
    long long wide = -1;
    // Must survive both errors below, the wrong type and the missing member, so a caller can
    // preset a default.
    std::string text = "default";
    getJsonMember(doc, "b", flag);
    getJsonMember(doc, "i", number);
    getJsonMember(doc, "big", wide);
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(wide, 5000000000LL);
    EXPECT_EQ(test_support::jsonErrorMessage([&] { getJsonMember(doc, "i", text); }),
              "The value can not be converted to string type");
    EXPECT_EQ(test_support::jsonErrorMessage([&] { getJsonMember(doc, "gone", text); }),
              "The requested field can not be found: gone");
    EXPECT_EQ(text, "default");

    const auto array = parseJsonText("[1]", true);
    EXPECT_EQ(getJsonMember(array, nullptr), array);
    EXPECT_EQ(test_support::jsonErrorMessage([&] { getJsonMember(array, "a"); }),
              "The value can not be converted to object type");
}

TEST(JsonAccess, Paths) {
    const auto doc = parseJsonText(kDocument, true);
    EXPECT_EQ(getJsonPath(doc, nullptr), doc);
    // Dot and slash are the same separator and may be mixed in one path.
    EXPECT_EQ(getJsonPath(doc, "a/b.c"), getJsonPath(doc, "a.b/c"));
    EXPECT_EQ(getJsonPath(doc, "a.b.c")->asInt(), 1);
    EXPECT_EQ(getJsonPath(doc, "a..b")->asInt(), 2);  // the member with the empty name
    // The path is split at the dot, so the member named "x.y" can not be reached this way. The
    // error names the step that failed, x, and not the whole path.
    EXPECT_EQ(test_support::jsonErrorMessage([&] { getJsonPath(doc, "x.y"); }),
              "The requested field can not be found: x");
    EXPECT_EQ(test_support::jsonErrorMessage([&] { getJsonPath(doc, "i.z"); }),
              "The value can not be converted to object type");

    struct Case {
        const char* path;
        std::string found;  // compact text, empty for nothing
    };
    // An array step is read as the C library reads numbers: " +1" and "1x" both mean index 1. Text
    // without a number, negative or huge indexes, and steps into a plain number find nothing and
    // do not throw.
    const Case cases[] = {
        {"a.list.2", "30"},   {"a.list/0", "10"},
        {"a.list. +1", "20"}, {"a.list.1x", "20"},
        {"a.list.3", ""},     {"a.list.x", ""},
        {"a.list.-1", ""},    {"a.list.99999999999999999999", ""},
        {"a.missing.0", ""},  {"i.0", ""},
        {"a.b.c", "1"},       {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(findJsonPath(doc, c.path)), c.found) << c.path;
    }
    // Differs from getJsonPath, which returns the document itself for a null path.
    EXPECT_EQ(findJsonPath(doc, nullptr), nullptr);
}

TEST(JsonAccess, HashFromJson) {
    const std::string sha1 = "00112233445566778899aabbccddeeff0A1B2C3D";
    // The texts are built around the 40 digits of sha1: "long" has 42 and "odd" 41. "bad" has the
    // right length, 38 + 2 = 40, so it gets past the length check and fails on its last two
    // characters.
    const auto doc =
        parseJsonText(R"({"null": null, "empty": "", "sha1": ")" + sha1 +
                          R"(", "short": "0011", "long": ")" + sha1 + R"(00",
                                       "odd": ")" +
                          sha1 + R"(0", "number": 7, "bad": ")" + std::string(38, '0') + R"(zz"})",
                      true);
    // Hands out a plain pointer, which stays valid because doc keeps the value.
    const auto member = [&](const char* name) { return doc->asObject()->get(name).get(); };

    // Null and the empty string mean that there is no hash; neither is an error.
    EXPECT_FALSE(Sha1Hash::fromJson(member("null")).isValid());
    EXPECT_FALSE(Sha1Hash::fromJson(member("empty")).isValid());
    const Sha1Hash hash = Sha1Hash::fromJson(member("sha1"));
    ASSERT_TRUE(hash.isValid());
    // Both sides are printed from bytes, so the mixed case of the input does not matter.
    EXPECT_EQ(utils::toHex(hash.buffer().data(), 20, true, 0),
              utils::toHex(utils::fromHex(sha1.data(), 40).data(), 20, true, 0));

    // The buffer holds exactly 20 bytes: other lengths are refused, not cut or padded.
    for (const char* name : {"short", "long", "odd"}) {
        EXPECT_EQ(test_support::jsonErrorMessage([&] { Sha1Hash::fromJson(member(name)); }),
                  "The hash text must hold exactly 40 hexadecimal digits")
            << name;
    }
    // The required length comes from the hash type: the same 40 digits that suit Sha1Hash are too
    // few here.
    EXPECT_EQ(test_support::jsonErrorMessage([&] { Sha256Hash::fromJson(member("sha1")); }),
              "The hash text must hold exactly 64 hexadecimal digits");
    EXPECT_EQ(test_support::jsonErrorMessage([&] { Sha1Hash::fromJson(member("number")); }),
              "The value can not be converted to string type");
    EXPECT_THROW(Sha1Hash::fromJson(member("bad")), std::runtime_error);
}

TEST(JsonAccess, BuildersAndSha1) {
    const std::string uuidText = "0123abcd-89ab-cdef-0123-456789abcdef";
    const auto uuid = utils::uuidFromString(uuidText.data(), uuidText.size());
    const auto values = std::vector<std::shared_ptr<JsonValue>>{
        utils::toJsonValue(std::string("t\"")),
        utils::toJsonValue(uuid),
        utils::toJsonValue(utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag>(uuid)),
        utils::toJsonValue(std::int64_t{-3}),
        utils::toJsonValue(std::uint32_t{4294967295U}),
        utils::toJsonValue(utils::toTimePoint(1706745599500000)),
    };
    // The largest 32-bit unsigned value has to stay positive; kept in a signed int it would turn
    // into -1.
    EXPECT_EQ(values[4]->getType(), JsonValue::Integer);
    EXPECT_EQ(values[4]->asInt64(), 4294967295);
    for (const auto& value : values) {
        // Parsed values know their line, whereas those built in code report 0.
        EXPECT_EQ(value->line(), 0U);
    }
    const auto list = utils::toJsonValue(values);
    EXPECT_EQ(list->asArray()->at(0), values[0]);  // shared, not copied
    // A typed UUID is written just like the plain one. The time given has half a second after
    // 23:59:59, which is dropped and not rounded up to the next day.
    EXPECT_EQ(compact(list), "[\"t\\\"\",\"" + uuidText + "\",\"" + uuidText +
                                 "\",-3,4294967295,\"2024-01-31T23:59:59Z\"]");
    // The overload with pointer and count takes just the first two of the six values.
    EXPECT_EQ(compact(utils::toJsonValue(values.data(), 2)), "[\"t\\\"\",\"" + uuidText + "\"]");

    std::uint8_t digest[20] = {};
    EXPECT_TRUE(computeSha1Hash(digest, "abc", 3));
    // The well-known SHA-1 test value for "abc".
    EXPECT_EQ(utils::toHex(digest, 20, true, 0), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

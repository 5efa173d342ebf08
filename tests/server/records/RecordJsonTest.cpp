// The value forms every record writer shares, the tag list with its joined form and its
// reader, and the severity pair.

#include <functional>

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/RecordJson.h"
#include "support/CalendarTime.h"

namespace {

using da::record_json::writeMember;

struct ValueFormCase {
    const char* label;
    std::function<void(ISerializer&)> write;
    const char* expected;
};

template <class T>
std::function<void(ISerializer&)> member(T value) {
    return [value](ISerializer& serializer) { writeMember(serializer, "v", value); };
}

enum class OneByteCode : std::uint8_t {};
enum class SignedCode : std::int32_t {};

TEST(RecordValueForms, EachTypeHasItsForm) {
    Sha1Hash zeroSha1(StaticBufferHash<20>{});
    const Sha256Hash zeroSha256(StaticBufferHash<32>{});
    std::array<std::uint8_t, 20> sha1Bytes{};
    sha1Bytes[0] = 0xAB;
    sha1Bytes[19] = 0x01;
    std::array<std::uint8_t, 16> md5{};
    md5[15] = 0x0F;
    std::tm yearZero = test_support::makeTm(1900, 3, 1, 12, 0, 5);
    const std::vector<da::LocalizedName> twoTags{{"a", "Ah"}, {"b", std::nullopt}};

    const ValueFormCase cases[] = {
        {"time", member(test_support::makeTm(2024, 3, 1, 12, 0, 5)),
         R"({"v": "2024-03-01T12:00:05Z"})"},
        {"zero-filled time", member(std::tm{}), R"({"v": null})"},
        {"time whose year field is 0", member(yearZero), R"({"v": null})"},
        {"optional time", member(std::optional<std::tm>()), R"({"v": null})"},
        {"uuid", member(boost::uuids::string_generator()("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")),
         R"({"v": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})"},
        {"nil uuid", member(boost::uuids::uuid{}),
         R"({"v": "00000000-0000-0000-0000-000000000000"})"},
        {"absent uuid", member(std::optional<boost::uuids::uuid>()), R"({"v": null})"},
        {"md5", member(std::optional<da::Md5Bytes>(md5)),
         R"({"v": "0000000000000000000000000000000F"})"},
        {"all-zero md5 that is set", member(std::optional<da::Md5Bytes>(da::Md5Bytes{})),
         R"({"v": null})"},
        {"all-zero sha-1 that is set", member(UniqueModuleIdentifier(zeroSha1, Sha256Hash())),
         R"({"v": {"sha1": null,"sha256": null}})"},
        {"sha-1 only",
         member(UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1Bytes)), zeroSha256)),
         R"({"v": {"sha1": "AB00000000000000000000000000000000000001","sha256": null}})"},
        {"int", member(std::int32_t{-7}), R"({"v": -7})"},
        {"unsigned 64-bit", member(std::uint64_t{18446744073709551615u}),
         R"({"v": 18446744073709551615})"},
        {"unsigned short", member(std::uint16_t{65535}), R"({"v": 65535})"},
        {"one-byte enumeration", member(OneByteCode{27}), R"({"v": 27})"},
        {"signed enumeration", member(SignedCode{-1}), R"({"v": -1})"},
        {"optional number", member(std::optional<std::int32_t>(0)), R"({"v": 0})"},
        {"absent number", member(std::optional<std::int32_t>()), R"({"v": null})"},
        {"bool", member(false), R"({"v": false})"},
        {"optional bool", member(std::optional<bool>(true)), R"({"v": true})"},
        {"string", member(std::string("a\"b")), R"({"v": "a\"b"})"},
        {"numeric-looking string stays quoted", member(std::string("12")), R"({"v": "12"})"},
        {"list", member(std::vector<std::int32_t>{3, 1}), R"({"v": [3,1]})"},
        {"empty list", member(std::vector<std::string>{}), R"({"v": []})"},
        {"tags", member(da::record_json::joinedTags(twoTags)), R"({"v": "a&#1;b"})"},
        {"no tags", member(da::record_json::joinedTags({})), R"({"v": ""})"},
        {"tag objects", member(twoTags),
         R"({"v": [{"name": "a","localizedName": "Ah"},{"name": "b","localizedName": null}]})"},
        {"cloud data",
         member(cloudutils::CloudData(std::nullopt, 7, cloudutils::CloudDetectionStatus{1}, 10)),
         R"({"v": {"age": null,"reputation": 7,"status": 1,"volume": 10}})"},
        {"pair", member(std::pair<std::int32_t, std::string>{1, "x"}), R"({"v": [1,"x"]})"},
    };
    for (const auto& c : cases) {
        JsonSerializer serializer(true, "");
        serializer.beginObject();
        c.write(serializer);
        serializer.endObject();
        EXPECT_EQ(serializer.str(), c.expected) << c.label;
    }
}

TEST(RecordValueForms, AnOptionalWritesNothingOnceTheStreamFailed) {
    JsonSerializer serializer(true, "");
    serializer.beginObject();
    serializer.stream().setstate(std::ios::failbit);
    writeMember(serializer, "a", std::optional<std::int32_t>());
    writeMember(serializer, "b", std::optional<std::int32_t>(5));
    serializer.stream().clear();
    serializer.endObject();
    EXPECT_EQ(serializer.str().find("null"), std::string::npos) << serializer.str();
    EXPECT_EQ(serializer.str().find('5'), std::string::npos) << serializer.str();
}

TEST(LocalizedNames, JoinUsesNamesOnly) {
    EXPECT_EQ(da::joinLocalizedNames({{"a", "A!"}, {"b", std::nullopt}, {"c", "C"}}, "&#1;"),
              "a&#1;b&#1;c");
    EXPECT_EQ(da::joinLocalizedNames({{"only", "x"}}, "&#1;"), "only");
    EXPECT_EQ(da::joinLocalizedNames({}, "&#1;"), "");
    EXPECT_EQ(std::string(da::kTagsSeparator).size(), 4u);
}

TEST(LocalizedNames, LoadReadsTheStoredList) {
    EXPECT_TRUE(da::loadLocalizedNames("[]").empty());
    EXPECT_EQ(
        da::loadLocalizedNames(
            R"([{"name": "x","localizedName": null},{"localizedName": "Y","name": "y"},)"
            R"( {"name": "z","other": 1}])"),
        (std::vector<da::LocalizedName>{{"x", std::nullopt}, {"y", "Y"}, {"z", std::nullopt}}));

    const struct {
        const char* text;
        const char* message;
    } failures[] = {
        {R"([{"localizedName": "a"}])", "The requested field can not be found: name"},
        {R"({"name": "x"})", "The value can not be converted to array type"},
        {R"(["x"])", "The value can not be converted to object type"},
        {R"([{"name": 3}])", "The value can not be converted to string type"},
        {R"([{"name": "x","localizedName": 3}])", "The value can not be converted to string type"},
        {"\"x\"", "A valid JSON document must be either an array or an object"},
    };
    for (const auto& failure : failures) {
        try {
            da::loadLocalizedNames(failure.text);
            ADD_FAILURE() << failure.text << " was read";
        } catch (const JsonParserError& e) {
            EXPECT_NE(std::string(e.what()).find(failure.message), std::string::npos)
                << failure.text << ": " << e.what();
        }
    }
}

TEST(SeverityPair, LevelFromScoreAndScoreFromLevel) {
    const struct {
        std::int32_t score;
        std::int32_t level;
    } scores[] = {{0, 0}, {1, 1}, {39, 1}, {40, 2}, {69, 2}, {70, 3}, {100, 3}, {101, 0}, {-5, 0}};
    for (const auto& s : scores) {
        EXPECT_EQ(da::makeSeverity(s.score), (da::SeverityPair{s.level, s.score})) << s.score;
    }
    EXPECT_EQ(da::severityOfLevel(1), (da::SeverityPair{1, 20}));
    EXPECT_EQ(da::severityOfLevel(2), (da::SeverityPair{2, 55}));
    EXPECT_EQ(da::severityOfLevel(3), (da::SeverityPair{3, 85}));
    EXPECT_EQ(da::severityOfLevel(4), (da::SeverityPair{4, 0}));
}

}  // namespace

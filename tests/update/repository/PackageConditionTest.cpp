/*
 * Exercises a store of JSON values under case-insensitive keys. Typed setters and the raw add put
 * values in, contains and get read them back, and an optional logger is told of additions and
 * removals. Stored values are mostly compared as the text jsonLogText makes of them, so an
 * expected value is written as a JSON array.
 */
#include "update/repository/PackageCondition.h"

#include <gtest/gtest.h>

#include "update/repository/ManifestRenderings.h"
#include "update/repository/RepositoryTestSupport.h"

namespace {

using repository_test::RecordingLogger;

TEST(PackageCondition, KeysIgnoreCaseAndKeepTheirFirstSpelling) {
    RecordingLogger logger;
    PackageCondition conditions(&logger);
    conditions.setOsType("macos");
    EXPECT_TRUE(conditions.contains("OS.TYPE"));
    EXPECT_EQ(jsonLogText(conditions.get("OS.TYPE")), R"(["macos"])");

    // The second call uses another spelling of the same key, so it replaces [1] with [2] instead
    // of adding an entry. Each message still shows the spelling its own call used.
    conditions.setAppVersion(1);
    conditions.setInteger("APP.Version", 2);
    EXPECT_EQ(jsonLogText(conditions.get("app.version")), "[2]");
    EXPECT_TRUE(logger.saw(2, "PackageCondition: adding key = app.version, value = [1]\n"));
    EXPECT_TRUE(logger.saw(2, "PackageCondition: adding key = APP.Version, value = [2]\n"));
}

TEST(PackageCondition, TypedSettersStoreOneElementArrays) {
    PackageCondition conditions;
    const std::int64_t minusFive = -5;
    // Language turns the hyphen into an underscore, while platform keeps its hyphen in "x-64".
    conditions.setLanguage("pt-BR");
    conditions.setPlatform("x-64");
    conditions.setString("none", nullptr);
    conditions.setInteger("negative", &minusFive);
    conditions.setInteger("null integer", static_cast<const std::int64_t*>(nullptr));
    conditions.setDouble("double", 2);
    conditions.setDouble("half", 1.5);
    conditions.setBool("flag", false);
    conditions.setOsVersion(0);

    const struct {
        const char* key;
        const char* json;
    } expected[] = {
        {"language", R"(["pt_BR"])"},
        {"platform", R"(["x-64"])"},
        {"none", "[null]"},
        {"negative", "[-5]"},
        {"null integer", "[null]"},
        {"double", "[2]"},
        {"half", "[1.5]"},
        {"flag", "[false]"},
        {"os.version", "[0]"},
    };
    for (const auto& row : expected) {
        EXPECT_EQ(jsonLogText(conditions.get(row.key)), row.json) << row.key;
    }
    // The text "[2]" would look the same for an integer, so the kind of the stored number is
    // checked apart.
    EXPECT_TRUE(conditions.get("double").at(0).is_double());
}

TEST(PackageCondition, AddingMessageShowsTheStoredText) {
    RecordingLogger logger;
    PackageCondition conditions(&logger);
    conditions.setDouble("d", 2.0);
    conditions.setString("s", nullptr);
    // The message has six decimals, while the same value rendered from the store reads [2], as the
    // test above expects.
    EXPECT_TRUE(logger.saw(2, "PackageCondition: adding key = d, value = [2.000000]\n"));
    EXPECT_TRUE(logger.saw(2, "PackageCondition: adding key = s, value = [null]\n"));
}

// A text with a quote or backslash reads back as exactly that text; it does not end the
// array early and change what the condition holds.
TEST(PackageCondition, QuotesInTextCannotChangeTheStoredValue) {
    PackageCondition conditions;
    // Pasted between quotes without escaping, this text would give ["x"],"y"], which closes the
    // array after x.
    conditions.setDealId(R"(x"],"y)");
    const norvjson::value stored = conditions.get("deal_id");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(0).get_string("").view(), R"(x"],"y)");
    conditions.setOsEdition("a\\b");
    EXPECT_EQ(conditions.get("os.edition").at(0).get_string("").view(), "a\\b");
}

TEST(PackageCondition, NonJsonTextIsStoredUndefined) {
    PackageCondition conditions;
    conditions.add("x", "not json");
    // Since get answers undefined both for unreadable text and for a missing key, only contains
    // tells the two apart.
    EXPECT_TRUE(conditions.contains("x"));
    EXPECT_TRUE(conditions.get("x").is_undefined());
    EXPECT_TRUE(conditions.get("absent").is_undefined());
}

TEST(PackageCondition, RemoveLogsAndTellsWhetherAKeyWent) {
    RecordingLogger logger;
    PackageCondition conditions(&logger);
    EXPECT_FALSE(conditions.remove("absent"));
    // The message is logged even though no such key exists; the return value alone says whether
    // something was removed.
    EXPECT_TRUE(logger.saw(2, "PackageCondition: removing key = absent\n"));
    conditions.setBase(7);
    EXPECT_TRUE(conditions.remove("BASE"));
    EXPECT_FALSE(conditions.contains("base"));

    conditions.setOsBits("64");
    // The copy has its own entries but shares the logger pointer, and clear drops the entries
    // without detaching the logger.
    PackageCondition copy = conditions;
    copy.clear();
    EXPECT_TRUE(conditions.contains("os.bits"));
    EXPECT_EQ(copy.logger(), &logger);
}

}  // namespace

// The rule-engine change lists in JSON: the forms the server writes and agents store, read
// back by the agent's readers, and the readers' answers to members that are missing, null or
// of another kind.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "server/records/RecordsTestSupport.h"
#include "server/records/RuleEngineDataJson.h"
#include "server/ruledata/ChangedRulesJson.h"
#include "server/ruledata/RuleEngineDataChangesJson.h"

namespace {

using nlohmann::json;
using records_test::compactJsonOf;

// The two marker bytes sit at opposite ends, SHA-1's in the first byte and SHA-256's in the last,
// so swapped hashes or reversed bytes show in the hex text. moduleOf(0xAB, 0x01) is written as
// "AB00..." and "...0001" in the server's lists below.
UniqueModuleIdentifier moduleOf(std::uint8_t sha1First, std::uint8_t sha256First) {
    std::array<std::uint8_t, 20> sha1{};
    sha1[0] = sha1First;
    std::array<std::uint8_t, 32> sha256{};
    sha256[31] = sha256First;
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)),
                                  Sha256Hash(StaticBufferHash<32>(sha256)));
}

// T is deduced from the reader's return type, so passing &da::deserializeRule yields a
// ChangedRule. It fits readers that take the value alone; the list reader also needs an element
// reader and is called directly.
template <class T>
T readText(T (*read)(const JsonValue&), const std::string& text) {
    // The parsed document is a temporary that lasts until the end of this statement, so a record
    // that pointed into it would dangle. Readers used here have to return records that own their
    // text.
    return read(*parseJsonText(text, true));
}

// One rule has every optional member set and one has none. The texts are compared as strings, so
// member order and spacing are pinned along with the values.
TEST(RuleEngineDataJson, RulesAsTheAgentStoresThem) {
    // 0x81 is 8 * 16 + 1 and has to appear in the text as the decimal number 129.
    da::ChangedRule rule{9, 3, "UEsDBA==", true, 0x81, DiagnosticTask{7, false}};
    rule.auxValue = 12;
    const std::string text = compactJsonOf(da::serializeRule, rule);
    EXPECT_EQ(text,
              R"({"id": 9,"familyId": 3,"body": "UEsDBA==","enabled": true,"usersActions": 129,)"
              R"("diagnosticTask": {"taskId": 7,"isActive": false}})");
    // The original holds auxValue 12 and the record read back holds 0. Copying the value over
    // takes that known difference out of the whole-record comparison, which then covers the
    // members the text does carry.
    da::ChangedRule back = readText(&da::deserializeRule, text);
    EXPECT_EQ(back.auxValue, 0) << "the further value has no JSON form";
    back.auxValue = rule.auxValue;
    EXPECT_EQ(back, rule);

    // Unset optional members are written as null instead of being left out, and null is read back
    // as unset, so the bare rule survives the round trip.
    const da::ChangedRule bare{9, 3, std::nullopt, false, std::nullopt, std::nullopt};
    const std::string bareText = compactJsonOf(da::serializeRule, bare);
    EXPECT_EQ(bareText,
              R"({"id": 9,"familyId": 3,"body": null,"enabled": false,"usersActions": null,)"
              R"("diagnosticTask": null})");
    EXPECT_EQ(readText(&da::deserializeRule, bareText), bare);

    // An exclusion without families still writes an empty array. The member must be there, because
    // the reader rejects an exclusion that lacks ruleFamilyIds.
    const da::ChangedExclusion exclusion{4, "PGE+", true, {}};
    const std::string exclusionText = compactJsonOf(da::serializeExclusion, exclusion);
    EXPECT_EQ(exclusionText, R"({"id": 4,"body": "PGE+","enabled": true,"ruleFamilyIds": []})");
    EXPECT_EQ(readText(&da::deserializeExclusion, exclusionText), exclusion);
}

// The number case below shows the narrowing: 2.5 loses its fraction and becomes 2, 4294967297 is
// 2^32 + 1 and wraps to 1, and 4294967295 still fits the unsigned usersActions as 0xFFFFFFFF.
TEST(RuleEngineDataJson, ReadersTakeWhatTheFormAllows) {
    // Member order is free, other members are ignored.
    EXPECT_EQ(readText(&da::deserializeRule, R"({"enabled": true,"familyId": 3,"id": 9,"x": 1})"),
              (da::ChangedRule{9, 3, std::nullopt, true, std::nullopt, std::nullopt}));
    // Zero is a value of its own and must not be taken for "not set"; the next case gives null for
    // the same member and expects no value.
    EXPECT_EQ(readText(&da::deserializeRule,
                       R"({"id": 1,"familyId": 1,"enabled": false,"usersActions": 0})")
                  .usersActions,
              0u);
    EXPECT_EQ(readText(&da::deserializeRule,
                       R"({"id": 1,"familyId": 1,"enabled": false,"usersActions": null})")
                  .usersActions,
              std::nullopt);
    // Numbers of any kind, narrowed to 32 bits.
    EXPECT_EQ(readText(&da::deserializeRule,
                       R"({"id": 2.5,"familyId": 4294967297,"enabled": false,
                           "usersActions": 4294967295})"),
              (da::ChangedRule{2, 1, std::nullopt, false, 0xFFFFFFFFu, std::nullopt}));

    // The server writes targets as an array of numbers. A text in its place is accepted here
    // because this reader doesn't look at the member. A null hash gives an identifier whose hash
    // isn't valid, without an error.
    const auto flag = readText(&da::deserializeSafeFlagInfo,
                               R"({"sha256": null,"safe": true,"targets": "not read",
                                   "sha1": "0100000000000000000000000000000000000000"})");
    EXPECT_TRUE(flag.identifier.sha1().isValid());
    EXPECT_FALSE(flag.identifier.sha256().isValid());
    EXPECT_TRUE(flag.safe);

    // The three tag changes give localized as text, as null and not at all; the last two must both
    // read as no value.
    EXPECT_EQ(readText(&da::deserializeModuleTagChange,
                       R"({"tag": "signed","removed": false,"localized": "Trusted"})"),
              (da::ModuleTagChange{"signed", false, "Trusted"}));
    EXPECT_EQ(readText(&da::deserializeModuleTagChange,
                       R"({"tag": "signed","removed": true,"localized": null})"),
              (da::ModuleTagChange{"signed", true, std::nullopt}));
    EXPECT_EQ(readText(&da::deserializeModuleTagChange, R"({"removed": true,"tag": "x"})"),
              (da::ModuleTagChange{"x", true, std::nullopt}));
}

// Each text has a single fault and is otherwise acceptable to its reader, so the message can only
// come from the member the label names. A new row should keep to this, or an earlier fault may
// answer first.
TEST(RuleEngineDataJson, ReaderMessages) {
    const struct {
        const char* label;
        // The readers return different record types. A std::function returning void accepts them
        // all and drops the result, which lets them share one table.
        std::function<void(const JsonValue&)> read;
        const char* text;
        const char* message;
    } failures[] = {
        {"rule id", da::deserializeRule, R"({"familyId": 3,"enabled": true})",
         "The requested field can not be found: id"},
        {"users' actions as text", da::deserializeRule,
         R"({"id": 1,"familyId": 1,"enabled": true,"usersActions": "3"})",
         "The value can not be converted to int type"},
        {"enabled as a number", da::deserializeRule, R"({"id": 1,"familyId": 1,"enabled": 1})",
         "The value can not be converted to boolean type"},
        {"body as a number", da::deserializeRule,
         R"({"id": 1,"familyId": 1,"enabled": true,"body": 5})",
         "The value can not be converted to string type"},
        {"task without isActive", da::deserializeRule,
         R"({"id": 1,"familyId": 1,"enabled": true,"diagnosticTask": {"taskId": 7}})",
         "The requested field can not be found: isActive"},
        {"task as an array", da::deserializeRule,
         R"({"id": 1,"familyId": 1,"enabled": true,"diagnosticTask": [7,true]})",
         "The value can not be converted to object type"},
        {"family id as text", da::deserializeExclusion,
         R"({"id": 1,"enabled": true,"ruleFamilyIds": ["1"]})",
         "The value can not be converted to int type"},
        {"family ids missing", da::deserializeExclusion, R"({"id": 1,"enabled": true})",
         "The requested field can not be found: ruleFamilyIds"},
        {"family ids as an object", da::deserializeExclusion,
         R"({"id": 1,"enabled": true,"ruleFamilyIds": {}})",
         "The value can not be converted to array type"},
        {"sha256 missing", da::deserializeSafeFlagInfo, R"({"sha1": null,"safe": true})",
         "The requested field can not be found: sha256"},
        {"tag missing", da::deserializeModuleTagChange, R"({"removed": true})",
         "The requested field can not be found: tag"},
        {"a bad tag change", da::deserializeChangedModuleTags,
         R"({"sha1": null,"sha256": null,"changedTags": [{"tag": "a","removed": "no"}]})",
         "The value can not be converted to boolean type"},
        {"a list with one bad element",
         [](const JsonValue& value) {
             // The first element is complete and the second lacks its family ids. The error has to
             // leave the list reader, so a list is refused as a whole and not returned with the
             // elements that could be read.
             da::deserializeChangedRuleEngineData(value, &da::deserializeExclusion);
         },
         R"({"lastVersion": 3,"changed": [{"id": 1,"enabled": true,"ruleFamilyIds": []},
                                           {"id": 2,"enabled": true}]})",
         "The requested field can not be found: ruleFamilyIds"},
        {"a list without version",
         [](const JsonValue& value) {
             // The array is empty, so no element reader can fail and the missing version is the
             // only possible cause.
             da::deserializeChangedRuleEngineData(value, &da::deserializeRule);
         },
         R"({"changed": []})", "The requested field can not be found: lastVersion"},
    };
    for (const auto& failure : failures) {
        try {
            failure.read(*parseJsonText(failure.text, true));
            // Reached only if the reader returned normally. The failure is recorded without
            // leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << failure.label << " was read";
        } catch (const JsonParserError& e) {
            // The expected text may stand anywhere within what(), so the exception is free to add
            // details around it.
            EXPECT_NE(std::string(e.what()).find(failure.message), std::string::npos)
                << failure.label << ": " << e.what();
        }
    }
}

TEST(RuleEngineDataJson, TheServersChangeLists) {
    std::array<std::uint8_t, 20> zeroSha1{};
    // Neither an all-zero SHA-1 nor a default-constructed SHA-256 counts as a known hash: both are
    // written as null further down.
    const UniqueModuleIdentifier zeroSha1Only{Sha1Hash(StaticBufferHash<20>(zeroSha1)),
                                              Sha256Hash()};
    const da::SafeFlagInfoWithTargets withTargets{{moduleOf(0xAB, 0x01), true}, {4, 7}};
    // Comparing parsed values ignores spacing and member order, unlike the string comparisons of
    // the first test; only names and values are checked here.
    const json flag = json::parse(compactJsonOf(da::serializeSafeFlagInfoWithTargets, withTargets));
    EXPECT_EQ(flag, json::parse(R"({"sha1": "AB00000000000000000000000000000000000000",
        "sha256": "0000000000000000000000000000000000000000000000000000000000000001",
        "safe": true,"targets": [4,7]})"));
    EXPECT_EQ(compactJsonOf(da::serializeSafeFlagInfo, da::SafeFlagInfo{zeroSha1Only, false}),
              R"({"sha1": null,"sha256": null,"safe": false})");

    // One tag is added with a display text and one is removed without, so the list holds both
    // forms of localized, the text and the null.
    const da::ChangedModuleTags tags{moduleOf(0x01, 0x02),
                                     {{"signed", false, "Trusted"}, {"old", true, std::nullopt}}};
    const std::string tagsText = compactJsonOf(da::serializeChangedModuleTags, tags);
    EXPECT_EQ(json::parse(tagsText)["changedTags"],
              json::parse(R"([{"tag": "signed","removed": false,"localized": "Trusted"},
                              {"tag": "old","removed": true,"localized": null}])"));
    EXPECT_EQ(readText(&da::deserializeChangedModuleTags, tagsText), tags);

    // Each envelope, read back by the agent's list reader with the element reader of its kind.
    da::ChangedRuleEngineData<da::ChangedRule> rules{
        12,
        {{1, 1, "a", true, std::nullopt, std::nullopt},
         {2, 1, std::nullopt, false, 4, DiagnosticTask{3, true}}}};
    // The second rule has no body but has users' actions and a task, the first the reverse, so
    // each optional member passes through the list both set and unset.
    const std::string rulesText = compactJsonOf(da::serializeChangedRules, rules);
    const auto rulesBack =
        da::deserializeChangedRuleEngineData(*parseJsonText(rulesText, true), &da::deserializeRule);
    EXPECT_EQ(rulesBack.version, 12);
    EXPECT_EQ(rulesBack.changes, rules.changes);

    const da::ChangedRuleEngineData<da::ChangedExclusion> exclusions{5, {{7, "b", false, {1, 2}}}};
    const auto exclusionsBack = da::deserializeChangedRuleEngineData(
        *parseJsonText(compactJsonOf(da::serializeChangedExclusions, exclusions), true),
        &da::deserializeExclusion);
    EXPECT_EQ(exclusionsBack.version, 5);
    EXPECT_EQ(exclusionsBack.changes, exclusions.changes);

    // The server writes the flags with their targets, while the agent's element reader knows the
    // plain flag only. The expected vector converts withTargets to SafeFlagInfo, which drops
    // targets 4 and 7.
    const da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets> flags{6, {withTargets}};
    const std::string flagsText = compactJsonOf(da::serializeChangedSafeFlags, flags);
    const auto flagsBack = da::deserializeChangedRuleEngineData(*parseJsonText(flagsText, true),
                                                                &da::deserializeSafeFlagInfo);
    EXPECT_EQ(flagsBack.version, 6);
    EXPECT_EQ(flagsBack.changes, std::vector<da::SafeFlagInfo>{withTargets});

    // Version 0 and an empty list are still written out in full, since the list reader fails when
    // lastVersion is absent.
    const da::ChangedRuleEngineData<da::ChangedModuleTags> moduleTags{0, {}};
    const std::string moduleTagsText = compactJsonOf(da::serializeChangedModulesTags, moduleTags);
    EXPECT_EQ(moduleTagsText, R"({"lastVersion": 0,"changed": []})");

    // nlohmann::json keeps object members sorted by name, so the parsed comparisons above can't
    // notice a changed order. This check pins the outer names in the order they are written. The
    // last text passes withTargets to the plain serializer and must show no targets member.
    EXPECT_EQ(
        records_test::memberNamesByPython({rulesText, flagsText, tagsText,
                                           compactJsonOf(da::serializeSafeFlagInfo, withTargets)}),
        (std::vector<std::vector<std::string>>{{"lastVersion", "changed"},
                                               {"lastVersion", "changed"},
                                               {"sha1", "sha256", "changedTags"},
                                               {"sha1", "sha256", "safe"}}));
}

}  // namespace

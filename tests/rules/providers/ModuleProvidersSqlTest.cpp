// The SQL of the module, cloud reputation and enterprise groups, written out in full from the
// server's schema: which module row each statement target and operation joins, and how each
// property reads it; and what a real MariaDB makes of the file-kind and safe-flag conditions.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/MariaDbSuite.h"

namespace rules {
namespace {

using rules_test::joinTexts;
using rules_test::printedCondition;
using rules_test::refusal;
using Lines = std::vector<std::string>;

// For operations that concern a module of their own: the module id comes from the event's row in
// module_events instead of from a process.
const std::string kAdditionalModuleJoinText =
    "LEFT JOIN module_events ON (module_events.eventId = events.eventId)";
// For operations aimed at another process. Its alias event_target_processes is what the later
// module joins refer to, so this join has to stand before them.
const std::string kTargetProcessJoinText =
    "LEFT JOIN processes AS event_target_processes ON (event_target_processes.processId = "
    "events.targetProcess)";
// The process that performed the event, matched on computer and process id together. It is the
// fallback for operations with neither a module nor a target process of their own.
const std::string kActingProcessJoinText =
    "LEFT JOIN processes AS event_processes ON (event_processes.clientId = events.client) AND "
    "(event_processes.processId = events.process)";

// A constant is enough, because the one property that depends on the time, the days since the last
// near miss, has no SQL form and is refused.
utils::TimePoint sqlTestClock() {
    return utils::toTimePoint(0);
}

// One row of expectations. The joins are compared in order, since a later one may use an alias
// that an earlier one introduces. The operation is a plain number, so a row can also hold a kind
// for which the translator has no special treatment.
struct JoinCase {
    SqlConditionTarget target;
    std::uint8_t operation;
    Lines joins;
    std::string condition;
};

// Each statement target and kind of operation with the JOINs and the condition of one
// property of the translator that `create` makes.
template <class Create>
void expectJoinTable(const Create& create, std::uint32_t id, const std::vector<JoinCase>& cases) {
    // Every row gets a new context and translator, so nothing carries over from one target or
    // operation to the next. The joins are asked for before the condition, which names the aliases
    // they introduce.
    for (const JoinCase& row : cases) {
        rules_test::FakeSqlTranslationContext context;
        context.target = row.target;
        // The translator is created from the address of the context. Declaring the context first
        // makes it outlive the translator.
        const auto translator = create(context);
        const auto operation = static_cast<EOperationType>(row.operation);
        EXPECT_EQ(joinTexts(translator->getPropertyTableJoinStatement(id, operation)), row.joins)
            << static_cast<int>(row.target) << " " << int(row.operation);
        EXPECT_EQ(printedCondition(*translator, id, operation), row.condition)
            << static_cast<int>(row.target) << " " << int(row.operation);
    }
}

// The provider is a temporary that is gone once this function returns, so the translator has to
// work without it. No cache is needed either: the text depends on the schema, not on a module.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> moduleTranslator(
    const ISqlTranslationContext& context) {
    return createModuleProvider(nullptr, &sqlTestClock)->createSQLTranslator(&context);
}

TEST(ModuleSqlTranslator, JoinsTheModuleOfEachTargetAndOperation) {
    const auto operation = SqlConditionTarget::Operation;
    // For process targets only the module row is joined. The rows event_processes and
    // parent_event_processes are taken as already part of the surrounding query, so no process
    // join is expected here.
    expectJoinTable(
        moduleTranslator, 12,
        {
            {SqlConditionTarget::Process,
             LoadDLL,
             {"LEFT JOIN modules AS event_modules ON (event_modules.moduleId = "
              "event_processes.moduleId)"},
             "[9 event_modules.sha1]"},
            {SqlConditionTarget::ParentProcess,
             LoadDLL,
             {"LEFT JOIN modules AS parent_event_modules ON (parent_event_modules.moduleId = "
              "parent_event_processes.moduleId)"},
             "[9 parent_event_modules.sha1]"},
            // Any target but the operation and the process is the parent.
            {static_cast<SqlConditionTarget>(3),
             LoadDLL,
             {"LEFT JOIN modules AS parent_event_modules ON (parent_event_modules.moduleId = "
              "parent_event_processes.moduleId)"},
             "[9 parent_event_modules.sha1]"},
        });
    // These kinds carry a module of their own, so the hash must come from that module and not from
    // the one of the acting process. The alias event_additional_module_modules keeps the two
    // apart.
    for (const std::uint8_t kind : {ModuleDrop, LoadDLL, LoadDriver, UnloadDriver}) {
        expectJoinTable(moduleTranslator, 14,
                        {{operation,
                          kind,
                          {kAdditionalModuleJoinText,
                           "LEFT JOIN modules AS event_additional_module_modules ON "
                           "(event_additional_module_modules.moduleId = "
                           "module_events.moduleId)"},
                          "[9 event_additional_module_modules.sha256]"}});
    }
    // These kinds act on another process, and the module read is the one that process runs,
    // reached through two joins: event to target process, target process to module.
    for (const std::uint8_t kind : {CodeInjection, WmiExecution}) {
        expectJoinTable(moduleTranslator, 14,
                        {{operation,
                          kind,
                          {kTargetProcessJoinText,
                           "LEFT JOIN modules AS event_target_modules ON "
                           "(event_target_modules.moduleId = event_target_processes.moduleId)"},
                          "[9 event_target_modules.sha256]"}});
    }
    // All other kinds, 0 included, fall back to the module of the acting process.
    for (const std::uint8_t kind :
         {std::uint8_t{28}, std::uint8_t{34}, std::uint8_t{50}, std::uint8_t{0}}) {
        expectJoinTable(moduleTranslator, 14,
                        {{operation,
                          kind,
                          {kActingProcessJoinText,
                           "LEFT JOIN modules AS event_modules ON (event_modules.moduleId = "
                           "event_processes.moduleId)"},
                          "[9 event_modules.sha256]"}});
    }
}

// The writer keeps a module's file origin per module and computer; the builder sorts the
// terms, so the computer comes first.
TEST(ModuleSqlTranslator, JoinsTheFileOriginByModuleAndComputer) {
    // The origin row needs a computer as well as a module, and the source of the computer follows
    // the source of the module: the clientId of the process row when a process supplies the
    // module, events.client when module_events does, as that join supplies only the module id.
    expectJoinTable(
        moduleTranslator, 19,
        {
            {SqlConditionTarget::ParentProcess,
             0,
             {"LEFT JOIN module_file_origins AS parent_event_module_file_origins ON "
              "(parent_event_module_file_origins.clientId = parent_event_processes.clientId) AND "
              "(parent_event_module_file_origins.moduleId = parent_event_processes.moduleId)"},
             "[2 parent_event_module_file_origins.fileOrigin]"},
            {SqlConditionTarget::Operation,
             LoadDriver,
             {kAdditionalModuleJoinText,
              "LEFT JOIN module_file_origins AS event_additional_module_module_file_origins ON "
              "(event_additional_module_module_file_origins.clientId = events.client) AND "
              "(event_additional_module_module_file_origins.moduleId = "
              "module_events.moduleId)"},
             "[2 event_additional_module_module_file_origins.fileOrigin]"},
            {SqlConditionTarget::Operation,
             CodeInjection,
             {kTargetProcessJoinText,
              "LEFT JOIN module_file_origins AS event_target_module_file_origins ON "
              "(event_target_module_file_origins.clientId = event_target_processes.clientId) AND "
              "(event_target_module_file_origins.moduleId = event_target_processes.moduleId)"},
             "[2 event_target_module_file_origins.fileOrigin]"},
        });
}

// Everything but the hashes, the size and the file origin is read from the metadata row.
TEST(ModuleSqlTranslator, JoinsTheMetadataRowForItsColumns) {
    // An alias is a prefix for the target plus the table name, for example event and
    // modules_metadata. The joins and the condition must build it the same way, or the condition
    // would name a table that the query does not contain.
    expectJoinTable(moduleTranslator, 1,
                    {{SqlConditionTarget::Process,
                      LoadDLL,
                      {"LEFT JOIN modules_metadata AS event_modules_metadata ON "
                       "(event_modules_metadata.moduleId = event_processes.moduleId)"},
                      "([1 event_modules_metadata.text1 ''] AND event_modules_metadata.moduleFlags "
                      "& 256 > 0)"},
                     {SqlConditionTarget::Operation,
                      ModuleDrop,
                      {kAdditionalModuleJoinText,
                       "LEFT JOIN modules_metadata AS event_additional_module_modules_metadata ON "
                       "(event_additional_module_modules_metadata.moduleId = "
                       "module_events.moduleId)"},
                      "([1 event_additional_module_modules_metadata.text1 ''] AND "
                      "event_additional_module_modules_metadata.moduleFlags & 256 > 0)"}});
}

TEST(ModuleSqlTranslator, ReadsEachPropertyFromItsColumn) {
    const std::string flags = "event_modules_metadata.moduleFlags";
    // Any one of three bits marks a library. The text joins them with OR, so whoever embeds it
    // next to AND or NOT has to put it in parentheses, as the entries for 20 and 21 do.
    const std::string library =
        flags + " & 4 > 0 OR " + flags + " & 4096 > 0 OR " + flags + " & 8192 > 0";
    // The index is the property id, 0 to 25. The leading number in the printed form goes with the
    // kind of value: 1 for texts, 2 for integers, 6 for booleans, 9 for hashes. In the flag texts
    // & binds tighter than >, and > tighter than NOT, so for 0x100C the part "NOT flags & 8 > 0"
    // is NOT (8 > 0), which is false, and the module is no DLL despite its library bit.
    const std::vector<std::string> expected{
        "[1 event_modules_metadata.signerName '']",
        "([1 event_modules_metadata.text1 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text2 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text3 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text4 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text5 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text6 ''] AND " + flags + " & 256 > 0)",
        "([1 event_modules_metadata.text7 ''] AND " + flags + " & 256 > 0)",
        "[1 event_modules_metadata.packerName '']",
        "[1 event_modules_metadata.sfxName '']",
        // The Mach-O texts share the PE columns; only the format bit tells them apart.
        "([1 event_modules_metadata.text1 ''] AND " + flags + " & 512 > 0)",
        "([1 event_modules_metadata.text2 ''] AND " + flags + " & 512 > 0)",
        "[9 event_modules.sha1]",
        "[9 event_modules.md5]",
        "[9 event_modules.sha256]",
        "[2 event_modules_metadata.signType]",
        "[2 event_modules_metadata.whitelistType]",
        "([2 event_modules_metadata.detailsNumber] AND " + flags + " & 256 > 0)",
        "[2 event_modules.fileSize]",
        "[2 event_module_file_origins.fileOrigin]",
        "[6 (NOT " + flags + " & 8 > 0 AND (" + library + "))]",
        "[6 (NOT " + flags + " & 8 > 0 AND NOT (" + library + "))]",
        "[6 " + flags + " & 8 > 0]",
        "[6 " + flags + " & 512 > 0]",
        "[6 " + flags + " & 1024 > 0]",
        "[6 " + flags + " & 256 > 0]",
    };
    // The loop covers all 31 ids, so a property that gains or loses its SQL form shows up here.
    // Translatable are the 26 listed ids and 29; that leaves 26, 27, 28 and 30 to be refused.
    for (std::uint32_t id = 0; id < 31; ++id) {
        rules_test::FakeSqlTranslationContext context;
        context.target = SqlConditionTarget::Process;
        const auto translator = moduleTranslator(context);
        const bool translatable = id < expected.size() || id == 29;
        // The helper returns the text of the exception, or "no refusal" if none was thrown, so one
        // comparison serves both outcomes.
        const std::string joinRefusal =
            refusal([&] { (void)translator->getPropertyTableJoinStatement(id, LoadDLL); });
        EXPECT_EQ(joinRefusal, translatable ? "no refusal"
                                            : "ModuleProviderSQLTranslator::"
                                              "getProcessPropertyTableJoinStatement unsupported "
                                              "translation")
            << id;
        // Id 29 has a translation but no entry in the list, as 26 to 28 lie between. Its condition
        // is checked after the loop.
        if (id < expected.size()) {
            EXPECT_EQ(printedCondition(*translator, id, LoadDLL), expected[id]) << id;
        }
    }
    rules_test::FakeSqlTranslationContext context;
    context.target = SqlConditionTarget::Process;
    const auto translator = moduleTranslator(context);
    (void)translator->getPropertyTableJoinStatement(29, LoadDLL);
    // Column detailsNumber serves two properties. With format bit 512 it says whether a Mach-O
    // file is protected; with 256 it is the emulation status of a PE file, property 17. Without
    // the bit test, a rule on one format would match rows of the other.
    EXPECT_EQ(printedCondition(*translator, 29, LoadDLL),
              "([2 event_modules_metadata.detailsNumber] AND event_modules_metadata.moduleFlags & "
              "512 > 0)");
}

TEST(ModuleSqlTranslator, RefusesWhatTheServerDoesNotKeep) {
    // Id 31 is one past the last property and must be refused in the same way as the known ids
    // without a column.
    for (const std::uint32_t id : {26u, 27u, 28u, 30u, 31u}) {
        rules_test::FakeSqlTranslationContext context;
        const auto translator = moduleTranslator(context);
        // The target is left at the context's default, and the message shows that this leads to
        // the operation route. The test above sets the process target and gets the wording for
        // processes.
        EXPECT_EQ(refusal([&] { (void)translator->getPropertyTableJoinStatement(id, LoadDLL); }),
                  "ModuleProviderSQLTranslator::getOperationPropertyTableJoinStatement "
                  "unsupported translation")
            << id;
        // The condition has to refuse by itself even though the joins already did. Its message
        // names the process method on this route too, so the two texts are not interchangeable.
        EXPECT_EQ(refusal([&] { (void)printedCondition(*translator, id, LoadDLL); }),
                  "ModuleProviderSQLTranslator::getProcessPropertyConditionStatement "
                  "unsupported translation")
            << id;
    }
}

// Same arrangement as moduleTranslator: the provider is gone after the return, while the caller's
// context stays alive as long as the translator is used.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> nimbraTranslator(
    const ISqlTranslationContext& context) {
    return createNimbraProvider(nullptr)->createSQLTranslator(&context);
}

TEST(NimbraSqlTranslator, JoinsTheMetadataRowAndNamesItsColumn) {
    const auto operation = SqlConditionTarget::Operation;
    // Property 0 is computed from two columns, rating and status, by a database function. The
    // macro appears unexpanded because this fake context leaves the text as it is.
    expectJoinTable(nimbraTranslator, 0,
                    {{SqlConditionTarget::Process,
                      0,
                      {"LEFT JOIN modules_metadata AS event_modules_metadata ON "
                       "(event_modules_metadata.moduleId = event_processes.moduleId)"},
                      "[2 #FUNCTION.CALL{fnCloudReputation}(event_modules_metadata.cloudRating, "
                      "event_modules_metadata.cloudStatus)]"}});
    expectJoinTable(
        nimbraTranslator, 2,
        {{SqlConditionTarget::ParentProcess,
          0,
          {"LEFT JOIN modules_metadata AS parent_event_modules_metadata ON "
           "(parent_event_modules_metadata.moduleId = parent_event_processes.moduleId)"},
          "[2 parent_event_modules_metadata.cloudAge]"}});
    // The same three sources as for the module properties, but the metadata row is reached
    // directly by the module id, without a join of the modules table.
    expectJoinTable(
        nimbraTranslator, 1,
        {{operation,
          UnloadDriver,
          {kAdditionalModuleJoinText,
           "LEFT JOIN modules_metadata AS event_additional_module_modules_metadata ON "
           "(event_additional_module_modules_metadata.moduleId = "
           "module_events.moduleId)"},
          "[2 event_additional_module_modules_metadata.cloudVolume]"},
         {operation,
          WmiExecution,
          {kTargetProcessJoinText,
           "LEFT JOIN modules_metadata AS event_target_modules_metadata ON "
           "(event_target_modules_metadata.moduleId = event_target_processes.moduleId)"},
          "[2 event_target_modules_metadata.cloudVolume]"}});
    // The WMI query, process opening, an unknown kind and an unknown target: the actor.
    for (const std::uint8_t kind : {std::uint8_t{27}, std::uint8_t{28}, std::uint8_t{50}}) {
        // Target 3 ends at the acting process here, whereas the module translator treats that same
        // value as the parent process. The join of the process row is included for both targets in
        // this loop.
        for (const auto target : {operation, static_cast<SqlConditionTarget>(3)}) {
            expectJoinTable(nimbraTranslator, 1,
                            {{target,
                              kind,
                              {kActingProcessJoinText,
                               "LEFT JOIN modules_metadata AS event_modules_metadata ON "
                               "(event_modules_metadata.moduleId = event_processes.moduleId)"},
                              "[2 event_modules_metadata.cloudVolume]"}});
        }
    }
}

TEST(NimbraSqlTranslator, RefusesAnUnknownPropertyInTheConditionOnly) {
    rules_test::FakeSqlTranslationContext context;
    context.target = SqlConditionTarget::Process;
    const auto translator = nimbraTranslator(context);
    // The join does not depend on the property: one metadata row holds all the reputation columns,
    // so even the unknown id 3 gets its single join. Only the condition has to pick a column, and
    // there the id is refused.
    EXPECT_EQ(translator->getPropertyTableJoinStatement(3, NoOperation).size(), 1u);
    EXPECT_EQ(refusal([&] { (void)printedCondition(*translator, 3, NoOperation); }),
              "NimbraProviderSQLTranslator::getPropertyConditionStatement unsupported "
              "translation");
}

// Records the text it was asked to expand, and expands the function-call macro.
class RecordingSqlTranslationContext : public rules_test::FakeSqlTranslationContext {
public:
    // Mutable because prepareStatement is const. It holds the text of the latest call only, as
    // each call overwrites it.
    mutable std::string prepared;
    std::string prepareStatement(std::string_view text) const override {
        prepared = text;
        // The macro context is a temporary made for this one call. The result is returned as a
        // string of its own, so nothing refers back to it.
        return rules_test::MacroSqlTranslationContext().prepareStatement(text);
    }
};

// Builds the expected condition for one alias and module column. An assignment counts if its
// object type is 16, it names the module, and its target is group 7, for which the rules are
// converted, or a group that the hierarchy function answers 1 for with the event's client. Because
// it is an EXISTS, several matching assignments still leave a single row per event.
std::string safeCondition(std::string_view alias, std::string_view moduleColumn) {
    const std::string t = std::string(alias) + "_targets";
    return "[6 EXISTS(SELECT 1 FROM object_targets AS " + t + " WHERE " + t +
           ".objectType = 16 AND " + t + ".objectId = " + std::string(moduleColumn) + " AND (" + t +
           ".targetId = 7 OR norvs.fnIsGroupInHierarchy(events.client, " + t + ".targetId) = 1))]";
}

// The safe-flag assignments are read inside the condition, so only the module's row source is
// joined, and nothing for a process the query already has.
TEST(EnterpriseSqlTranslator, ReadsTheSafeFlagAssignmentsOfTheModule) {
    // The parameter is the recording context, since the condition contains a function call that
    // has to be expanded and the test looks at the text before expansion.
    const auto enterpriseTranslator = [](const RecordingSqlTranslationContext& context) {
        return createLegacyEnterpriseProvider(nullptr)->createSQLTranslator(&context);
    };
    struct SafeCase {
        SqlConditionTarget target;
        std::uint8_t operation;
        Lines joins;
        std::string condition;
    };
    // The module column changes with the target, but the client in the hierarchy test is
    // events.client in each row, the parent process included. Operation 40 has no module or target
    // process of its own and ends at the acting process.
    const std::vector<SafeCase> cases{
        {SqlConditionTarget::Process,
         LoadDLL,
         {},
         safeCondition("event", "event_processes.moduleId")},
        {SqlConditionTarget::ParentProcess,
         0,
         {},
         safeCondition("parent_event", "parent_event_processes.moduleId")},
        {SqlConditionTarget::Operation,
         LoadDLL,
         {kAdditionalModuleJoinText},
         safeCondition("event_additional_module", "module_events.moduleId")},
        {SqlConditionTarget::Operation,
         WmiExecution,
         {kTargetProcessJoinText},
         safeCondition("event_target", "event_target_processes.moduleId")},
        {SqlConditionTarget::Operation,
         40,
         {kActingProcessJoinText},
         safeCondition("event", "event_processes.moduleId")},
    };
    for (const SafeCase& row : cases) {
        RecordingSqlTranslationContext context;
        context.target = row.target;
        const auto translator = enterpriseTranslator(context);
        const auto operation = static_cast<EOperationType>(row.operation);
        EXPECT_EQ(joinTexts(translator->getPropertyTableJoinStatement(0, operation)), row.joins);
        EXPECT_EQ(printedCondition(*translator, 0, operation), row.condition);
        // The length is the same for all rows although aliases and columns differ in length, so
        // neither is spelled out in the text given to prepareStatement. Any edit to that text
        // changes this number.
        EXPECT_EQ(context.prepared.size(), 221u);
    }
    // The computer properties have no SQL form.
    RecordingSqlTranslationContext context;
    const auto translator = createEnterpriseProvider(nullptr, true)->createSQLTranslator(&context);
    // Joins and condition are asked for separately, so each has to refuse on its own. Only the
    // fact of a refusal is checked, not its wording.
    for (const std::uint32_t id : {1u, 3u}) {
        EXPECT_NE(refusal([&] { (void)translator->getPropertyTableJoinStatement(id, LoadDLL); }),
                  "no refusal");
        EXPECT_NE(refusal([&] { (void)printedCondition(*translator, id, LoadDLL); }), "no refusal");
    }
}

// The condition a translator makes for `property is <pattern>` of a boolean property.
std::string boolConditionSql(IRulesPropertiesProvidersSQLTranslator& translator, std::uint32_t id,
                             EOperationType operation, bool pattern) {
    (void)translator.getPropertyTableJoinStatement(id, operation);
    // The translator decides how the column is accessed and passes that to the callback, which
    // adds the comparison with the pattern. Asking with true and with false therefore gives the
    // two opposite conditions of one property.
    return translator.getPropertyConditionStatement(
        id,
        [pattern](SQLPropertyAccessStatement access) {
            return PropertyTypeSql<PT_Bool>::toSqlComparator(pattern, comparators::is, access);
        },
        operation);
}

// The module and enterprise conditions evaluated by a real MariaDB with the project's schema.
class ModuleConditionsOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the whole suite, so the tests share one server and its tables. A test that
    // fills schema tables has to empty them first, as kSafeFlagTables does.
    static void SetUpTestSuite() {
        startMariaDbWithSchema(test_support::MariaDbServer::kSchemaDatabase, "");
    }

    // The events of the script's tables "events" and "processes" whose acting module is safe
    // (`safeIds`) and those whose module is not (`unsafeIds`): their ids in order, each as
    // often as the query returns it. The rules are converted for group 7.
    void expectSafeEvents(std::string script, std::string_view safeIds,
                          std::string_view unsafeIds) const {
        // Keeps both conditions so that a failed comparison can show the SQL behind it.
        std::vector<std::string> texts;
        // True comes first, which makes rows[0] the safe events and rows[1] the others. The checks
        // below rely on this order.
        for (const bool pattern : {true, false}) {
            RecordingSqlTranslationContext context;
            context.target = SqlConditionTarget::Process;
            const auto translator =
                createLegacyEnterpriseProvider(nullptr)->createSQLTranslator(&context);
            // Empty for a process target at present, since the assignments are read inside the
            // condition. It is built in all the same, so a join that multiplied rows would show up
            // in the result.
            std::string joins;
            for (const JoinStatement& join :
                 translator->getPropertyTableJoinStatement(0, LoadDLL)) {
                joins += " " + join.text;
            }
            const std::string condition = boolConditionSql(*translator, 0, LoadDLL, pattern);
            // The join of the acting process supplies the alias event_processes that the condition
            // refers to. GROUP_CONCAT without DISTINCT lists an event as often as the query
            // returns it, so a duplicate appears as a repeated id.
            script += fmt::format(
                "SELECT GROUP_CONCAT(events.eventId ORDER BY events.eventId SEPARATOR ' ') FROM "
                "events {}{} WHERE {};\n",
                kActingProcessJoinText, joins, condition);
            texts.push_back(condition);
        }
        const auto rows = server_->run(script, test_support::MariaDbServer::kSchemaDatabase);
        // Each of the two SELECT statements yields one row. The check is an ASSERT because the
        // lines after it index into the result.
        ASSERT_EQ(rows.size(), 2U);
        EXPECT_EQ(rows[0].at(0), safeIds) << texts[0];
        EXPECT_EQ(rows[1].at(0), unsafeIds) << texts[1];
    }
};

// The format bits, the library bits and the native bit in every combination, with and without
// bits no property reads: what MariaDB makes of each property's SQL (both patterns) is what
// the module's record answers. This pins the precedence of NOT, & and > in the texts.
TEST_F(ModuleConditionsOnMariaDb, FileKindFlagsAgreeWithTheModuleRecord) {
    const std::vector<hv::ScannerModuleFlags> bits{0x4, 0x8, 0x100, 0x200, 0x400, 0x1000, 0x2000};
    std::vector<hv::ScannerModuleFlags> words;
    // Seven bits give 128 combinations, and each is taken with and without the noise, which makes
    // 256 words.
    for (std::uint32_t mask = 0; mask < (1U << bits.size()); ++mask) {
        // 0x80000013 sets bits 31, 4, 1 and 0, none of which is in the list above, so it must not
        // change an answer. As 2147483667 it is also beyond a signed 32-bit column, hence INT
        // UNSIGNED in the table below.
        for (const hv::ScannerModuleFlags noise : {0U, 0x80000013U}) {
            hv::ScannerModuleFlags word = noise;
            for (std::size_t b = 0; b < bits.size(); ++b) {
                if ((mask >> b & 1U) != 0) {
                    word |= bits[b];
                }
            }
            words.push_back(word);
        }
    }
    // The metadata row's flags, in a table of the session's own that takes every 32-bit word.
    std::string script =
        "CREATE TEMPORARY TABLE modules_metadata (moduleId INT, moduleFlags INT UNSIGNED);\n";
    // The index serves as moduleId, so ordering by it later returns the answers in the order of
    // the words. The temporary table hides the schema's table of the same name only within its
    // session, so the inserts and the queries have to go out in one script.
    for (std::size_t i = 0; i < words.size(); ++i) {
        script += fmt::format("INSERT INTO modules_metadata VALUES ({}, {});\n", i, words[i]);
    }
    struct FlagProperty {
        std::uint32_t id;
        std::optional<bool> (ModuleMetadata::*answer)() const;
    };
    // Pairs each property id with the method of the record that answers the same question, so the
    // SQL is measured against the C++ code instead of a second hand-written table.
    const std::vector<FlagProperty> properties{{20, &ModuleMetadata::isDll},
                                               {21, &ModuleMetadata::isExe},
                                               {22, &ModuleMetadata::isNative},
                                               {25, &ModuleMetadata::isPe}};
    std::vector<std::string> expected;
    std::vector<std::string> texts;
    for (const FlagProperty& property : properties) {
        for (const bool pattern : {true, false}) {
            rules_test::FakeSqlTranslationContext context;
            context.target = SqlConditionTarget::Process;
            const auto translator = moduleTranslator(context);
            const std::string sql = boolConditionSql(*translator, property.id, LoadDLL, pattern);
            // The table is given the alias that the translator's join would introduce, so the
            // condition runs unchanged without any process rows. The extra parentheses keep the
            // condition one argument of IF. The result is one string of 256 digits, one for each
            // word.
            script += fmt::format(
                "SELECT GROUP_CONCAT(IF(({}), '1', '0') ORDER BY moduleId SEPARATOR '') FROM "
                "modules_metadata AS event_modules_metadata;\n",
                sql);
            texts.push_back(sql);
            std::string answers;
            for (const hv::ScannerModuleFlags word : words) {
                // Each record starts without a flag word, and the method would then have no value;
                // the word has to be set before value() is called.
                ModuleMetadata record{UniqueModuleIdentifier()};
                record.moduleFlags = word;
                // A digit is 1 where the rule with this pattern should match. For the word 0xC the
                // native bit wins, so isDll is false: 0 for the pattern true and 1 for the pattern
                // false.
                answers += (record.*property.answer)().value() == pattern ? '1' : '0';
            }
            expected.push_back(answers);
        }
    }
    // Four properties with two patterns each make eight rows, in the order in which expected and
    // texts were filled. The position of a differing digit is the index of the word.
    const auto rows = server_->run(script, test_support::MariaDbServer::kSchemaDatabase);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at(0), expected[i]) << texts[i];
    }
}

// Computer groups 1 and 3 lie under 10 (3 under 1), 2 under 20, 4 under 40. Each case stores
// safe-flag assignments, processes of those computers and one event of each process.
constexpr const char* kSafeFlagTables = R"(
DELETE FROM computer_groups; DELETE FROM object_targets; DELETE FROM processes; DELETE FROM events;
INSERT INTO computer_groups (groupId, parentId) VALUES
  (10, NULL), (20, NULL), (40, NULL), (1, 10), (3, 1), (2, 20), (4, 40);
)";
// The event takes over the id and the computer of its process, so expected event ids can be read
// as process ids and the join on computer and process finds exactly that process. It has to run
// after the processes are inserted.
constexpr const char* kOneEventPerProcess =
    "INSERT INTO events (eventId, timestamp, client, opcode, process) "
    "SELECT processId, '2024-01-01', clientId, 1, processId FROM processes;\n";

// Safe when the module is assigned to the converting group, or to a group at or above the
// event's client; an assignment of another object type does not count.
TEST_F(ModuleConditionsOnMariaDb, TheSafeFlagFollowsTheGroupHierarchy) {
    // In an event id the first digit is the computer group and the second the module's hundreds:
    // 23 is module 300 on group 2. Module 200 is assigned to the converting group 7 and is safe
    // everywhere. Module 300 is assigned to 10, which covers 1 and 3 but not 2; 500 is assigned to
    // 1, which covers 1 itself and 3 below it. The assignment of 400 has type 17 and does not
    // count, and 100 has none.
    expectSafeEvents(std::string(kSafeFlagTables) + R"(
INSERT INTO object_targets VALUES (16, 200, 7), (16, 300, 10), (17, 400, 7), (16, 500, 1);
INSERT INTO processes (processId, clientId, moduleId) VALUES
  (11, 1, 100), (12, 1, 200), (13, 1, 300), (14, 1, 400), (15, 1, 500),
  (21, 2, 100), (22, 2, 200), (23, 2, 300), (24, 2, 400), (25, 2, 500),
  (31, 3, 100), (32, 3, 200), (33, 3, 300), (34, 3, 400), (35, 3, 500);
)" + kOneEventPerProcess,
                     "12 13 15 22 32 33 35", "11 14 21 23 24 25 31 34");
}

// A module with several assignments is safe for a client that any one of them covers and
// unsafe only where none does; each event comes back once, whichever way the rule asks.
// Module 600 is assigned to groups 10 and 20, module 800 to group 1 and to 10 above it.
TEST_F(ModuleConditionsOnMariaDb, EveryAssignmentOfAModuleCountsOnce) {
    // Events 81 and 83 are covered twice, by group 1 and by group 10 above it, and must still be
    // listed once. Module 600 reaches groups 1 and 3 through 10 and group 2 through 20. Group 4
    // lies under 40, which has no assignment, so 64 and 84 are not safe, and neither is 82.
    expectSafeEvents(std::string(kSafeFlagTables) + R"(
INSERT INTO object_targets VALUES (16, 600, 10), (16, 600, 20), (16, 800, 1), (16, 800, 10);
INSERT INTO processes (processId, clientId, moduleId) VALUES
  (61, 1, 600), (62, 2, 600), (63, 3, 600), (64, 4, 600),
  (81, 1, 800), (82, 2, 800), (83, 3, 800), (84, 4, 800);
)" + kOneEventPerProcess,
                     "61 62 63 81 83", "64 82 84");
}

}  // namespace
}  // namespace rules

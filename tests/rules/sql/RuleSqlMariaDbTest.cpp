// The SQL programs of translated rules run on a real MariaDB: each chain the statements send
// (temporary tables, ancestor functions, the final SELECT, and the clean-up when they end) is
// recorded, then fed to one session, as one pinned connection would run it, over a small
// process tree. The condition fragments of the string types run there too, with values that
// are special in SQL literals and LIKE patterns.

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/engine/RulesEngine.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/sql/RuleSetSqlConversion.h"
#include "rules/sql/RuleSqlTestSupport.h"
#include "support/MariaDbSuite.h"

namespace rules {
namespace {

// Process tree of client 1: 1 launchd -> 2 bash -> 3 curl, 2 bash -> 4 python -> 5 python
// (the same module) -> 6 curl. Client 2: 1 launchd -> 7 curl.
constexpr const char* kRuleSqlSchema = R"(
CREATE DATABASE norvs;
USE norvs;
CREATE TABLE processes (processId BIGINT PRIMARY KEY, clientId INT, parentId BIGINT,
  moduleId BIGINT, name VARCHAR(64));
CREATE TABLE events (eventId BIGINT PRIMARY KEY, process BIGINT, opcode INT,
  timestamp DATETIME, client INT, KEY process_complex_idx (process, eventId));
CREATE TABLE clients (groupId INT, removed INT);
INSERT INTO processes VALUES (1, 1, NULL, 100, 'launchd'), (2, 1, 1, 200, 'bash'),
  (3, 1, 2, 300, 'curl'), (4, 1, 2, 400, 'python'), (5, 1, 4, 400, 'python'),
  (6, 1, 5, 300, 'curl'), (7, 2, 1, 300, 'curl');
INSERT INTO events VALUES (10, 3, 25, '2024-01-01 10:00:00', 1), (11, 3, 21, '2024-01-01 10:00:01', 1),
  (12, 4, 25, '2024-01-01 10:00:02', 1), (13, 6, 25, '2024-01-01 10:00:03', 1),
  (14, 7, 25, '2024-01-01 10:00:04', 2), (15, 6, 1, '2024-01-01 10:00:05', 1),
  (16, 3, 25, '2024-01-01 10:00:06', 1);
INSERT INTO clients (groupId, removed) VALUES (1, 0), (2, 1);
)";

class RuleSqlOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDb(kRuleSqlSchema); }

    // Builds the rule's statements, executes them `runs` times on the recording data layer,
    // ends them, and runs the whole chain in one session; the event ids of every final SELECT,
    // in the order printed.
    std::vector<std::string> eventIdsOf(RuleSqlConversion& conversion, int runs = 1) {
        rules_test::RecordingDataLayer data;
        auto statements = buildRuleSqlStatements(conversion, context);
        EXPECT_TRUE(statements);
        if (!statements) {
            return {};
        }
        std::vector<sql_common::BasicEventInfo> results;
        for (int run = 0; run < runs; ++run) {
            EXPECT_TRUE(statements->execute(&data.access, &results));
        }
        statements.reset();
        std::string script = "DELIMITER $$\n";
        for (const auto& text : data.log().texts()) {
            script += text + "\n$$\n";
        }
        std::vector<std::string> ids;
        for (const auto& row : server_->run(script, "norvs")) {
            ids.push_back(row.at(0));
        }
        return ids;
    }

    std::vector<std::string> sorted(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    void convert(const RuleSqlSource& rule, const std::vector<RuleSqlSource>& exclusions = {}) {
        conversion = RuleSqlConversion{};
        convertRuleToSql(conversion, rule, exclusions, context, nullptr, false);
    }

    RuleSqlSource curlWritingFiles() {
        RuleSqlSource rule = pool.source();
        rule.processCondition = pool.list[pool.add({"event_processes.name = 'curl'"})].get();
        rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
        return rule;
    }

    rules_test::SqlConditionPool pool;
    rules_test::FakeSqlTranslationContext context;
    RuleSqlConversion conversion;
};

using Ids = std::vector<std::string>;

TEST_F(RuleSqlOnMariaDb, ARuleWithAParentCondition) {
    RuleSqlSource rule = curlWritingFiles();
    rule.conditionRefs.push_back(
        ConditionRef{pool.add({"parent_event_processes.name = 'bash'"}), 1, 0});
    convert(rule);
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "16"}));
}

TEST_F(RuleSqlOnMariaDb, AnExclusionWithAnAncestorCheck) {
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'python'"}), -1, 0});
    convert(curlWritingFiles(), {exclusion});
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "14", "16"}));
}

TEST_F(RuleSqlOnMariaDb, AnExclusionWithConditionsAndAnAncestorCheck) {
    RuleSqlSource exclusion = pool.source(2);
    exclusion.processCondition = pool.list[pool.add({"event_processes.clientId = 1"})].get();
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'bash'"}), -1, 0});
    convert(curlWritingFiles(), {exclusion});
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"14"}));
}

// Process 6's parent and grandparent run the same module; with the unique flag the grandparent
// does not count, so bash is within a depth of two.
TEST_F(RuleSqlOnMariaDb, TheAncestorDepthAndTheUniqueFlag) {
    for (const std::uint8_t flag : {0, 1}) {
        RuleSqlSource rule = curlWritingFiles();
        rule.conditionRefs.push_back(
            ConditionRef{pool.add({"event_processes.name = 'bash'"}), 2, flag});
        convert(rule);
        EXPECT_EQ(sorted(eventIdsOf(conversion)),
                  flag != 0 ? (Ids{"10", "13", "16"}) : (Ids{"10", "16"}))
            << "flag " << int(flag);
    }
}

TEST_F(RuleSqlOnMariaDb, GroupByProcessKeepsTheFirstEventOfEachProcess) {
    RuleSqlSource rule = pool.source();
    rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
    convert(rule);
    conversion.groupByProcess();
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "12", "13", "14"}));
    convert(rule);
    conversion.groupByProcess().excludeRemovedClients();
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"10", "12", "13"}));
}

// A process-only rule reads processes first and the events table through its index; running
// the statements twice on one session recreates the tables and gives the same rows again.
TEST_F(RuleSqlOnMariaDb, AProcessOnlyRuleRunTwice) {
    RuleSqlSource rule = pool.source();
    rule.processCondition = pool.list[pool.add({"event_processes.name = 'curl'"})].get();
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.name = 'python'"}), -1, 0});
    convert(rule, {exclusion});
    ASSERT_EQ(conversion.mode, RuleSqlMode::Processes);
    conversion.excludeOpcodes().restrictToIdRange(1, 6);
    const Ids once{"10", "10", "11", "11", "16", "16"};
    EXPECT_EQ(sorted(eventIdsOf(conversion, 2)), once);
}

TEST_F(RuleSqlOnMariaDb, TimeRangeIsReadAsWritten) {
    convert(curlWritingFiles());
    conversion.restrictToTimeRange(utils::toTimePoint(1704103203000000),
                                   utils::toTimePoint(1704103206999999));
    EXPECT_EQ(sorted(eventIdsOf(conversion)), (Ids{"13", "14", "16"}));
}

// Rules as the engine compiles them from rule documents, over two providers whose translators
// read the schema above: Proc (the process name, the parent's under a parent condition) and
// Event (the opcode column). Plain has no translator.
class EngineRulesOnMariaDb : public RuleSqlOnMariaDb {
protected:
    EngineRulesOnMariaDb() {
        using rules_test::MockPropertiesProvider;
        std::vector<std::unique_ptr<IPropertiesProvider>> providers;
        auto names = std::make_unique<MockPropertiesProvider>(
            L"Proc",
            std::vector<MockPropertiesProvider::Property>{{L"Name", PT_CaseSensitiveString}});
        names->translator = [](const ISqlTranslationContext* context) {
            const std::string column =
                context->conditionTarget() == SqlConditionTarget::ParentProcess
                    ? "parent_event_processes.name"
                    : "event_processes.name";
            return std::make_unique<rules_test::FakeSqlTranslator>(
                context,
                [column](std::uint32_t) {
                    return SQLPropertyAccessStatement::Access{SqlStringColumn{column, ""}};
                },
                std::vector<JoinStatement>{});
        };
        auto events = std::make_unique<MockPropertiesProvider>(
            L"Event", std::vector<MockPropertiesProvider::Property>{{L"Opcode", PT_Integer}});
        events->translator = [](const ISqlTranslationContext* context) {
            return std::make_unique<rules_test::FakeSqlTranslator>(
                context,
                [](std::uint32_t) {
                    return SQLPropertyAccessStatement::Access{SqlNumberColumn{"events.opcode"}};
                },
                std::vector<JoinStatement>{});
        };
        providers.push_back(std::move(names));
        providers.push_back(std::move(events));
        providers.push_back(std::make_unique<MockPropertiesProvider>(
            L"Plain",
            std::vector<MockPropertiesProvider::Property>{{L"Path", PT_CaseSensitiveString}}));
        engine = createRulesEngine(nullptr, nullptr, nullptr, nullptr, std::move(providers));
    }

    static std::string is(const std::string& component, const std::string& property,
                          const std::string& value) {
        return "<condition component=\"" + component + "\" property=\"" + property +
               "\" condition=\"is\" value=\"" + value + "\"/>";
    }
    static std::string rule(const std::string& name, const std::string& definition) {
        return "<rule><description><name>" + name +
               "</name><category>Cat</category><severity>85</severity></description>"
               "<definition>" +
               definition + "</definition></rule>";
    }
    static std::string curl() { return "<process>" + is("Proc", "Name", "curl") + "</process>"; }
    static std::string operation(const std::string& type, int opcode) {
        return "<operations><operation type=\"" + type + "\">" +
               is("Event", "Opcode", std::to_string(opcode)) + "</operation></operations>";
    }

    const pugi::xml_node& parsed(const std::string& xml) {
        documents.push_back(utils::xml::loadDocument(xml.data(), xml.size()));
        nodes.push_back(documents.back()->document_element());
        return nodes.back();
    }
    void addRule(std::int32_t id, const std::string& xml) {
        RuleMetadata metadata;
        utils::ErrorInfo error;
        ASSERT_TRUE(engine->addRuleFromXml(metadata, parsed(xml), id, id, {}, error, true,
                                           std::nullopt, std::nullopt))
            << error.message.defaultText();
    }
    void addExclusion(std::int32_t ruleId, std::int32_t id, const std::string& xml,
                      bool enabled = true) {
        RuleMetadata metadata;
        utils::ErrorInfo error;
        ASSERT_TRUE(engine->addExclusionFromXml(metadata, parsed(xml), id, error, enabled))
            << error.message.defaultText();
        ASSERT_TRUE(engine->attachExclusions(ruleId, {id}));
    }
    // A process-only rule, with an exclusion that has operations but is switched off.
    void addPythonRule() {
        addRule(3, rule("Python", "<process>" + is("Proc", "Name", "python") + "</process>"));
        addExclusion(3, 52, rule("Off", curl() + operation("WriteFile", 25)), false);
    }

    std::unique_ptr<IEngine> engine;
    std::vector<std::unique_ptr<utils::xml::Document>> documents;
    std::list<pugi::xml_node> nodes;
};

// One batch: a rule with operations puts every rule, the process-only one too, in Events mode.
TEST_F(EngineRulesOnMariaDb, ABatchOfRulesRunsInOneMode) {
    addRule(1, rule("Curl under bash", curl() + "<parentprocess>" + is("Proc", "Name", "bash") +
                                           "</parentprocess>" + operation("WriteFile", 25)));
    addRule(2, rule("Curl writing", curl() + operation("WriteFile", 25)));
    addExclusion(2, 50,
                 rule("Under python", "<ancestor>" + is("Proc", "Name", "python") + "</ancestor>"));
    // Switched off, it would drop every write of curl.
    addExclusion(2, 51, rule("Every curl", curl()), false);
    addPythonRule();
    addRule(4, rule("Lookups", operation("DnsRequest", 54)));

    RuleSqlConversions converted = convertToSql(*engine, context);
    EXPECT_FALSE(converted.processOnly);
    ASSERT_EQ(converted.rules.size(), 4U);
    const std::vector<std::pair<std::wstring, Ids>> expected{{L"Curl under bash", {"10", "16"}},
                                                             {L"Curl writing", {"10", "14", "16"}},
                                                             {L"Python", {"12"}},
                                                             {L"Lookups", {}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        RuleSqlRecord& record = converted.rules[i];
        EXPECT_EQ(record.id, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(record.name, expected[i].first);
        EXPECT_EQ(record.severity, 85);
        EXPECT_EQ(record.repeatable, i == 3) << i;
        EXPECT_EQ(record.conversion.mode, RuleSqlMode::Events) << i;
        EXPECT_EQ(sorted(eventIdsOf(record.conversion)), expected[i].second) << i;
    }
    EXPECT_EQ(converted.rules[1].conversion.exclusions.size(), 1U);
}

TEST_F(EngineRulesOnMariaDb, AProcessOnlyBatchSelectsProcessesFirst) {
    addPythonRule();
    RuleSqlConversions converted = convertToSql(*engine, context);
    EXPECT_TRUE(converted.processOnly);
    ASSERT_EQ(converted.rules.size(), 1U);
    EXPECT_EQ(converted.rules[0].conversion.mode, RuleSqlMode::Processes);
    EXPECT_TRUE(converted.rules[0].conversion.exclusions.empty());
    EXPECT_EQ(sorted(eventIdsOf(converted.rules[0].conversion)), (Ids{"12"}));
}

TEST_F(EngineRulesOnMariaDb, AnEmptyEngineGivesAnEmptyBatch) {
    const RuleSqlConversions converted = convertToSql(*engine, context);
    EXPECT_TRUE(converted.rules.empty());
    EXPECT_FALSE(converted.processOnly);
    EXPECT_EQ(context.rulesBegun, 0);
}

// A condition without an SQL form ends the whole batch, the rules before it included.
TEST_F(EngineRulesOnMariaDb, AConditionWithoutSqlEndsTheBatch) {
    addRule(1, rule("Curl writing", curl() + operation("WriteFile", 25)));
    addRule(2, rule("Plain", "<process>" + is("Plain", "Path", "/bin/sh") + "</process>"));
    EXPECT_EQ(rules_test::refusal([&] { convertToSql(*engine, context); }),
              "Translator for provider Plain is not implemented!");
}

// Every text over an alphabet of characters that are special in SQL literals or LIKE
// patterns, compared in MariaDB by the generated condition and in memory.
TEST_F(RuleSqlOnMariaDb, StringConditionsWithHostileValues) {
    const std::string alphabet = "a'\\%_@[";
    std::vector<std::string> values{""};
    for (std::size_t start = 0; start < values.size(); ++start) {
        if (values[start].size() < 2) {
            for (const char c : alphabet) {
                values.push_back(values[start] + c);
            }
        }
    }
    std::string script =
        "CREATE TEMPORARY TABLE vals (id INT, v VARCHAR(8) CHARACTER SET utf8mb4 COLLATE "
        "utf8mb4_bin);\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        script += fmt::format("INSERT INTO vals VALUES ({}, X'{}');\n", i,
                              test_support::hexOf(values[i]));
    }
    std::vector<std::string> expected;
    std::vector<std::string> sqlTexts;
    for (const auto op :
         {comparators::is, comparators::starts, comparators::contains, comparators::ends}) {
        for (std::size_t p = 1; p < values.size(); ++p) {
            const std::wstring pattern = test_support::wide(values[p]);
            const std::string sql = PropertyTypeStringBase::toSqlComparator(
                SQLPropertyAccessStatement(SqlStringColumn{"v", ""}, &context), op, pattern, true);
            script += fmt::format(
                "SELECT GROUP_CONCAT(IF(({}), '1', '0') ORDER BY id SEPARATOR '') FROM vals;\n",
                sql);
            sqlTexts.push_back(sql);
            std::string answers;
            for (const auto& value : values) {
                answers += PropertyType<PT_CaseSensitiveString>::compare(
                               op, test_support::wide(value), pattern)
                               ? '1'
                               : '0';
            }
            expected.push_back(answers);
        }
    }
    const auto rows = server_->run(script, "norvs");
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at(0), expected[i]) << sqlTexts[i];
    }
}

}  // namespace
}  // namespace rules

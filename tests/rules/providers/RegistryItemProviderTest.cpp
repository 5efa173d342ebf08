/*
 * Checks the registry property group from three sides: the values it reads from an event, the
 * operations the rule parser allows it under, and the SQL it turns into. The value test binds one
 * provider to a run of events and compares the whole group as printed lines, so a property left
 * over from an earlier binding shows up as a wrong line. The SQL test asks a translator for the
 * joins and the access statement of a property separately, since a column is readable only when
 * its table is joined. Property ids 0 to 3 mean Key, ValueLength, StringValue and IntValue
 * throughout.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/ExpressionParser.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

TEST(RegistryItemProvider, ValuesOfTheEvent) {
    struct Case {
        const char* what;
        std::optional<RegistryValue> value;
        Lines expected;
    };
    // The order matters, because the provider is shared: the integer case follows the text case,
    // so a string kept from "c:\run.exe" would appear where "absent" is expected. The first member
    // of a RegistryValue is the length that is reported, whatever the data is: the text case
    // expects 14 although its text has 10 characters. No value at all makes the length absent,
    // while a value without data has length 0. The integer is read as unsigned, so -1 prints as
    // 2^64 - 1.
    const std::vector<Case> cases{
        {"no value",
         std::nullopt,
         {"Key: 0:/software/app", "ValueLength: absent", "StringValue: absent",
          "IntValue: absent"}},
        {"raw bytes",
         RegistryValue{3, std::vector<std::uint8_t>{1, 2, 3}},
         {"Key: 0:/software/app", "ValueLength: 3", "StringValue: absent", "IntValue: absent"}},
        {"no data",
         RegistryValue{0, std::monostate{}},
         {"Key: 0:/software/app", "ValueLength: 0", "StringValue: absent", "IntValue: absent"}},
        // Text reads lower-cased, as the group's patterns are.
        {"text",
         RegistryValue{14, std::wstring(L"C:\\Run.EXE")},
         {"Key: 0:/software/app", "ValueLength: 14", "StringValue: \"c:\\run.exe\"",
          "IntValue: absent"}},
        {"integer",
         RegistryValue{8, std::int64_t{-1}},
         {"Key: 0:/software/app", "ValueLength: 8", "StringValue: absent",
          "IntValue: 18446744073709551615"}},
    };
    // One provider for all, never reset: each binding leaves nothing of the one before.
    const auto provider = createRegistryItemProvider();
    for (const Case& c : cases) {
        auto event = event_samples::makeSample<RegistryEvent>(test_support::makeProcess(50),
                                                              event_samples::kTime);
        // Printed as id, colon, remainder, and expected in lower case although it is given here in
        // mixed case.
        event->keyPath = Path(0, L"/Software/App");
        event->value = c.value;
        EXPECT_EQ(rules_test::boundProperties(*provider, *event), c.expected) << c.what;
    }

    // Other events, and a context on a process, do not apply; nothing is left readable.
    auto registry = event_samples::makeSample<RegistryEvent>(test_support::makeProcess(51),
                                                             event_samples::kTime);
    // This event would apply at event scope, so the empty result below comes from the process
    // scope alone.
    registry->value = RegistryValue{2, std::wstring(L"X")};
    EXPECT_TRUE(rules_test::boundProperties(*provider, *registry, true).empty());
    const auto other = event_samples::makeSample<ProcessEvent>(test_support::makeProcess(52),
                                                               event_samples::kTime);
    EXPECT_TRUE(rules_test::boundProperties(*provider, *other).empty());
    // Read directly, because boundProperties returns before printing when a binding is refused.
    // The last case of the table had set Key, ValueLength and IntValue, so four absent lines show
    // that a refused binding clears the group.
    EXPECT_EQ(
        rules_test::printedProperties(*provider),
        (Lines{"Key: absent", "ValueLength: absent", "StringValue: absent", "IntValue: absent"}));
}

TEST(RegistryItemProvider, OnlyRegistryOperations) {
    const auto provider = createRegistryItemProvider();
    for (const wchar_t* name : {L"key", L"KEY", L"Key"}) {
        // Starts at a number that is no id of the group, so that the 0 checked below must have
        // been written by the lookup.
        std::uint32_t id = 99;
        EXPECT_TRUE(provider->findProperty(name, id));
        EXPECT_EQ(id, 0u);
    }
    rules_test::VectorParserSite site;
    site.providers = {provider.get()};
    // The component, property and value are ordinary; WriteFile is what makes the parser refuse
    // the condition.
    const std::string xml =
        "<operation type=\"WriteFile\"><condition component=\"RegistryItem\" "
        "property=\"Key\" condition=\"is\" value=\"x\"/></operation>";
    const auto document = utils::xml::loadDocument(xml.data(), xml.size());
    std::uint32_t condition = 0;
    utils::ErrorInfo error;
    EXPECT_FALSE(parseExpression(site, condition, document->document_element(), error, 0, 0));
    // Only the list of allowed operations is looked for, so the rest of the message may change,
    // but the names, their quotes and their order may not.
    EXPECT_NE(error.message.defaultText().find(
                  "'RegSetValue', 'RegDeleteKey', 'RegDeleteValue', 'RegRenameKey'"),
              std::string::npos)
        << error.message.defaultText();
}

TEST(RegistryItemSql, Statements) {
    rules_test::FakeSqlTranslationContext context;
    const auto provider = createRegistryItemProvider();
    using rules_test::refusal;
    // The target is set before the translator is created, because creation itself is what refuses
    // a process target. The same context is then switched to Operation for the translator used
    // below.
    context.target = SqlConditionTarget::Process;
    EXPECT_EQ(refusal([&] { (void)provider->createSQLTranslator(&context); }),
              "RegistryItemProviderSQLTranslator can not provide statements for processes!");
    context.target = SqlConditionTarget::Operation;
    const auto translator = provider->createSQLTranslator(&context);
    const std::string values =
        "LEFT JOIN registry_values AS event_registry_values ON "
        "(event_registry_values.eventId = events.eventId)";
    // The position in this table is the property id, and each entry holds the expected joins and
    // then the printed access statement, whose leading number is the index of the variant
    // alternative. ValueLength needs no join because it reads the events row itself: a stored 0
    // becomes NULL, a stored 1 gives length 0 and a stored 4 gives length 3. That keeps "no value"
    // apart from "empty value", as the event side does.
    const std::vector<std::pair<Lines, std::string>> expected{
        {{"LEFT JOIN files AS event_files ON (event_files.fileId = events.fileId)",
          "LEFT JOIN directories AS event_directories ON (event_directories.dirId = "
          "events.dirId)"},
         "[3 events.mountPoint event_directories.dirName event_files.fileName]"},
        {{}, "[2 NULLIF(events.smallValue, 0) - 1]"},
        {{values}, "[1 event_registry_values.textData '']"},
        {{values}, "[2 event_registry_values.integerData]"},
    };
    for (std::uint32_t id = 0; id < expected.size(); ++id) {
        EXPECT_EQ(rules_test::joinTexts(translator->getPropertyTableJoinStatement(id, RegSetValue)),
                  expected[id].first)
            << id;
        EXPECT_EQ(rules_test::printedCondition(*translator, id, RegSetValue), expected[id].second)
            << id;
    }
    // Id 4 is the first one past the group. Both methods check the id themselves, and the text
    // names the one that refused.
    EXPECT_EQ(refusal([&] { (void)translator->getPropertyTableJoinStatement(4, RegSetValue); }),
              "RegistryItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
              "property");
    EXPECT_EQ(refusal([&] { (void)rules_test::printedCondition(*translator, 4, RegSetValue); }),
              "RegistryItemProviderSQLTranslator::getPropertyConditionStatement unsupported "
              "property");
}

}  // namespace
}  // namespace rules

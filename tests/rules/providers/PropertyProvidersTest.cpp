/*
 * Checks property providers without a database: a provider is bound to an event through
 * setContext, and its properties are then read back as printed lines in id order. Small builders
 * make the script, transfer job and attribute events with fixed mixed-case texts, so each expected
 * line can be written out literally. A binding lasts until resetContext, which is why tests that
 * move on to another event reset first. The ScriptsSql tests need no event: they ask the provider
 * for its SQL translator and compare the joins and conditions it gives, under a context that
 * either expands the statement macros or leaves them in the text.
 */
#include "rules/providers/PropertyProviders.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using rules_test::boundProperties;
using rules_test::FakeEvaluationContext;
using rules_test::MacroSqlTranslationContext;
using rules_test::printedProperties;
using Lines = std::vector<std::string>;

// Two hex digits make a byte, so 40 give the 20 bytes of a SHA-1 and 64 the 32 bytes of a SHA-256.
// They are lower case because the printed property is compared with this same text.
const std::string kScriptSha1Hex(40, 'a');
const std::string kScriptSha256Hex(64, 'b');

// An event of class E that counts how often a visitor was let in.
template <class E>
class CountingEvent : public E {
public:
    using E::accept;
    using E::E;
    // Mutable because accept is const and still has to count.
    mutable int accepts = 0;
    // Overriding one accept overload would hide the others of E, so the using declaration above
    // brings them back. The count rises before the event forwards the visitor, so a visit that E
    // then refuses is counted too.
    bool accept(ConstVisitor& visitor) const override {
        ++accepts;
        return E::accept(visitor);
    }
};

// Builds an identifier with either hash, both or neither. A hash that is not asked for stays unset
// and is printed as "absent" by the provider.
UniqueModuleIdentifier scriptHashes(bool sha1, bool sha256) {
    UniqueModuleIdentifier id;
    if (sha1) {
        id = UniqueModuleIdentifier::fromHexText(kScriptSha1Hex.c_str(), kScriptSha1Hex.size());
    }
    if (sha256) {
        // Assigns only the SHA-256 part, taken from a temporary identifier. Assigning the whole
        // identifier would drop the SHA-1 set just above.
        id.sha256() =
            UniqueModuleIdentifier::fromHexText(kScriptSha256Hex.c_str(), kScriptSha256Hex.size())
                .sha256();
    }
    return id;
}

// Returns the counting type rather than the base event so that a test can read accepts afterwards.
// The application and script name are in mixed case on purpose: the provider has to answer
// "powershell" and "deploy.ps1".
std::unique_ptr<CountingEvent<AmsiTriggerEvent>> scriptEvent(std::wstring script,
                                                             UniqueModuleIdentifier hashes = {}) {
    return std::make_unique<CountingEvent<AmsiTriggerEvent>>(
        test_support::makeProcess(10), event_samples::kTime, std::wstring(L"PowerShell"),
        std::wstring(L"Deploy.PS1"), std::move(script), hashes);
}

// The caller picks the title and the SID kind; the rest is fixed, with a file count of 3. The
// first Path argument shows up as the prefix of the printed path, as in "64:/tmp/update.bin".
std::unique_ptr<BitsJobAddFileEvent> bitsEvent(std::wstring title, std::uint32_t sidNameUse) {
    return std::make_unique<BitsJobAddFileEvent>(
        test_support::makeProcess(11), event_samples::kTime,
        UserInfo{L"Admin", L"", L"S-1-5-21-7", sidNameUse}, std::move(title), 3,
        Path(64, L"/tmp/Update.bin"), Path(0, L"https://Example.test/u.bin"));
}

std::unique_ptr<FileAttributeEvent> attributeEvent(std::uint64_t mode) {
    auto event =
        std::make_unique<FileAttributeEvent>(test_support::makeProcess(12), event_samples::kTime);
    event->path = Path(64, L"/etc/passwd");
    // Holds the attribute bits combined, so several k constants can be passed joined with "|".
    event->mode = mode;
    return event;
}

TEST(PropertyProviderTables, LookupByName) {
    const auto provider = createAmsiProvider();
    for (const wchar_t* name : {L"ScriptSha1", L"scriptsha1", L"SCRIPTSHA1", L"sCrIpTsHa1"}) {
        // 99 is no property id here, so a lookup that reported success without writing the id
        // would fail the next check.
        std::uint32_t id = 99;
        EXPECT_TRUE(provider->findProperty(name, id));
        EXPECT_EQ(id, 2u);
    }
    // Only A to Z fold; a name must match whole.
    for (const std::wstring_view name :
         {std::wstring_view(L"ScriptSha1 "), std::wstring_view(L"ScriptSha", 9),
          std::wstring_view(L"ScriptSha1\0", 11), std::wstring_view(L"Scr\u0131ptSha1")}) {
        std::uint32_t id = 99;
        // The four names are one with a trailing space, a nine-character prefix, the full ten
        // characters followed by an embedded NUL (length 11), and one with a dotless i. A
        // comparison that stopped at NUL or folded by locale could accept the last two.
        EXPECT_FALSE(provider->findProperty(name, id));
        // A failed lookup leaves the caller's id as it was.
        EXPECT_EQ(id, 99u);
    }
    EXPECT_EQ(provider->getPropertiesCount(), 6u);
    // Six properties have the ids 0 to 5, so 6 is one past the end. The type query still answers
    // with the case-insensitive string type there, while the name query answers null; callers can
    // tell a bad id only by the name.
    EXPECT_EQ(provider->getPropertyType(6, 3), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(6), nullptr);
    EXPECT_STREQ(provider->getPropertyName(5), L"ScriptName");
    EXPECT_EQ(provider->getPropertyType(1, 3), PT_UnsignedInteger);
    // A dual string is typed by the rule's target platform.
    EXPECT_EQ((std::vector{dualStringTypeFor(0), dualStringTypeFor(1), dualStringTypeFor(2),
                           dualStringTypeFor(3)}),
              (std::vector{PT_CaseInsensitiveString, PT_CaseInsensitiveString,
                           PT_CaseSensitiveString, PT_DualString}));
    EXPECT_TRUE(provider->supportsOperation(Scripts));
    EXPECT_FALSE(provider->supportsOperation(WriteFile));
    EXPECT_EQ(provider->supportedOperationNames(), Lines{"Scripts"});

    std::uint32_t attribute = 99;
    // The provider is a temporary that lives until the end of this expression, which is enough
    // because the id is written to a local variable.
    EXPECT_TRUE(createFileAttributeProvider()->findProperty(L"attribute", attribute));
    EXPECT_EQ(attribute, 0u);
}

TEST(PropertyProviderTables, FactoryListNamesEveryGroup) {
    for (const ProviderFactory& factory : providerFactories()) {
        // Every factory has to give a provider even when no service is supplied.
        const auto provider = factory.create(ProviderServices{});
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->getName(), factory.group);
        EXPECT_FALSE(provider->isContextSet());
        // All groups but these four belong to the local filter. A new group that must stay out of
        // it has to be added to this condition.
        EXPECT_EQ(factory.inLocalFilter,
                  factory.group != L"FileAttribute" && factory.group != L"Enterprise" &&
                      factory.group != L"ClientEnterprise" && factory.group != L"SystemInfo");
    }
    // Groups without a translator say which one.
    for (const auto& provider :
         {createBitsJobAddFileProvider(), createFileAttributeProvider(),
          createCodeInjectionProvider(), createDateTimeProvider(), createEndpointProvider(),
          createTarvikProvider(), createClientProcessInfoProvider(),
          createServiceProcessInfoProvider(), createSystemInfoProvider(nullptr),
          createUSBMountProvider(), createVolumeShadowCopyDeleteProvider(),
          createWmiExecutionProvider(), createWmiPersistenceProvider(), createWmiQueryProvider()}) {
        const std::string expected = "Translator for provider " +
                                     utils::wideToUtf8(provider->getName()) +
                                     " is not implemented!";
        rules_test::FakeSqlTranslationContext context;
        // Caught by hand rather than with a throw assertion because the message has to name the
        // group. Any other exception type escapes and fails the test.
        try {
            (void)provider->createSQLTranslator(&context);
            ADD_FAILURE() << expected;
        } catch (const UnsupportedRuleSyntax& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

TEST(PropertyProviderBinding, VisitsOncePerEventAndForgetsOnReset) {
    const auto provider = createAmsiProvider();
    FakeEvaluationContext context;

    const auto first = scriptEvent(L"Write-Host A", scriptHashes(true, true));
    context.event = first.get();
    EXPECT_TRUE(provider->setContext(context));
    // The second call for the same event has to answer from the remembered binding, which is why
    // the visit count below stays at 1.
    EXPECT_TRUE(provider->setContext(context));
    EXPECT_EQ(first->accepts, 1);
    EXPECT_EQ(printedProperties(*provider)[0], "Script: \"write-host a\"");

    // A class the group does not describe is refused each time and not remembered.
    CountingEvent<SystemApiCallEvent> foreign(test_support::makeProcess(13), event_samples::kTime);
    provider->resetContext();
    EXPECT_FALSE(provider->isContextSet());
    context.event = &foreign;
    // Two refusals cost two visits: a refusal is not cached, so the provider looks at the event
    // again on each call.
    EXPECT_FALSE(provider->setContext(context));
    EXPECT_FALSE(provider->setContext(context));
    EXPECT_EQ(foreign.accepts, 2);

    // The next script is read anew, and the first one's hashes do not answer for it.
    const auto second = scriptEvent(L"Get-Item B");
    // No reset is needed here, since the refused event left nothing bound. Hashes are absent in
    // this event, so a value left over from the first script would show up in the lines below.
    context.event = second.get();
    EXPECT_TRUE(provider->setContext(context));
    EXPECT_EQ(printedProperties(*provider),
              (Lines{"Script: \"get-item b\"", "ScriptLength: 10", "ScriptSha1: absent",
                     "ScriptSha256: absent", "ScriptApplication: \"powershell\"",
                     "ScriptName: \"deploy.ps1\""}));

    // A bound clone answers without being bound again.
    const auto clone = provider->clone();
    // The clone takes over the binding and the values. Its own setContext then returns true
    // without a visit, so the event's count stays at 1, the visit made for the original provider.
    EXPECT_TRUE(clone->isContextSet());
    EXPECT_EQ(printedProperties(*clone), printedProperties(*provider));
    EXPECT_TRUE(clone->setContext(context));
    EXPECT_EQ(second->accepts, 1);
}

TEST(PropertyProviderBinding, ScriptReadAfterResetOutlivesTheEvent) {
    const auto provider = createAmsiProvider();
    auto event = scriptEvent(L"Large Script");
    EXPECT_EQ(boundProperties(*provider, *event)[1], "ScriptLength: 12");
    // The order matters: the provider lets go of the event first, and only then is the event
    // destroyed. The read that follows must give an empty script without reaching into the freed
    // event.
    provider->resetContext();
    event.reset();
    EXPECT_EQ(printedProperties(*provider)[0], "Script: \"\"");
}

TEST(PropertyProviderBinding, ProcessScope) {
    const auto script = scriptEvent(L"x");
    const auto bits = bitsEvent(L"Job", 1);
    const auto attributes = attributeEvent(FileAttributeEvent::kSuid);
    FakeEvaluationContext context;
    // Marks the evaluation as one about a process rather than an operation, although an event is
    // still supplied.
    context.processScope = true;

    context.event = script.get();
    EXPECT_FALSE(createAmsiProvider()->setContext(context));
    // The refusal comes from the scope alone, before the event is asked to accept a visitor.
    EXPECT_EQ(script->accepts, 0);
    context.event = bits.get();
    EXPECT_FALSE(createBitsJobAddFileProvider()->setContext(context));

    // Attributes apply everywhere; at process scope they read as none set.
    const auto provider = createFileAttributeProvider();
    context.event = attributes.get();
    // The event does carry the SUID bit, so the 0 read below shows that the scope decides and not
    // the event's content.
    EXPECT_TRUE(provider->setContext(context));
    EXPECT_EQ(printedProperties(*provider), Lines{"Attribute: 0"});
}

TEST(PropertyProviderValues, Scripts) {
    const auto provider = createAmsiProvider();
    // Length counts wide characters as the event holds them, one per code point here.
    const auto event =
        scriptEvent(L"IEX (New-Object Net.WebClient) \U0001F600", scriptHashes(true, false));
    // The text has 31 characters up to and including the last space, and the emoji adds one where
    // wchar_t is 32 bits wide, which gives 32. Folding to lower case leaves the emoji as it is.
    EXPECT_EQ(boundProperties(*provider, *event),
              (Lines{"Script: \"iex (new-object net.webclient) \U0001F600\"", "ScriptLength: 32",
                     "ScriptSha1: " + kScriptSha1Hex, "ScriptSha256: absent",
                     "ScriptApplication: \"powershell\"", "ScriptName: \"deploy.ps1\""}));

    provider->resetContext();
    const auto empty = scriptEvent(L"", scriptHashes(false, true));
    // An empty script has the length 0, a real value, whereas a missing hash has no value at all.
    EXPECT_EQ(boundProperties(*provider, *empty),
              (Lines{"Script: \"\"", "ScriptLength: 0", "ScriptSha1: absent",
                     "ScriptSha256: " + kScriptSha256Hex, "ScriptApplication: \"powershell\"",
                     "ScriptName: \"deploy.ps1\""}));

    // Asked through another type, a property has no value.
    std::int64_t wrongType = 0;
    // Property 1 is an unsigned integer; asking for it through the signed type reports failure
    // instead of converting.
    EXPECT_FALSE(provider->typed<PT_Integer>().getProperty(1, wrongType));
}

TEST(PropertyProviderValues, BitsJobAddFile) {
    const auto provider = createBitsJobAddFileProvider();
    const auto event = bitsEvent(L"Nightly UPDATE", 2);
    EXPECT_EQ(boundProperties(*provider, *event),
              (Lines{"JobTitle: \"nightly update\"", "UserSid: \"s-1-5-21-7\"",
                     "UserName: \"admin\"", "SidNameUse: 2", "FileCount: 3",
                     // Paths as the event's Path holds them.
                     "RemoteName: 0:https://example.test/u.bin", "LocalName: 64:/tmp/update.bin"}));

    // A second event replaces every value, paths included.
    provider->resetContext();
    auto next = bitsEvent(L"Other", 0);
    next->fileCount = 0;
    next->localPath = Path(64, L"/var/x");
    // Only the count is looked at here, but the call also binds the new event, so the next line
    // can read the path without binding again.
    EXPECT_EQ(boundProperties(*provider, *next)[4], "FileCount: 0");
    EXPECT_EQ(printedProperties(*provider)[6], "LocalName: 64:/var/x");

    // Names match whole and in any case. Empty text is accepted and means 0, while a trailing
    // space or the number written as digits is refused.
    const rules_test::EnumValueCases kinds{{L"Group", 2},
                                           {L"gROUP", 2},
                                           {L"", 0},
                                           {L"LogonSession", 11},
                                           {L"Group ", std::nullopt},
                                           {L"2", std::nullopt}};
    rules_test::expectEnumValues(*provider, 3, kinds);
    std::int64_t value = 0;
    // The same name fails on property 4, the file count, because enum names belong to a single
    // property and not to the provider.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(4, L"Group", value));
}

TEST(PropertyProviderValues, FileAttribute) {
    const auto provider = createFileAttributeProvider();
    const auto event =
        attributeEvent(FileAttributeEvent::kImmutable | FileAttributeEvent::kUndeletable);
    // Immutable is 8 and Undeletable 32, so both together read as 40.
    EXPECT_EQ(boundProperties(*provider, *event), Lines{"Attribute: 40"});

    // Any other event, once the previous one is reset, reads as no bit set, so "is 0"
    // holds for it.
    provider->resetContext();
    const auto other = scriptEvent(L"x");
    EXPECT_EQ(boundProperties(*provider, *other), Lines{"Attribute: 0"});
    // Starting both at -1 keeps a call that wrote nothing from looking like the 0 that is
    // expected.
    std::int64_t value = -1;
    std::int64_t zero = -1;
    ASSERT_TRUE(provider->typed<PT_Integer>().getProperty(0, value));
    ASSERT_TRUE(provider->typed<PT_Integer>().parsePattern(0, L"0", zero, 0));
    EXPECT_TRUE(PropertyType<PT_Integer>::compare(comparators::is, value, zero));

    // Each text names exactly one attribute. Combinations, digits and inner spaces are refused,
    // and so is empty text, unlike the SID kind, where it stands for 0.
    const rules_test::EnumValueCases names{{L"Immutable", 8},
                                           {L"SUID", 1},
                                           {L"appendonly", 16},
                                           {L"APPENDONLY", 16},
                                           {L"Executable", 64},
                                           {L"Append Only", std::nullopt},
                                           {L"SUID|SGID", std::nullopt},
                                           {L"16", std::nullopt},
                                           {L"", std::nullopt}};
    rules_test::expectEnumValues(*provider, 0, names);
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(1, L"SUID", value));
}

// A rule tests one attribute among those set with the integer comparator's "contains".
TEST(PropertyProviderValues, FileAttributeFlagsThroughContains) {
    const auto provider = createFileAttributeProvider();
    const auto event =
        attributeEvent(FileAttributeEvent::kImmutable | FileAttributeEvent::kUndeletable);
    FakeEvaluationContext context;
    context.event = event.get();
    for (const auto& [flag, expected] :
         {std::pair{L"Immutable", EvaluationResult::True}, {L"SUID", EvaluationResult::False}}) {
        std::int64_t pattern = 0;
        ASSERT_TRUE(provider->typed<PT_Integer>().parseEnumValue(0, flag, pattern));
        // The condition is given a plain pointer to the provider, so the provider has to outlive
        // it. The test never binds the provider itself; evaluate has to do that from the context.
        const auto condition =
            buildPropertyComparator<PT_Integer, comparators::contains>(provider.get(), 0, pattern);
        EXPECT_EQ(outcomeResult(condition->evaluate(context, 0)), expected)
            << utils::wideToUtf8(flag);
    }
}

TEST(ScriptsSql, JoinsPerProperty) {
    MacroSqlTranslationContext context;
    // The translator is given the context's address, so the context is declared first and outlives
    // it.
    const auto translator = createAmsiProvider()->createSQLTranslator(&context);
    // Every fragment carries the hashes and names; the first answers for the script.
    const std::string firstFragment =
        "LEFT JOIN amsi_script_fragments AS event_amsi_script ON (event_amsi_script.eventId = "
        "events.eventId) AND (event_amsi_script.fragment = 0)";
    // The index is the property id. Script and ScriptLength need no join because they are read
    // through functions of the event id; the two hashes and the two names come from the joined
    // fragment row.
    const std::vector<std::vector<std::string>> expected{
        {}, {}, {firstFragment}, {firstFragment}, {firstFragment}, {firstFragment},
    };
    for (std::uint32_t id = 0; id < expected.size(); ++id) {
        std::vector<std::string> texts;
        for (const JoinStatement& join : translator->getPropertyTableJoinStatement(id, Scripts)) {
            texts.push_back(join.text);
        }
        EXPECT_EQ(texts, expected[id]) << id;
    }
}

TEST(ScriptsSql, ColumnsPerProperty) {
    MacroSqlTranslationContext context;
    const auto translator = createAmsiProvider()->createSQLTranslator(&context);
    // Kind (the access alternative: 1 the case-insensitive string column, 2 the number
    // column, 9 the hash column) and column of each property.
    const std::vector<std::pair<std::size_t, std::string>> expected{
        {1, "norvs.fnGetAmsiScript(events.eventId)"},
        {2, "norvs.fnGetAmsiScriptLength(events.eventId)"},
        {9, "event_amsi_script.sha1"},
        {9, "event_amsi_script.sha256"},
        {1, "event_amsi_script.applicationName"},
        {1, "event_amsi_script.scriptName"},
    };
    for (std::uint32_t id = 0; id < expected.size(); ++id) {
        // The translator hands the column to the callback and returns the callback's text, so this
        // callback describes the access instead of writing a comparison.
        const std::string text = translator->getPropertyConditionStatement(
            id,
            [&](SQLPropertyAccessStatement statement) {
                EXPECT_EQ(statement.context, &context);
                std::string column;
                // An access of a kind not listed here leaves the column empty, and the comparison
                // with the expected text then fails.
                std::visit(
                    [&](const auto& access) {
                        using Access = std::decay_t<decltype(access)>;
                        if constexpr (std::is_same_v<Access, SqlLowerCaseStringColumn>) {
                            column = access.column;
                            EXPECT_EQ(access.valuePattern, "");
                        } else if constexpr (std::is_same_v<Access, SqlNumberColumn> ||
                                             std::is_same_v<Access, SqlHashColumn>) {
                            column = access.column;
                        }
                    },
                    statement.access);
                return std::to_string(statement.access.index()) + " " + column;
            },
            Scripts);
        EXPECT_EQ(text, std::to_string(expected[id].first) + " " + expected[id].second) << id;
    }
}

TEST(ScriptsSql, Refusals) {
    rules_test::FakeSqlTranslationContext context;
    const auto provider = createAmsiProvider();
    context.target = SqlConditionTarget::Process;
    try {
        (void)provider->createSQLTranslator(&context);
        ADD_FAILURE();
    } catch (const UnsupportedRuleSyntax& error) {
        EXPECT_STREQ(error.what(),
                     "AmsiProviderSQLTranslator can not provide statements for processes!");
    }
    // Only the process target is refused; for the parent process a translator is still given.
    context.target = SqlConditionTarget::ParentProcess;
    EXPECT_NE(provider->createSQLTranslator(&context), nullptr);
    context.target = SqlConditionTarget::Operation;
    const auto translator = provider->createSQLTranslator(&context);
    // Id 6 is one past the last property. The translator was created without complaint, so the
    // check has to happen in each of its methods.
    try {
        (void)translator->getPropertyTableJoinStatement(6, Scripts);
        ADD_FAILURE();
    } catch (const UnsupportedRuleSyntax& error) {
        EXPECT_STREQ(error.what(),
                     "AmsiProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                     "property");
    }
    // Had the translator let the id through, the callback's "reached" would come back and the
    // failure below would be recorded.
    try {
        (void)translator->getPropertyConditionStatement(
            6, [](SQLPropertyAccessStatement) { return std::string("reached"); }, Scripts);
        ADD_FAILURE();
    } catch (const UnsupportedRuleSyntax& error) {
        EXPECT_STREQ(error.what(),
                     "AmsiProviderSQLTranslator::getPropertyConditionStatement unsupported "
                     "property");
    }
}

// The whole way a Scripts comparison takes to the server: the comparator asks the
// translator for its JOINs and wraps the column in its own comparison.
TEST(ScriptsSql, ComparisonThroughTheComparator) {
    rules_test::FakeSqlTranslationContext context;
    const auto provider = createAmsiProvider();
    const auto name = buildPropertyComparator<PT_CaseInsensitiveString, comparators::ends>(
        provider.get(), 5, L".ps1");
    const ConditionSqlStatements statements = name->convertToSqlStatements({}, Scripts, &context);
    std::vector<std::string> joins;
    for (const JoinStatement& join : statements.joins) {
        joins.push_back(join.text);
    }
    EXPECT_EQ(joins, (Lines{"LEFT JOIN amsi_script_fragments AS event_amsi_script ON "
                            "(event_amsi_script.eventId = events.eventId) AND "
                            "(event_amsi_script.fragment = 0)"}));
    // "Ends" becomes a LIKE pattern with a leading percent sign. The column is not wrapped in a
    // lower-case function, although the property is case-insensitive.
    EXPECT_EQ(statements.conditions, Lines{"event_amsi_script.scriptName LIKE '%.ps1' ESCAPE '@'"});

    const auto length =
        buildPropertyComparator<PT_UnsignedInteger, comparators::greater>(provider.get(), 1, 4096);
    const ConditionSqlStatements lengthStatements =
        length->convertToSqlStatements({}, Scripts, &context);
    EXPECT_TRUE(lengthStatements.joins.empty());
    // This context does not expand macros, so the function call stays in its macro form inside the
    // finished condition.
    EXPECT_EQ(lengthStatements.conditions,
              Lines{"#FUNCTION.CALL{fnGetAmsiScriptLength}(events.eventId) > 4096"});
}

TEST(ScriptsSql, MacrosExpandBeforeThePrefix) {
    MacroSqlTranslationContext context;
    // Both steps show in one text: the length macro becomes CHAR_LENGTH and {0} becomes the prefix
    // "event".
    EXPECT_EQ(expandWithPrefix(context, "#STRLEN({0}_files.fileName)", "event"),
              "CHAR_LENGTH(event_files.fileName)");
    // An empty pair of braces and {0} stand for the same prefix, while the braces around the
    // function name belong to the macro and are gone from the result.
    EXPECT_EQ(expandWithPrefix(context, "#FUNCTION.CALL{fnX}({}_a.b, {0}_c)", "parent_event"),
              "norvs.fnX(parent_event_a.b, parent_event_c)");
    // Braces that are no placeholder stay as they are.
    EXPECT_EQ(expandWithPrefix(context, "'{1}' {", "event"), "'{1}' {");
}

}  // namespace
}  // namespace rules

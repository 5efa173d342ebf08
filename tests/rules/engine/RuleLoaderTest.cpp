/*
 * Feeds rule XML to the loader and compares the metadata, messages and positions that come out.
 * Most tests go through loadRuleText, which parses the text, calls loadRuleInfo and keeps the full
 * error list; the summary tests call loadRuleMetadata, which folds that list into a single
 * ErrorInfo. The last tests drive the markup check and the attribute readers on bare nodes, where
 * a problem can surface as a ParsingError instead of a list entry. The position test also needs a
 * working python3.
 */
#include "rules/engine/RuleLoader.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "rules/engine/RuleResultsFilter.h"
#include "support/PythonOracle.h"

namespace {

using namespace rules;

// The outcome of one load, with the parsed document kept beside it because pugixml nodes are
// handles into their document and are invalid once it is gone.
struct LoadedRuleDocument {
    std::unique_ptr<utils::xml::Document> document;
    RuleMetadata metadata;
    std::vector<utils::ErrorInfo> errors;
    bool loaded = false;

    // Reduces the errors to their default texts in reporting order, so a whole list can be
    // compared at once; positions are checked separately.
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const utils::ErrorInfo& error : errors) {
            result.push_back(error.message.defaultText());
        }
        return result;
    }
};

std::unique_ptr<utils::xml::Document> parseRuleText(const std::string& xml) {
    return utils::xml::loadDocument(xml.data(), xml.size());
}

// Without userActions the rule keeps its own actions; with a value, that choice is merged into
// them.
LoadedRuleDocument loadRuleText(const std::string& xml, bool rejectObsolete = false,
                                std::optional<RuleActionTypes> userActions = std::nullopt) {
    LoadedRuleDocument loaded;
    // The document moves into the result before loading, so the element passed on belongs to a
    // document that lives as long as the result.
    loaded.document = parseRuleText(xml);
    loaded.loaded = loadRuleInfo(loaded.metadata, loaded.document->document_element(),
                                 loaded.errors, rejectObsolete, userActions);
    return loaded;
}

// A rule with a valid description and `rest` after it.
std::string ruleWith(const std::string& rest, const std::string& description = "") {
    // The name and category satisfy the required-tag checks, so an error in a test comes from the
    // fragment it adds. The `description` argument lands inside the description element, after the
    // category.
    return "<rule><description><name>Sample</name><category>Cat</category>" + description +
           "</description>" + rest + "</rule>";
}

struct LoaderErrorCase {
    const char* label;
    std::string xml;
    bool rejectObsolete;
    // Messages in the order they are reported. An empty list also demands that the load succeeds.
    std::vector<std::string> expected;
};

// Many cases sit one step past a limit: 256 characters for a category of at most 255, 1025 for a
// message of at most 1024, and 2147483648 for a score that must fit a signed 32-bit number. The
// score 4294967297 would become 1 if it were cut to 32 bits, so it has to be refused before any
// narrowing. A bad severity makes the load fail even though its message speaks of using the
// default.
TEST(RuleLoader, ReportsEachProblemWithItsMessage) {
    // Longer than the 256 characters allowed for a name. In a body this is an error, while in a
    // description the name is cut instead.
    const std::string longName(300, 'n');
    const std::vector<LoaderErrorCase> cases = {
        {"nothing", "<rule/>", false, {"Missing tag: description", "Tag name can't be empty"}},
        {"valid", ruleWith("<actions><action name=\"KillProcess\"/></actions>"), false, {}},
        {"no category",
         "<rule><description><name>N</name></description></rule>",
         false,
         {"Missing tag: category"}},
        {"empty category",
         "<rule><description><name>N</name><category> </category></description></rule>",
         false,
         {"Tag category can't be empty"}},
        {"long category",
         "<rule><description><name>N</name><category>" + std::string(256, 'c') +
             "</category></description></rule>",
         false,
         {"The maximum allowed length for the category tag is 255 characters"}},
        {"leading blank severity",
         ruleWith("", "<severity> 50</severity>"),
         false,
         {" 50 is not the correct severity. Use either a number (1-100) or one of the following "
          "categories: Information, Warning, Threat. Using default severity (Warning)"}},
        {"zero severity",
         ruleWith("", "<severity>0</severity>"),
         false,
         {"0 is not the correct severity. Use either a number (1-100) or one of the following "
          "categories: Information, Warning, Threat. Using default severity (Warning)"}},
        {"empty severity",
         ruleWith("", "<severity></severity>"),
         false,
         {" is not the correct severity. Use either a number (1-100) or one of the following "
          "categories: Information, Warning, Threat. Using default severity (Warning)"}},
        {"both action forms",
         ruleWith("<action name=\"KillProcess\">KillProcess</action>"),
         false,
         {"Action tag is using both old (innerText - obsolete) and new (name=\"...\") formats at "
          "the same time"}},
        {"unknown action",
         ruleWith("<actions><action>Kill Process</action></actions>"),
         false,
         {"Kill Process - unknown action name"}},
        {"action without name",
         ruleWith("<actions><action/></actions>"),
         false,
         {"\"name\" - a required attribute is missing"}},
        {"risk score without value",
         ruleWith("<actions><action name=\"IncreaseRiskScore\"/></actions>"),
         false,
         {"\"value\" - a required attribute is missing"}},
        {"risk score zero",
         ruleWith("<actions><action name=\"IncreaseRiskScore\" value=\"0\"/></actions>"),
         false,
         {"\"0\" is not a valid value for the property value"}},
        {"risk score wider than 32 bits",
         ruleWith("<actions><action name=\"IncreaseRiskScore\" value=\"4294967297\"/></actions>"),
         false,
         {"\"4294967297\" is not a valid value for the property value"}},
        {"risk score above the signed range",
         ruleWith(
             "<actions><action name=\"IncreaseParentRiskScore\" value=\"2147483648\"/></actions>"),
         false,
         {"\"2147483648\" is not a valid value for the property value"}},
        {"risk score not a number",
         ruleWith("<actions><action name=\"IncreaseRiskScore\" value=\"x1\"/></actions>"),
         false,
         {"\"x1\" is not a valid value for the property value"}},
        {"bad guid",
         ruleWith("", "<guid>1234</guid>"),
         false,
         {"Invalid guid syntax. Correct format: xxxXxxxX-xxxX-xxxX-xxxXxxxXxxxX. "
          "Case-insensitive. White spaces are ignored. Hyphens are required"}},
        {"guid without hyphens",
         ruleWith("", "<guid>6ba7b8129dad11d180b400c04fd430c8</guid>"),
         false,
         {"Invalid guid syntax. Correct format: xxxXxxxX-xxxX-xxxX-xxxXxxxXxxxX. "
          "Case-insensitive. White spaces are ignored. Hyphens are required"}},
        {"bad os", ruleWith("", "<os>Plan9</os>"), false, {"Unknown target OS: Plan9"}},
        {"bad malicious target",
         ruleWith("<maliciousTarget name=\"child\"/>"),
         false,
         {"Unknown malicious target: child"}},
        {"empty malicious process",
         ruleWith("<maliciousProcess process=\"\"/>"),
         false,
         {"\"process\" - a required attribute is missing"}},
        {"name in definition",
         ruleWith("<definition><name>x</name><severity>1</severity></definition>"),
         false,
         {"Invalid markup: <name> in <definition>", "Invalid markup: <severity> in <definition>"}},
        {"long message",
         ruleWith("<definition><message>" + std::string(1025, 'm') + "</message></definition>"),
         false,
         {"The maximum length of \"message\" is 1024 characters"}},
        {"obsolete body refused",
         ruleWith("<body/>"),
         true,
         {"The old rule syntax is not allowed for new rules. The new name for the \"body\" tag "
          "is \"definition\". The correct parent for the tags \"name\" and \"severity\" is now "
          "\"description\""}},
        {"body and definition",
         ruleWith("<body/><definition/>"),
         false,
         {"Tags body and definition are not available together"}},
        {"long name in body",
         ruleWith("<body><name>" + longName + "</name></body>"),
         false,
         {"The maximum allowed length for the name tag is 256 characters"}},
        {"bad rule reference",
         ruleWith("<rule-refs><rule-ref>nope</rule-ref><rule-ref>"
                  "6ba7b812-9dad-11d1-80b4-00c04fd430c8</rule-ref></rule-refs>"),
         false,
         {"Invalid rule reference: \"nope\""}},
        {"sequence without incident",
         ruleWith("<definition><sequence count=\"2\" maxSpan=\"1m\"/></definition>"),
         false,
         {"Rule can contain only action: \"ReportIncident\""}},
        {"threshold count zero",
         ruleWith("<action name=\"ReportIncident\"/><definition><threshold count=\"0\" "
                  "interval=\"1m\"/></definition>"),
         false,
         {"\"0\" is not a valid value for the property count"}},
        {"threshold count above the signed range",
         ruleWith("<action name=\"ReportIncident\"/><definition><threshold count=\"3000000000\" "
                  "interval=\"1m\"/></definition>"),
         false,
         {"\"3000000000\" is not a valid value for the property count"}},
        {"sequence bad span",
         ruleWith("<action name=\"ReportIncident\"/><definition><sequence count=\"2\" "
                  "maxSpan=\"5\"/></definition>"),
         false,
         {"Invalid duration parameter value: 5"}},
        {"unknown aggregation",
         ruleWith("<action name=\"ReportIncident\"/><definition><sequence count=\"2\" "
                  "maxSpan=\"5s\"><aggregateOn><property name=\"process\"/></aggregateOn>"
                  "</sequence></definition>"),
         false,
         {"Invalid argument: process"}},
        {"unknown cardinality",
         ruleWith("<action name=\"ReportIncident\"/><definition><threshold count=\"2\" "
                  "interval=\"5s\"><cardinality><property name=\"Process\" value=\"2\"/>"
                  "</cardinality></threshold></definition>"),
         false,
         {"Invalid argument: Process"}},
        {"bad incident grouping",
         ruleWith("<action name=\"ReportIncident\" aggregateOn=\"time\"/>"),
         false,
         {"Invalid argument: time"}},
    };
    for (const LoaderErrorCase& c : cases) {
        const LoadedRuleDocument loaded = loadRuleText(c.xml, c.rejectObsolete);
        // The whole list is compared, so an extra message fails a case just as a missing one does.
        EXPECT_EQ(loaded.texts(), c.expected) << c.label;
        // The return value and the list must agree: a load succeeds exactly when nothing was
        // reported.
        EXPECT_EQ(loaded.loaded, c.expected.empty()) << c.label;
    }
}

TEST(RuleLoader, ReadsTheDescription) {
    // Tag names are written in mixed case because the reader ignores their case, and the comment
    // in front shows that the document element is found behind it. Values carry stray blanks to
    // pin the trimming.
    const LoadedRuleDocument loaded = loadRuleText(
        "<!-- leading comment --><rule><Description><NAME>Multi\nline  </NAME>"
        "<category>Cat\t</category><explanation>Why </explanation>"
        "<guid> 6ba7b812-9dad-11d1-80b4-00c04fd430c8 \t</guid>"
        "<mitreattackid> T1059, T1027,,T1003 </mitreattackid><severity>50 </severity>"
        "<os>osx \t</os><isSilent>TRUE  </isSilent></Description></rule>");
    ASSERT_TRUE(loaded.loaded) << fmt::format("{}", fmt::join(loaded.texts(), "|"));
    const RuleMetadata& m = loaded.metadata;
    // The line break inside the name turns into a space, and the blanks at its end are dropped.
    EXPECT_EQ(m.name, L"Multi line");
    EXPECT_EQ(m.category, L"Cat");
    EXPECT_EQ(m.explanation, L"Why");
    EXPECT_EQ(boost::uuids::to_string(m.guid), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    // The list is split at commas, trimmed and sorted. The two adjacent commas leave an empty
    // entry, which is kept and sorts first.
    EXPECT_EQ(m.mitreIds, (std::vector<std::string>{"", "T1003", "T1027", "T1059"}));
    // A blank after the number is accepted; a blank before it is an error in the cases above.
    EXPECT_EQ(m.severity, 50);
    EXPECT_EQ(m.targetOs, 1);
    EXPECT_TRUE(m.isSilent);
    // The rule lists no actions, yet being silent gives it the silent pair instead of the plain
    // TriggerDetection default.
    EXPECT_EQ(m.actions, kSilentRuleActions);
}

TEST(RuleLoader, SeverityNamesAndLongNames) {
    const std::string longName(300, 'x');
    LoadedRuleDocument loaded = loadRuleText("<rule><description><name>" + longName +
                                             "</name><category>c</category><severity>threat</"
                                             "severity><os>linux</os></description></rule>");
    ASSERT_TRUE(loaded.loaded);
    EXPECT_EQ(loaded.metadata.severity, 85);
    // 300 characters are cut to 256 and the load still succeeds, so a long name here is no error.
    EXPECT_EQ(loaded.metadata.name, std::wstring(256, L'x'));
    EXPECT_EQ(loaded.metadata.targetOs, 2);

    // The body form is accepted because rejectObsolete is false, and its name and severity replace
    // what the description gave: "Old" instead of "Sample", and 20 instead of the default 55.
    loaded =
        loadRuleText(ruleWith("<body><name>Old</name><severity>Information</severity></body>"));
    ASSERT_TRUE(loaded.loaded);
    EXPECT_EQ(loaded.metadata.name, L"Old");
    EXPECT_EQ(loaded.metadata.severity, 20);

    // A bad severity leaves the default.
    loaded = loadRuleText(ruleWith("", "<severity> 50</severity>"));
    // The load has failed at this point, but the metadata still holds a usable severity.
    EXPECT_EQ(loaded.metadata.severity, 55);
}

TEST(RuleLoader, ActionsAndTheirChoices) {
    struct ActionCase {
        const char* label;
        std::string xml;
        // Empty means that nobody chose, so the actions of the rule stand as written.
        std::optional<RuleActionTypes> userActions;
        RuleActionTypes expected;
    };
    // One action an administrator can select, one that cannot be selected, and a risk score
    // increase, which the choices treat differently from both.
    const std::string killAndMark =
        "<actions><action name=\"KillProcess\"/><action>MarkAsCompromised</action>"
        "<action name=\"IncreaseRiskScore\" value=\"7\"/></actions>";
    // A choice replaces the selectable actions and leaves the others. With BlockProcessExecutable
    // chosen, KillProcess goes, while MarkAsCompromised and IncreaseRiskScore stay. With
    // TriggerDetection chosen, the risk score increase goes as well and just MarkAsCompromised
    // remains. Bits outside the selectable set, such as DropEvent, are ignored in a choice, and a
    // silent rule ends with its fixed pair whatever was chosen. A rule that lists nothing gets
    // TriggerDetection.
    const std::vector<ActionCase> cases = {
        {"empty list", ruleWith("<actions/>"), std::nullopt, action::TriggerDetection},
        {"no actions", ruleWith(""), std::nullopt, action::TriggerDetection},
        {"only the first bare action",
         ruleWith("<action>KillProcess</action><action>Reboot</action>"), std::nullopt,
         action::KillProcess},
        {"all listed", ruleWith(killAndMark), std::nullopt,
         action::KillProcess | action::MarkAsCompromised | action::IncreaseRiskScore},
        // userActions = TriggerDetection keeps only what no administrator chooses.
        {"detection only", ruleWith(killAndMark), action::TriggerDetection,
         action::MarkAsCompromised},
        {"administrator's choice", ruleWith(killAndMark), action::BlockProcessExecutable,
         action::BlockProcessExecutable | action::MarkAsCompromised | action::IncreaseRiskScore},
        {"choice outside the selectable set", ruleWith(killAndMark),
         action::BlockProcessExecutable | action::DropEvent,
         action::BlockProcessExecutable | action::MarkAsCompromised | action::IncreaseRiskScore},
        {"silent", ruleWith(killAndMark, "<isSilent>true</isSilent>"), action::KillProcess,
         action::TriggerDetection | action::StoreEvent},
        // A failing action stops the list and the choices are not applied.
        {"failed action",
         ruleWith("<actions><action>KillProcess</action><action>Bogus</action>"
                  "<action>Reboot</action></actions>"),
         action::TriggerDetection, action::KillProcess},
    };
    for (const ActionCase& c : cases) {
        const LoadedRuleDocument loaded = loadRuleText(c.xml, false, c.userActions);
        // Only the mask is compared, not the success flag, because the case with the unknown
        // action fails to load and still keeps the KillProcess read before it.
        EXPECT_EQ(loaded.metadata.actions, c.expected) << c.label;
    }
    // The bits that survive a choice. The second mask differs from the first by 0x0C000000, bits
    // 26 and 27, which are the two risk score increases: the first keeps them, the second drops
    // them as the "detection only" case expects. Changing the selectable group changes both
    // numbers.
    EXPECT_EQ(~kUserSelectableActions, 0xFF259287u);
    EXPECT_EQ(
        ~(kUserSelectableActions | action::IncreaseRiskScore | action::IncreaseParentRiskScore),
        0xF3259287u);
}

TEST(RuleLoader, ActionParameters) {
    // The score has a leading blank and trailing letters, which the number reader skips and
    // ignores. Its digits are the largest value allowed, one below the 2147483648 refused in the
    // error cases.
    const LoadedRuleDocument loaded = loadRuleText(
        ruleWith("<actions><action name=\"ReportIncident\" aggregateOn=\"Time\" "
                 "aggregationParameter=\"90s\"/><action name=\"IncreaseParentRiskScore\" "
                 "value=\" 2147483647xyz\"/><action name=\"KillProcess\"/></actions>"));
    ASSERT_TRUE(loaded.loaded) << fmt::format("{}", fmt::join(loaded.texts(), "|"));
    const auto& parameters = loaded.metadata.actionParameters;
    // KillProcess takes no parameter and so has no entry. The assertion comes first because at()
    // throws for a key that is absent.
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters.at(action::ReportIncident),
              RuleParameters(RuleParameters::GroupBy::Time{std::chrono::seconds(90)}));
    EXPECT_EQ(parameters.at(action::IncreaseParentRiskScore), RuleParameters(2147483647u));
}

TEST(RuleLoader, MaliciousTargetAndRuleRefs) {
    // The reference is in upper case and in braces; both are accepted, and printing the parsed
    // value gives the plain lower-case form.
    LoadedRuleDocument loaded =
        loadRuleText(ruleWith("<maliciousProcess process=\"module\"/><rule-refs><rule-ref>"
                              "{6BA7B812-9DAD-11D1-80B4-00C04FD430C8}</rule-ref></rule-refs>"));
    ASSERT_TRUE(loaded.loaded);
    EXPECT_EQ(loaded.metadata.maliciousTarget, kMaliciousTargetModule);
    // Stops the test before element 0 of an empty vector would be read.
    ASSERT_EQ(loaded.metadata.ruleRefs.size(), 1u);
    EXPECT_EQ(boost::uuids::to_string(loaded.metadata.ruleRefs[0]),
              "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    // maliciousTarget wins over maliciousProcess.
    loaded = loadRuleText(
        ruleWith("<maliciousProcess process=\"module\"/><maliciousTarget name=\" none \"/>"));
    // The blanks around the name are trimmed, and the explicit none replaces the module given by
    // the other tag.
    EXPECT_EQ(loaded.metadata.maliciousTarget, kMaliciousTargetNone);
}

TEST(RuleLoader, ExtendedIncidentDefinitions) {
    // Holds both a sequence and a threshold, and the sequence is the one kept, although the
    // threshold is valid by itself. The ReportIncident action is required: a sequence without it
    // is refused in the error cases.
    LoadedRuleDocument loaded = loadRuleText(ruleWith(
        "<action name=\"ReportIncident\"/><definition><sequence count=\"3\" maxSpan=\"2m\">"
        "<aggregateOn><property name=\"Computer\"/><property name=\"Process\"/></aggregateOn>"
        "</sequence><threshold count=\"1\" interval=\"1s\"/></definition>"));
    ASSERT_TRUE(loaded.loaded) << fmt::format("{}", fmt::join(loaded.texts(), "|"));
    // boost::get on a reference throws when another alternative is held, so the kind is settled
    // first.
    ASSERT_EQ(loaded.metadata.extendedIncidentDefinition.which(), 1);
    const auto& sequence = boost::get<hvr::sequence::SequenceRuleDefinition>(
        loaded.metadata.extendedIncidentDefinition);
    EXPECT_EQ(sequence.count, 3);
    // Spans are stored in microseconds: 2 minutes are 120 seconds, or 120,000,000.
    EXPECT_EQ(sequence.maxSpan, 120'000'000u);
    // Property names in aggregateOn are matched with their case: "Process" is accepted here, while
    // the error cases refuse "process".
    EXPECT_EQ(sequence.aggregateOn,
              (std::vector<hvr::AggregationKind>{hvr::AggregationKind::Computer,
                                                 hvr::AggregationKind::Process}));

    // Cardinality names go the other way: they are lower case here, and "Process" is an unknown
    // argument in the error cases.
    loaded = loadRuleText(ruleWith(
        "<action name=\"ReportIncident\"/><definition><threshold count=\"4\" interval=\"1h\">"
        "<cardinality><property name=\"process\" value=\"3\"/><property name=\"module\" "
        "value=\"2\"/></cardinality></threshold></definition>"));
    ASSERT_TRUE(loaded.loaded) << fmt::format("{}", fmt::join(loaded.texts(), "|"));
    const auto& threshold = boost::get<hvr::threshold::ThresholdRuleDefinition>(
        loaded.metadata.extendedIncidentDefinition);
    EXPECT_EQ(threshold.count, 4);
    // One hour in microseconds is already above the signed 32-bit range, and two hours would not
    // fit 32 bits at all.
    EXPECT_EQ(threshold.interval, 3'600'000'000u);
    // Limits are looked up by a number for the property: 2 gives the limit set for process and 4
    // the one for module. The largest limit is the greater of the two, not their sum.
    EXPECT_EQ(threshold.cardinality.limit(2), 3u);
    EXPECT_EQ(threshold.cardinality.limit(4), 2u);
    EXPECT_EQ(threshold.cardinality.largestLimit(), 3u);
}

// Positions are characters of the text, with non-ASCII text (outside the basic plane too)
// before the element; python3 counts them. As pugixml's own, a node's position is that of
// its name, just after the "<".
TEST(RuleLoader, PositionsCountCharacters) {
    // The accented letters take two bytes each in UTF-8, and the last character of the name takes
    // four bytes, or two units in UTF-16. Counting bytes or UTF-16 units would therefore put both
    // errors too far to the right.
    const std::string xml =
        "<rule><description><name>Ünïcödé ✓ \xF0\x9D\x84\x9E</name><category>Catégorie</category>"
        "</description><actions><action name=\"IncreaseRiskScore\" value=\"0\"/></actions>"
        "<rule-refs><rule-ref>bad</rule-ref></rule-refs></rule>";
    // The text travels as hex, so neither its quotes nor its non-ASCII characters need escaping in
    // the script. The blank in '<action ' keeps the search from stopping at <actions>, and adding
    // 1 steps over the "<".
    const std::string positions = test_support::runPython(
        fmt::format("import binascii\ntext = binascii.unhexlify('{}').decode('utf-8')\n"
                    "print(text.index('<action ') + 1, text.index('<rule-ref>') + 1)\n",
                    test_support::hexOf(xml)));
    const LoadedRuleDocument loaded = loadRuleText(xml);
    ASSERT_EQ(loaded.errors.size(), 2u);
    // Errors come in the order of reading, not of the text: the rule reference is reported before
    // the action that precedes it. The indexes are swapped to match the order python prints.
    EXPECT_EQ(fmt::format("{} {}\n", loaded.errors[1].position, loaded.errors[0].position),
              positions);

    // One error keeps its position in the summary; several leave the caller's.
    RuleMetadata metadata;
    utils::ErrorInfo error;
    // An arbitrary marker: with two errors there is no single place to point at, so the summary
    // has to leave it alone.
    error.position = 12345;
    const auto document = parseRuleText(xml);
    EXPECT_FALSE(loadRuleMetadata(metadata, document->document_element(), error, false, {}));
    EXPECT_EQ(error.position, 12345);
}

TEST(RuleLoader, SummariesOfOneAndSeveralErrors) {
    RuleMetadata metadata;
    utils::ErrorInfo error;
    error.position = 99;
    // Two independent mistakes in one description, to get the numbered form of the summary.
    auto document = parseRuleText(ruleWith("", "<severity>x</severity><os>Amiga</os>"));
    EXPECT_FALSE(loadRuleMetadata(metadata, document->document_element(), error, false, {}));
    EXPECT_EQ(error.position, 99);
    // Each entry is its message followed by a full stop, a tab and a line break, so the messages
    // themselves must not end in a full stop.
    EXPECT_EQ(error.message.defaultText(),
              "Found 2 errors.\n"
              "  1. x is not the correct severity. Use either a number (1-100) or one of the "
              "following categories: Information, Warning, Threat. Using default severity "
              "(Warning).\t\n"
              "  2. Unknown target OS: Amiga.\t\n");

    // With a category but no name there is exactly one error, which selects the short form of the
    // summary.
    document = parseRuleText("<rule><description><category>c</category></description></rule>");
    metadata = RuleMetadata{};
    error = utils::ErrorInfo{};
    error.position = 99;
    EXPECT_FALSE(loadRuleMetadata(metadata, document->document_element(), error, false, {}));
    // The position of the single error replaces the caller's 99. There is no name element to point
    // at, so it is 0.
    EXPECT_EQ(error.position, 0);
    EXPECT_EQ(error.message.defaultText(), "Found error: Tag name can't be empty.");

    // A valid rule must leave the caller's error untouched: its position stays 5 and its message
    // empty.
    document = parseRuleText(ruleWith(""));
    error = utils::ErrorInfo{};
    error.position = 5;
    EXPECT_TRUE(loadRuleMetadata(metadata, document->document_element(), error, false, {}));
    EXPECT_EQ(error.position, 5);
    EXPECT_TRUE(error.message.empty());
}

TEST(RuleMarkup, ChecksTagsAttributesAndText) {
    struct MarkupCase {
        const char* xml;
        const char* expected;  // empty: valid
    };
    // Each failing case breaks a different rule: an attribute unknown to its tag, an attribute on
    // a tag that takes none, text where none is allowed, a known parent with an unknown child, and
    // an unknown root. The first case shows that an operator tag and a comment are fine inside
    // operations.
    const std::vector<MarkupCase> cases = {
        {"<definition><process><condition component=\"Process\" property=\"Path\" condition=\"is\" "
         "value=\"x\"/></process><operations operator=\"and\"><operation type=\"WriteFile\">"
         "<operator type=\"or\"/></operation></operations><!-- note --></definition>",
         ""},
        // Attribute names are compared here without regard to case.
        {"<definition><process><condition Component=\"Process\"/></process></definition>", ""},
        {"<definition><process><condition other=\"1\"/></process></definition>",
         "Tag <condition> can't contain the attribute \"other\""},
        {"<definition><process id=\"1\"/></definition>",
         "Tag <process> can't contain an attribute"},
        {"<definition><ancestor distance=\"1\">text</ancestor></definition>",
         "Tag <ancestor> can't contain text"},
        {"<definition><process><bogus/></process></definition>",
         "Invalid markup: <bogus> in <process>"},
        {"<bogus/>", "Invalid tag: <bogus>"},
    };
    for (const MarkupCase& c : cases) {
        const auto document = parseRuleText(c.xml);
        utils::ErrorInfo error;
        const bool valid = validateRuleMarkup(document->document_element(), &error);
        // Validity and message are checked together, so a refusal without a text fails as well.
        EXPECT_EQ(valid, std::string(c.expected).empty()) << c.xml;
        EXPECT_EQ(error.message.defaultText(), c.expected) << c.xml;
    }
    // The readers themselves match attribute names exactly.
    const auto document = parseRuleText("<condition Component=\"Process\"/>");
    EXPECT_EQ(readAttribute(document->document_element(), "component"), L"");
    // Empty text alone cannot tell a missing attribute from an empty one, so presence has its own
    // query.
    EXPECT_FALSE(hasAttribute(document->document_element(), "component"));
}

TEST(RuleReaders, AttributeReaders) {
    // The numbers sit at the edges of the unsigned 32-bit range: 4294967295 is the largest that
    // fits, and 4294967296 would wrap to 0.
    const auto document = parseRuleText(
        "<x count=\"  12abc\" big=\"4294967296\" max=\"4294967295\" neg=\"-1\" empty=\"\" "
        "operator=\"AND\" span=\"15m\" zero=\"0\"/>");
    const pugi::xml_node node = document->document_element();
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "  12abc" gives 12.
    EXPECT_EQ(readUnsignedAttribute(node, "count"), 12u);
    EXPECT_EQ(readUnsignedAttribute(node, "max"), 4294967295u);
    EXPECT_THROW(readUnsignedAttribute(node, "big"), utils::xml::ParsingError);
    // A conversion in the manner of strtoul would turn -1 into a huge positive number, so the sign
    // has to be refused explicitly.
    EXPECT_THROW(readUnsignedAttribute(node, "neg"), utils::xml::ParsingError);
    EXPECT_THROW(readUnsignedAttribute(node, "empty"), utils::xml::ParsingError);
    // Caught by hand because the wording matters here and EXPECT_THROW checks just the type; the
    // failure after the call covers the case where nothing is thrown.
    try {
        readUnsignedAttribute(node, "absent");
        ADD_FAILURE();
    } catch (const utils::xml::ParsingError& e) {
        EXPECT_STREQ(e.what(), "\"absent\" - a required attribute is missing");
    }
    EXPECT_EQ(readDurationAttribute(node, "span"), 900'000'000u);
    // A bare zero needs no unit, unlike other numbers: "5" is refused as a maxSpan in the loader
    // cases.
    EXPECT_EQ(readDurationAttribute(node, "zero"), 0u);
    EXPECT_THROW(readDurationAttribute(node, "empty"), utils::xml::ParsingError);
    // Starts at a value that neither outcome produces, so the 0 expected for "AND" must have been
    // written by the reader.
    int logical = -1;
    utils::ErrorInfo error;
    EXPECT_TRUE(readLogicalOperator(logical, node, error));
    EXPECT_EQ(logical, 0);
    const auto other = parseRuleText("<x operator=\"xor\"/>");
    EXPECT_FALSE(readLogicalOperator(logical, other->document_element(), error));
    EXPECT_EQ(error.message.defaultText(), "\"xor\" is not a valid logical operator");
    const auto none = parseRuleText("<x/>");
    // A missing operator is not an error; the reader succeeds and falls back to 1.
    EXPECT_TRUE(readLogicalOperator(logical, none->document_element(), error));
    EXPECT_EQ(logical, 1);
}

TEST(IncidentGrouping, ReadsAggregateOn) {
    struct GroupingCase {
        const char* attributes;
        // Empty both when no grouping is requested and when the reader is expected to throw; the
        // error text tells the two apart.
        std::optional<RuleParameters> expected;
        const char* error;
    };
    using GroupBy = RuleParameters::GroupBy;
    // A missing or empty aggregateOn means no grouping. Time without a parameter falls back to 5
    // minutes, and Computers does not use its parameter, so junk there passes. A duration of 10ms
    // is well formed but finer than the one-second resolution and gets its own message. Names are
    // matched with their case, so "time" is unknown.
    const std::vector<GroupingCase> cases = {
        {"", std::nullopt, ""},
        {"aggregateOn=\"\"", std::nullopt, ""},
        {"aggregateOn=\"Time\"", RuleParameters(GroupBy::Time{std::chrono::minutes(5)}), ""},
        {"aggregateOn=\"TimeAndComputers\" aggregationParameter=\"90s\"",
         RuleParameters(GroupBy::TimeAndComputers{std::chrono::seconds(90)}), ""},
        {"aggregateOn=\"Computers\" aggregationParameter=\"junk\"",
         RuleParameters(GroupBy::Computers{}), ""},
        {"aggregateOn=\"Time\" aggregationParameter=\"10ms\"", std::nullopt,
         "Invalid duration parameter value - the highest supported resolution is 1s: 10ms"},
        {"aggregateOn=\"Time\" aggregationParameter=\"90\"", std::nullopt,
         "Invalid duration parameter value: 90"},
        {"aggregateOn=\"time\"", std::nullopt, "Invalid argument: time"},
    };
    for (const GroupingCase& c : cases) {
        const auto document = parseRuleText(fmt::format("<action {}/>", c.attributes));
        try {
            const boost::optional<RuleParameters> grouping =
                parseAggregateOn(document->document_element());
            // Reached when nothing was thrown, so a case that expects an error fails here instead
            // of passing unnoticed.
            EXPECT_STREQ(c.error, "") << c.attributes;
            EXPECT_EQ(grouping.has_value(), c.expected.has_value()) << c.attributes;
            // Both sides must hold a value before they are dereferenced; a mismatch has already
            // been reported by the line above.
            if (grouping && c.expected) {
                EXPECT_EQ(*grouping, *c.expected) << c.attributes;
            }
        } catch (const utils::xml::ParsingError& e) {
            // An unexpected exception fails here too, because its text differs from the empty one
            // in the table.
            EXPECT_STREQ(e.what(), c.error) << c.attributes;
            EXPECT_EQ(e.getData(), 1u);  // the name of the document element
        }
    }
}

}  // namespace

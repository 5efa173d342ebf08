/*
 * Checks the providers that expose a process to rules: its command line, owner, integrity level,
 * position in the ancestor walk, compromise state, link path, risk score and sent bytes. Most
 * tests build a process and an event, bind both through a context and compare the printed lines by
 * their position, which equals the property id. The client and service variants choose another
 * process than the evaluated one when the event names it. The SQL tests check the joins and
 * conditions made for the same ids, and which ids are refused.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/ExpressionParser.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

// Path and start time are the same for each process made here, so the pid and the command line are
// what tells them apart.
std::shared_ptr<ProcessInfo> processWithLine(std::uint32_t pid, const std::wstring& line) {
    return test_support::makeProcess(pid, L"/bin/tool", 1700000000000000, {}, line);
}

// Binds `provider` to `event` evaluated on `process`; empty when it does not apply.
Lines boundOn(IPropertiesProvider& provider, const BaseEvent& event,
              const std::shared_ptr<ProcessInfo>& process, std::uint32_t level = 0,
              std::uint32_t distance = 0) {
    // The context is new on each call, so anything that carries over between two calls is state of
    // the provider itself. Callers that want a fresh start must reset the provider first.
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    context.process = process;
    context.processLevel = level;
    context.processDistance = distance;
    if (!provider.setContext(context)) {
        // An empty result means that binding was refused; a bound provider prints eleven lines.
        return {};
    }
    return rules_test::printedProperties(provider);
}

TEST(ProcessInfoProvider, ReadsTheEvaluatedProcess) {
    // The raw line has 16 characters: 10 for the path, a run of 4 white-space characters and 2 for
    // the switch. CommandLineLength reports these 16, although the printed text is collapsed to
    // 13.
    auto process = processWithLine(10, L"C:\\App.EXE  \t /X");
    process->owner.userName = L"Build User";
    // The level is handed out as a number, here 12288, which is 0x3000.
    process->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH;
    process->lnkPath = Path(64, L"/Desktop/Tool.lnk");
    process->setCompromiseState(1);
    ASSERT_TRUE(process->addRiskScore(40, 1, 1000));
    const auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);

    const auto provider = createProcessInfoProvider();
    // Level 3 and distance 2 come from the context, not from the process. SentBytes is 0 because
    // this is no traffic event.
    EXPECT_EQ(
        boundOn(*provider, *event, process, 3, 2),
        (Lines{"CommandLine: \"c:\\app.exe /x\"", "CaseSensitiveCommandLine: \"C:\\App.EXE /X\"",
               "CommandLineLength: 16", "ProcessOwner: \"build user\"", "IntegrityLevel: 12288",
               "ProcessLevel: 3", "ProcessDistance: 2", "Compromised: true",
               "LnkPath: 64:/desktop/tool.lnk", "RiskScore: 40", "SentBytes: 0"}));

    // A record without a level answers none for it alone.
    auto plain = processWithLine(11, L"tool");
    // The second process leaves the optional fields unset. Only the integrity level turns absent;
    // the compromise state, link path and risk score fall back to false, "0:" and 0.
    const auto other = event_samples::makeSample<ProcessEvent>(plain, event_samples::kTime);
    provider->resetContext();
    EXPECT_EQ(boundOn(*provider, *other, plain),
              (Lines{"CommandLine: \"tool\"", "CaseSensitiveCommandLine: \"tool\"",
                     "CommandLineLength: 4", "ProcessOwner: \"user\"", "IntegrityLevel: absent",
                     "ProcessLevel: 0", "ProcessDistance: 0", "Compromised: false",
                     "LnkPath: 0:", "RiskScore: 0", "SentBytes: 0"}));
}

// An ancestor walk may reach a process the event has bound already, at another position: the
// level and distance read are those of the position it is bound at now.
TEST(ProcessInfoProvider, ABoundProcessBoundAgainReadsItsNewPosition) {
    auto process = processWithLine(12, L"tool");
    const auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    const auto injection =
        event_samples::makeSample<CodeInjectionEvent>(process, event_samples::kTime);
    // The target is the evaluated process itself, so the client's provider and the plain one bind
    // the same object and differ only in the position they report.
    injection->targetProcess = process;
    struct Case {
        std::unique_ptr<IPropertiesProvider> provider;
        const BaseEvent* event;
        Lines second;
    };
    // Filled by push_back, because a braced list would have to copy its elements and the
    // unique_ptr in Case cannot be copied.
    std::vector<Case> cases;
    cases.push_back(
        {createProcessInfoProvider(), event.get(), {"ProcessLevel: 2", "ProcessDistance: 1"}});
    // The client's provider binds the client whatever the position; it has no level.
    cases.push_back({createClientProcessInfoProvider(),
                     injection.get(),
                     {"ProcessLevel: 0", "ProcessDistance: 0"}});
    for (Case& c : cases) {
        // The reset comes before the first bind only. The second one must find the process still
        // bound, or the test would not cover a repeated bind.
        c.provider->resetContext();
        const Lines first = boundOn(*c.provider, *c.event, process, 0, 0);
        ASSERT_EQ(first.size(), 11u);
        EXPECT_EQ((Lines{first[5], first[6]}), (Lines{"ProcessLevel: 0", "ProcessDistance: 0"}));
        const Lines second = boundOn(*c.provider, *c.event, process, 2, 1);
        ASSERT_EQ(second.size(), 11u);
        EXPECT_EQ((Lines{second[5], second[6]}), c.second);
        // The position changed but the process did not, so the command line must read the same.
        EXPECT_EQ(second[0], first[0]);
    }
}

TEST(ProcessInfoProvider, CommandLineWhiteSpaceRuns) {
    struct Case {
        std::wstring line;
        std::string collapsed;
        std::int64_t length;
    };
    // Each run of white space shrinks to its first character, whichever that is, and the ends are
    // not trimmed: two spaces and a tab before x become one space, and two tabs after it become
    // one tab. The length still counts the raw line, 6 in each of the first three rows.
    const std::vector<Case> cases{
        {L"a  \t b", "a b", 6},
        {L"  \tx\t\t", " x\t", 6},
        {L"\ta\n\nb ", "\ta\nb ", 6},
        {L"", "", 0},
    };
    const auto provider = createProcessInfoProvider();
    for (const Case& c : cases) {
        auto process = processWithLine(20, c.line);
        const auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
        // Dropping the previous binding makes each row start from its own process.
        provider->resetContext();
        const Lines lines = boundOn(*provider, *event, process);
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_EQ(lines[1], "CaseSensitiveCommandLine: \"" + c.collapsed + "\"");
        EXPECT_EQ(lines[2], "CommandLineLength: " + std::to_string(c.length));
    }

    // Patterns of the command lines are collapsed the same way, the owner's are not.
    std::wstring insensitive;
    EXPECT_TRUE(
        provider->typed<PT_CaseInsensitiveString>().parsePattern(0, L"Run   Me", insensitive, 3));
    // Patterns must be folded and collapsed like the text they are compared with, or "Run   Me"
    // could not match a command line stored as "run me". The owner, property 3, keeps its three
    // spaces because its text is not collapsed either.
    EXPECT_EQ(insensitive, L"run me");
    EXPECT_TRUE(
        provider->typed<PT_CaseInsensitiveString>().parsePattern(3, L"Run   Me", insensitive, 3));
    EXPECT_EQ(insensitive, L"run   me");
    std::wstring sensitive;
    EXPECT_TRUE(
        provider->typed<PT_CaseSensitiveString>().parsePattern(1, L"Run \t Me", sensitive, 3));
    // The case-sensitive pattern collapses a mixed run to its first character as well, but keeps
    // its capitals.
    EXPECT_EQ(sensitive, L"Run Me");
}

TEST(ProcessInfoProvider, TableAnswers) {
    const auto provider = createProcessInfoProvider();
    std::uint32_t id = 99;
    EXPECT_TRUE(provider->findProperty(L"processowner", id));
    EXPECT_EQ(id, 3u);
    EXPECT_FALSE(provider->findProperty(L"Owner", id));
    // Ids 0 to 10 are the properties and 11 is the first past them, which counts as cacheable. The
    // five exceptions are level, distance, compromise state, risk score and sent bytes, whose
    // values can differ between two evaluations of the same process.
    for (std::uint32_t property = 0; property <= 11; ++property) {
        const bool changes =
            property == 5 || property == 6 || property == 7 || property == 9 || property == 10;
        EXPECT_EQ(provider->isCacheable(property), !changes) << property;
    }
    // A name may contain a space, as in "protected PROCESS", but it has to be complete:
    // "Protected" alone and a trailing space are both refused.
    rules_test::expectEnumValues(*provider, 4,
                                 {{L"medium", 0x2000},
                                  {L"MEDIUM", 0x2000},
                                  {L"Untrusted", 0},
                                  {L"protected PROCESS", 0x5000},
                                  {L"Protected", std::nullopt},
                                  {L"Medium ", std::nullopt}});
    std::int64_t value = 0;
    // ProcessLevel is an integer too, yet it has no named values.
    EXPECT_FALSE(provider->typed<PT_Integer>().parseEnumValue(5, L"Medium", value));

    // A rule raising a risk score cannot test the score.
    rules_test::VectorParserSite site;
    site.providers = {provider.get()};
    const std::string xml =
        "<expr><condition component=\"ProcessInfo\" property=\"RiskScore\" condition=\"greater\" "
        "value=\"10\"/></expr>";
    // The document owns the element handed to the parser, so it has to live through the whole
    // loop.
    const auto document = utils::xml::loadDocument(xml.data(), xml.size());
    // The same condition is parsed with three sets of actions. Either action that raises a score
    // makes parsing fail, and with no action it succeeds.
    for (const RuleActionTypes actions :
         {action::IncreaseRiskScore, action::IncreaseParentRiskScore, RuleActionTypes{0}}) {
        std::uint32_t condition = 0;
        utils::ErrorInfo error;
        EXPECT_EQ(parseExpression(site, condition, document->document_element(), error, 0, actions),
                  actions == 0)
            << actions;
    }
}

TEST(ProcessInfoProvider, Binding) {
    auto parent = processWithLine(30, L"Parent Line");
    auto child = processWithLine(31, L"Child Line");
    // Links the two processes, so that the later move to the parent is a real step up from the
    // child.
    child->setParent(parent, ~std::uint32_t{0});
    const auto event = event_samples::makeSample<ProcessEvent>(child, event_samples::kTime);
    const auto provider = createProcessInfoProvider();
    rules_test::FakeEvaluationContext context;
    context.event = event.get();
    context.process = child;

    // A second binding to the same process keeps the text built by the first read.
    std::wstring_view first;
    std::wstring_view second;
    ASSERT_TRUE(provider->setContext(context));
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(0, first));
    ASSERT_TRUE(provider->setContext(context));
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(0, second));
    // Equal addresses, and not just equal text, show that the second bind did not build the string
    // again.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(second, L"child line");

    // Moving to the parent rebinds and rebuilds.
    context.process = parent;
    context.processDistance = 1;
    // From here on the first view must not be read, as the text it points to belonged to the
    // child's binding.
    ASSERT_TRUE(provider->setContext(context));
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(0, second));
    EXPECT_EQ(second, L"parent line");
    std::int64_t distance = 0;
    ASSERT_TRUE(provider->typed<PT_Integer>().getProperty(6, distance));
    EXPECT_EQ(distance, 1);

    // A clone carries the binding.
    const auto copy = provider->clone();
    // The copy is read without a context of its own.
    EXPECT_EQ(rules_test::printedProperties(*copy)[0], "CommandLine: \"parent line\"");

    // A context on no process (the opening of a process not known) binds nothing: the process
    // read before does not answer for it.
    context.process = nullptr;
    // The event still carries the child, but the context's process is what counts, and null is
    // refused.
    EXPECT_FALSE(provider->setContext(context));
    context.process = parent;
    // The refusal is not lasting: the next context with a process binds again.
    ASSERT_TRUE(provider->setContext(context));
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(0, second));
    EXPECT_EQ(second, L"parent line");

    // Without a process there is nothing to read, until the context has one again.
    provider->resetContext();
    context.process = nullptr;
    // The same refusal must hold when nothing is left over from an earlier bind.
    EXPECT_FALSE(provider->setContext(context));
}

TEST(ProcessInfoProvider, VariantsPickTheirProcess) {
    auto acting = processWithLine(40, L"acting");
    auto target = processWithLine(41, L"target");
    // Resets, binds at level 4 and distance 1, and keeps the command line, level, distance and
    // sent bytes. These four show which process was chosen and whether the context's position was
    // used. A refused bind gives an empty list.
    const auto pick = [&](IPropertiesProvider& provider, const BaseEvent& event) {
        provider.resetContext();
        const Lines lines = boundOn(provider, event, acting, 4, 1);
        return lines.empty() ? Lines{} : Lines{lines[1], lines[5], lines[6], lines[10]};
    };
    const Lines actingAsEvaluated{"CaseSensitiveCommandLine: \"acting\"", "ProcessLevel: 4",
                                  "ProcessDistance: 1", "SentBytes: 0"};
    // A process taken from the event has no place in the ancestor walk, so level and distance are
    // 0 despite the 4 and 1 in the context.
    const Lines targetOwn{"CaseSensitiveCommandLine: \"target\"", "ProcessLevel: 0",
                          "ProcessDistance: 0", "SentBytes: 0"};

    auto injection = event_samples::makeSample<CodeInjectionEvent>(acting, event_samples::kTime);
    injection->targetProcess = target;
    auto service =
        event_samples::makeSample<WinServicesActivityEvent>(acting, event_samples::kTime);
    service->serviceProcess = target;
    auto traffic = event_samples::makeSample<OutboundTrafficEvent>(acting, event_samples::kTime);
    traffic->sentBytesSumTotal = 4096;
    const auto plain = event_samples::makeSample<ProcessEvent>(acting, event_samples::kTime);

    const auto processInfo = createProcessInfoProvider();
    const auto client = createClientProcessInfoProvider();
    const auto serviceInfo = createServiceProcessInfoProvider();
    // The plain provider stays with the evaluated process even when the event names a target.
    EXPECT_EQ(pick(*processInfo, *injection), actingAsEvaluated);
    EXPECT_EQ(pick(*client, *injection), targetOwn);
    // Without a target of the matching kind the variants fall back to the evaluated process and
    // its position. The service variant does the same for an injection event.
    EXPECT_EQ(pick(*client, *plain), actingAsEvaluated);
    EXPECT_EQ(pick(*serviceInfo, *service), targetOwn);
    EXPECT_EQ(pick(*serviceInfo, *injection), actingAsEvaluated);
    EXPECT_EQ(pick(*processInfo, *traffic),
              (Lines{"CaseSensitiveCommandLine: \"acting\"", "ProcessLevel: 4",
                     "ProcessDistance: 1", "SentBytes: 4096"}));
    // After the traffic event the sent bytes must be back to 0, although the process is the same.
    EXPECT_EQ(pick(*processInfo, *plain), actingAsEvaluated);

    // A service event without its process does not apply to a reset provider.
    service->serviceProcess = nullptr;
    // A service event lacking its process is refused outright; there is no fallback to the acting
    // process, unlike for other event kinds.
    EXPECT_EQ(pick(*serviceInfo, *service), Lines{});
}

TEST(ProcessInfoSql, Statements) {
    rules_test::MacroSqlTranslationContext context;
    const auto provider = createProcessInfoProvider();
    struct Row {
        SqlConditionTarget target;
        std::uint32_t id;
        Lines joins;
        std::string condition;
    };
    const std::string commandLines =
        "LEFT JOIN processes_command_lines AS event_processes_command_lines ON "
        "(event_processes_command_lines.cmdLineId = event_processes.cmdLineId)";
    // The two command line properties share join and column and differ in the leading 1 or 0 of
    // the printed condition. Integrity level and compromise state are columns of the process table
    // and need no join, while the link path needs two, for directory and file. For the parent
    // target the aliases start with "parent_event_", which keeps them apart from those of the
    // process itself.
    const std::vector<Row> rows{
        {SqlConditionTarget::Process,
         0,
         {commandLines},
         "[1 event_processes_command_lines.cmdLineData '']"},
        {SqlConditionTarget::Process,
         1,
         {commandLines},
         "[0 event_processes_command_lines.cmdLineData '']"},
        {SqlConditionTarget::Process,
         2,
         {commandLines},
         "[2 CHAR_LENGTH(event_processes_command_lines.cmdLineData)]"},
        {SqlConditionTarget::ParentProcess,
         0,
         {"LEFT JOIN processes_command_lines AS parent_event_processes_command_lines ON "
          "(parent_event_processes_command_lines.cmdLineId = "
          "parent_event_processes.cmdLineId)"},
         "[1 parent_event_processes_command_lines.cmdLineData '']"},
        {SqlConditionTarget::ParentProcess,
         3,
         {"LEFT JOIN process_owners AS parent_event_process_owners ON "
          "(parent_event_process_owners.ownerId = parent_event_processes.ownerId)"},
         "[1 parent_event_process_owners.username '']"},
        {SqlConditionTarget::Process, 4, {}, "[2 event_processes.integrityLevel]"},
        {SqlConditionTarget::Process, 7, {}, "[6 (event_processes.flags & 2) > 0]"},
        {SqlConditionTarget::ParentProcess,
         8,
         {"LEFT JOIN modules_directory AS parent_event_modules_directory ON "
          "(parent_event_modules_directory.mdId = parent_event_processes.lnkDirId)",
          "LEFT JOIN modules_file AS parent_event_modules_file ON "
          "(parent_event_modules_file.mfId = parent_event_processes.lnkFileId)"},
         "[3 parent_event_processes.lnkMountPoint parent_event_modules_directory.mdName "
         "parent_event_modules_file.mfName]"},
    };
    for (const Row& row : rows) {
        // The target has to be set before the translator is created, so each row makes a new one.
        context.target = row.target;
        const auto translator = provider->createSQLTranslator(&context);
        EXPECT_EQ(
            rules_test::joinTexts(translator->getPropertyTableJoinStatement(row.id, WriteFile)),
            row.joins)
            << row.id;
        EXPECT_EQ(rules_test::printedCondition(*translator, row.id, WriteFile), row.condition)
            << row.id;
    }

    // The compromise flag through the real boolean comparator.
    context.target = SqlConditionTarget::Process;
    // The pattern false negates the whole flag test instead of using a second expression, so both
    // patterns rest on the same bit.
    for (const bool pattern : {true, false}) {
        const auto query =
            buildPropertyComparator<PT_Bool, comparators::is>(provider.get(), 7, pattern);
        const ConditionSqlStatements statements =
            query->convertToSqlStatements({}, NoOperation, &context);
        ASSERT_EQ(statements.conditions.size(), 1u);
        EXPECT_EQ(statements.conditions[0], pattern ? "(event_processes.flags & 2) > 0"
                                                    : "NOT ((event_processes.flags & 2) > 0)");
    }
}

TEST(ProcessInfoSql, Refusals) {
    using rules_test::refusal;
    rules_test::FakeSqlTranslationContext context;
    const auto provider = createProcessInfoProvider();
    // This target is refused when the translator is created, before a property is asked for.
    context.target = SqlConditionTarget::Operation;
    EXPECT_EQ(refusal([&] { (void)provider->createSQLTranslator(&context); }),
              "ProcessInfoProviderSQLTranslator can not provide statements for operations!");
    context.target = SqlConditionTarget::Process;
    const auto translator = provider->createSQLTranslator(&context);
    // Level, distance, risk score and sent bytes have no SQL form, and 11 is past the last
    // property. The compromise state, id 7, is missing from this list because it translates to a
    // flag test. Join and condition are checked separately, as each refuses with its own message.
    for (const std::uint32_t id : {5u, 6u, 9u, 10u, 11u}) {
        EXPECT_EQ(refusal([&] { (void)translator->getPropertyTableJoinStatement(id, WriteFile); }),
                  "ProcessInfoProviderSQLTranslator::getPropertyTableJoinStatement not "
                  "implemented")
            << id;
        EXPECT_EQ(refusal([&] { (void)rules_test::printedCondition(*translator, id, WriteFile); }),
                  "ProcessInfoProviderSQLTranslator::getPropertyConditionStatement not implemented")
            << id;
    }
}

}  // namespace
}  // namespace rules

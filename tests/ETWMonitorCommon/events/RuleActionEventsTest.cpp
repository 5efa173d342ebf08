#include "ETWMonitorCommon/events/RuleActionEvents.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using event_samples::cloneAs;

using event_samples::kTime;

TriggeredRule ruleOn(const std::shared_ptr<ProcessInfo>& process,
                     std::optional<boost::uuids::uuid> alarmUuid = std::nullopt) {
    TriggeredRule rule;
    rule.ruleId = 3;
    rule.description = makeRuleDescriptionFromName(L"rule", 2);
    rule.matchedProcess = process;
    rule.alarmUuid = alarmUuid;
    return rule;
}

UniqueModuleIdentifier moduleWith(bool sha1, bool sha256) {
    std::array<std::uint8_t, 20> first{};
    std::array<std::uint8_t, 32> second{};
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<std::uint8_t>(0x20 + i);
    }
    return UniqueModuleIdentifier(sha1 ? Sha1Hash(StaticBufferHash<20>(first)) : Sha1Hash(),
                                  sha256 ? Sha256Hash(StaticBufferHash<32>(second)) : Sha256Hash());
}

}  // namespace

TEST(RuleActionEvents, MarkAsCompromisedMarksTheProcessAtConstruction) {
    const auto process = test_support::makeProcess(10);
    ASSERT_EQ(process->compromiseState(), 0);
    { MarkAsCompromisedEvent discarded(process, kTime, ruleOn(process)); }
    EXPECT_EQ(process->compromiseState(), 1);
    // Without a process there is nothing to mark.
    const MarkAsCompromisedEvent orphan(nullptr, kTime, ruleOn(nullptr));
    EXPECT_FALSE(orphan.process);
}

TEST(RuleActionEvents, MarkAsResolvedHasNoProcessAndTimeZero) {
    boost::uuids::uuid alarm = utils::generateUuid();
    const MarkAsResolvedEvent first(ruleOn(test_support::makeProcess(1)), alarm);
    const MarkAsResolvedEvent second(ruleOn(nullptr), alarm);
    EXPECT_FALSE(first.process);
    EXPECT_EQ(first.timestamp, BaseEvent::Timestamp{});
    EXPECT_EQ(first.alarmToResolveUuid, alarm);
    EXPECT_EQ(first.actionUuid.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_NE(first.actionUuid, second.actionUuid);
    EXPECT_EQ(cloneAs(first)->actionUuid, first.actionUuid);
}

TEST(RuleActionEvents, ReportIncidentKeepsItsParameterAndAlarms) {
    const auto process = test_support::makeProcess(1);
    const ReportIncidentEvent none(std::nullopt, process, kTime, ruleOn(process), L"rule", {},
                                   std::nullopt);
    EXPECT_TRUE(none.alarms.empty());
    EXPECT_FALSE(none.actionParameter);
    EXPECT_FALSE(none.extra);

    const boost::uuids::uuid alarm = utils::generateUuid();
    ReportIncidentEvent::ExtraBlock extra{};
    extra[47] = 0x5A;
    const ReportIncidentEvent grouped(
        RuleParameters(RuleParameters::GroupBy::Time{std::chrono::microseconds(90'500'000)}),
        process, kTime, ruleOn(process, alarm), L"Grouped rule", {TriggeredAlarmContext(0, alarm)},
        extra);
    auto copy = cloneAs(grouped);
    ASSERT_TRUE(copy->actionParameter);
    EXPECT_EQ(std::get<RuleParameters::GroupBy::Time>(*copy->actionParameter).duration.count(),
              90'500'000);
    EXPECT_EQ(copy->ruleName, L"Grouped rule");
    ASSERT_EQ(copy->alarms.size(), 1u);
    EXPECT_EQ(copy->alarms[0].alarmUuid, alarm);
    EXPECT_EQ(copy->alarms[0].severityScore, 0);
    EXPECT_EQ(copy->extra, extra);
}

TEST(RuleActionEvents, MembersSurviveAClone) {
    const auto process = test_support::makeProcess(1);
    const BlockProcessSuspiciousModulesEvent empty(process, kTime, ruleOn(process), {}, true);
    EXPECT_TRUE(cloneAs(empty)->suspiciousModules.empty());

    const BlockProcessSuspiciousModulesEvent modules(
        process, kTime, ruleOn(process), {moduleWith(true, false), moduleWith(false, true)}, false);
    auto copy = cloneAs(modules);
    ASSERT_EQ(copy->suspiciousModules.size(), 2u);
    EXPECT_EQ(copy->suspiciousModules[1], moduleWith(false, true));
    EXPECT_FALSE(copy->shouldClean);

    const KillProcessEvent kill(process, kTime, ruleOn(process), true, true);
    EXPECT_TRUE(cloneAs(kill)->isParentProcess);
    EXPECT_TRUE(cloneAs(kill)->isKilledDueToHighRiskScore);

    const BlockModuleEvent block(moduleWith(true, true), process, kTime, ruleOn(process), true);
    EXPECT_EQ(cloneAs(block)->umid, moduleWith(true, true));
    EXPECT_TRUE(cloneAs(block)->shouldClean);

    const DiagnosticEvent diagnostic(process, kTime, ruleOn(process), "report text", {17, true});
    EXPECT_EQ(cloneAs(diagnostic)->diagnosticData, "report text");
    EXPECT_EQ(cloneAs(diagnostic)->task, (DiagnosticTask{17, true}));

    RiskScoreIncreasedEvent risk(process->parent(), kTime, ruleOn(process), true, 40, 0);
    EXPECT_FALSE(risk.relatedProcess);
    risk.relatedProcess = process;
    auto riskCopy = cloneAs(risk);
    EXPECT_EQ(riskCopy->relatedProcess, process);
    EXPECT_EQ(riskCopy->increase, 40);
    EXPECT_TRUE(riskCopy->isParentProcess);
}

TEST(RuleActionEvents, SubmissionCommandLineFollowsTheTarget) {
    const auto process = test_support::makeProcess(1, L"/bin/tool", 1, {}, L"tool --scan");
    EXPECT_EQ(SubmitToSandvexEvent(process, kTime, ruleOn(process), 0, {}).submissionCommandLine(),
              L"tool --scan");
    EXPECT_EQ(SubmitToSandvexEvent(process, kTime, ruleOn(process), 2, {}).submissionCommandLine(),
              L"");
    EXPECT_EQ(SubmitToSandvexEvent(nullptr, kTime, ruleOn(nullptr), 1, {}).submissionCommandLine(),
              L"");
}

// The keys come from python's hashlib over the bytes the key is defined on: a presence byte
// and the digest for each hash, a byte for a non-empty command line, and then as many bytes
// of the little-endian UTF-32 command line as it has characters.
TEST(RuleActionEvents, SubmissionHashKeyAgainstHashlib) {
    const struct {
        bool sha1;
        bool sha256;
        std::int32_t target;
        const wchar_t* commandLine;
    } cases[] = {
        {false, false, 2, L"ignored"},           {false, false, 0, L""}, {true, false, 0, L"ab"},
        {false, true, 1, L"tool --scan \u00e9"}, {true, true, 2, L"x"},  {true, true, 0, L"x"},
    };
    std::string script =
        "import hashlib\n"
        "sha1 = bytes(range(20))\n"
        "sha256 = bytes(range(0x20, 0x40))\n"
        "def key(has1, has256, line):\n"
        "    data = bytes([has1]) + (sha1 if has1 else b'')\n"
        "    data += bytes([has256]) + (sha256 if has256 else b'')\n"
        "    data += bytes([1 if line else 0]) + line.encode('utf-32-le')[:len(line)]\n"
        "    print(hashlib.sha256(data).hexdigest())\n";
    for (const auto& c : cases) {
        const std::wstring sent = c.target == 2 ? L"" : c.commandLine;
        script +=
            fmt::format("key({}, {}, {})\n", c.sha1 ? 1 : 0, c.sha256 ? 1 : 0,
                        "bytes.fromhex('" + test_support::hexOf(sent) + "').decode('utf-32-le')");
    }
    const auto expected = test_support::splitLines(test_support::runPython(script));
    ASSERT_EQ(expected.size(), std::size(cases));
    // The first case by hand: neither hash and no command line is the SHA-256 of 00 00 00.
    EXPECT_EQ(expected[0], "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto process = test_support::makeProcess(1, L"/bin/tool", 1, {}, c.commandLine);
        const SubmitToSandvexEvent event(process, kTime, ruleOn(process), c.target,
                                         moduleWith(c.sha1, c.sha256));
        const auto key = event.submissionHashKey();
        EXPECT_EQ(utils::toHex(key.data(), key.size(), true, 0), expected[i]) << i;
    }
}

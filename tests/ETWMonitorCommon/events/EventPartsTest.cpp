// Alarm and rule contexts, the rule descriptions rebuilt from records, and the two abstract
// bases made of them, through small concrete classes of the test's own.

#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"

namespace {

// The time has a part below the millisecond, 234567 microseconds past the second, so a timestamp
// rounded on its way into the event would not compare equal.
constexpr BaseEvent::Timestamp kPartsTime{std::chrono::microseconds(1500000001234567)};

// Supplies the overrides needed to create an object of the abstract alarm base. Both accepts
// refuse the visitor, because dispatch plays no part in these tests.
class TestAlarm : public AlarmEvent {
public:
    using AlarmEvent::AlarmEvent;
    std::unique_ptr<BaseEvent> clone() const override { return std::make_unique<TestAlarm>(*this); }
    bool accept(Visitor&) override { return false; }
    bool accept(ConstVisitor&) const override { return false; }
};

class TestAction : public RuleActionEvent {
public:
    using RuleActionEvent::RuleActionEvent;
    // Goes through the copy constructor, so the clone takes the action UUID over instead of
    // drawing another; the last test relies on that.
    std::unique_ptr<BaseEvent> clone() const override {
        return std::make_unique<TestAction>(*this);
    }
    bool accept(Visitor&) override { return false; }
    bool accept(ConstVisitor&) const override { return false; }
};

TEST(TriggeredAlarmContext, ScoresComeFromTheSeverityLevel) {
    const auto uuid = utils::generateUuid();
    // Levels 1, 2 and 3 map to 20, 55 and 85. Values next to that range and a negative one give 0
    // rather than the nearest score.
    const std::pair<std::int32_t, std::int32_t> levels[] = {{1, 20}, {2, 55}, {3, 85},
                                                            {0, 0},  {4, 0},  {-1, 0}};
    for (const auto& [level, score] : levels) {
        const auto context = TriggeredAlarmContext::fromSeverity(level, uuid);
        EXPECT_EQ(context.severityScore, score) << level;
        EXPECT_EQ(context.alarmUuid, uuid);
    }
    // The form with a UUID alone scores 85, the same as level 3. The form with a number takes it
    // as the finished score, so 42 stays 42 and is not looked up as a level.
    EXPECT_EQ(TriggeredAlarmContext(uuid).severityScore, 85);
    EXPECT_EQ(TriggeredAlarmContext(42, uuid).severityScore, 42);
}

TEST(AlarmEvent, CarriesItsContextAndType) {
    const auto uuid = utils::generateUuid();
    const auto process = event_samples::makeProcessRecord();
    const TestAlarm alarm(process, kPartsTime, TriggeredAlarmContext::fromSeverity(2, uuid), 5);
    EXPECT_EQ(alarm.process, process);
    EXPECT_EQ(alarm.timestamp, kPartsTime);
    EXPECT_EQ(alarm.severityScore, 55);
    EXPECT_EQ(alarm.alarmUuid, uuid);
    EXPECT_EQ(alarm.alarmType, 5u);
    // The event's own UUID and the alarm's are separate identities; one must not be filled from
    // the other.
    EXPECT_NE(alarm.uuid, uuid);
}

TEST(RuleDescription, RebuiltDescriptionsHoldWhatTheyAreGiven) {
    const auto guid = utils::generateUuid();
    const auto full = makeRuleDescription(L"name", 3, L"category", L"why", guid);
    EXPECT_EQ(full->name, L"name");
    EXPECT_EQ(full->severity, 3);
    EXPECT_EQ(full->category, L"category");
    EXPECT_EQ(full->explanation, L"why");
    EXPECT_EQ(full->guid, guid);
    EXPECT_FALSE(full->isSilent);

    // What the short form is not given stays empty, and the GUID is nil instead of freshly drawn,
    // so such a description can be told from one with a real GUID.
    const auto named = makeRuleDescriptionFromName(L"only a name", 1);
    EXPECT_EQ(named->name, L"only a name");
    EXPECT_EQ(named->severity, 1);
    EXPECT_TRUE(named->category.empty());
    EXPECT_TRUE(named->explanation.empty());
    EXPECT_TRUE(named->guid.is_nil());
}

// The optional members that are not set here must arrive as absent, not as a default value.
// Description, process and triggering event are shared pointers, so the copy refers to the same
// objects.
TEST(TriggeredRuleContext, CopiesKeepAbsentMembersAbsentAndShareThePointers) {
    TriggeredRule rule = event_samples::makeTriggeredRule(event_samples::makeProcessRecord());
    rule.triggeringEvent = event_samples::makeSample<ProcessEvent>(rule.matchedProcess, kPartsTime);
    rule.processSignerName = L"Signer";
    rule.cloudData = cloudutils::CloudData{30, 7, std::nullopt, 100};

    const TriggeredRule copy = rule;
    EXPECT_EQ(copy.description, rule.description);
    EXPECT_EQ(copy.matchedProcess, rule.matchedProcess);
    EXPECT_EQ(copy.triggeringEvent, rule.triggeringEvent);
    EXPECT_EQ(copy.alarmUuid, rule.alarmUuid);
    EXPECT_EQ(copy.cloudData, rule.cloudData);
    EXPECT_FALSE(copy.cloudData->status.has_value());
    EXPECT_FALSE(copy.processSignType.has_value());
    EXPECT_FALSE(copy.isOperationEvaluated.has_value());
    ASSERT_TRUE(copy.processSignerName.has_value());
    // Compares buffer addresses, not text: the copy owns its string, so changing one signer name
    // cannot alter the other.
    EXPECT_NE(copy.processSignerName->data(), rule.processSignerName->data());
    EXPECT_EQ(*copy.processSignerName, L"Signer");
}

TEST(RuleActionEvent, TakesTheRuleOverAndDrawsItsOwnActionUuid) {
    const auto process = event_samples::makeProcessRecord();
    TriggeredRule rule = event_samples::makeTriggeredRule(process);
    // Removing the alarm UUID that the helper drew lets the test see that the action keeps it
    // absent instead of making one up.
    rule.alarmUuid.reset();
    rule.processSignerName = L"Signer";
    rule.allowMultipleAlarmsPerProcess = true;
    // Description and second rule are both copied before the move below, which leaves the pointers
    // in the source empty.
    const auto description = rule.description;
    TriggeredRule second = rule;

    const TestAction action(process, kPartsTime, std::move(rule));
    // A moved-from shared pointer is guaranteed to be null, so these reads are well defined and
    // show that the rule was moved, not copied.
    EXPECT_EQ(rule.description, nullptr);
    EXPECT_EQ(rule.matchedProcess, nullptr);
    EXPECT_EQ(action.description, description);
    EXPECT_EQ(action.ruleId, 7);
    EXPECT_EQ(action.matchedProcess, process);
    EXPECT_EQ(action.process, process);
    EXPECT_EQ(action.processSignerName, L"Signer");
    EXPECT_TRUE(action.allowMultipleAlarmsPerProcess);
    // Without an alarm the action refers to none; its own identity is still fresh.
    EXPECT_FALSE(action.alarmUuid.has_value());
    EXPECT_EQ(action.actionUuid.version(), boost::uuids::uuid::version_random_number_based);

    const TestAction other(process, kPartsTime, std::move(second));
    // Two actions from equal rules differ in their action UUID, while a clone, being the same
    // action, keeps it.
    EXPECT_NE(other.actionUuid, action.actionUuid);
    const auto clone = action.clone();
    EXPECT_EQ(static_cast<const TestAction&>(*clone).actionUuid, action.actionUuid);
}

}  // namespace

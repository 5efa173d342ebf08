// The common part of every event class and double dispatch, run over every class of the list.

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"

namespace {

using event_samples::makeProcessRecord;
using event_samples::makeSample;

constexpr BaseEvent::Timestamp kClassTime{std::chrono::microseconds(1500000001234567)};

// Records the name of the operation that was reached; answers true from it.
class NamingVisitor : public Visitor {
public:
    // Holds the name of the last operation reached; the tests compare it with "visit" plus the
    // class name from the row.
    std::string reached;
    // Overridden so that an event landing in the fallback leaves "visitEvent" here, which matches
    // no class name and fails the comparison.
    bool visitEvent(BaseEvent*) override {
        reached = "visitEvent";
        return true;
    }
// The included list expands this macro once per event class: an entry FileIoInfoEvent becomes
// visitFileIoInfoEvent, which records "visitFileIoInfoEvent". Through override, a class in the
// list without a matching operation in Visitor is a compile error. The macro is defined again with
// another body before each later include and is not undefined here, so the list itself has to
// undefine it at its end.
#define NORVS_EVENT_CLASS(Class)         \
    bool visit##Class(Class*) override { \
        reached = "visit" #Class;        \
        return true;                     \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
};

class NamingConstVisitor : public ConstVisitor {
public:
    std::string reached;
    bool visitEvent(const BaseEvent*) override {
        reached = "visitEvent";
        return true;
    }
// The same expansion with const pointers, as ConstVisitor declares its operations; a signature
// that drifted apart would be stopped by override.
#define NORVS_EVENT_CLASS(Class)               \
    bool visit##Class(const Class*) override { \
        reached = "visit" #Class;              \
        return true;                           \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
};

// Overrides the fallback alone, so whatever it receives has come through the default of a
// class-specific operation. It keeps the address without owning the event, and the event must
// outlive its use.
class FallbackOnly : public ConstVisitor {
public:
    const BaseEvent* seen = nullptr;
    bool visitEvent(const BaseEvent* event) override {
        seen = event;
        return true;
    }
};

class MutableFallbackOnly : public Visitor {
public:
    bool visitEvent(BaseEvent* event) override {
        // Writing to the event proves that it arrives mutable. The field starts at 0, so a 7 found
        // afterwards can only come from here.
        event->databaseClientId = 7;
        return true;
    }
};

// One row per concrete event class: its name as the list spells it and a sample maker. The
// cases below run once per row; the class-specific checks ask the sample what it is.
struct EventClassRow {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    std::unique_ptr<BaseEvent> (*make)(const std::shared_ptr<ProcessInfo>&,
                                       const BaseEvent::Timestamp&);
    // Points at the object that typeid yields, which lives until the program ends, so the rows can
    // be copied freely.
    const std::type_info* type;
};

// The table comes from the same list as the visitors, so a class added there gets a row and runs
// through all the cases below. The lambdas spell out their return type because makeSample returns
// a pointer to the concrete class, and without it they would not convert to the make pointer.
const EventClassRow kEventClasses[] = {
#define NORVS_EVENT_CLASS(Class)                                                       \
    {#Class,                                                                           \
     [](const std::shared_ptr<ProcessInfo>& process, const BaseEvent::Timestamp& time) \
         -> std::unique_ptr<BaseEvent> { return makeSample<Class>(process, time); },   \
     &typeid(Class)},
#include "ETWMonitorCommon/events/EventClasses.def"
};

class EveryEventClass : public ::testing::TestWithParam<EventClassRow> {
protected:
    // Each call builds another event, so two calls with one process give different identities that
    // share that record.
    std::unique_ptr<BaseEvent> sample(const std::shared_ptr<ProcessInfo>& process) const {
        return GetParam().make(process, kClassTime);
    }
    std::string visitName() const { return std::string("visit") + GetParam().name; }
};

// The generator names each case after its class, so a failure points straight at it. GoogleTest
// requires these names to be unique and free of special characters, which holds for distinct class
// names.
INSTANTIATE_TEST_SUITE_P(Each, EveryEventClass, ::testing::ValuesIn(kEventClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryEventClass, StartsWithTheDefaultsAndAFreshVersion4Uuid) {
    const auto process = makeProcessRecord();
    const auto first = sample(process);
    // A second sample is needed to tell a drawn UUID from a constant one; the version check alone
    // would pass for both.
    const auto second = sample(process);
    EXPECT_EQ(first->databaseEventId, -1);
    EXPECT_EQ(first->databaseClientId, 0);
    EXPECT_TRUE(first->stateFlag);
    EXPECT_FALSE(first->internalTimestamp.has_value());
    EXPECT_EQ(first->uuid.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(first->uuid.variant(), boost::uuids::uuid::variant_rfc_4122);
    EXPECT_NE(first->uuid, second->uuid);
    // Null for classes that are not rule actions, which skips the block. For the others the event
    // UUID and the action UUID must be separate draws.
    if (const auto* action = dynamic_cast<const RuleActionEvent*>(first.get())) {
        const auto& other = dynamic_cast<const RuleActionEvent&>(*second);
        EXPECT_EQ(action->actionUuid.version(), boost::uuids::uuid::version_random_number_based);
        EXPECT_NE(action->actionUuid, other.actionUuid);
        EXPECT_NE(action->actionUuid, first->uuid);
    }
}

TEST_P(EveryEventClass, CloneIsTheSameEventSharingItsProcess) {
    auto process = makeProcessRecord();
    auto event = sample(process);
    // Each field gets a value other than its default of -1, 0, true or absent. A clone() that
    // built a new event instead of copying would be caught by the checks below.
    event->databaseEventId = 42;
    event->databaseClientId = 3;
    event->stateFlag = false;
    event->internalTimestamp = kClassTime + std::chrono::seconds(1);
    // Taken once the event exists, so it counts the local pointer and all places where the event
    // holds the record.
    const long usesBefore = process.use_count();

    std::unique_ptr<BaseEvent> copy = event->clone();
    ASSERT_NE(copy, nullptr);
    // Compares the dynamic type of the copy. A class that forgot to override clone() and inherited
    // it from a concrete base would return that base and fail here.
    EXPECT_EQ(typeid(*copy), *GetParam().type);
    EXPECT_EQ(copy->uuid, event->uuid);
    EXPECT_EQ(copy->timestamp, event->timestamp);
    EXPECT_EQ(copy->databaseEventId, 42);
    EXPECT_EQ(copy->databaseClientId, 3);
    EXPECT_FALSE(copy->stateFlag);
    EXPECT_EQ(copy->internalTimestamp, event->internalTimestamp);
    EXPECT_EQ(copy->process, event->process);
    // Finds the context wherever it sits among the bases of the event and gives null for events
    // without one. The two blocks after it work the same way for rules and rule actions.
    if (const auto* alarm = dynamic_cast<const TriggeredAlarmContext*>(copy.get())) {
        const auto& original = dynamic_cast<const TriggeredAlarmContext&>(*event);
        EXPECT_EQ(alarm->alarmUuid, original.alarmUuid);
        EXPECT_EQ(alarm->severityScore, original.severityScore);
    }
    if (const auto* rule = dynamic_cast<const TriggeredRule*>(copy.get())) {
        const auto& original = dynamic_cast<const TriggeredRule&>(*event);
        EXPECT_EQ(rule->ruleId, original.ruleId);
        EXPECT_EQ(rule->description, original.description);
        EXPECT_EQ(rule->alarmUuid, original.alarmUuid);
        EXPECT_EQ(rule->matchedProcess, original.matchedProcess);
    }
    if (const auto* action = dynamic_cast<const RuleActionEvent*>(copy.get())) {
        EXPECT_EQ(action->actionUuid, dynamic_cast<const RuleActionEvent&>(*event).actionUuid);
    }
    // The clone shares the record wherever the event holds it (process, matched process).
    EXPECT_EQ(process.use_count(), 2 * usesBefore - 1);

    // The clone keeps the record alive on its own.
    const std::weak_ptr<ProcessInfo> record = event->process;
    // Both other owners must go before the check, so that the clone alone can keep the record
    // alive.
    event.reset();
    process.reset();
    // For a class without a process the weak pointer was made from null and counts as expired, and
    // the copy's process is null too, so the one comparison covers both kinds.
    EXPECT_EQ(record.expired(), copy->process == nullptr);
}

TEST_P(EveryEventClass, BothAcceptsReachTheOperationNamingTheClass) {
    auto event = sample(makeProcessRecord());
    NamingVisitor visitor;
    NamingConstVisitor constVisitor;
    EXPECT_TRUE(event->accept(visitor));
    EXPECT_EQ(visitor.reached, visitName());
    // Going through a const reference shows that the reading accept can be called on an event that
    // must not change.
    const BaseEvent& constEvent = *event;
    EXPECT_TRUE(constEvent.accept(constVisitor));
    EXPECT_EQ(constVisitor.reached, visitName());
}

TEST_P(EveryEventClass, DefaultsFallBackToVisitEvent) {
    auto event = sample(makeProcessRecord());
    // Visitors with no overrides at all: each class-specific default leads to visitEvent, whose
    // own default answers false.
    ConstVisitor nothing;
    Visitor nothingMutable;
    EXPECT_FALSE(std::as_const(*event).accept(nothing));
    EXPECT_FALSE(event->accept(nothingMutable));

    FallbackOnly fallback;
    EXPECT_TRUE(std::as_const(*event).accept(fallback));
    // The fallback must get the very event that was dispatched, not a copy, and its true must come
    // back through accept.
    EXPECT_EQ(fallback.seen, event.get());

    MutableFallbackOnly mutableFallback;
    EXPECT_TRUE(event->accept(mutableFallback));
    EXPECT_EQ(event->databaseClientId, 7);
}

// Handles a few classes and leaves out related ones. An event whose own operation is not
// overridden goes straight to visitEvent, which answers false here, and not to the operation of a
// related class: FileRenameEvent is refused although visitFileIoInfoEvent would have answered
// true.
TEST(EventDispatch, NoFallbackToTheOperationOfABaseClass) {
    class InfoOnly : public ConstVisitor {
    public:
        bool visitFileIoInfoEvent(const FileIoInfoEvent*) override { return true; }
        bool visitUserLogonActivityEvent(const UserLogonActivityEvent*) override { return true; }
        bool visitUserManagementActivityEvent(const UserManagementActivityEvent*) override {
            return true;
        }
    };
    InfoOnly visitor;
    const auto process = makeProcessRecord();
    EXPECT_TRUE(makeSample<FileIoInfoEvent>(process, kClassTime)->accept(visitor));
    EXPECT_FALSE(makeSample<FileRenameEvent>(process, kClassTime)->accept(visitor));
    EXPECT_TRUE(makeSample<UserLogonActivityEvent>(process, kClassTime)->accept(visitor));
    EXPECT_FALSE(makeSample<UserRemoteLogonActivityEvent>(process, kClassTime)->accept(visitor));
    EXPECT_FALSE(
        makeSample<UserInGroupManagementActivityEvent>(process, kClassTime)->accept(visitor));
}

TEST(BaseEventConstruction, TimestampOnlyAndDefaultFormsHaveNoProcess) {
    const MetadataEvent withTime(kClassTime, nullptr, Path(), PathSourceField::None);
    EXPECT_EQ(withTime.process, nullptr);
    EXPECT_EQ(withTime.timestamp, kClassTime);
    // Cloning must cope with an absent process and leave it absent.
    EXPECT_EQ(withTime.clone()->process, nullptr);

    // This class takes neither time nor process, so the timestamp stays at the epoch and the
    // process is null, yet the UUID is drawn as for the other events.
    const ZombiesDisposedEvent bare({});
    EXPECT_EQ(bare.timestamp.time_since_epoch().count(), 0);
    EXPECT_EQ(bare.process, nullptr);
    EXPECT_EQ(bare.uuid.version(), boost::uuids::uuid::version_random_number_based);
}

}  // namespace

// The common part of every event class and double dispatch, run over every class of the list.

#include <string>
#include <type_traits>
#include <typeinfo>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"

namespace {

using event_samples::makeProcessRecord;
using event_samples::makeSample;

constexpr BaseEvent::Timestamp kTimestamp{std::chrono::microseconds(1500000001234567)};

// Records the name of the operation that was reached; answers true from it.
class NamingVisitor : public Visitor {
public:
    std::string reached;
    bool visitEvent(BaseEvent*) override {
        reached = "visitEvent";
        return true;
    }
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
#define NORVS_EVENT_CLASS(Class)               \
    bool visit##Class(const Class*) override { \
        reached = "visit" #Class;              \
        return true;                           \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
};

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
        event->databaseClientId = 7;
        return true;
    }
};

template <typename T>
class EveryEventClass : public ::testing::Test {};

// The operation's name as the list spells the class; typeid's name is mangled.
template <typename T>
std::string visitNameOf();
#define NORVS_EVENT_CLASS(Class)       \
    template <>                        \
    std::string visitNameOf<Class>() { \
        return "visit" #Class;         \
    }
#include "ETWMonitorCommon/events/EventClasses.def"

TYPED_TEST_SUITE(EveryEventClass, event_samples::AllEventClasses);

TYPED_TEST(EveryEventClass, StartsWithTheDefaultsAndAFreshVersion4Uuid) {
    const auto process = makeProcessRecord();
    const auto first = makeSample<TypeParam>(process, kTimestamp);
    const auto second = makeSample<TypeParam>(process, kTimestamp);
    EXPECT_EQ(first->databaseEventId, -1);
    EXPECT_EQ(first->databaseClientId, 0);
    EXPECT_TRUE(first->stateFlag);
    EXPECT_FALSE(first->internalTimestamp.has_value());
    EXPECT_EQ(first->uuid.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(first->uuid.variant(), boost::uuids::uuid::variant_rfc_4122);
    EXPECT_NE(first->uuid, second->uuid);
    if constexpr (std::is_base_of_v<RuleActionEvent, TypeParam>) {
        EXPECT_EQ(first->actionUuid.version(), boost::uuids::uuid::version_random_number_based);
        EXPECT_NE(first->actionUuid, second->actionUuid);
        EXPECT_NE(first->actionUuid, first->uuid);
    }
}

TYPED_TEST(EveryEventClass, CloneIsTheSameEventSharingItsProcess) {
    auto process = makeProcessRecord();
    auto event = makeSample<TypeParam>(process, kTimestamp);
    event->databaseEventId = 42;
    event->databaseClientId = 3;
    event->stateFlag = false;
    event->internalTimestamp = kTimestamp + std::chrono::seconds(1);
    const long usesBefore = process.use_count();

    std::unique_ptr<BaseEvent> copy = event->clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(typeid(*copy), typeid(TypeParam));
    EXPECT_EQ(copy->uuid, event->uuid);
    EXPECT_EQ(copy->timestamp, event->timestamp);
    EXPECT_EQ(copy->databaseEventId, 42);
    EXPECT_EQ(copy->databaseClientId, 3);
    EXPECT_FALSE(copy->stateFlag);
    EXPECT_EQ(copy->internalTimestamp, event->internalTimestamp);
    EXPECT_EQ(copy->process, event->process);
    const auto& typed = static_cast<const TypeParam&>(*copy);
    if constexpr (std::is_base_of_v<TriggeredAlarmContext, TypeParam>) {
        EXPECT_EQ(typed.TriggeredAlarmContext::alarmUuid, event->TriggeredAlarmContext::alarmUuid);
        EXPECT_EQ(typed.severityScore, event->severityScore);
    }
    if constexpr (std::is_base_of_v<TriggeredRule, TypeParam>) {
        EXPECT_EQ(typed.ruleId, event->ruleId);
        EXPECT_EQ(typed.description, event->description);
        EXPECT_EQ(typed.TriggeredRuleContext::alarmUuid, event->TriggeredRuleContext::alarmUuid);
        EXPECT_EQ(typed.matchedProcess, event->matchedProcess);
    }
    if constexpr (std::is_base_of_v<RuleActionEvent, TypeParam>) {
        EXPECT_EQ(typed.actionUuid, event->actionUuid);
    }
    // The clone shares the record wherever the event holds it (process, matched process).
    EXPECT_EQ(process.use_count(), 2 * usesBefore - 1);

    // The clone keeps the record alive on its own.
    const std::weak_ptr<ProcessInfo> record = event->process;
    event.reset();
    process.reset();
    EXPECT_EQ(record.expired(), copy->process == nullptr);
}

TYPED_TEST(EveryEventClass, BothAcceptsReachTheOperationNamingTheClass) {
    auto event = makeSample<TypeParam>(makeProcessRecord(), kTimestamp);
    NamingVisitor visitor;
    NamingConstVisitor constVisitor;
    EXPECT_TRUE(event->accept(visitor));
    EXPECT_EQ(visitor.reached, visitNameOf<TypeParam>());
    const BaseEvent& constEvent = *event;
    EXPECT_TRUE(constEvent.accept(constVisitor));
    EXPECT_EQ(constVisitor.reached, visitNameOf<TypeParam>());
}

TYPED_TEST(EveryEventClass, DefaultsFallBackToVisitEvent) {
    auto event = makeSample<TypeParam>(makeProcessRecord(), kTimestamp);
    ConstVisitor nothing;
    Visitor nothingMutable;
    EXPECT_FALSE(std::as_const(*event).accept(nothing));
    EXPECT_FALSE(event->accept(nothingMutable));

    FallbackOnly fallback;
    EXPECT_TRUE(std::as_const(*event).accept(fallback));
    EXPECT_EQ(fallback.seen, event.get());

    MutableFallbackOnly mutableFallback;
    EXPECT_TRUE(event->accept(mutableFallback));
    EXPECT_EQ(event->databaseClientId, 7);
}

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
    EXPECT_TRUE(makeSample<FileIoInfoEvent>(process, kTimestamp)->accept(visitor));
    EXPECT_FALSE(makeSample<FileRenameEvent>(process, kTimestamp)->accept(visitor));
    EXPECT_TRUE(makeSample<UserLogonActivityEvent>(process, kTimestamp)->accept(visitor));
    EXPECT_FALSE(makeSample<UserRemoteLogonActivityEvent>(process, kTimestamp)->accept(visitor));
    EXPECT_FALSE(
        makeSample<UserInGroupManagementActivityEvent>(process, kTimestamp)->accept(visitor));
}

TEST(BaseEventConstruction, TimestampOnlyAndDefaultFormsHaveNoProcess) {
    const MetadataEvent withTime(kTimestamp, nullptr, Path(), PathSourceField::None);
    EXPECT_EQ(withTime.process, nullptr);
    EXPECT_EQ(withTime.timestamp, kTimestamp);
    EXPECT_EQ(withTime.clone()->process, nullptr);

    const ZombiesDisposedEvent bare({});
    EXPECT_EQ(bare.timestamp.time_since_epoch().count(), 0);
    EXPECT_EQ(bare.process, nullptr);
    EXPECT_EQ(bare.uuid.version(), boost::uuids::uuid::version_random_number_based);
}

}  // namespace

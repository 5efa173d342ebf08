#pragma once
// The vocabulary of the ECS lists `event.category` and `event.type` for the agent's event
// classes, and the text that names a user activity in the `event` field of the vendor
// telemetry block.
//
// The record builders call the category and type functions of the class they fill; code that
// holds an event of any class (the triggering event of a rule alarm) asks
// MaybeEcsEventCategoriesFrom, which applies the same functions. Which classes have a
// category, and which, is the table EcsEventCategories.def.
//
// Every function is pure and may be called from any thread. No list holds more than three
// texts, so a list keeps them inline; the builders copy it in order into the repeated field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "ETWMonitorCommon/events/Visitor.h"

class BaseFileIoEvent;
class BaseUserActivityEvent;

namespace ecs_management {

// UTF-8 texts of `event.category` or `event.type`, in record order.
using EcsTextList = boost::container::small_vector<std::string, 3>;

// One overload per class of a FIXED row; each returns its row's list.
#define NORVS_ECS_FIXED(Class, ...) EcsTextList ecsEventCategories(const Class& event);
#define NORVS_ECS_FILE(Class)
#define NORVS_ECS_USER(Class)
#include "ecs_management/categories/EcsEventCategories.def"

// The four file I/O classes: "file".
EcsTextList ecsFileEventCategories(const BaseFileIoEvent& event);
// The four user-activity classes: "authentication" for a login (1) or logout (2), "iam" for
// every other activity type.
EcsTextList ecsUserEventCategories(const BaseUserActivityEvent& event);

inline EcsTextList ecsEventCategories(const BaseFileIoEvent& event) {
    return ecsFileEventCategories(event);
}
inline EcsTextList ecsEventCategories(const BaseUserActivityEvent& event) {
    return ecsUserEventCategories(event);
}

// The `event.type` of a file I/O operation code (BaseFileIoEvent::type): the one text of its
// row in EcsFileOperations.h, empty for a code without a row.
EcsTextList ecsFileEventTypes(std::uint32_t operation);
// The `event.action` of a file I/O operation code from the same row; empty for a code
// without a row and for the operations that have no action.
std::string_view ecsFileEventAction(std::uint32_t operation);
// The same two columns for a registry operation code (RegistryEvent::type).
EcsTextList ecsRegistryEventTypes(std::uint32_t operation);
std::string_view ecsRegistryEventAction(std::uint32_t operation);
// What an indicator calls a triggering event of a file I/O operation, a registry operation or a
// user activity type ("FileWritten", "RegistryKeyDeleted", "UserLoggedin"); empty for a code
// that names none.
std::string_view ecsFileTriggeringType(std::uint32_t operation);
std::string_view ecsRegistryTriggeringType(std::uint32_t operation);
std::string_view ecsUserActivityTriggeringType(std::uint32_t activityType);
// "user", then "start" (1), "end" (2), "change" (3 to 6), "creation" (7) or "deletion" (8),
// then "group" for 5 and 6. Any other activity type gives "user" alone.
EcsTextList ecsUserActivityEventTypes(const BaseUserActivityEvent& event);
// "UserManagement", followed by " (<name>)" when userActivityTypeNames names the activity
// type: "UserManagement (UserCreated)" for 7.
std::string userManagementActionName(const BaseUserActivityEvent& event);

// The categories of an event of any class, for one event: build it, let the event accept it,
// then take the list. A class with a row stores its list (replacing an earlier one) and its
// visit returns true; every other class keeps the default visit, which returns false and
// leaves the stored list as it was.
class MaybeEcsEventCategoriesFrom : public ConstVisitor {
public:
#define NORVS_ECS_FIXED(Class, ...) bool visit##Class(const Class* event) override;
#define NORVS_ECS_FILE(Class) bool visit##Class(const Class* event) override;
#define NORVS_ECS_USER(Class) bool visit##Class(const Class* event) override;
#include "ecs_management/categories/EcsEventCategories.def"

    const std::optional<EcsTextList>& categories() const {
        return categories_;
    }
    std::optional<EcsTextList> take() {
        return std::move(categories_);
    }

private:
    std::optional<EcsTextList> categories_;
};

// The same for one event in one call: nothing for a class without categories.
std::optional<EcsTextList> maybeEcsEventCategoriesOf(const BaseEvent& event);

}  // namespace ecs_management

/*
 * Turns event classes and numeric codes into the ECS texts for category, type, action and
 * triggering event. File and registry codes are looked up in the sorted operation tables, while
 * user-activity types index a small table kept here. The .def table is expanded twice: first into
 * one category overload per fixed class, then into visitor methods that call those overloads, so a
 * direct call and a visit give the same list. The only state is the visitor's stored list.
 */
#include "ecs_management/categories/EcsEventCategories.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/Events.h"
#include "ecs_management/categories/EcsFileOperations.h"

namespace ecs_management {

namespace {

// What ECS says of each user-activity type (userActivityTypeNames), indexed by the type;
// row 0 stands for every type without a row.
struct EcsUserActivityRow {
    bool authentication;
    // The `event.type` text after "user"; empty when there is none.
    std::string_view change;
    bool group;
    // What an indicator calls a triggering event of the activity; empty for none.
    std::string_view triggeringType;
};

// clang-format off
constexpr std::array<EcsUserActivityRow, 9> kEcsUserActivities{{
    {false, "", false, ""},                               // no known activity
    {true, "start", false, "UserLoggedin"},               // 1 UserLogin
    {true, "end", false, "UserLoggedout"},                // 2 UserLogout
    {false, "change", false, "UserActivated"},            // 3 UserActivated
    {false, "change", false, "UserDisabled"},             // 4 UserDisabled
    {false, "change", true, "UserAddedToGroup"},          // 5 UserAddedToGroup
    {false, "change", true, "UserRemovedFromGroup"},      // 6 UserRemovedFromGroup
    {false, "creation", false, "UserCreated"},            // 7 UserCreated
    {false, "deletion", false, "UserRemoved"},            // 8 UserRemoved
}};
// clang-format on

const EcsUserActivityRow& ecsUserActivityRow(std::uint32_t type) {
    // The bound check sends types past the table to row 0: type 9 is read as "no known activity",
    // just like type 0.
    return type < kEcsUserActivities.size() ? kEcsUserActivities[type] : kEcsUserActivities[0];
}

// The columns of an operation row; a code without a row has no type and the empty action.
EcsTextList ecsOperationTypes(const EcsOperationRow* row) {
    return row != nullptr ? EcsTextList{std::string(row->eventType)} : EcsTextList{};
}
// The view points into a constexpr table of literals, so it stays valid for the whole program.
std::string_view ecsOperationAction(const EcsOperationRow* row) {
    return row != nullptr ? row->action : std::string_view();
}

}  // namespace

// The variadic part carries a row's texts, commas included, into the braced list. FILE and USER
// rows expand to nothing in this pass because the header's inline overloads already take their
// base classes.
#define NORVS_ECS_FIXED(Class, ...)                \
    EcsTextList ecsEventCategories(const Class&) { \
        return {__VA_ARGS__};                      \
    }
#define NORVS_ECS_FILE(Class)
#define NORVS_ECS_USER(Class)
#include "ecs_management/categories/EcsEventCategories.def"

EcsTextList ecsFileEventCategories(const BaseFileIoEvent&) {
    return {"file"};
}

EcsTextList ecsUserEventCategories(const BaseUserActivityEvent& event) {
    // Type 2 gives "authentication" and type 5 gives "iam"; row 0 is not an authentication row, so
    // unknown types also give "iam".
    return {ecsUserActivityRow(event.type).authentication ? "authentication" : "iam"};
}

EcsTextList ecsFileEventTypes(std::uint32_t operation) {
    return ecsOperationTypes(findEcsFileOperation(operation));
}

std::string_view ecsFileEventAction(std::uint32_t operation) {
    return ecsOperationAction(findEcsFileOperation(operation));
}

EcsTextList ecsRegistryEventTypes(std::uint32_t operation) {
    return ecsOperationTypes(findEcsRegistryOperation(operation));
}

std::string_view ecsRegistryEventAction(std::uint32_t operation) {
    return ecsOperationAction(findEcsRegistryOperation(operation));
}

EcsTextList ecsUserActivityEventTypes(const BaseUserActivityEvent& event) {
    const auto& row = ecsUserActivityRow(event.type);
    EcsTextList types{"user"};
    // Row 0 has no change text, and skipping it keeps an empty string out of the list. Type 5
    // yields "user", "change", "group", which fills the list's three inline places.
    if (!row.change.empty()) {
        types.emplace_back(row.change);
    }
    if (row.group) {
        types.emplace_back("group");
    }
    return types;
}

std::string_view ecsFileTriggeringType(std::uint32_t operation) {
    const EcsOperationRow* row = findEcsFileOperation(operation);
    // Empty has two causes a caller cannot tell apart: code 3 has no row, while code 32 has a row
    // that names no trigger.
    return row != nullptr ? row->triggeringType : std::string_view();
}

std::string_view ecsRegistryTriggeringType(std::uint32_t operation) {
    const EcsOperationRow* row = findEcsRegistryOperation(operation);
    return row != nullptr ? row->triggeringType : std::string_view();
}

std::string_view ecsUserActivityTriggeringType(std::uint32_t activityType) {
    return ecsUserActivityRow(activityType).triggeringType;
}

std::string userManagementActionName(const BaseUserActivityEvent& event) {
    std::string name = "UserManagement";
    // The name comes from userActivityTypeNames, whose lookup takes a signed value, hence the
    // cast; without a match the plain prefix is returned.
    if (auto typeName =
            findEnumName(userActivityTypeNames(), static_cast<std::int32_t>(event.type))) {
        fmt::format_to(std::back_inserter(name), " ({})", *typeName);
    }
    return name;
}

// Overload resolution picks the function: a fixed class matches its own overload, a file or user
// class converts to its base.
#define NORVS_ECS_VISIT(Class)                                           \
    bool MaybeEcsEventCategoriesFrom::visit##Class(const Class* event) { \
        categories_ = ecsEventCategories(*event);                        \
        return true;                                                     \
    }
#define NORVS_ECS_FIXED(Class, ...) NORVS_ECS_VISIT(Class)
#define NORVS_ECS_FILE(Class) NORVS_ECS_VISIT(Class)
#define NORVS_ECS_USER(Class) NORVS_ECS_VISIT(Class)
#include "ecs_management/categories/EcsEventCategories.def"
#undef NORVS_ECS_VISIT

std::optional<EcsTextList> maybeEcsEventCategoriesOf(const BaseEvent& event) {
    // A fresh visitor starts with no list, so when the visit stores none, take() returns nullopt
    // and the result of accept can be ignored.
    MaybeEcsEventCategoriesFrom visitor;
    event.accept(visitor);
    return visitor.take();
}

}  // namespace ecs_management

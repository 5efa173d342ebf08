/*
 * Checks the ECS category, event type and action name lookups against expectations written out by
 * hand. One parameterised test sends a sample of each event class through the category visitor and
 * compares the result with a map keyed by class name. The other tests cover reuse of one visitor
 * across events, file operation codes with and without a row, and user activity types tried in two
 * classes. Lists are first copied into vectors of strings, so most comparisons depend on order as
 * well as content. A further test compares operation codes with the event model's name tables and
 * ignores order.
 */
#include "ecs_management/categories/EcsEventCategories.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/categories/EcsFileOperations.h"

namespace {

using ecs_management::EcsTextList;
using CategoryTexts = std::vector<std::string>;

// Copies the texts into owned strings, so a result can be compared with a braced list and printed
// element by element when a check fails.
CategoryTexts categoryTextsOf(const EcsTextList& list) {
    return CategoryTexts(list.begin(), list.end());
}

// The categories each class must get, written out apart from the library's table. The user
// samples carry the activity types 7, 1, 1 and 5 (EventSamples.h). Classes not named here have
// no category.
const std::map<std::string, CategoryTexts, std::less<>>& expectedCategories() {
    // Built on the first call and kept for the whole run, so the returned reference and iterators
    // into it stay valid. The user rows depend on the samples' activity types: type 7 gives iam
    // and type 1 gives authentication, so changing a sample's type can change the category
    // expected here.
    static const std::map<std::string, CategoryTexts, std::less<>> expected{
        {"ProcessEvent", {"process"}},
        {"OpenProcessEvent", {"process"}},
        {"RegistryEvent", {"registry"}},
        {"FileIoCreateEvent", {"file"}},
        {"FileIoInfoEvent", {"file"}},
        {"FileRenameEvent", {"file"}},
        {"FileIoReadWriteEvent", {"file"}},
        {"TcpIpEvent", {"network"}},
        {"TcpIpProtocolIdentifiedEvent", {"network"}},
        {"HttpEvent", {"network", "web"}},
        {"DllLoadEvent", {"library"}},
        {"ModuleDropEvent", {"file"}},
        {"DnsResolveEvent", {"network"}},
        {"UserManagementActivityEvent", {"iam"}},
        {"UserLogonActivityEvent", {"authentication"}},
        {"UserRemoteLogonActivityEvent", {"authentication"}},
        {"UserInGroupManagementActivityEvent", {"iam"}},
        {"AmsiTriggerEvent", {"process"}},
        {"WmiPersistenceEvent", {"api"}},
        {"WmiExecutionEvent", {"api"}},
        {"WmiQueryEvent", {"api"}},
        {"CodeInjectionEvent", {"api", "process"}},
        {"DriverEvent", {"driver", "process"}},
        {"FileAttributeEvent", {"file"}},
        {"SystemApiCallEvent", {"api"}},
        {"BehavioralEvent", {"file"}},
        {"WinServicesActivityEvent", {"api"}},
        {"WinScheduledTaskEvent", {"api"}},
        {"WinVirtualDiskMountedEvent", {"api"}},
        {"BitsJobAddFileEvent", {"api", "file"}},
        {"VolumeShadowCopyDeleteEvent", {"api"}},
        {"USBMountEvent", {"api"}},
    };
    return expected;
}

class EcsCategoriesOfEveryClass
    : public ::testing::TestWithParam<ecs_test_support::EcsEventClassRow> {};

TEST_P(EcsCategoriesOfEveryClass, VisitorStoresTheClassListOrNothing) {
    auto event = GetParam().make(event_samples::makeProcessRecord());
    ecs_management::MaybeEcsEventCategoriesFrom visitor;
    // The result of accept tells whether the visitor had categories for this class; it is checked
    // apart from the stored list.
    const bool visited = event->accept(visitor);

    const auto& expected = expectedCategories();
    if (auto found = expected.find(GetParam().name); found != expected.end()) {
        EXPECT_TRUE(visited);
        // Must be an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(visitor.categories().has_value());
        EXPECT_EQ(categoryTextsOf(*visitor.categories()), found->second);
    } else {
        EXPECT_FALSE(visited);
        EXPECT_FALSE(visitor.categories().has_value());
        // The free function has to agree with the visitor that there is no list, which is
        // different from returning an empty one.
        EXPECT_FALSE(ecs_management::maybeEcsEventCategoriesOf(*event).has_value());
    }
}

// Makes one test per row of the class table. GoogleTest needs the generated names to be unique and
// free of characters other than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Each, EcsCategoriesOfEveryClass,
                         ::testing::ValuesIn(ecs_test_support::everyEcsEventClass()),
                         ecs_test_support::ecsEventClassRowName);

TEST(EcsEventCategories, AClassWithoutCategoriesLeavesAnEarlierListAndALaterOneReplacesIt) {
    const auto process = event_samples::makeProcessRecord();
    // The same visitor serves every step below, so the order of the accept calls is what is being
    // tested.
    ecs_management::MaybeEcsEventCategoriesFrom visitor;

    auto alarm = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    EXPECT_FALSE(alarm->accept(visitor));
    EXPECT_FALSE(visitor.categories().has_value());

    auto driver = event_samples::makeSample<DriverEvent>(process, event_samples::kTime);
    EXPECT_TRUE(driver->accept(visitor));
    ASSERT_TRUE(visitor.categories().has_value());
    EXPECT_EQ(categoryTextsOf(*visitor.categories()), (CategoryTexts{"driver", "process"}));

    // A false result does not mean the visitor is empty: it still holds the driver's list, so a
    // caller reusing a visitor must look at the result of accept too.
    EXPECT_FALSE(alarm->accept(visitor));
    ASSERT_TRUE(visitor.categories().has_value());
    EXPECT_EQ(categoryTextsOf(*visitor.categories()), (CategoryTexts{"driver", "process"}));

    auto http = event_samples::makeSample<HttpEvent>(process, event_samples::kTime);
    EXPECT_TRUE(http->accept(visitor));
    // The list is replaced, not extended: appending would give driver, process, network, web.
    EXPECT_EQ(categoryTextsOf(*visitor.take()), (CategoryTexts{"network", "web"}));
}

TEST(EcsFileEventTypes, EveryCodeOfTheTableAndCodesWithoutARow) {
    // Codes without a row must give an empty list. 3, 33 and 256 each lie just past a listed code,
    // and the largest value would become -1 if narrowed to a signed 32-bit number.
    const std::vector<std::pair<std::uint32_t, CategoryTexts>> cases{
        {1, {"access"}},
        {67, {"access"}},
        {2, {"info"}},
        {32, {"creation"}},
        {35, {"creation"}},
        {64, {"creation"}},
        {75, {"creation"}},
        {255, {"creation"}},
        {68, {"change"}},
        {69, {"change"}},
        {71, {"change"}},
        {73, {"change"}},
        {70, {"deletion"}},
        {72, {"deletion"}},
        {0, {}},
        {3, {}},
        {33, {}},
        {256, {}},
        {std::numeric_limits<std::uint32_t>::max(), {}},
    };
    for (const auto& [code, types] : cases) {
        EXPECT_EQ(categoryTextsOf(ecs_management::ecsFileEventTypes(code)), types)
            << "code " << code;
    }
}

template <std::size_t N>
std::vector<std::int32_t> ecsRowCodes(const std::array<ecs_management::EcsOperationRow, N>& rows) {
    std::vector<std::int32_t> codes;
    for (const auto& row : rows) {
        // Cast to the element type that namedCodes returns, so both lists hold the same type when
        // matched.
        codes.push_back(static_cast<std::int32_t>(row.code));
    }
    return codes;
}

std::vector<std::int32_t> namedCodes(EnumNameTable table) {
    std::vector<std::int32_t> codes;
    for (const auto& entry : table) {
        codes.push_back(entry.value);
    }
    return codes;
}

// The ECS rows and the event model's operation names list the same codes: an operation added
// on one side only would have a name and no ECS description, or the other way round.
TEST(EcsFileEventTypes, RowsCoverExactlyTheNamedOperations) {
    // Order is free but the match is one to one, so a code listed twice on one side only fails as
    // well.
    EXPECT_THAT(ecsRowCodes(ecs_management::kEcsFileOperations),
                ::testing::UnorderedElementsAreArray(namedCodes(fileIoOperationNames())));
    EXPECT_THAT(ecsRowCodes(ecs_management::kEcsRegistryOperations),
                ::testing::UnorderedElementsAreArray(namedCodes(registryOperationNames())));
}

struct EcsUserActivityCase {
    std::uint32_t type;
    const char* category;
    CategoryTexts types;
    const char* actionName;
};

TEST(EcsUserActivity, TypesCategoriesAndActionNameOfEachActivityTypeInTwoClasses) {
    // 0, 9 and 0x80000001 fall back to iam, the user type alone and the plain action name. The
    // last has 1 in its low bits, so dropping the high bit would turn it into a login with the
    // authentication category.
    const std::vector<EcsUserActivityCase> cases{
        {0, "iam", {"user"}, "UserManagement"},
        {1, "authentication", {"user", "start"}, "UserManagement (UserLogin)"},
        {2, "authentication", {"user", "end"}, "UserManagement (UserLogout)"},
        {3, "iam", {"user", "change"}, "UserManagement (UserActivated)"},
        {4, "iam", {"user", "change"}, "UserManagement (UserDisabled)"},
        {5, "iam", {"user", "change", "group"}, "UserManagement (UserAddedToGroup)"},
        {6, "iam", {"user", "change", "group"}, "UserManagement (UserRemovedFromGroup)"},
        {7, "iam", {"user", "creation"}, "UserManagement (UserCreated)"},
        {8, "iam", {"user", "deletion"}, "UserManagement (UserRemoved)"},
        {9, "iam", {"user"}, "UserManagement"},
        {0x80000001u, "iam", {"user"}, "UserManagement"},
    };
    const auto process = event_samples::makeProcessRecord();
    for (const auto& test : cases) {
        const UserRemoteLogonActivityEvent remote(process, event_samples::kTime, test.type);
        const UserInGroupManagementActivityEvent group(process, event_samples::kTime, test.type);
        // The list type is spelled out because the two addresses have different pointer types,
        // from which no common element type can be deduced. Running both classes with the same
        // activity type shows that the type, not the class, decides the result.
        for (const BaseUserActivityEvent* event :
             std::initializer_list<const BaseUserActivityEvent*>{&remote, &group}) {
            SCOPED_TRACE(testing::Message() << "type " << test.type << ", class "
                                            << (event == &remote ? "remote logon" : "group"));
            const auto categories = ecs_management::maybeEcsEventCategoriesOf(*event);
            ASSERT_TRUE(categories.has_value());
            EXPECT_EQ(categoryTextsOf(*categories), CategoryTexts{test.category});
            EXPECT_EQ(categoryTextsOf(ecs_management::ecsUserActivityEventTypes(*event)),
                      test.types);
            EXPECT_EQ(ecs_management::userManagementActionName(*event), test.actionName);
        }
    }
}

}  // namespace

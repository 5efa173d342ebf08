/*
 * Checks the four property groups that describe user activity: the target user, the user who
 * acted, the user group of a membership change, and the logon data. The first half binds sample
 * events and compares the printed values, with and without a reset, and also shows which events
 * each group does not take. The second half asks each group's SQL translator for the joins and the
 * condition of a property, then for its refusals. Property ids are positions in the printed order
 * and are the same ids the SQL tables use.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

// Works for any event type that has targetUser and doneByUser. The two users differ in SID, name
// and SidNameUse, so a provider that read the wrong one would show it in every line.
template <class T>
std::unique_ptr<T> userEvent() {
    auto event = event_samples::makeSample<T>(test_support::makeProcess(60), event_samples::kTime);
    event->targetUser = UserInfo{L"Alice", L"", L"S-1-5-21-ABC", 1};
    event->doneByUser = UserInfo{L"", L"", L"S-1-5-18", 5};
    return event;
}

// Both providers are bound to the same event and must each pick their own user from it. SID and
// number have a plain default when nothing is bound, while the user name is absent.
TEST(UserProviders, TargetAndDoneByUser) {
    const auto logon = userEvent<UserLogonActivityEvent>();
    const auto target = createTargetUserProvider();
    const auto doneBy = createDoneByUserProvider();
    EXPECT_EQ(target->getName(), L"TargetUser");
    EXPECT_EQ(doneBy->getName(), L"DoneByUser");
    // SIDs and names read lower-cased, as the patterns are; an empty name is no name.
    EXPECT_EQ(rules_test::boundProperties(*target, *logon),
              (Lines{"Sid: \"s-1-5-21-abc\"", "UserName: \"alice\"", "SidNameUse: 1"}));
    EXPECT_EQ(rules_test::boundProperties(*doneBy, *logon),
              (Lines{"Sid: \"s-1-5-18\"", "UserName: absent", "SidNameUse: 5"}));
    EXPECT_EQ(rules_test::printedProperties(*doneBy->clone()),
              (Lines{"Sid: \"s-1-5-18\"", "UserName: absent", "SidNameUse: 5"}));
    // Only the target provider is reset here, and its SID then reads as an empty text and its
    // number as 0, not as absent.
    target->resetContext();
    EXPECT_EQ(rules_test::printedProperties(*target),
              (Lines{"Sid: \"\"", "UserName: absent", "SidNameUse: 0"}));

    // A remote logon is logon data only; a process context binds nothing.
    const auto remote = userEvent<UserRemoteLogonActivityEvent>();
    const auto group = createUserGroupDataProvider();
    const auto logonData = createUserLogonDataProvider();
    // The list holds plain pointers; the unique_ptrs above keep ownership. The reset comes first
    // because doneBy is still bound to the logon and its old values would hide that the remote
    // logon is not taken. userEvent filled in both users of the remote event, so the empty result
    // comes from the kind of event and not from missing data.
    for (IPropertiesProvider* provider : {target.get(), doneBy.get(), group.get()}) {
        provider->resetContext();
        EXPECT_TRUE(rules_test::boundProperties(*provider, *remote).empty())
            << utils::wideToUtf8(provider->getName());
    }
    EXPECT_FALSE(rules_test::boundProperties(*logonData, *remote).empty());
    // Clears the values bound just before, so the empty result that follows can only come from the
    // process scope.
    logonData->resetContext();
    EXPECT_TRUE(rules_test::boundProperties(*logonData, *remote, true).empty());
}

// The change carries three identities at once: the group set here and the two users from
// userEvent. Each provider must read its own, so the group's SID ends in 544 while the target
// user's is still the one of Alice.
TEST(UserProviders, GroupOfAMembershipChange) {
    auto change = userEvent<UserInGroupManagementActivityEvent>();
    change->groupSid = L"S-1-5-32-544";
    change->groupName = L"Administrators";
    change->groupSidNameUse = 4;
    const auto provider = createUserGroupDataProvider();
    EXPECT_EQ(rules_test::boundProperties(*provider, *change),
              (Lines{"Sid: \"s-1-5-32-544\"", "GroupName: \"administrators\"", "SidNameUse: 4"}));
    // Unlike UserName, the group's name has an empty text as its unbound value.
    provider->resetContext();
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (Lines{"Sid: \"\"", "GroupName: \"\"", "SidNameUse: 0"}));
    // A user management event has users but no group membership, so the group provider does not
    // take it.
    EXPECT_TRUE(
        rules_test::boundProperties(*provider, *userEvent<UserManagementActivityEvent>()).empty());
    // Both user groups bind to the change, with its users.
    const auto target = createTargetUserProvider();
    EXPECT_EQ(rules_test::boundProperties(*target, *change)[0], "Sid: \"s-1-5-21-abc\"");

    // These names belong to SidNameUse, id 2 in both the group and the user providers, so one
    // table serves both. Case is ignored, but the whole name must match: "Users" is refused.
    const rules_test::EnumValueCases names{
        {L"user", 1},
        {L"USER", 1},
        {L"User", 1},
        {L"", 0},
        {L"Unknown", 8},
        {L"Users", std::nullopt},
        {L"Interactive", std::nullopt},
    };
    rules_test::expectEnumValues(*provider, 2, names);
    rules_test::expectEnumValues(*target, 2, names);
}

// Reads an address straight from the typed interface, because the printed lines show only
// "unprinted type" for the two address properties. Id 3 is read as IPv4 and any other id as IPv6,
// so callers should pass only 3 or 4. The IPv4 number goes to inet_ntop as it stands, which means
// the property holds it in network byte order. The buffer has the IPv6 length, which is enough for
// both forms.
std::string ipText(IPropertiesProvider& provider, std::uint32_t id) {
    char text[INET6_ADDRSTRLEN] = {};
    if (id == 3) {
        std::uint32_t address = 0;
        if (!provider.typed<PT_IpAddressV4>().getProperty(id, address)) {
            return "absent";
        }
        ::inet_ntop(AF_INET, &address, text, sizeof(text));
    } else {
        in6_addr address{};
        if (!provider.typed<PT_IpAddressV6>().getProperty(id, address)) {
            return "absent";
        }
        ::inet_ntop(AF_INET6, &address, text, sizeof(text));
    }
    return text;
}

// Goes through a local logon, then three remote ones, then the names of the logon types. Only a
// remote logon has a host, a port and an address.
TEST(UserProviders, LogonData) {
    const auto provider = createUserLogonDataProvider();
    auto local = userEvent<UserLogonActivityEvent>();
    local->logonType = 2;
    local->authPackageName = L"Negotiate";
    // The trailing space is deliberate: the value is lower-cased but not trimmed, so it is
    // expected back as "user32 " with the space.
    local->logonProcessName = L"User32 ";
    local->elevatedToken = true;
    EXPECT_EQ(
        rules_test::boundProperties(*provider, *local),
        (Lines{"LogonType: 2", "Hostname: absent", "Port: absent", "IpAddressV4: unprinted type",
               "IpAddressV6: unprinted type", "AuthenticationPackageName: \"negotiate\"",
               "LogonProcessName: \"user32 \"", "ElevatedToken: true"}));
    EXPECT_EQ(ipText(*provider, 3), "absent");
    EXPECT_EQ(ipText(*provider, 4), "absent");

    // The first two fields go into the event and the rest are the expected texts. The hostname
    // includes its quotes because the printed line shows strings quoted; a missing value is the
    // bare word absent.
    struct Remote {
        std::optional<std::wstring> host;
        utils::IpAddress address;
        std::string hostname;
        std::string port;
        std::string v4;
        std::string v6;
    };
    in_addr v4{};
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &v4), 1);
    in6_addr v6{};
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &v6), 1);
    // Each address fills just one of the two address properties. The loop gives every row the port
    // 3389, yet the row with a blank address expects no port: the port can be read only when there
    // is an address to go with it.
    const std::vector<Remote> remotes{
        {L"WorkStation-7", v4, "\"workstation-7\"", "3389", "192.0.2.7", "absent"},
        {std::nullopt, v6, "absent", "3389", "absent", "2001:db8::7"},
        {L"host", boost::blank{}, "\"host\"", "absent", "absent", "absent"},
    };
    for (const Remote& r : remotes) {
        auto remote = userEvent<UserRemoteLogonActivityEvent>();
        remote->logonType = 10;
        remote->hostName = r.host;
        remote->address = IpEndpoint{r.address, 3389};
        // Drops the values of the local logon or of the previous row before the next event is
        // bound.
        provider->resetContext();
        const Lines lines = rules_test::boundProperties(*provider, *remote);
        // An ASSERT, since the lines below index into the vector and would read past its end if
        // the binding had produced nothing.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[0], "LogonType: 10");
        EXPECT_EQ(lines[1], "Hostname: " + r.hostname);
        EXPECT_EQ(lines[2], "Port: " + r.port);
        EXPECT_EQ(ipText(*provider, 3), r.v4);
        EXPECT_EQ(ipText(*provider, 4), r.v6);
    }

    // The match covers the whole name, so a trailing space is enough to refuse "Interactive ", and
    // a number written as text is no name.
    rules_test::expectEnumValues(*provider, 0,
                                 {{L"Interactive", 2},
                                  {L"INTERACTIVE", 2},
                                  {L"interactive", 2},
                                  {L"Unknown", 0},
                                  {L"CachedInteractive", 11},
                                  {L"Interactive ", std::nullopt},
                                  {L"2", std::nullopt}});
    // All ten names must parse, and none of them may stand for 1 or 6. The start value of -1 is
    // neither of those, so it cannot cause a false failure.
    for (std::int64_t number : {1, 6}) {
        for (const wchar_t* name :
             {L"Unknown", L"Interactive", L"Network", L"Batch", L"Service", L"Unlock",
              L"NetworkCleartext", L"NewCredentials", L"RemoteInteractive", L"CachedInteractive"}) {
            std::int64_t value = -1;
            ASSERT_TRUE(provider->typed<PT_Integer>().parseEnumValue(0, name, value));
            EXPECT_NE(value, number) << utils::wideToUtf8(name);
        }
    }
    // A user management event is no logon, so this provider does not take it even when freshly
    // reset.
    provider->resetContext();
    EXPECT_TRUE(
        rules_test::boundProperties(*provider, *userEvent<UserManagementActivityEvent>()).empty());
}

// Every group's statements for the operations it serves, and its refusals.
TEST(UserProvidersSql, Statements) {
    rules_test::FakeSqlTranslationContext context;
    using rules_test::refusal;
    // The join from an event to its user data. Several properties share it, and the joins to
    // owners and groups refer to its alias event_user_data, so it has to come first in their
    // lists.
    const std::string userData =
        "LEFT JOIN events_user_data AS event_user_data ON (event_user_data.eventId = "
        "events.eventId)";
    // Holds the factory function and not a provider, so each row gets a new provider and
    // translator and nothing carries over between rows.
    struct Row {
        std::unique_ptr<IPropertiesProvider> (*create)();
        EOperationType operation;
        std::uint32_t id;
        Lines joins;
        std::string condition;
    };
    // The lists are compared in order. Target and acting user both join process_owners but under
    // different aliases, which keeps the two apart within one query. The logon's port needs no
    // join because it is read from the events table itself, while the host name comes from the
    // directories table and the IPv6 address from the files table.
    const std::vector<Row> rows{
        {&createTargetUserProvider,
         UserLogin,
         0,
         {userData,
          "LEFT JOIN process_owners AS event_target_user_process_owners ON "
          "(event_target_user_process_owners.ownerId = event_user_data.targetUserId)"},
         "[1 event_target_user_process_owners.sid '']"},
        {&createDoneByUserProvider,
         UserRemoveFromGroup,
         1,
         {userData,
          "LEFT JOIN process_owners AS event_done_by_user_process_owners ON "
          "(event_done_by_user_process_owners.ownerId = event_user_data.doneByUserId)"},
         "[1 event_done_by_user_process_owners.username '']"},
        {&createDoneByUserProvider,
         UserCreate,
         2,
         {userData,
          "LEFT JOIN process_owners AS event_done_by_user_process_owners ON "
          "(event_done_by_user_process_owners.ownerId = event_user_data.doneByUserId)"},
         "[2 event_done_by_user_process_owners.sidNameUse]"},
        {&createUserGroupDataProvider,
         UserAddToGroup,
         1,
         {userData,
          "LEFT JOIN user_groups AS event_user_groups ON (event_user_groups.groupId = "
          "event_user_data.userGroupId)"},
         "[1 event_user_groups.name '']"},
        {&createUserGroupDataProvider,
         UserRemoveFromGroup,
         0,
         {userData,
          "LEFT JOIN user_groups AS event_user_groups ON (event_user_groups.groupId = "
          "event_user_data.userGroupId)"},
         "[1 event_user_groups.sid '']"},
        {&createUserLogonDataProvider, UserLogin, 0, {userData}, "[2 event_user_data.logonType]"},
        {&createUserLogonDataProvider,
         UserLogin,
         1,
         {"LEFT JOIN directories AS event_directories ON (event_directories.dirId = "
          "events.dirId)"},
         "[1 event_directories.dirName '']"},
        {&createUserLogonDataProvider, UserLogin, 2, {}, "[2 events.smallValue]"},
        {&createUserLogonDataProvider,
         UserLogin,
         4,
         {"LEFT JOIN files AS event_files ON (event_files.fileId = events.fileId)"},
         "[5 event_files.fileName]"},
        {&createUserLogonDataProvider,
         UserLogin,
         6,
         {userData},
         "[1 event_user_data.logonProcessName '']"},
        {&createUserLogonDataProvider, UserLogout, 0, {userData}, "[2 event_user_data.logonType]"},
    };
    // Set before the translators are created, since creation depends on the target: the refusals
    // below show it failing for Process.
    context.target = SqlConditionTarget::Operation;
    for (const Row& row : rows) {
        const auto provider = row.create();
        const auto translator = provider->createSQLTranslator(&context);
        // Names the provider, operation and property id in a failure message, because all rows run
        // through the same two checks.
        const std::string what = utils::wideToUtf8(provider->getName()) + " " +
                                 std::to_string(int{row.operation}) + " " + std::to_string(row.id);
        EXPECT_EQ(
            rules_test::joinTexts(translator->getPropertyTableJoinStatement(row.id, row.operation)),
            row.joins)
            << what;
        EXPECT_EQ(rules_test::printedCondition(*translator, row.id, row.operation), row.condition)
            << what;
    }

    // The translator's name is kept because every refusal message starts with it.
    struct Refused {
        std::unique_ptr<IPropertiesProvider> (*create)();
        std::string translator;
        EOperationType operation;
        std::uint32_t id;
    };
    // Two reasons for a refusal are mixed here. Either the operation does not serve the property,
    // as with a file write for a user or a logout for the host name, or the id is one past the
    // last: 3 for the user and group providers, 8 for the logon data.
    const std::vector<Refused> refused{
        {&createTargetUserProvider, "UserDataProviderSQLTranslator", WriteFile, 0},
        {&createDoneByUserProvider, "UserDataProviderSQLTranslator", UserLogin, 3},
        {&createUserGroupDataProvider, "UserGroupDataProviderSQLTranslator", UserLogin, 0},
        {&createUserGroupDataProvider, "UserGroupDataProviderSQLTranslator", UserAddToGroup, 3},
        {&createUserLogonDataProvider, "UserLogonDataProviderSQLTranslator", UserLogout, 1},
        {&createUserLogonDataProvider, "UserLogonDataProviderSQLTranslator", UserCreate, 0},
        {&createUserLogonDataProvider, "UserLogonDataProviderSQLTranslator", UserLogin, 8},
    };
    for (const Refused& r : refused) {
        const auto provider = r.create();
        // For this target the refusal already comes from createSQLTranslator, so there is no
        // translator to ask.
        context.target = SqlConditionTarget::Process;
        EXPECT_EQ(refusal([&] { (void)provider->createSQLTranslator(&context); }),
                  r.translator + " can not provide statements for processes!");
        // For this target creation succeeds, so the next two refusals come from the statement
        // calls. Each of them checks the property itself and puts its own method name in the
        // message.
        context.target = SqlConditionTarget::ParentProcess;
        const auto translator = provider->createSQLTranslator(&context);
        EXPECT_EQ(
            refusal([&] { (void)translator->getPropertyTableJoinStatement(r.id, r.operation); }),
            r.translator + "::getPropertyTableJoinStatement unsupported property");
        EXPECT_EQ(
            refusal([&] { (void)rules_test::printedCondition(*translator, r.id, r.operation); }),
            r.translator + "::getPropertyConditionStatement unsupported property");
    }
}

}  // namespace
}  // namespace rules

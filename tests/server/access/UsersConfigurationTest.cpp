#include "server/access/UsersConfiguration.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/access/AccessTestSupport.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

using access_test::uuidOfText;
using zoa::AccessRight;
using zoa::AccessType;
using zoa::UserUuid;

constexpr const char* kUserText = "11111111-2222-3333-4444-555555555555";
constexpr const char* kCompactUserText = "aaaaaaaa-2222-3333-4444-555555555555";
constexpr const char* kAuditLog = "00000000-0000-0000-7022-000000000039";
constexpr const char* kHalvikUser = "00000000-0000-0000-7004-000000000043";

UserUuid userOf(const std::string& text) {
    return UserUuid(uuidOfText(text));
}

struct MockUser {
    std::string name, password, uuid, role, group;
    friend bool operator==(const MockUser&, const MockUser&) = default;
};

std::ostream& operator<<(std::ostream& out, const MockUser& user) {
    return out << user.name << '|' << user.uuid << '|' << user.role << '|' << user.group;
}

// A server installation under a scratch root whose settings are the test's ini text; the
// process's HV_ variables are not read.
class UsersConfigurationTest : public ::testing::Test {
protected:
    std::unique_ptr<ConfigurationManager> configuration(const std::string& mainText,
                                                        const std::string& policyText = "") {
        const std::filesystem::path folder = root.path() / "etc";
        std::filesystem::create_directories(folder);
        test_support::writeFile(folder / "main.ini", mainText);
        test_support::writeFile(folder / "policy.ini", policyText);
        return std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (folder / "main.ini").string(),
            (folder / "policy.ini").string(), &environment);
    }

    std::vector<MockUser> mockUsers(const ConfigurationManager& config) {
        std::vector<MockUser> users;
        zoa::forEachMockUser(config, [&](const std::string& name, const std::string& password,
                                         const boost::uuids::uuid& uuid, const std::string& role,
                                         const std::string& group) {
            users.push_back({name, password, boost::uuids::to_string(uuid), role, group});
        });
        return users;
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
};

TEST_F(UsersConfigurationTest, MockUsersInFileOrderWithAtKeysReplaced) {
    const auto config = configuration(
        "[MockUsers]\n"
        "a.at.b = p1, 11111111-2222-3333-4444-555555555555\n"
        "a.at.b.at.c = p2 , {AAAAAAAA-2222-3333-4444-555555555555} , admin , Team One , more\n"
        "plain_user = p3,aaaaaaaa222233334444555555555556,,grp\n"
        "x-y.at.z = p4,11111111-2222-3333-4444-555555555556, read_only\n");
    EXPECT_EQ(mockUsers(*config),
              (std::vector<MockUser>{
                  {"a@b", "p1", "11111111-2222-3333-4444-555555555555", "", ""},
                  {"a.at.b@c", "p2", "aaaaaaaa-2222-3333-4444-555555555555", "admin", "Team One"},
                  {"plain_user", "p3", "aaaaaaaa-2222-3333-4444-555555555556", "", "grp"},
                  {"x-y.at.z", "p4", "11111111-2222-3333-4444-555555555556", "read_only", ""},
              }));
    EXPECT_TRUE(mockUsers(*configuration("[Other]\nkey=value\n")).empty());
}

TEST_F(UsersConfigurationTest, BadMockUserEndsTheReadWithoutShowingThePassword) {
    const std::string password = "s3cr3t-Pa55";
    struct Case {
        std::string value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {password,
         "Invalid parameter in MockUsers section. Expected format: <user_name> = <password>, "
         "<uuid>, "
         "[admin|regular|read_only], [group]"},
        {password + ",,admin", "Cannot recognize \"\" as user uuid"},
        {password + ", not-a-uuid , admin", "Cannot recognize \" not-a-uuid \" as user uuid"},
    };
    for (const Case& c : cases) {
        const auto config =
            configuration(fmt::format("[MockUsers]\nfirst = p1, {}\nsecond = {}\nthird = p3, {}\n",
                                      kUserText, c.value, kUserText));
        std::vector<std::string> called;
        try {
            zoa::forEachMockUser(
                *config, [&](const std::string& name, const std::string&, const boost::uuids::uuid&,
                             const std::string&, const std::string&) { called.push_back(name); });
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(std::string(error.what()).find(password), std::string::npos) << error.what();
        }
        EXPECT_EQ(called, std::vector<std::string>{"first"}) << c.value;
    }
}

TEST_F(UsersConfigurationTest, ClientAccessRightsAndNamesByEitherKeyForm) {
    const auto config = configuration(
        fmt::format("[ClientAccessRights]\n"
                    "{} = {}:read , {}: Use\n"
                    "aaaaaaaa222233334444555555555555 = {}:Write:ignored, {}:readown :Write\n"
                    "[ClientNameSubstitution]\n"
                    "{} = Jane  Doe\n"
                    "AAAAAAAA222233334444555555555555 = Operator\n",
                    kUserText, kAuditLog, kHalvikUser, kAuditLog, kHalvikUser, kUserText));
    EXPECT_EQ(zoa::getClientAccessRights(*config, userOf(kUserText)),
              (std::vector<AccessRight>{{uuidOfText(kAuditLog), AccessType::Read},
                                        {uuidOfText(kHalvikUser), AccessType::Use}}));
    EXPECT_EQ(zoa::getClientAccessRights(*config, userOf(kCompactUserText)),
              (std::vector<AccessRight>{{uuidOfText(kAuditLog), AccessType::Write},
                                        {uuidOfText(kHalvikUser), AccessType::ReadOwn}}));
    EXPECT_EQ(zoa::getClientNameSubstitution(*config, userOf(kUserText)), "Jane  Doe");
    EXPECT_EQ(zoa::getClientNameSubstitution(*config, userOf(kCompactUserText)), "Operator");
    EXPECT_EQ(zoa::getClientNameSubstitution(*config, userOf(kAuditLog)), std::nullopt);

    std::vector<std::string> users;
    for (const UserUuid& user : zoa::listClientAccessRightsUsers(*config)) {
        users.push_back(fmt::format("{}", user));
    }
    EXPECT_EQ(users, (std::vector<std::string>{kUserText, kCompactUserText}));

    // Without the sections nobody is listed, nobody renamed, and rights cannot be had.
    const auto empty = configuration("[MockUsers]\n");
    EXPECT_TRUE(zoa::listClientAccessRightsUsers(*empty).empty());
    EXPECT_EQ(zoa::getClientNameSubstitution(*empty, userOf(kUserText)), std::nullopt);
    try {
        zoa::getClientAccessRights(*empty, userOf(kUserText));
        ADD_FAILURE() << "rights without an entry";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(),
                  fmt::format("Unable to get 'ClientAccessRights' for {}", kUserText));
    }
}

TEST_F(UsersConfigurationTest, BadClientAccessRightsAreReportedWhole) {
    const std::string wrapped =
        fmt::format("Cannot parse 'ClientAccessRights' entry for user {} (", kUserText);
    struct Case {
        std::string value;
        std::string message;  // the whole message, or its start when it ends in "("
    };
    const std::vector<Case> cases = {
        {fmt::format("{}:Read, {}", kAuditLog, kHalvikUser), wrapped + "Wrong access type '')"},
        {fmt::format("{}:Read, {}:Reader :Write", kAuditLog, kHalvikUser),
         wrapped + "Wrong access type 'Reader')"},
        {fmt::format("{}:Read,", kAuditLog), wrapped},
        {"not-a-uuid:Read", wrapped},
        {fmt::format("{{{}}}:Read", kAuditLog), wrapped},
        {"00000000000000007022000000000039:Read", wrapped},
        // An empty value counts as no value in the configuration.
        {"", fmt::format("Unable to get 'ClientAccessRights' for {}", kUserText)},
    };
    for (const Case& c : cases) {
        const auto config =
            configuration(fmt::format("[ClientAccessRights]\n{} = {}\n", kUserText, c.value));
        try {
            zoa::getClientAccessRights(*config, userOf(kUserText));
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const std::runtime_error& error) {
            if (c.message.back() == '(') {
                EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0U) << error.what();
            } else {
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }

    const auto badKey = configuration(fmt::format(
        "[ClientAccessRights]\n{} = {}:Read\nadmin = {}:Write\n", kUserText, kAuditLog, kAuditLog));
    EXPECT_THROW(zoa::listClientAccessRightsUsers(*badKey), std::runtime_error);
}

}  // namespace

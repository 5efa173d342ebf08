#include "endpoint/framework/PluginIds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/framework/AccountLookups.h"
#include "support/PythonOracle.h"

namespace {

TEST(PluginIds, NamesAndIdsBothWaysExactlyAsWritten) {
    EXPECT_EQ(pluginIdFromName("PLUGIN_ID_UHV", 0), 0x2001000U);
    EXPECT_EQ(pluginIdFromName("PLUGIN_ID_UNCONND", 0), 0x200069EU);
    EXPECT_EQ(pluginIdFromName("PLUGIN_ID_UNKNOWN", 7), 7U);
    EXPECT_EQ(pluginIdFromName("plugin_id_uhv", 0), 0U);
    EXPECT_EQ(pluginIdFromName("PLUGIN_ID_UHV ", 0), 0U);
    EXPECT_EQ(pluginIdFromName(nullptr, 5), 5U);

    EXPECT_STREQ(pluginNameFromId(PLUGIN_ID_UHV, nullptr), "PLUGIN_ID_UHV");
    EXPECT_STREQ(pluginNameFromId(PLUGIN_ID_UNCONND, nullptr), "PLUGIN_ID_UNCONND");
    EXPECT_STREQ(pluginNameFromId(0x1234, "none"), "none");
}

TEST(AccountLookups, ExistingEntriesAgreeWithTheSystemDatabase) {
    gid_t gid = 12345;
    EXPECT_EQ(groupIdByName("root", &gid), 0);
    EXPECT_EQ(gid, 0U);
    std::string name;
    EXPECT_EQ(groupNameById(0, &name), 0);
    EXPECT_EQ(name, "root");

    uid_t uid = 12345;
    gid = 12345;
    EXPECT_EQ(userIdsByName("root", &uid, &gid), 0);
    EXPECT_EQ(uid, 0U);
    EXPECT_EQ(gid, 0U);
    EXPECT_EQ(userIdsByName("root", &uid, nullptr), 0);
    EXPECT_EQ(userNameById(0, &name), 0);
    EXPECT_EQ(name, "root");
    std::string home;
    EXPECT_EQ(userHomeById(0, &home), 0);
    EXPECT_EQ(home, "/root");

    std::vector<std::string> members{"kept"};
    EXPECT_EQ(groupMemberNames("root", &members), 0);
    EXPECT_EQ(members.front(), "kept");
}

TEST(AccountLookups, EveryGroupAndItsMembersAsPythonSeesThem) {
    // One line per group: name, gid, then its members.
    const auto lines = test_support::runPython(
        "import grp, sys\n"
        "for g in grp.getgrall():\n"
        "    print(' '.join([g.gr_name, str(g.gr_gid)] + list(g.gr_mem)))\n",
        "");
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t space; (space = line.find(' ', start)) != std::string::npos;
             start = space + 1) {
            fields.push_back(line.substr(start, space - start));
        }
        fields.push_back(line.substr(start));
        ASSERT_GE(fields.size(), 2U) << line;
        gid_t gid = 0;
        EXPECT_EQ(groupIdByName(fields[0].c_str(), &gid), 0) << line;
        EXPECT_EQ(std::to_string(gid), fields[1]) << line;
        std::vector<std::string> members;
        EXPECT_EQ(groupMemberNames(fields[0].c_str(), &members), 0) << line;
        EXPECT_EQ(members, std::vector<std::string>(fields.begin() + 2, fields.end())) << line;
    }
}

TEST(AccountLookups, MissingEntriesAndMissingOutputsFail) {
    gid_t gid = 42;
    EXPECT_EQ(groupIdByName("no-such-group-here", &gid), -1);
    EXPECT_EQ(gid, 42U);
    EXPECT_EQ(groupIdByName("root", nullptr), -1);
    uid_t uid = 42;
    EXPECT_EQ(userIdsByName("no-such-user-here", &uid, nullptr), -1);
    EXPECT_EQ(userIdsByName("root", nullptr, nullptr), -1);
    std::string text = "unchanged";
    EXPECT_EQ(userNameById(987654, &text), -1);
    EXPECT_EQ(groupNameById(987654, &text), -1);
    EXPECT_EQ(userHomeById(987654, &text), -1);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(userNameById(0, nullptr), -1);
    std::vector<std::string> members;
    EXPECT_EQ(groupMemberNames("no-such-group-here", &members), -1);
    EXPECT_EQ(groupMemberNames("root", nullptr), -1);
}

}  // namespace

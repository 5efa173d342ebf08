// The temporary table of group ids filled on a real MariaDB: every id arrives once, across the
// thousand-row inserts, and the table is empty again when its owner ends.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/groups/GroupsCache.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/TemporaryTable.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kGroupIdsDatabase = "group_ids";

class GroupIdsTemporaryTableOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDb(std::string("CREATE DATABASE ") + kGroupIdsDatabase + ";");
    }
    void SetUp() override {
        MariaDbSuite::SetUp();
        if (server_) {
            connection_ = server_->connect(kGroupIdsDatabase);
        }
    }

    // COUNT, SUM, MIN and MAX of the table's ids.
    std::vector<std::string> summary(const std::string& table) {
        return server_test::firstRowOf(
            *connection_,
            "SELECT COUNT(*), SUM(groupId), MIN(groupId), MAX(groupId) FROM " + table);
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
};

TEST_F(GroupIdsTemporaryTableOnMariaDb, TwoAndAHalfThousandIdsReadBack) {
    auto cache = createGroupsCache();
    std::vector<std::shared_ptr<INode>> computers;
    for (int id = 1; id <= 2500; ++id) {
        computers.push_back(
            cache->addNode(NodeInfo{L"pc" + std::to_wstring(id), {}}, false, id, 0, {}));
    }
    std::string name;
    {
        const auto table =
            createGroupIdsTemporaryTable(nullptr, connection_.get(), &handler_, computers);
        name = table->name();
        EXPECT_EQ(summary(name), (std::vector<std::string>{"2500", "3126250", "1", "2500"}));
    }
    EXPECT_EQ(summary(name).at(0), "0");
}

// The recursive form takes every node below each given one; a node below two given ones
// counts once.
TEST_F(GroupIdsTemporaryTableOnMariaDb, RecursiveFormTakesTheDescendantsOnce) {
    auto cache = createGroupsCache();
    const auto top = cache->addNode(NodeInfo{L"top", {}}, true, 5000, 0, {});
    const auto sub = cache->addNode(NodeInfo{L"sub", {}}, true, 5001, 0, {});
    cache->setParent(top, sub);
    for (int id = 1; id <= 1500; ++id) {
        cache->setParent(
            id % 2 ? top : sub,
            cache->addNode(NodeInfo{L"pc" + std::to_wstring(id), {}}, false, id, 0, {}));
    }
    {
        const auto table =
            createGroupIdsTemporaryTable(nullptr, connection_.get(), &handler_, {top, sub}, true);
        EXPECT_EQ(summary(table->name()),
                  (std::vector<std::string>{"1502", std::to_string(1500 * 1501 / 2 + 5000 + 5001),
                                            "1", "5001"}));
    }
    const auto own = createGroupIdsTemporaryTable(nullptr, connection_.get(), &handler_, {sub});
    EXPECT_EQ(summary(own->name()), (std::vector<std::string>{"1", "5001", "5001", "5001"}));
}

}  // namespace

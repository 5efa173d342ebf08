// The database groups manager on the data-access fake: the tree it loads, the database calls
// that each change of the tree makes (in order), the bounded machine-data cache, the removal
// of computers that never reported, and the reconciliation with the stored ids, also while a
// merge and registrations run on other threads.

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/groups/DatabaseGroupsManager.h"
#include "server/groups/GroupsCache.h"
#include "server/groups/GroupsTestSupport.h"
#include "server/groups/InMemoryGroupsManagers.h"
#include "support/CalendarTime.h"
#include "support/LocaleGuard.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using groups_test::testUuid;
using groups_test::treeText;
using ::testing::_;

using groups_test::kRootUuid;
using groups_test::kUnmanagedUuid;

da::GroupInfoAndParentId storedGroup(int id, const std::string& name, NodeInfo::Uuid uuid,
                                     bool isClient, std::optional<int> parentId) {
    da::GroupInfoAndParentId row;
    row.id = id;
    row.name = name;
    row.uuid = uuid;
    row.isClient = isClient;
    row.parentId = parentId;
    return row;
}

// A fake database: the rows of the load, ids for new groups from 100, and a log of every write
// in call order.
class DatabaseGroupsManagerTest : public ::testing::Test {
protected:
    DatabaseGroupsManagerTest() {
        auto& access = *factory_.access;
        ON_CALL(access, getAllGroups(_)).WillByDefault([this](auto* rows) {
            *rows = rows_;
            return true;
        });
        ON_CALL(access, newGroup(_, _, _))
            .WillByDefault([this](da::GroupInfo* group, EClientConnectionInfo, bool* inserted) {
                group->id = nextId_++;
                *inserted = true;
                record(fmt::format("newGroup({})", group->name));
                return true;
            });
        ON_CALL(access, updateGroupParent(_, _)).WillByDefault([this](int parentId, int groupId) {
            record(fmt::format("updateGroupParent({}, {})", parentId, groupId));
            return true;
        });
        ON_CALL(access, markGroupsWithRemoved(_, _))
            .WillByDefault([this](const std::vector<int>& ids, bool removed) {
                record(
                    fmt::format("markGroupsWithRemoved([{}], {})", fmt::join(ids, ","), removed));
                return true;
            });
        ON_CALL(access, removeGroup(_)).WillByDefault([this](int id) {
            record(fmt::format("removeGroup({})", id));
            return true;
        });
        ON_CALL(access, updateGroupFqdnUuid(_, _))
            .WillByDefault([this](int id, const MachineInfo& info) {
                record(fmt::format("updateGroupFqdnUuid({}, {})", id,
                                   formatNameWithUuidUtf8(info, L':')));
                return true;
            });
        ON_CALL(access, getMachineConnectionAndStatusCheckInfo(_, _, _))
            .WillByDefault(::testing::Return(true));
    }

    std::unique_ptr<IGroupsManager> make() {
        return createDatabaseGroupsManager(&reporting_, &factory_, cache_.get());
    }
    void record(std::string call) {
        std::lock_guard lock(callsMutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(callsMutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(callsMutex_);
        calls_.clear();
    }

    std::vector<da::GroupInfoAndParentId> rows_;
    RecordingReporting reporting_;
    ::testing::NiceMock<MockDataAccessFactory> factory_;
    std::unique_ptr<IGroupsCache> cache_ = createGroupsCache();
    std::atomic<int> nextId_{100};
    std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

// The office tree: root 1, Office 3 with pc 4, and what each case adds.
void addOfficeRows(std::vector<da::GroupInfoAndParentId>& rows) {
    rows.push_back(storedGroup(1, "", kRootUuid, false, std::nullopt));
    rows.push_back(storedGroup(3, "Office", testUuid(3), false, 1));
    rows.push_back(storedGroup(4, "pc", testUuid(4), true, 3));
}

struct SourceTree {
    explicit SourceTree(std::vector<GroupListEntry> groups,
                        std::vector<ComputerListEntry> computers = {})
        : cache(createGroupsCache()),
          manager(createListGroupsManager(nullptr, groups, computers, cache.get())) {}
    std::unique_ptr<IGroupsCache> cache;
    std::unique_ptr<IGroupsManager> manager;
};

TEST_F(DatabaseGroupsManagerTest, LoadsTheStoredTreeWithoutWritingIt) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(5, "orphan", testUuid(5), true, 0));
    rows_.push_back(storedGroup(6, "Loose", testUuid(6), false, 0));
    rows_.push_back(storedGroup(7, "Nowhere", testUuid(7), false, std::nullopt));
    const auto manager = make();
    EXPECT_EQ(treeText(manager->getRoot()), "/[Office[pc*],orphan*]");
    EXPECT_FALSE(manager->getGroupById(6)->getParent());
    EXPECT_EQ(manager->getGroupById(7)->getNodeInfo().name, L"Nowhere");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(manager->getCreatedGroupsCount(), 0u);
}

// A database without a root row still gives a tree: the root is stored when a computer needs it.
TEST_F(DatabaseGroupsManagerTest, LoadWithoutRootRowStoresOneForOrphanedComputers) {
    rows_.push_back(storedGroup(5, "orphan", testUuid(5), true, 0));
    const auto manager = make();
    EXPECT_EQ(treeText(manager->getRoot()), "/[orphan*]");
    EXPECT_EQ(manager->getRoot()->getId(), 100);
    EXPECT_EQ(calls(), std::vector<std::string>{"newGroup()"});
}

TEST_F(DatabaseGroupsManagerTest, ALoadThatReadsNothingFails) {
    ON_CALL(*factory_.access, getAllGroups(_)).WillByDefault(::testing::Return(false));
    EXPECT_THROW(make(), std::runtime_error);
    ON_CALL(*factory_.access, getAllGroups(_))
        .WillByDefault(::testing::Throw(dbc::my_sql::MySQLException("gone", "08S01", 2013, "")));
    EXPECT_THROW(make(), dbc::SQLException);
}

// Up to 1000 computers are kept; the 1001st empties the map before it is stored.
TEST_F(DatabaseGroupsManagerTest, MachineDataCacheEmptiesAtAThousand) {
    rows_.push_back(storedGroup(1, "", kRootUuid, false, std::nullopt));
    for (int id = 10; id <= 1010; ++id) {
        rows_.push_back(storedGroup(id, "pc" + std::to_string(id), testUuid(id), true, 1));
    }
    std::atomic<int> reads{0};
    ON_CALL(*factory_.access, getGroupMachineDataFromDb(_, _))
        .WillByDefault([&reads](int id, da::GroupMachineInfo* data) {
            ++reads;
            data->osArchitecture = static_cast<std::uint32_t>(id);
            return id != 1009;
        });
    const auto manager = make();
    for (int id = 10; id < 1009; ++id) {
        ASSERT_EQ(manager->getMachineData(id)->osArchitecture, static_cast<std::uint32_t>(id));
    }
    EXPECT_FALSE(manager->getMachineData(1009));
    EXPECT_FALSE(manager->getMachineData(1));
    EXPECT_FALSE(manager->getMachineData(5000));
    EXPECT_EQ(reads, 1000);
    da::GroupMachineInfo set;
    set.osArchitecture = 77;
    manager->setMachineData(1009, set);
    EXPECT_EQ(manager->getMachineData(1009)->osArchitecture, 77u);
    EXPECT_EQ(manager->getMachineData(10)->osArchitecture, 10u);
    EXPECT_EQ(reads, 1000);
    // 1000 entries now: the next computer read from the database empties the map first.
    EXPECT_EQ(manager->getMachineData(1010)->osArchitecture, 1010u);
    EXPECT_EQ(reads, 1001);
    manager->getMachineData(1010);
    EXPECT_EQ(reads, 1001);
    manager->getMachineData(10);
    EXPECT_EQ(reads, 1002);
}

TEST_F(DatabaseGroupsManagerTest, ComputerTagsAreTheLowerCasedTexts) {
    LocaleGuard locale("en_US.utf8");
    addOfficeRows(rows_);
    ON_CALL(*factory_.access, getTagsForObject(4, static_cast<DatabaseObjectType>(3), _))
        .WillByDefault([](long long, DatabaseObjectType, da::TagsById* tags) {
            (*tags)[1] = da::TagData{"Prod", std::string("Produktion")};
            (*tags)[2] = da::TagData{"VIP", boost::none};
            (*tags)[3] = da::TagData{"\xc3\x84rzte", boost::none};
            return true;
        });
    const auto manager = make();
    EXPECT_EQ(manager->getComputerTags(4),
              (std::set<std::wstring>{L"produktion", L"vip", L"\u00e4rzte"}));
    EXPECT_FALSE(manager->getComputerTags(5));
}

// Leaving "Unmanaged" clears the computer's removed mark at once; entering it marks the
// computer only when the merge ends.
TEST_F(DatabaseGroupsManagerTest, RemovedMarksFollowMovesThroughUnmanaged) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(2, "Unmanaged", kUnmanagedUuid, false, 1));
    rows_.push_back(storedGroup(8, "laptop", testUuid(8), true, 2));
    const auto manager = make();
    SourceTree both({{L"Office", testUuid(3), {}, 0, {}}},
                    {{L"pc", testUuid(4), testUuid(3)}, {L"laptop", testUuid(8), testUuid(3)}});
    manager->merge(*both.manager, false);
    EXPECT_EQ(calls(), (std::vector<std::string>{"updateGroupParent(3, 8)",
                                                 "markGroupsWithRemoved([8], false)"}));
    EXPECT_EQ(treeText(manager->getRoot()), "/[Office[laptop*,pc*],Unmanaged]");

    clearCalls();
    ON_CALL(*factory_.access, getMachineConnectionAndStatusCheckInfo(_, _, _))
        .WillByDefault([](int, std::tm* connection, std::tm*) {
            *connection = test_support::makeTm(2026, 5, 1, 10, 0, 0);
            return true;
        });
    SourceTree officeOnly({{L"Office", testUuid(3), {}, 0, {}}});
    manager->merge(*officeOnly.manager, false);
    const auto moves = calls();
    EXPECT_EQ(moves.size(), 3u);
    EXPECT_THAT(
        moves, ::testing::UnorderedElementsAre("updateGroupParent(2, 4)", "updateGroupParent(2, 8)",
                                               ::testing::StartsWith("markGroupsWithRemoved([")));
    EXPECT_EQ(moves.back().substr(0, 23), "markGroupsWithRemoved([");
    EXPECT_THAT(moves.back(), ::testing::EndsWith("], true)"));
    EXPECT_EQ(treeText(manager->getRoot()), "/[Office,Unmanaged[laptop*,pc*]]");
}

// A computer the incoming tree lacks is deleted only when it never connected, never had a
// status check (neither time is a calendar time) and has no alarms; else it goes to
// "Unmanaged" and is marked removed.
TEST_F(DatabaseGroupsManagerTest, MissingComputerIsDeletedOnlyWhenItNeverReported) {
    const std::tm zero{};
    const std::tm valid = test_support::makeTm(2025, 12, 31, 23, 59, 59);
    const struct {
        const char* name;
        bool found;
        std::tm connection, statusCheck;
        bool alarms;
        bool deleted;
    } cases[] = {
        {"never reported", true, zero, zero, false, true},
        {"no machine row", false, zero, zero, false, false},
        {"connected", true, valid, zero, false, false},
        {"status checked", true, zero, valid, false, false},
        {"tm_mon 12", true, test_support::makeTm(2025, 13, 1, 0, 0, 0), zero, false, true},
        {"day 32", true, test_support::makeTm(2025, 1, 32, 0, 0, 0), zero, false, true},
        {"hour 24", true, zero, test_support::makeTm(2025, 1, 1, 24, 0, 0), false, true},
        {"minute 60", true, test_support::makeTm(2025, 1, 1, 0, 60, 0), zero, false, true},
        {"second 60", true, zero, test_support::makeTm(2025, 1, 1, 0, 0, 60), false, true},
        {"alarms", true, zero, zero, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows_.clear();
        addOfficeRows(rows_);
        cache_ = createGroupsCache();
        reporting_.lines.clear();
        ON_CALL(*factory_.access, getMachineConnectionAndStatusCheckInfo(4, _, _))
            .WillByDefault([&c](int, std::tm* connection, std::tm* statusCheck) {
                *connection = c.connection;
                *statusCheck = c.statusCheck;
                return c.found;
            });
        ON_CALL(*factory_.access, groupHasAlarms(4)).WillByDefault(::testing::Return(c.alarms));
        const auto manager = make();
        clearCalls();
        SourceTree officeOnly({{L"Office", testUuid(3), {}, 0, {}}});
        manager->merge(*officeOnly.manager, false);
        if (c.deleted) {
            EXPECT_EQ(calls(), std::vector<std::string>{"removeGroup(4)"});
            EXPECT_EQ(treeText(manager->getRoot()), "/[Office]");
            EXPECT_FALSE(manager->getGroupById(4));
        } else {
            EXPECT_EQ(calls(),
                      (std::vector<std::string>{"newGroup(Unmanaged)", "updateGroupParent(1, 100)",
                                                "updateGroupParent(100, 4)",
                                                "markGroupsWithRemoved([4], true)"}));
            EXPECT_EQ(treeText(manager->getRoot()), "/[Office,Unmanaged[pc*]]");
        }
        const auto info = reporting_.messagesAt(ReportingLevelInfo);
        EXPECT_EQ(info.size(), c.alarms ? 1u : 0u);
        if (c.alarms) {
            EXPECT_EQ(info[0],
                      "Group 4 has associated alarms, but has neither connection nor status check "
                      "time info");
        }
        nextId_ = 100;
    }
}

// A failed parent update keeps the move in memory; a failed rename leaves the name; both are
// logged and the merge goes on.
TEST_F(DatabaseGroupsManagerTest, FailedWritesKeepMovesAndLeaveRenames) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(6, "Lab", testUuid(6), false, 1));
    const dbc::my_sql::MySQLException failure("lost connection", "08S01", 2013, "UPDATE");
    ON_CALL(*factory_.access, updateGroupParent(_, _)).WillByDefault(::testing::Throw(failure));
    ON_CALL(*factory_.access, updateGroupFqdnUuid(_, _)).WillByDefault(::testing::Throw(failure));
    const auto manager = make();
    SourceTree moved({{L"Office 2", testUuid(3), {}, 0, {}}, {L"Lab", testUuid(6), {}, 0, {}}},
                     {{L"pc", testUuid(4), testUuid(6)}});
    manager->merge(*moved.manager, false);
    EXPECT_EQ(treeText(manager->getRoot()), "/[Lab[pc*],Office]");
    EXPECT_EQ(manager->getGroupById(4)->getParent(), manager->getGroupById(6));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 2u);
}

TEST_F(DatabaseGroupsManagerTest, NewComputersAreStoredWithTheirConnection) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(2, "Unmanaged", kUnmanagedUuid, false, 1));
    EXPECT_CALL(*factory_.access, newGroup(_, StatusCheck, _)).Times(1);
    const auto manager = make();
    const auto node = manager->getMachine(NodeInfo{L"new", testUuid(50)}, StatusCheck);
    EXPECT_EQ(node->getId(), 100);
    EXPECT_EQ(node->getParent(), manager->getGroupById(2));
    EXPECT_THAT(
        reporting_.messagesAt(ReportingLevelDebug),
        ::testing::Contains(
            "DatabaseGroupsManager: group 100 added to database, connection info: StatusCheck"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"newGroup(new)", "updateGroupParent(2, 100)"}));
}

// Computers the database no longer has leave silently; groups it no longer has leave the cache
// with an error.
TEST_F(DatabaseGroupsManagerTest, SynchronizeDropsWhatTheDatabaseLost) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(5, "pc2", testUuid(5), true, 3));
    rows_.push_back(storedGroup(6, "Lab", testUuid(6), false, 1));
    std::set<int> stored{1, 3, 4, 5, 6};
    ON_CALL(*factory_.access, getAllGroupIds(_)).WillByDefault([&stored](std::set<int>* ids) {
        *ids = stored;
        return true;
    });
    const auto manager = make();
    manager->synchronize();
    EXPECT_EQ(treeText(manager->getRoot()), "/[Lab,Office[pc*,pc2*]]");
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());

    stored = {1, 3, 4, 6};
    manager->synchronize();
    EXPECT_EQ(treeText(manager->getRoot()), "/[Lab,Office[pc*]]");
    EXPECT_FALSE(manager->getGroupById(5));
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());

    stored = {1, 3, 4};
    manager->synchronize();
    EXPECT_FALSE(manager->getGroupById(6));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              std::vector<std::string>{"Groups tree not synchronized with groups cache"});

    // Ids that could not be read prune nothing.
    ON_CALL(*factory_.access, getAllGroupIds(_)).WillByDefault(::testing::Return(false));
    manager->synchronize();
    EXPECT_TRUE(manager->getGroupById(4));
}

// Reconciliation walks the tree under the manager lock: while a merge stores a new computer,
// it waits.
TEST_F(DatabaseGroupsManagerTest, SynchronizeWaitsForARunningMerge) {
    addOfficeRows(rows_);
    ON_CALL(*factory_.access, getAllGroupIds(_)).WillByDefault([](std::set<int>* ids) {
        *ids = {1, 3, 4};
        return true;
    });
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ON_CALL(*factory_.access, newGroup(_, _, _))
        .WillByDefault([&](da::GroupInfo* group, EClientConnectionInfo, bool* inserted) {
            group->id = 4;
            *inserted = true;
            entered.set_value();
            released.wait_for(std::chrono::seconds(10));
            return true;
        });
    const auto manager = make();
    SourceTree incoming({{L"Office", testUuid(3), {}, 0, {}}},
                        {{L"pc", testUuid(4), testUuid(3)}, {L"late", testUuid(9), testUuid(3)}});
    std::thread merging([&] { manager->merge(*incoming.manager, false); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::atomic<bool> synchronized{false};
    std::thread synchronizing([&] {
        manager->synchronize();
        synchronized = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(synchronized);
    release.set_value();
    merging.join();
    synchronizing.join();
    EXPECT_TRUE(synchronized);
}

// Reconciliation, merges and registrations on three threads (run under ThreadSanitizer too):
// the database holds the groups only, so every reconciliation removes the computers that the
// merges (renaming one each time) and the registrations keep bringing back.
TEST_F(DatabaseGroupsManagerTest, SynchronizeMergeAndGetMachineOnThreeThreads) {
    addOfficeRows(rows_);
    rows_.push_back(storedGroup(2, "Unmanaged", kUnmanagedUuid, false, 1));
    rows_.push_back(storedGroup(6, "Lab", testUuid(6), false, 1));
    ON_CALL(*factory_.access, getAllGroupIds(_)).WillByDefault([](std::set<int>* ids) {
        *ids = {1, 2, 3, 6};
        return true;
    });
    const auto manager = make();
    const auto source = [](const wchar_t* computer) {
        return std::make_unique<SourceTree>(
            std::vector<GroupListEntry>{{L"Office", testUuid(3), {}, 0, {}},
                                        {L"Lab", testUuid(6), testUuid(3), 3, testUuid(70)}},
            std::vector<ComputerListEntry>{{computer, testUuid(4), testUuid(6)}});
    };
    const auto first = source(L"pc-a");
    const auto second = source(L"pc-b");
    constexpr int kRounds = 60;
    std::thread synchronizing([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager->synchronize();
        }
    });
    std::thread merging([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager->merge(*(i % 2 == 0 ? first : second)->manager, true);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const auto node = manager->getMachine(
            NodeInfo{L"host" + std::to_wstring(i), testUuid(500 + i)}, EventsUpload);
        EXPECT_FALSE(node->isGroup());
        manager->getMachineData(node->getId());
    }
    synchronizing.join();
    merging.join();
    manager->synchronize();
    EXPECT_EQ(treeText(manager->getRoot()), "/[Office[Lab],Unmanaged]");
    EXPECT_FALSE(manager->getGroupByUuid(testUuid(4)));
    EXPECT_FALSE(manager->getGroupByUuid(testUuid(500)));
}

}  // namespace

#include "ETWMonitorCommon/Utility/VirtualUsersManager.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "server/IDataAccess.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccessBase.h"
#include "support/MockReporting.h"

namespace {

class FakeDataAccess : public da::DataAccessBase {
public:
    FakeDataAccess(std::vector<da::WebConsoleUserEx> users, bool ok) : users_(users), ok_(ok) {}
    bool getWebConsoleUsers(std::vector<da::WebConsoleUserEx>* users) override {
        *users = users_;
        return ok_;
    }
    // The module operations are not the subject here.
    bool getClientsCount(std::uint32_t*) override { return false; }
    bool addStat(unsigned long long, da::EMeasurmentType) override { return false; }
    bool getTargetsForModuleSafeFlag(const UniqueModuleIdentifier&, std::vector<int>*) override {
        return false;
    }
    bool getModuleCachedData(std::vector<da::ModuleCachedData>*,
                             const std::vector<UniqueModuleIdentifier>&) override {
        return false;
    }
    std::optional<int> getModuleFileOrigin(const UniqueModuleIdentifier&, int) override {
        return std::nullopt;
    }
    bool getModuleMetadata(const UniqueModuleIdentifier&, da::ModuleMetadata*) override {
        return false;
    }
    void getModulesWithStaleNimbraInfo(std::unordered_set<UniqueModuleIdentifier>*) override {}
    bool getTagsForModuleByHash(const UniqueModuleIdentifier&,
                                std::set<utils::ciwstring>*) override {
        return false;
    }
    bool updateCloudInfo(const da::CloudInfo&, bool) override { return false; }
    bool updateModuleMetadata(const ModuleMetadata&, bool*) override { return false; }
    bool getEventsMatchingQuery(std::string_view,
                                std::vector<sql_common::BasicEventInfo>*) override {
        return false;
    }
    bool getEventsMatchingQuery(dbc::Connection&, std::string_view,
                                std::vector<sql_common::BasicEventInfo>*) override {
        return false;
    }
    std::shared_ptr<dbc::Connection> getConnection() override { return nullptr; }
    bool getTargetsForAllRules(da::TargetsByRules*) override { return false; }
    bool getTargetsForAllExclusions(da::TargetsByExclusions*) override { return false; }
    bool storeServerPerformanceInfo(const telemetry::StatisticsInfo&) override { return false; }
    bool canGetDbDataSize() override { return false; }
    std::int64_t getDbDataSize() override { return 0; }
    std::pair<bool, std::int64_t> getDbTemporarySize() override { return {false, 0}; }
    std::int64_t getRedoLogSize() override { return 0; }
    std::int64_t getBinLogsSize() override { return 0; }
    bool getBinLogInfo(da::BinLogInfo*) override { return false; }
    bool isDatabaseLocal() override { return false; }
    bool getSummaryDailyEventsFromYesterday(std::int64_t*, std::int64_t*, std::int64_t*) override {
        return false;
    }
    da::EventsStorageInfo getEventsStorageInfo(bool) override { return {}; }
    bool getTopModulesStatistics(
        std::uint32_t,
        std::vector<std::pair<UniqueModuleIdentifier, telemetry::StatisticsInfo>>*) override {
        return false;
    }
    bool getDbTelemetryInfo(
        std::string*,
        std::vector<std::pair<std::string, telemetry::Counter<long long>>>*) override {
        return false;
    }
    bool getHvTelemetryStatistics(telemetry::HVMetrics*) override { return false; }
    bool collectDetectionsTelemetryInfo(std::vector<da::DetectionTelemetryInfo>*,
                                        IModuleInfoCache*) override {
        return false;
    }
    bool getPolicyConfig(std::unordered_map<std::string, std::string>*) override { return false; }
    bool setConfigValue(const std::string&, const std::string&, bool) override { return false; }
    bool removeConfigValue(const std::string&, bool) override { return false; }
    bool getDbTemporaryDirectory(std::string*, std::string*) override { return false; }

private:
    std::vector<da::WebConsoleUserEx> users_;
    bool ok_;
};

boost::uuids::uuid userId(int n) {
    boost::uuids::uuid id{};
    id.data[15] = static_cast<std::uint8_t>(n);
    return id;
}

constexpr int kSystem = 2;
constexpr int kRegular = 0;

struct Case {
    const char* title;
    std::vector<std::pair<std::string, int>> users;  // name, kind; user i has userId(i)
    bool readOk;
    std::vector<int> members;
    std::string virtualName;
    std::vector<std::string> errors;
};

}  // namespace

TEST(VirtualUsersManager, FoldsNeighbouringSystemUsersOfOneName) {
    const std::vector<Case> cases = {
        {"pair and a regular user",
         {{"A", kSystem}, {"A", kSystem}, {"B", kRegular}},
         true,
         {0, 1},
         "A",
         {}},
        {"run of three",
         {{"A", kSystem}, {"A", kSystem}, {"A", kSystem}},
         true,
         {0, 1, 2},
         "A",
         {}},
        {"regular in the pair",
         {{"A", kSystem}, {"A", kRegular}},
         true,
         {},
         "",
         {"Duplicated names are supported only for system users."}},
        {"second shared name",
         {{"A", kSystem}, {"A", kSystem}, {"C", kSystem}, {"C", kSystem}},
         true,
         {0, 1},
         "A",
         {"Only one virtual user is supported."}},
        {"second shared empty name",
         {{"", kSystem}, {"", kSystem}, {"C", kSystem}, {"C", kSystem}},
         true,
         {0, 1},
         "",
         {"Only one virtual user is supported."}},
        {"equal names apart", {{"A", kSystem}, {"B", kSystem}, {"A", kSystem}}, true, {}, "", {}},
        {"names differ in case", {{"A", kSystem}, {"a", kSystem}}, true, {}, "", {}},
        {"read fails",
         {{"A", kSystem}, {"A", kSystem}},
         false,
         {},
         "",
         {"Virtual users manager could not be initialized."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<da::WebConsoleUserEx> users;
        for (const auto& [name, kind] : c.users) {
            users.push_back({userId(static_cast<int>(users.size())), name, kind});
        }
        FakeDataAccess data(users, c.readOk);
        RecordingReporting log;
        const VirtualUsersManager manager(data, &log);

        EXPECT_EQ(log.messages(), c.errors);
        for (const auto& line : log.lines) {
            EXPECT_EQ(line.first, ReportingLevelError);
        }
        EXPECT_EQ(manager.hasVirtualUser(), !c.members.empty());
        const auto vid = VirtualUsersManager::kVirtualUserUuid;
        for (std::size_t i = 0; i < users.size(); ++i) {
            const auto id = userId(static_cast<int>(i));
            const bool member = std::count(c.members.begin(), c.members.end(), i) != 0;
            EXPECT_EQ(manager.toVirtualUuid(id), member ? vid : id) << i;
            const auto* virtualUser = manager.findVirtualUser(id);
            ASSERT_EQ(virtualUser != nullptr, member) << i;
            if (member) {
                EXPECT_EQ(virtualUser->uuid, vid);
                EXPECT_EQ(virtualUser->name, c.virtualName);
                EXPECT_EQ(virtualUser->userSystemClass, kSystem);
            }
            EXPECT_EQ(manager.getMembers(id), nullptr);  // a member is no virtual user
        }
        const auto* members = manager.getMembers(vid);
        ASSERT_EQ(members != nullptr, !c.members.empty());
        if (members != nullptr) {
            EXPECT_EQ(members->size(), c.members.size());
        }
        EXPECT_EQ(manager.getMembers(boost::uuids::uuid{}), nullptr);
    }
}

TEST(VirtualUsersManager, FixedUuid) {
    EXPECT_EQ(VirtualUsersManager::kVirtualUserUuid,
              boost::uuids::string_generator()("d110642b-0f19-4167-8b96-e5fd291e6fb2"));
}

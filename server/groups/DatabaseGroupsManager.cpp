#include "server/groups/DatabaseGroupsManager.h"

#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/GroupInfo.h"
#include "server/IDataAccess.h"
#include "server/TagData.h"
#include "server/groups/GroupsCache.h"
#include "server/groups/GroupsManagerBase.h"
#include "server/sql/TemporaryTable.h"

// Only the kind's value is needed here (server/records/RecordConventions.h names it).
enum class DatabaseObjectType : std::int32_t;

namespace {

constexpr auto kComputerObjectType = static_cast<DatabaseObjectType>(3);
constexpr std::size_t kMachineDataCapacity = 1000;

const char* connectionInfoText(EClientConnectionInfo connection) {
    switch (connection) {
        case EClientConnectionInfo::NotConnected:
            return "NotConnected";
        case EClientConnectionInfo::EventsUpload:
            return "EventsUpload";
        case EClientConnectionInfo::StatusCheck:
            return "StatusCheck";
    }
    return "Unknown";
}

bool isCalendarTime(const std::tm& time) {
    return time.tm_mon >= 0 && time.tm_mon <= 11 && time.tm_mday >= 1 && time.tm_mday <= 31 &&
           time.tm_hour >= 0 && time.tm_hour <= 23 && time.tm_min >= 0 && time.tm_min <= 59 &&
           time.tm_sec >= 0 && time.tm_sec <= 59;
}

std::string nameOf(const std::shared_ptr<INode>& node) {
    return node ? utils::wideToUtf8(node->getNodeInfo().name) : std::string("(empty)");
}

class DatabaseGroupsManager final : public GroupsManagerBase {
public:
    DatabaseGroupsManager(IReporting* reporting, da::IDataAccessFactory* factory,
                          IGroupsCache* cache)
        : GroupsManagerBase(reporting, cache), factory_(factory) {
        machineData_.max_load_factor(1.0f);
        load();
    }

    std::optional<da::GroupMachineInfo> getMachineData(int id) override {
        const auto node = cache_->getById(id);
        if (!node || node->isGroup()) {
            return std::nullopt;
        }
        {
            std::lock_guard lock(machineDataMutex_);
            const auto it = machineData_.find(id);
            if (it != machineData_.end()) {
                return it->second;
            }
        }
        da::GroupMachineInfo data;
        if (!access()->getGroupMachineDataFromDb(id, &data)) {
            return std::nullopt;
        }
        std::lock_guard lock(machineDataMutex_);
        if (machineData_.size() == kMachineDataCapacity) {
            machineData_.clear();
        }
        machineData_.insert_or_assign(id, data);
        return data;
    }

    void setMachineData(int id, const da::GroupMachineInfo& data) override {
        std::lock_guard lock(machineDataMutex_);
        machineData_.insert_or_assign(id, data);
    }

    std::optional<std::set<std::wstring>> getComputerTags(int id) override {
        da::TagsById tags;
        if (!access()->getTagsForObject(id, kComputerObjectType, &tags)) {
            return std::nullopt;
        }
        std::set<std::wstring> texts;
        for (const auto& [tagId, tag] : tags) {
            texts.insert(utils::toLower(utils::utf8ToWide(tag.localizedName.value_or(tag.name))));
        }
        return texts;
    }

    void synchronize() override {
        std::set<int> ids;
        if (!access()->getAllGroupIds(&ids)) {
            // Without the stored ids every node would look deleted.
            reporting_->reportIfEnabled(ReportingLevelError,
                                        "DatabaseGroupsManager: group ids could not be read");
            return;
        }
        std::lock_guard lock(mutex_);
        pruneComputers(root_, ids);
        if (cache_->removeNodesNotIn(ids)) {
            reporting_->reportIfEnabled(ReportingLevelError,
                                        "Groups tree not synchronized with groups cache");
        }
    }

protected:
    void storeNewGroup(da::GroupInfo& group, EClientConnectionInfo connection) override {
        bool inserted = false;
        access()->newGroup(&group, connection, &inserted);
        if (inserted) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "DatabaseGroupsManager: group {} added to database, connection info: {}",
                         group.id, connectionInfoText(connection));
        }
    }

    void changeParent(const std::shared_ptr<INode>& parent,
                      const std::shared_ptr<INode>& node) override {
        const auto old = node->getParent();
        if (old == parent) {
            return;
        }
        bool leavesUnmanaged = false;
        if (old) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "GroupsManager: group {} changed parent from {} to {}", nameOf(node),
                         nameOf(old), nameOf(parent));
            leavesUnmanaged = old->getNodeInfo().uuid.value() == kUnmanagedGroupUuid;
        }
        cache_->setParent(parent, node);
        try {
            const auto data = access();
            data->updateGroupParent(parent ? parent->getId() : 0, node->getId());
            if (leavesUnmanaged) {
                data->markGroupsWithRemoved({node->getId()}, false);
            }
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
        }
    }

    std::shared_ptr<INode> changeNodeInfo(const std::shared_ptr<INode>& node,
                                          const NodeInfo& info) override {
        try {
            access()->updateGroupFqdnUuid(node->getId(), info);
            return cache_->updateNodeInfo(node, info);
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
            return node;
        }
    }

    void changeLocationType(const std::shared_ptr<INode>& node, int locationType) override {
        if (!stored([&](da::IDataAccess& data) {
                data.updateLocationType(node->getId(), locationType);
            })) {
            return;
        }
        logFormatted(reporting_, ReportingLevelDebug,
                     "DatabaseGroupsManager: Group {} changed location type from {} to {}",
                     nameOf(node), node->getLocationType(), locationType);
        cache_->setLocationType(node, locationType);
    }

    void changeTenantUuid(const std::shared_ptr<INode>& node,
                          const NodeInfo::Uuid& tenantUuid) override {
        if (!stored(
                [&](da::IDataAccess& data) { data.updateTenantUuid(node->getId(), tenantUuid); })) {
            return;
        }
        logFormatted(reporting_, ReportingLevelDebug,
                     "DatabaseGroupsManager: Group {} changed tenant uuid from {} to {}",
                     nameOf(node), node->getTenantUuid(), tenantUuid);
        cache_->setTenantUuid(node, tenantUuid);
    }

    void deleteGroup(const std::shared_ptr<INode>& node) override {
        try {
            access()->removeGroup(node->getId());
            logFormatted(reporting_, ReportingLevelDebug,
                         "DatabaseGroupsManager: group {} removed from database", node->getId());
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
        }
        GroupsManagerBase::deleteGroup(node);
    }

    bool isRemovable(const std::shared_ptr<INode>& node) override {
        if (node->isGroup()) {
            return false;
        }
        try {
            const auto data = access();
            std::tm lastConnection{};
            std::tm lastStatusCheck{};
            if (!data->getMachineConnectionAndStatusCheckInfo(node->getId(), &lastConnection,
                                                              &lastStatusCheck) ||
                isCalendarTime(lastConnection) || isCalendarTime(lastStatusCheck)) {
                return false;
            }
            if (data->groupHasAlarms(node->getId())) {
                logFormatted(reporting_, ReportingLevelInfo,
                             "Group {} has associated alarms, but has neither connection nor "
                             "status check time info",
                             node->getId());
                return false;
            }
            return true;
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
            return false;
        }
    }

    void markRemoved(const std::shared_ptr<INode>& node) override {
        pendingRemoved_.push_back(node->getId());
    }

    void commitRemovedMarks() override {
        if (pendingRemoved_.empty()) {
            return;
        }
        try {
            // A refused update keeps the marks for the next merge, as a failed one does.
            if (access()->markGroupsWithRemoved(pendingRemoved_, true)) {
                pendingRemoved_.clear();
            }
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
        }
    }

private:
    std::shared_ptr<da::IDataAccess> access() { return factory_->create(); }

    // Runs one write; false, with the error logged, when the database refused it.
    template <typename Write>
    bool stored(Write&& write) {
        try {
            write(*access());
            return true;
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
            return false;
        }
    }

    void load() {
        std::vector<da::GroupInfoAndParentId> rows;
        if (!access()->getAllGroups(&rows)) {
            throw std::runtime_error("DatabaseGroupsManager: groups could not be read");
        }
        std::vector<std::pair<std::shared_ptr<INode>, int>> parents;
        for (const auto& row : rows) {
            const NodeInfo info{utils::utf8ToWide(row.name), row.uuid};
            auto node =
                cache_->addNode(info, !row.isClient, row.id, row.locationType, row.tenantUuid);
            if (isRootGroupUuid(row.uuid)) {
                root_ = node;
            }
            if (row.parentId) {
                parents.emplace_back(std::move(node), *row.parentId);
            }
        }
        bool orphanedComputers = false;
        for (const auto& [node, parentId] : parents) {
            orphanedComputers = orphanedComputers || (parentId == 0 && !node->isGroup());
        }
        if (!root_ && orphanedComputers) {
            // A computer without parent belongs under the root, which must then exist.
            ensureRoot();
        }
        for (const auto& [node, parentId] : parents) {
            int id = parentId;
            if (id == 0) {
                if (node->isGroup()) {
                    continue;
                }
                id = root_->getId();
            }
            cache_->setParent(cache_->getById(id), node);
        }
    }

    // Erases every computer below `group` whose id the database no longer holds.
    void pruneComputers(const std::shared_ptr<INode>& group, const std::set<int>& ids) {
        if (!group) {
            return;
        }
        std::vector<std::shared_ptr<INode>> groups{group};
        while (!groups.empty()) {
            const auto current = std::move(groups.back());
            groups.pop_back();
            for (const auto& [key, child] : current->getChildren()) {
                if (child->isGroup()) {
                    groups.push_back(child);
                } else if (ids.count(child->getId()) == 0) {
                    current->removeChild(child);
                    cache_->removeNode(child);
                }
            }
        }
    }

    da::IDataAccessFactory* factory_;
    std::mutex machineDataMutex_;
    std::unordered_map<int, da::GroupMachineInfo> machineData_;
    std::vector<int> pendingRemoved_;
};

}  // namespace

std::unique_ptr<IGroupsManager> createDatabaseGroupsManager(IReporting* reporting,
                                                            da::IDataAccessFactory* factory,
                                                            IGroupsCache* cache) {
    return std::make_unique<DatabaseGroupsManager>(reporting, factory, cache);
}

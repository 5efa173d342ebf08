#include "rules/engine/TargetsForRulesAndExclusionsHandler.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/IDataAccess.h"
#include "server/groups/IGroupsManager.h"

std::vector<int> getNodeChain(const std::shared_ptr<INode>& node) {
    std::vector<int> chain;
    forEachAncestor(node,
                    [&chain](const std::shared_ptr<INode>& n) { chain.push_back(n->getId()); });
    return chain;
}

namespace {

bool targetsMeetChain(const std::vector<int>& targets, const std::vector<int>& nodeChain) {
    return std::ranges::any_of(targets, [&nodeChain](int group) {
        return std::ranges::find(nodeChain, group) != nodeChain.end();
    });
}

using TargetTable = std::unordered_map<int, std::vector<int>>;

class TargetsForRulesAndExclusionsHandler final : public ITargetsForRulesAndExclusionsHandler {
public:
    TargetsForRulesAndExclusionsHandler(IReporting* reporting,
                                        da::IDataAccessFactory* dataAccessFactory,
                                        IGroupsManager* groupsManager)
        : reporting_(reporting),
          dataAccessFactory_(dataAccessFactory),
          groupsManager_(groupsManager) {
        ruleTargets_.max_load_factor(1.0F);
        exclusionTargets_.max_load_factor(1.0F);
    }

    bool reloadAll() override {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Reloading targets for all rules from the database...");
        if (!reloadTable(&da::IDataAccess::getTargetsForAllRules, ruleTargets_)) {
            logFormatted(reporting_, ReportingLevelError,
                         "Could not reload targets for rules from the database");
            return false;
        }
        logFormatted(reporting_, ReportingLevelDebug,
                     "Reloading targets for all exclusions from the database...");
        if (!reloadTable(&da::IDataAccess::getTargetsForAllExclusions, exclusionTargets_)) {
            logFormatted(reporting_, ReportingLevelError,
                         "Could not reload targets for exclusions from the database");
            return false;
        }
        return true;
    }

    std::vector<int> getRuleTargets(int familyId) override { return read(ruleTargets_, familyId); }
    std::vector<int> getExclusionTargets(int exclusionId) override {
        return read(exclusionTargets_, exclusionId);
    }

    std::vector<NodeInfo::Uuid> getRuleTargetUuids(int familyId) override {
        return toUuids(getRuleTargets(familyId));
    }
    std::vector<NodeInfo::Uuid> getExclusionTargetUuids(int exclusionId) override {
        return toUuids(getExclusionTargets(exclusionId));
    }

    std::vector<int> toGroupIds(const std::vector<NodeInfo::Uuid>& uuids,
                                const std::vector<int>& fallback) override {
        std::vector<int> ids;
        for (const NodeInfo::Uuid& uuid : uuids) {
            if (const std::shared_ptr<INode> node = groupsManager_->getGroupByUuid(uuid)) {
                ids.push_back(node->getId());
            }
        }
        return ids.empty() ? fallback : ids;
    }

    void updateRuleTargets(int familyId, const std::vector<int>& groupIds) override {
        const std::unique_lock lock(lock_);
        logFormatted(reporting_, ReportingLevelDebug, "Updating targets for rule with family ID {}",
                     familyId);
        ruleTargets_[familyId] = groupIds;
    }

    void updateExclusionTargets(int exclusionId, const std::vector<int>& groupIds) override {
        const std::unique_lock lock(lock_);
        logFormatted(reporting_, ReportingLevelDebug, "Updating targets for exclusion with ID {}",
                     exclusionId);
        exclusionTargets_[exclusionId] = groupIds;
    }

private:
    // The database is read without the lock; only the exchange takes it.
    bool reloadTable(bool (da::IDataAccess::*load)(TargetTable*), TargetTable& table) {
        TargetTable fresh;
        fresh.max_load_factor(1.0F);
        if (!(dataAccessFactory_->create().get()->*load)(&fresh)) {
            return false;
        }
        const std::unique_lock lock(lock_);
        table.swap(fresh);
        return true;
    }

    std::vector<int> read(const TargetTable& table, int id) const {
        const std::shared_lock lock(lock_);
        const auto found = table.find(id);
        return found == table.end() ? std::vector<int>{} : found->second;
    }

    std::vector<NodeInfo::Uuid> toUuids(const std::vector<int>& groupIds) const {
        std::vector<NodeInfo::Uuid> uuids;
        for (const int id : groupIds) {
            if (const std::shared_ptr<INode> node = groupsManager_->getGroupById(id)) {
                uuids.push_back(node->getNodeInfo().uuid);
            }
        }
        return uuids;
    }

    TargetTable ruleTargets_;
    TargetTable exclusionTargets_;
    mutable std::shared_mutex lock_;
    IReporting* reporting_;
    da::IDataAccessFactory* dataAccessFactory_;
    IGroupsManager* groupsManager_;
};

}  // namespace

bool isRuleTargeted(ITargetsForRulesAndExclusionsHandler& targets,
                    const std::vector<int>& nodeChain, int familyId) {
    return !nodeChain.empty() && targetsMeetChain(targets.getRuleTargets(familyId), nodeChain);
}

bool isExclusionTargeted(ITargetsForRulesAndExclusionsHandler& targets,
                         const std::vector<int>& nodeChain, int exclusionId) {
    return !nodeChain.empty() &&
           targetsMeetChain(targets.getExclusionTargets(exclusionId), nodeChain);
}

std::unique_ptr<ITargetsForRulesAndExclusionsHandler> createTargetsForRulesAndExclusionsHandler(
    IReporting* reporting, da::IDataAccessFactory* dataAccessFactory,
    IGroupsManager* groupsManager) {
    auto handler = std::make_unique<TargetsForRulesAndExclusionsHandler>(
        reporting, dataAccessFactory, groupsManager);
    if (!handler->reloadAll()) {
        throw std::runtime_error("Could not load targets for rules or exclusions.");
    }
    return handler;
}

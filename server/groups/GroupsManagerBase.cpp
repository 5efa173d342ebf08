/*
 * Finds computers and groups in the cache, creates computers it lacks, and merges another
 * manager's tree into its own. The lookups and merge take the manager's mutex, and the helpers
 * beneath them run with it held, so a helper must not call back into a method that locks. A merge
 * matches or creates each incoming node, then attaches the nodes to their parents, and last deals
 * with what the incoming tree did not contain. A new node is stored first and cached afterwards,
 * under the id its record has by then.
 */
#include "server/groups/GroupsManagerBase.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/groups/GroupsCache.h"

namespace {

bool nodeHasUuid(const NodeInfo& info) {
    return !info.uuid.value().is_nil();
}

// The records of the tree before a merge, in pre-order, from which the merge crosses off every
// node the incoming tree holds. Records are found through their key (equal records have equal
// keys), so crossing off costs no walk of the list.
class StaleGroups {
public:
    void add(const NodeInfo& info) {
        byKey_[nodeKey(info)].push_back(records_.size());
        records_.push_back(info);
        gone_.push_back(false);
    }

    // Crosses off the first record equal to `info`: by uuid when it has one, else by name
    // among the records without uuid.
    void crossOff(const NodeInfo& info) {
        const auto it = byKey_.find(nodeKey(info));
        if (it == byKey_.end()) {
            return;
        }
        auto& indexes = it->second;
        for (auto index = indexes.begin(); index != indexes.end(); ++index) {
            // Different records may share a key, hence the full comparison. Of two equal records
            // at positions 0 and 1, the first call marks 0 and drops it from the queue, and the
            // next marks 1.
            if (!gone_[*index] && records_[*index] == info) {
                gone_[*index] = true;
                indexes.erase(index);
                return;
            }
        }
    }

    template <typename Visit>
    void forEachLeft(Visit&& visit) const {
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (!gone_[i]) {
                visit(records_[i]);
            }
        }
    }

private:
    std::vector<NodeInfo> records_;
    std::vector<bool> gone_;
    std::unordered_map<std::uint64_t, std::deque<std::size_t>> byKey_;
};

void visitPreOrder(const std::shared_ptr<INode>& node,
                   const std::function<void(const std::shared_ptr<INode>&)>& visit) {
    if (!node) {
        return;
    }
    // An explicit stack: a deep console tree must not exhaust the thread's stack.
    std::vector<std::shared_ptr<INode>> pending{node};
    while (!pending.empty()) {
        auto current = std::move(pending.back());
        pending.pop_back();
        visit(current);
        const auto children = current->getChildren();
        const std::size_t at = pending.size();
        for (const auto& [key, child] : children) {
            pending.push_back(child);
        }
        // The children in their map's order: the stack pops the last pushed first.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.end());
    }
}

}  // namespace

GroupsManagerBase::GroupsManagerBase(IReporting* reporting, IGroupsCache* cache)
    : reporting_(reporting ? reporting : dummyReporting()), cache_(cache) {}

std::shared_ptr<INode> GroupsManagerBase::getRoot() {
    std::lock_guard lock(mutex_);
    return root_;
}

std::shared_ptr<INode> GroupsManagerBase::getGroupById(int id) {
    std::lock_guard lock(mutex_);
    return cache_->getById(id);
}

std::shared_ptr<INode> GroupsManagerBase::getGroupByUuid(const NodeInfo::Uuid& uuid) {
    std::lock_guard lock(mutex_);
    return cache_->getByUuid(uuid);
}

std::vector<std::shared_ptr<INode>> GroupsManagerBase::getMachines(const NodeInfo& info) {
    std::lock_guard lock(mutex_);
    auto machines = cache_->getAllByName(info);
    if (machines.empty()) {
        // Only the name is taken over: a uuid in `info` is dropped, and the new computer goes
        // under the unmanaged group. The result is therefore never empty.
        auto computer =
            createGroup(NodeInfo{info.name, {}}, false, 0, {}, EClientConnectionInfo::NotConnected);
        changeParent(getUnmanagedGroup(), computer);
        machines.push_back(std::move(computer));
    }
    return machines;
}

std::uint64_t GroupsManagerBase::getCreatedGroupsCount() {
    std::lock_guard lock(mutex_);
    return createdGroupsCount_;
}

std::shared_ptr<INode> GroupsManagerBase::getMachine(const NodeInfo& info,
                                                     EClientConnectionInfo connection) {
    std::lock_guard lock(mutex_);
    auto node = cache_->find(info);
    if (!node) {
        // find failed, so a node that holds this name has a uuid, but not the one asked for. That
        // is logged, and a second node of the name is created all the same.
        if (cache_->containsName(info.name)) {
            logFormatted(reporting_, ReportingLevelInfo, "Duplicate machines name: {}",
                         utils::wideToUtf8(info.name));
        }
        node = createGroup(info, false, 0, {}, connection);
        changeParent(getUnmanagedGroup(), node);
    }
    return updateNodeInfoIfChanged(node, info);
}

void GroupsManagerBase::merge(IGroupsManager& source, bool renameComputers) {
    if (&source == this) {
        // The tree merged with itself stays as it is (and reading the source's root under
        // our own lock would wait forever).
        return;
    }
    std::lock_guard lock(mutex_);
    mergeLocked(source, renameComputers);
}

void GroupsManagerBase::mergeLocked(IGroupsManager& source, bool renameComputers) {
    ensureRoot();
    StaleGroups stale;
    // The records are copied before anything is matched, so they still describe the old tree when
    // the last pass looks them up.
    visitPreOrder(root_,
                  [&](const std::shared_ptr<INode>& node) { stale.add(node->getNodeInfo()); });

    std::vector<std::pair<std::shared_ptr<INode>, NodeInfo::Uuid>> attachments;
    visitPreOrder(source.getRoot(), [&](const std::shared_ptr<INode>& incoming) {
        const NodeInfo info = incoming->getNodeInfo();
        auto node = cache_->find(info);
        if (!node) {
            node = createGroup(info, incoming->isGroup(), incoming->getLocationType(),
                               incoming->getTenantUuid(), EClientConnectionInfo::NotConnected);
        }
        // An existing computer keeps its record if the incoming one has a uuid and renameComputers
        // is false; groups, and incoming records without uuid, are brought up to date regardless.
        if (renameComputers || node->isGroup() || !nodeHasUuid(info)) {
            node = updateNodeInfoIfChanged(node, info);
        }
        if (node->isGroup()) {
            const int locationType = incoming->getLocationType();
            // An incoming location type of 0 does not overwrite: 0 leaves a 3 in place, while 5
            // replaces it. The tenant uuid below is different, as an incoming nil clears the
            // node's own.
            if (locationType != 0 && locationType != node->getLocationType()) {
                changeLocationType(node, locationType);
            }
            const NodeInfo::Uuid tenant = incoming->getTenantUuid();
            if (tenant != node->getTenantUuid()) {
                changeTenantUuid(node, tenant);
            }
        }
        // The root gets no attachment, so the second pass does not move it under another node. An
        // incoming node without parent is attached to the root.
        if (!isRootGroupUuid(info.uuid)) {
            const auto parent = incoming->getParent();
            attachments.emplace_back(
                node, parent ? parent->getNodeInfo().uuid : NodeInfo::Uuid(kRootGroupUuid));
        }
        stale.crossOff(node->getNodeInfo());
    });

    for (const auto& [node, parentUuid] : attachments) {
        // Each incoming node has been matched or created by now, so parents can be looked up by
        // uuid; a parent without uuid is not found, and its children go to the root.
        const auto parent = cache_->getByUuid(parentUuid);
        changeParent(parent ? parent : root_, node);
    }

    const NodeInfo unmanaged = unmanagedGroupInfo();
    stale.forEachLeft([&](const NodeInfo& record) {
        const auto node = cache_->find(record);
        if (!node) {
            // A record without uuid may rightly find nothing: the merge may have given its node a
            // uuid, and find matches names only among nodes without one.
            if (nodeHasUuid(record)) {
                logFormatted(reporting_, ReportingLevelDebug,
                             "GroupsManagerBase: group {} was not found during merge",
                             utils::wideToUtf8(record.name));
            }
            return;
        }
        if (!node->isGroup()) {
            if (isRemovable(node)) {
                deleteGroup(node);
            } else {
                changeParent(getUnmanagedGroup(), node);
                markRemoved(node);
            }
            return;
        }
        // The root is never dissolved (into itself), nor is "Unmanaged".
        if (node == root_ || node->getNodeInfo() == unmanaged) {
            return;
        }
        // getChildren returns a copy of the map, so moving the children away does not disturb the
        // loop. They go to the root before the group is detached, or they would leave the tree
        // with it.
        for (const auto& [key, child] : node->getChildren()) {
            changeParent(root_, child);
        }
        if (!node->getTenantUuid().value().is_nil()) {
            changeTenantUuid(node, {});
        }
        changeParent(nullptr, node);
    });

    commitRemovedMarks();
}

void GroupsManagerBase::changeParent(const std::shared_ptr<INode>& parent,
                                     const std::shared_ptr<INode>& node) {
    cache_->setParent(parent, node);
}

std::shared_ptr<INode> GroupsManagerBase::changeNodeInfo(const std::shared_ptr<INode>& node,
                                                         const NodeInfo& info) {
    return cache_->updateNodeInfo(node, info);
}

void GroupsManagerBase::changeLocationType(const std::shared_ptr<INode>& node, int locationType) {
    cache_->setLocationType(node, locationType);
}

void GroupsManagerBase::changeTenantUuid(const std::shared_ptr<INode>& node,
                                         const NodeInfo::Uuid& tenantUuid) {
    cache_->setTenantUuid(node, tenantUuid);
}

void GroupsManagerBase::deleteGroup(const std::shared_ptr<INode>& node) {
    // The cache's removeNode leaves the links alone, so the parent has to drop the child here, or
    // it would go on listing it.
    if (const auto parent = node->getParent()) {
        parent->removeChild(node);
    }
    cache_->removeNode(node);
}

// With this default no computer is removable, so a merge moves the computers missing from the
// incoming tree to the unmanaged group.
bool GroupsManagerBase::isRemovable(const std::shared_ptr<INode>&) {
    return false;
}

void GroupsManagerBase::markRemoved(const std::shared_ptr<INode>&) {}

void GroupsManagerBase::commitRemovedMarks() {}

std::shared_ptr<INode> GroupsManagerBase::createGroup(const NodeInfo& info, bool isGroup,
                                                      int locationType,
                                                      const NodeInfo::Uuid& tenantUuid,
                                                      EClientConnectionInfo connection) {
    ++createdGroupsCount_;
    da::GroupInfo group;
    group.name = utils::wideToUtf8(info.name);
    group.uuid = info.uuid;
    group.isClient = !isGroup;
    group.locationType = locationType;
    group.tenantUuid = tenantUuid;
    // Storing comes before caching because the node is indexed under group.id as it stands after
    // this call. If storing throws, no node is added to the cache.
    storeNewGroup(group, connection);
    return cache_->addNode(info, isGroup, group.id, locationType, tenantUuid);
}

std::shared_ptr<INode> GroupsManagerBase::getUnmanagedGroup() {
    const NodeInfo unmanaged = unmanagedGroupInfo();
    auto group = cache_->find(unmanaged);
    if (!group) {
        group = createGroup(unmanaged, true, 0, {}, EClientConnectionInfo::NotConnected);
        changeParent(root_, group);
    }
    return group;
}

std::shared_ptr<INode> GroupsManagerBase::updateNodeInfoIfChanged(
    const std::shared_ptr<INode>& node, const NodeInfo& info) {
    const NodeInfo current = node->getNodeInfo();
    // A node without uuid takes over a record that has one even if the name is the same. Otherwise
    // only a different, non-empty name counts, letter case included: "PC1" reported as "pc1" is a
    // rename.
    if (nodeHasUuid(current) || !nodeHasUuid(info)) {
        if (current.name == info.name || info.name.empty()) {
            return node;
        }
    }
    return changeNodeInfo(node, info);
}

void GroupsManagerBase::ensureRoot() {
    if (!root_) {
        root_ = createGroup(rootGroupInfo(), true, 0, {}, EClientConnectionInfo::NotConnected);
    }
}

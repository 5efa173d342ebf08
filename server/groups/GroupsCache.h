#pragma once
// The owner of every node of a computer-group tree, indexed by database id, uuid, name and
// tenant uuid. Every structural change of the tree (a new node, a move, a rename, a removal)
// goes through the cache, so that its indexes and the nodes' parent and children links agree.
//
// Thread safety: every operation may be called from any thread. One mutex guards the
// indexes and each structural change; the nodes' own mutexes are taken inside it, never the
// other way round. updateNodeInfo and removeNodesNotIn release it between their steps, so
// another caller may briefly miss the node they change. Names are matched as NodeInfo's
// equality matches them, under the global C++ locale the cache was created in.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/groups/INode.h"

class IGroupsCacheRead {
public:
    virtual ~IGroupsCacheRead() = default;

    virtual std::shared_ptr<INode> getById(int id) = 0;
    // Every node of that name, in the name index's order.
    virtual std::vector<std::shared_ptr<INode>> getAllByName(const NodeInfo& info) = 0;
    // Empty for the nil uuid.
    virtual std::shared_ptr<INode> getByUuid(const NodeInfo::Uuid& uuid) = 0;
    // The node of the record's uuid; failing that, the first node of the record's name that has
    // no uuid yet.
    virtual std::shared_ptr<INode> find(const NodeInfo& info) = 0;
    virtual std::shared_ptr<INode> getTenantRootByUuid(const NodeInfo::Uuid& tenantUuid) = 0;
};

class IGroupsCache : public IGroupsCacheRead {
public:
    // A new node without parent. A uuid or an id that another node has already stays with
    // that node in the uuid and id indexes.
    virtual std::shared_ptr<INode> addNode(const NodeInfo& info, bool isGroup, int id,
                                           int locationType, const NodeInfo::Uuid& tenantUuid) = 0;
    // Takes the node out of the indexes; its parent and children links stay as they are.
    virtual void removeNode(const std::shared_ptr<INode>& node) = 0;
    // Moves `child` under `parent` (empty detaches it). Both are nodes of this cache.
    virtual void setParent(const std::shared_ptr<INode>& parent,
                           const std::shared_ptr<INode>& child) = 0;
    virtual std::shared_ptr<INode> updateNodeInfo(const std::shared_ptr<INode>& node,
                                                  const NodeInfo& info) = 0;
    virtual void setLocationType(const std::shared_ptr<INode>& node, int locationType) = 0;
    virtual void setTenantUuid(const std::shared_ptr<INode>& node,
                               const NodeInfo::Uuid& tenantUuid) = 0;
    // Whether a node that has a uuid has exactly this name (letter case included).
    virtual bool containsName(const std::wstring& name) = 0;
    virtual bool isConsistent() = 0;
    // Removes every node whose id is not in `ids`; true when it removed any.
    virtual bool removeNodesNotIn(const std::set<int>& ids) = 0;
};

std::unique_ptr<IGroupsCache> createGroupsCache();

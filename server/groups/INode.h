#pragma once
// A node of the computer-group tree: a group, or a computer (always a leaf). Nodes are held
// by std::shared_ptr; parents own their children and children know their parent weakly, so
// a tree is freed from its root down.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/modinfo/MachineInfo.h"

// A node's identity: its name and its uuid. The uuid, when there is one, decides equality
// alone; without one the name, compared without regard to case. Its key (nodeKey) keys a node
// among its parent's children.
using NodeInfo = MachineInfo;

// The groups every tree knows. The root is recognised by its uuid alone and has no fixed
// name; "Unmanaged" holds the computers the console places nowhere (a merge never dissolves
// it); "Lost & Found" is reserved beside them.
inline constexpr boost::uuids::uuid kRootGroupUuid = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x01, 0, 0, 0, 0, 0, 0x01}};
inline constexpr std::wstring_view kLostAndFoundGroupName = L"Lost & Found";
inline constexpr boost::uuids::uuid kLostAndFoundGroupUuid = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x01, 0, 0, 0, 0, 0, 0x02}};
inline constexpr std::wstring_view kUnmanagedGroupName = L"Unmanaged";
inline constexpr boost::uuids::uuid kUnmanagedGroupUuid = {{0x0c, 0xa0, 0x61, 0x4c, 0xf6, 0xd2,
                                                            0x49, 0x48, 0xb7, 0x9c, 0x59, 0x7f,
                                                            0x9d, 0x8e, 0x45, 0x49}};

// The root record a manager creates: empty name, the root uuid.
NodeInfo rootGroupInfo();
NodeInfo unmanagedGroupInfo();
bool isRootGroupUuid(const NodeInfo::Uuid& uuid);

// A name folded as NodeInfo's equality folds it (the global C++ locale's upper case, then its
// lower case, so that ASCII names fold to their lower case): two names that the equality
// holds equal fold to one text, and the key and the groups cache's name index use it.
std::wstring foldNodeName(std::wstring_view name);

// The key of a node among its parent's children: with a uuid, the uuid's hash; without one,
// the std::hash of the folded name. Equal records have equal keys.
std::uint64_t nodeKey(const NodeInfo& info);

class INode {
public:
    using Children = std::unordered_map<std::uint64_t, std::shared_ptr<INode>>;

    virtual ~INode() = default;

    virtual const NodeInfo& getNodeInfo() const = 0;
    // The database id; 0 for nodes that have none.
    virtual int getId() const = 0;
    // Empty for the root and for detached nodes.
    virtual std::shared_ptr<INode> getParent() const = 0;
    // A copy, to be iterated without any lock held.
    virtual Children getChildren() const = 0;
    virtual int getLocationType() const = 0;
    // Erases every child entry that holds this very node.
    virtual void removeChild(const std::shared_ptr<INode>& child) = 0;
    virtual std::shared_ptr<INode> getTenantRoot() const = 0;
    // Nil when the node belongs to no tenant.
    virtual NodeInfo::Uuid getTenantUuid() const = 0;
    virtual bool isGroup() const = 0;
    // Location types 3, 4 and 7 are tenant locations.
    virtual bool isTenantLocation() const = 0;
    virtual std::uint64_t getKey() const;
};

// Calls `visitor` with `node`, then with each ancestor up to and including the root;
// nothing for an empty node.
void forEachAncestor(std::shared_ptr<INode> node,
                     const std::function<void(std::shared_ptr<INode>)>& visitor);

// The nodes of the tree below and including `node`, in pre-order: groups always, computers
// when `includeComputers`; the children (in their map's order) only when `recursive`.
std::vector<std::shared_ptr<INode>> collectNodes(const std::shared_ptr<INode>& node, bool recursive,
                                                 bool includeComputers);

inline bool isMachine(const INode& node) {
    return !node.isGroup();
}

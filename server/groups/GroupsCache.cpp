/*
 * Keeps the nodes of the group tree in four indexes, by name, uuid, id and tenant uuid, behind one
 * mutex. A node is taken out of the indexes through its current name, uuid and id, so it has to
 * leave them before its record changes. Lookups return shared pointers, which stay valid after the
 * lock is released and after the node is removed. A change of parent or tenant uuid refreshes the
 * tenant index last, when the node already has its new links and values.
 */
#include "server/groups/GroupsCache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <locale>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/functional/hash.hpp>

#include "server/groups/Node.h"

namespace {

// Orders names by their folded characters (foldNodeName's fold), so that the names one
// equivalence range holds are exactly those NodeInfo's equality holds equal. On ASCII names
// this is the order of ASCII case-folding comparison. The fold of the ASCII characters is
// looked up in a table made from the locale once: through the facet's two virtual calls per
// character a name lookup among 100,000 nodes took 22 us, with the table 4.7 us
// (bench/GroupsCacheBench.cpp, BM_GroupsCacheFindByName).
class GroupNameLess {
public:
    explicit GroupNameLess(const std::locale& locale)
        : ctype_(&std::use_facet<std::ctype<wchar_t>>(locale)) {
        for (std::size_t c = 0; c < asciiFold_.size(); ++c) {
            asciiFold_[c] = slowFold(static_cast<wchar_t>(c));
        }
    }

    // Two names are equivalent when neither sorts before the other: "PC1" and "pc1" both fold to
    // "pc1" and so share one range of the index.
    bool operator()(const std::wstring& first, const std::wstring& second) const {
        return std::lexicographical_compare(
            first.begin(), first.end(), second.begin(), second.end(),
            [this](wchar_t a, wchar_t b) { return fold(a) < fold(b); });
    }

private:
    wchar_t fold(wchar_t c) const {
        const auto code = static_cast<std::uint32_t>(c);
        return code < asciiFold_.size() ? asciiFold_[code] : slowFold(c);
    }
    // Going through the upper case first joins letters that differ in lower case but share a
    // capital, such as the two small sigmas in a locale that maps both to one.
    wchar_t slowFold(wchar_t c) const { return ctype_->tolower(ctype_->toupper(c)); }

    // The facet lives as long as the locale, which the cache keeps.
    const std::ctype<wchar_t>* ctype_;
    std::array<wchar_t, 128> asciiFold_{};
};

struct GroupUuidHash {
    std::size_t operator()(const NodeInfo::Uuid& uuid) const {
        return boost::hash<boost::uuids::uuid>()(uuid.value());
    }
};

bool hasUuid(const NodeInfo& info) {
    return !info.uuid.value().is_nil();
}

class GroupsCache final : public IGroupsCache {
public:
    GroupsCache() : byName_(GroupNameLess(locale_)) {
        byUuid_.max_load_factor(1.0f);
        byId_.max_load_factor(1.0f);
        byTenant_.max_load_factor(1.0f);
    }

    std::shared_ptr<INode> getById(int id) override {
        std::lock_guard lock(mutex_);
        const auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : it->second;
    }

    std::vector<std::shared_ptr<INode>> getAllByName(const NodeInfo& info) override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<INode>> nodes;
        // Equivalent keys of a multimap stay in the order of their insertion, so the node filed
        // first comes first; a rename files its node anew, behind the others.
        const auto [first, last] = byName_.equal_range(info.name);
        for (auto it = first; it != last; ++it) {
            nodes.push_back(it->second);
        }
        return nodes;
    }

    std::shared_ptr<INode> getByUuid(const NodeInfo::Uuid& uuid) override {
        if (uuid.value().is_nil()) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        const auto it = byUuid_.find(uuid);
        return it == byUuid_.end() ? nullptr : it->second;
    }

    std::shared_ptr<INode> find(const NodeInfo& info) override {
        std::lock_guard lock(mutex_);
        if (hasUuid(info)) {
            const auto it = byUuid_.find(info.uuid);
            if (it != byUuid_.end()) {
                return it->second;
            }
        }
        // A uuid that is not known falls through to the name, but a node that already has a
        // different uuid is passed over. For {PC1, U2} a node {PC1, U1} is no match, while {pc1,
        // nil} is, and the caller can then give it U2.
        const auto [first, last] = byName_.equal_range(info.name);
        for (auto it = first; it != last; ++it) {
            if (!hasUuid(it->second->getNodeInfo())) {
                return it->second;
            }
        }
        return nullptr;
    }

    std::shared_ptr<INode> getTenantRootByUuid(const NodeInfo::Uuid& tenantUuid) override {
        std::lock_guard lock(mutex_);
        const auto it = byTenant_.find(tenantUuid);
        return it == byTenant_.end() ? nullptr : it->second;
    }

    std::shared_ptr<INode> addNode(const NodeInfo& info, bool isGroup, int id, int locationType,
                                   const NodeInfo::Uuid& tenantUuid) override {
        auto node = std::make_shared<Node>(info, isGroup, id, locationType, tenantUuid);
        std::lock_guard lock(mutex_);
        index(node);
        return node;
    }

    void removeNode(const std::shared_ptr<INode>& node) override {
        if (!node) {
            return;
        }
        std::lock_guard lock(mutex_);
        unindex(node);
    }

    void setParent(const std::shared_ptr<INode>& parent,
                   const std::shared_ptr<INode>& child) override {
        const auto childNode = std::dynamic_pointer_cast<Node>(child);
        if (!childNode || child == parent) {
            // A node of its own would never reach a root.
            return;
        }
        // A parent that is not a Node casts to null, and the child is then detached as for an
        // empty parent.
        const auto parentNode = std::dynamic_pointer_cast<Node>(parent);
        std::lock_guard lock(mutex_);
        childNode->setParent(parentNode);
        if (parentNode) {
            parentNode->addChild(childNode);
        }
        reindexTenant(childNode);
    }

    std::shared_ptr<INode> updateNodeInfo(const std::shared_ptr<INode>& node,
                                          const NodeInfo& info) override {
        const auto cached = std::dynamic_pointer_cast<Node>(node);
        if (!cached) {
            return node;
        }
        // The old entries are found through the node's present name and uuid, so they go before
        // setNodeInfo. removeNode takes the mutex itself and std::mutex is not recursive, hence
        // the lock only afterwards.
        removeNode(cached);
        cached->setNodeInfo(info);
        std::lock_guard lock(mutex_);
        index(cached);
        return cached;
    }

    void setLocationType(const std::shared_ptr<INode>& node, int locationType) override {
        const auto cached = std::dynamic_pointer_cast<Node>(node);
        if (!cached) {
            return;
        }
        std::lock_guard lock(mutex_);
        cached->setLocationType(locationType);
    }

    void setTenantUuid(const std::shared_ptr<INode>& node,
                       const NodeInfo::Uuid& tenantUuid) override {
        std::lock_guard lock(mutex_);
        // The change is made on the node filed under this id, not on the pointer passed in; an id
        // that is not filed is ignored.
        const auto it = node ? byId_.find(node->getId()) : byId_.end();
        if (it == byId_.end()) {
            return;
        }
        const auto cached = std::dynamic_pointer_cast<Node>(it->second);
        const NodeInfo::Uuid old = cached->getTenantUuid();
        if (old == tenantUuid) {
            return;
        }
        // The old tenant's entry goes only if it leads to a node with this node's uuid. A node
        // below the tenant root must not take away the entry of the root itself.
        if (!old.value().is_nil()) {
            const auto root = byTenant_.find(old);
            if (root != byTenant_.end() &&
                root->second->getNodeInfo().uuid == cached->getNodeInfo().uuid) {
                byTenant_.erase(root);
            }
        }
        cached->setTenantUuid(tenantUuid);
        reindexTenant(cached);
    }

    bool containsName(const std::wstring& name) override {
        std::lock_guard lock(mutex_);
        // Every exactly equal name is in the name's equivalence range.
        const auto [first, last] = byName_.equal_range(name);
        for (auto it = first; it != last; ++it) {
            const NodeInfo& info = it->second->getNodeInfo();
            if (hasUuid(info) && info.name == name) {
                const auto byUuid = byUuid_.find(info.uuid);
                if (byUuid != byUuid_.end() && byUuid->second == it->second) {
                    return true;
                }
            }
        }
        return false;
    }

    bool isConsistent() override { return true; }

    bool removeNodesNotIn(const std::set<int>& ids) override {
        std::vector<std::shared_ptr<INode>> stale;
        {
            // The stale nodes are gathered first because removeNode locks the mutex again and
            // erases from byId_, which would invalidate the loop's iterator. With nodes 1, 2 and 3
            // and `ids` {1, 2}, node 3 goes and the result is true.
            std::lock_guard lock(mutex_);
            for (const auto& [id, node] : byId_) {
                if (ids.count(id) == 0) {
                    stale.push_back(node);
                }
            }
        }
        for (const auto& node : stale) {
            removeNode(node);
        }
        return !stale.empty();
    }

private:
    // With the mutex held.
    void index(const std::shared_ptr<INode>& node) {
        const NodeInfo& info = node->getNodeInfo();
        if (hasUuid(info)) {
            // try_emplace keeps an existing holder: if A has id 5 and B is added with id 5, byId_
            // still leads to A, while the name index lists both.
            byUuid_.try_emplace(info.uuid, node);
        }
        byName_.emplace(info.name, node);
        byId_.try_emplace(node->getId(), node);
        reindexTenant(node);
    }

    // With the mutex held. Index entries that another node holds (a second node of a uuid or
    // an id) stay with that node.
    void unindex(const std::shared_ptr<INode>& node) {
        const NodeInfo info = node->getNodeInfo();
        if (hasUuid(info)) {
            const auto it = byUuid_.find(info.uuid);
            if (it != byUuid_.end() && it->second == node) {
                byUuid_.erase(it);
            }
        }
        const auto [first, last] = byName_.equal_range(info.name);
        // Other nodes may share the name, so entries are compared by pointer; erase returns the
        // next iterator, as the erased one is no longer valid.
        for (auto it = first; it != last;) {
            it = it->second == node ? byName_.erase(it) : std::next(it);
        }
        const auto byId = byId_.find(node->getId());
        if (byId != byId_.end() && byId->second == node) {
            byId_.erase(byId);
        }
        const auto root = node->getTenantRoot();
        // Only a node that is its own tenant root can take the tenant's entry with it; removing a
        // node further down leaves the entry alone.
        if (root == node) {
            const auto tenant = byTenant_.find(root->getTenantUuid());
            if (tenant != byTenant_.end() && tenant->second == node) {
                byTenant_.erase(tenant);
            }
        }
    }

    // With the mutex held.
    void reindexTenant(const std::shared_ptr<INode>& node) {
        const auto root = node->getTenantRoot();
        if (!root) {
            return;
        }
        const NodeInfo::Uuid tenant = root->getTenantUuid();
        if (!tenant.value().is_nil()) {
            // Assignment replaces an earlier root of the tenant, so here the last one wins, unlike
            // in the uuid and id indexes.
            byTenant_[tenant] = root;
        }
    }

    // Must stay declared before byName_: members are initialised in declaration order, and
    // byName_'s comparator takes its facet from here.
    const std::locale locale_;
    std::mutex mutex_;
    std::multimap<std::wstring, std::shared_ptr<INode>, GroupNameLess> byName_;
    std::unordered_map<NodeInfo::Uuid, std::shared_ptr<INode>, GroupUuidHash> byUuid_;
    std::unordered_map<int, std::shared_ptr<INode>> byId_;
    // Nil is not stored as a key, so looking up a nil tenant uuid finds nothing.
    std::unordered_map<NodeInfo::Uuid, std::shared_ptr<INode>, GroupUuidHash> byTenant_;
};

}  // namespace

std::unique_ptr<IGroupsCache> createGroupsCache() {
    return std::make_unique<GroupsCache>();
}

#include "server/groups/InMemoryGroupsManagers.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/groups/GroupsCache.h"
#include "server/groups/GroupsManagerBase.h"

namespace {

class InMemoryGroupsManager : public GroupsManagerBase {
public:
    InMemoryGroupsManager(IReporting* reporting, IGroupsCache* cache, int firstId)
        : GroupsManagerBase(reporting, cache), nextId_(firstId) {}

protected:
    void storeNewGroup(da::GroupInfo& group, EClientConnectionInfo) override {
        group.id = nextId_++;
    }

private:
    int nextId_;
};

// The comma-separated fields of a value; adjacent commas make no empty field.
std::vector<std::wstring> splitMockGroupFields(const std::wstring& value) {
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(L',', start), value.size());
        if (comma > start) {
            fields.push_back(value.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return fields;
}

class VolatileGroupsManager final : public InMemoryGroupsManager {
public:
    VolatileGroupsManager(IReporting* reporting, const ConfigurationManager& config,
                          IGroupsCache* cache)
        : InMemoryGroupsManager(reporting, cache, 1), config_(config) {
        loadMockGroups(L"MockGroups", 0);
        if (!root_) {
            root_ = createGroup(rootGroupInfo(), true, 0, {}, EClientConnectionInfo::NotConnected);
        }
    }

private:
    std::vector<std::shared_ptr<INode>> loadMockGroups(const std::wstring& section, int depth) {
        std::vector<std::shared_ptr<INode>> nodes;
        for (const auto& [key, value] : config_.getSectionEntries(section)) {
            const auto fields = splitMockGroupFields(value);
            if (fields.size() < 3) {
                throw std::runtime_error("Wrong machine name syntax");
            }
            const int number = std::stoi(key);
            const bool isGroup = std::stoi(fields[1]) != 0;
            const int locationType = std::stoi(fields[2]);
            const NameWithUuid parts = parseNameWithUuid(fields[0], L':');
            if (!parts.name || !parts.uuid) {
                throw std::runtime_error("Wrong machine name syntax");
            }
            const NodeInfo info{*parts.name, *parts.uuid};
            if (cache_->find(info)) {
                throw std::runtime_error("Group " + formatNameWithUuidUtf8(info, L':') +
                                         " already exist");
            }
            auto node =
                createGroup(info, isGroup, locationType, {}, EClientConnectionInfo::NotConnected);
            if (isGroup) {
                for (const auto& child :
                     loadMockGroups(L"Group-" + std::to_wstring(number), depth + 1)) {
                    changeParent(node, child);
                }
                if (depth == 0) {
                    root_ = node;
                }
            }
            nodes.push_back(std::move(node));
        }
        return nodes;
    }

    const ConfigurationManager& config_;
};

class ListGroupsManager final : public InMemoryGroupsManager {
public:
    ListGroupsManager(IReporting* reporting, const std::vector<GroupListEntry>& groups,
                      const std::vector<ComputerListEntry>& computers, IGroupsCache* cache)
        : InMemoryGroupsManager(reporting, cache, 0) {
        std::vector<std::pair<std::shared_ptr<INode>, NodeInfo::Uuid>> parents;
        for (const auto& entry : groups) {
            if (isRootGroupUuid(entry.uuid)) {
                root_ = createGroup(rootGroupInfo(), true, entry.locationType, entry.tenantUuid,
                                    EClientConnectionInfo::NotConnected);
                continue;
            }
            if (entry.uuid.value().is_nil() && entry.name.empty()) {
                continue;
            }
            parents.emplace_back(
                createGroup(NodeInfo{entry.name, entry.uuid}, true, entry.locationType,
                            entry.tenantUuid, EClientConnectionInfo::NotConnected),
                entry.parentUuid);
        }
        if (!root_) {
            root_ = createGroup(rootGroupInfo(), true, 0, {}, EClientConnectionInfo::NotConnected);
        }
        for (const auto& entry : computers) {
            if (entry.uuid.value().is_nil() && entry.name.empty()) {
                continue;
            }
            parents.emplace_back(createGroup(NodeInfo{entry.name, entry.uuid}, false, 0, {},
                                             EClientConnectionInfo::NotConnected),
                                 entry.parentUuid);
        }
        for (const auto& [node, parentUuid] : parents) {
            const auto parent = cache_->getByUuid(parentUuid);
            cache_->setParent(parent ? parent : root_, node);
        }
    }
};

}  // namespace

std::unique_ptr<IGroupsManager> createVolatileGroupsManager(IReporting* reporting,
                                                            const ConfigurationManager& config,
                                                            IGroupsCache* cache) {
    return std::make_unique<VolatileGroupsManager>(reporting, config, cache);
}

std::unique_ptr<IGroupsManager> createListGroupsManager(
    IReporting* reporting, const std::vector<GroupListEntry>& groups,
    const std::vector<ComputerListEntry>& computers, IGroupsCache* cache) {
    return std::make_unique<ListGroupsManager>(reporting, groups, computers, cache);
}

#pragma once
// Groups managers whose tree lives in memory only, as the source of another manager's merge or
// as the tree of a set-up without database: one built from the configuration section
// "MockGroups", one from lists of groups and computers. New groups get the next id of the
// manager and are stored nowhere. Thread safety as GroupsManagerBase.
//
// "MockGroups" holds one entry per node, key N (a decimal number) and value
// "name:uuid,isGroup,locationType" (adjacent commas count as one; isGroup not 0 for a group);
// the children of group N are the entries of the section "Group-N", in the same form.

#include <memory>
#include <string>
#include <vector>

#include "server/groups/IGroupsManager.h"

class ConfigurationManager;
class IGroupsCache;
class IReporting;

struct GroupListEntry {
    std::wstring name;
    NodeInfo::Uuid uuid;
    // A uuid no listed group has, and the nil uuid, put the group under the root.
    NodeInfo::Uuid parentUuid;
    int locationType = 0;
    NodeInfo::Uuid tenantUuid;
};

struct ComputerListEntry {
    std::wstring name;
    NodeInfo::Uuid uuid;
    NodeInfo::Uuid parentUuid;
};

// Ids from 1 in creation order; an empty section gives the root alone. Throws
// std::runtime_error "Wrong machine name syntax" for a value without name, uuid or any of its
// three fields, "Group <name:uuid> already exist" for a node met twice, and the standard
// conversion errors for a number that does not read.
std::unique_ptr<IGroupsManager> createVolatileGroupsManager(IReporting* reporting,
                                                            const ConfigurationManager& config,
                                                            IGroupsCache* cache);

// Ids from 0 in creation order: the groups in list order (the root where the entry with the
// root uuid stands, else after them), then the computers. Entries without name and uuid are
// skipped.
std::unique_ptr<IGroupsManager> createListGroupsManager(
    IReporting* reporting, const std::vector<GroupListEntry>& groups,
    const std::vector<ComputerListEntry>& computers, IGroupsCache* cache);

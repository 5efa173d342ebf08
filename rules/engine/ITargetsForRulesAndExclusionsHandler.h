#pragma once
// The target groups of rules and exclusions, as the server keeps them: a rule family or an
// exclusion applies only to computers in one of its target groups or below one. The lists
// are keyed by rule family id and by exclusion id and hold group ids of the computer-group
// tree. Implementations answer from any thread; a list read is a copy, so a later update
// never changes what a caller already holds.

#include <memory>
#include <vector>

#include "server/groups/INode.h"

class ITargetsForRulesAndExclusionsHandler {
public:
    virtual ~ITargetsForRulesAndExclusionsHandler() = default;

    // Replaces both tables with the database's; false when either could not be read, in
    // which case that table (and, when the rules failed, both) keeps its old content.
    virtual bool reloadAll() = 0;
    // Empty when the family or exclusion has no entry.
    virtual std::vector<int> getRuleTargets(int familyId) = 0;
    virtual std::vector<int> getExclusionTargets(int exclusionId) = 0;
    // The uuids of the target groups the groups manager knows, in list order.
    virtual std::vector<NodeInfo::Uuid> getRuleTargetUuids(int familyId) = 0;
    virtual std::vector<NodeInfo::Uuid> getExclusionTargetUuids(int exclusionId) = 0;
    // The ids of the groups the uuids name; `fallback` when none of them names a group.
    virtual std::vector<int> toGroupIds(const std::vector<NodeInfo::Uuid>& uuids,
                                        const std::vector<int>& fallback) = 0;
    virtual void updateRuleTargets(int familyId, const std::vector<int>& groupIds) = 0;
    virtual void updateExclusionTargets(int exclusionId, const std::vector<int>& groupIds) = 0;
};

// The group id of `node`, then those of its parents up to the root; empty without a node.
std::vector<int> getNodeChain(const std::shared_ptr<INode>& node);

// Whether the family's (or exclusion's) target list names a group of `nodeChain`; never when
// either is empty, so a rule aimed nowhere applies nowhere.
bool isRuleTargeted(ITargetsForRulesAndExclusionsHandler& targets,
                    const std::vector<int>& nodeChain, int familyId);
bool isExclusionTargeted(ITargetsForRulesAndExclusionsHandler& targets,
                         const std::vector<int>& nodeChain, int exclusionId);

#pragma once
// The agent's own groups manager as the control channel reaches it: it names the computer's
// groups and tags for every status request and takes the server's new ones. Only these two
// operations are declared here; the manager itself comes with the rules host.
//
// Any thread may call; the manager guards its own state.

#include "rules/host/ComputerInfo.h"

class RulesEvaluationDummyGroupsManager {
public:
    virtual ~RulesEvaluationDummyGroupsManager() = default;
    // Throws std::runtime_error ("Could not find the group") while the computer's group is
    // unknown.
    virtual ComputerInfo getComputerInfo() = 0;
    // Makes the groups and tags the computer's; with `persist` it first stores them in
    // Agent.ComputerGroups and Agent.ComputerTags of the policy unit.
    virtual void update(const ComputerInfo& info, bool persist) = 0;
};

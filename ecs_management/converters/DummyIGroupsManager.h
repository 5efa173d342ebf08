#pragma once
// The groups manager of the self-contained ECS converter, which has no groups database: one
// computer, "DummyHost.DummyDomain.local" with the nil uuid and no group above it, under a
// root "All" (00000000-0000-0000-7001-000000000001) that it is not attached to. Every lookup
// of a node answers the computer, so the records' group path falls back to ["All"].
//
// One instance for the whole program, built on first use; it never changes afterwards, so any
// thread may read it.

#include <cstdint>
#include <memory>
#include <vector>

#include "server/groups/IGroupsManager.h"

class DummyIGroupsManager final : public IGroupsManager {
public:
    static DummyIGroupsManager& instance();

    std::shared_ptr<INode> getRoot() override;
    std::shared_ptr<INode> getGroupById(int) override { return computer_; }
    std::shared_ptr<INode> getGroupByUuid(const NodeInfo::Uuid&) override { return computer_; }
    std::vector<std::shared_ptr<INode>> getMachines(const NodeInfo&) override { return {}; }
    void merge(IGroupsManager&, bool) override {}
    std::uint64_t getCreatedGroupsCount() override { return 0; }
    std::shared_ptr<INode> getMachine(const NodeInfo&, EClientConnectionInfo) override {
        return computer_;
    }
    // Its one chain never changes.
    std::optional<std::uint64_t> changeGeneration() const override { return 0; }

private:
    DummyIGroupsManager();

    const std::shared_ptr<INode> computer_;
};

// The identity the self-contained converter gives its records' host.
MachineInfo dummyEcsMachineIdentity();

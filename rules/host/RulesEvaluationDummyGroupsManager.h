#pragma once
// The agent's groups manager: it knows exactly one computer, the agent's own, with the chain
// of groups above it and its tags as the server last sent them. Every lookup answers that
// computer, whatever it is asked for.
//
// The groups and tags survive a restart in Agent.ComputerGroups and Agent.ComputerTags of
// the policy unit, each the elements of a JSON array of strings without the brackets; a
// value that does not parse is taken as the empty list. Tags are kept lower-cased, without
// duplicates.
//
// Any thread may call. `update` builds the new node chain and tag set outside the lock and
// swaps them in under it; nodes handed out earlier stay valid through shared ownership. A
// chain never changes once built, so `update` is the only change the change generation has to
// follow; the lookups are final so that no subclass answers around it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "rules/host/ComputerInfo.h"
#include "server/GroupMachineInfo.h"
#include "server/groups/IGroupsManager.h"

class ConfigurationManager;
class IMachineStateManager;

class RulesEvaluationDummyGroupsManager : public IGroupsManager {
public:
    using OsVersionReader = std::function<machine_data::OsVersion()>;

    // Both pointers are borrowed and must outlive the manager. Reads and applies the
    // configured groups and tags, without writing them back.
    RulesEvaluationDummyGroupsManager(
        ConfigurationManager* configuration, IMachineStateManager* machineStateManager,
        const OsVersionReader& readOsVersion = machine_data::readOsVersion);
    ~RulesEvaluationDummyGroupsManager() override;

    // Makes the groups and tags the computer's; with `persist` it first stores them in the
    // policy unit (nothing is stored without one, and a refused write is not reported).
    virtual void update(const ComputerInfo& info, bool persist);
    // The computer's groups and tags: ComputerInfo::fromIGroupsManager for machine 0.
    virtual ComputerInfo getComputerInfo();

    std::shared_ptr<INode> getRoot() final;
    std::shared_ptr<INode> getGroupById(int id) final;
    std::shared_ptr<INode> getGroupByUuid(const NodeInfo::Uuid& uuid) final;
    std::vector<std::shared_ptr<INode>> getMachines(const NodeInfo& info) final;
    std::optional<da::GroupMachineInfo> getMachineData(int id) override;
    void setMachineData(int id, const da::GroupMachineInfo& data) override;
    std::optional<std::set<std::wstring>> getComputerTags(int id) override;
    void merge(IGroupsManager& source, bool renameComputers) override;
    std::uint64_t getCreatedGroupsCount() override;
    void synchronize() override;
    std::shared_ptr<INode> getMachine(const NodeInfo& info, EClientConnectionInfo connection) final;
    // Advanced by every `update`, after its chain is swapped in.
    std::optional<std::uint64_t> changeGeneration() const final;

protected:
    // For test doubles of the control channel that override every call they receive.
    RulesEvaluationDummyGroupsManager() = default;

private:
    std::shared_ptr<INode> computerNode();

    ConfigurationManager* configuration_ = nullptr;
    IMachineStateManager* machineStateManager_ = nullptr;
    std::mutex mutex_;
    std::shared_ptr<INode> computerNode_;
    // Advanced under mutex_ after the swap: a reader that read it before a lookup has seen the
    // chain of that generation or a later one.
    std::atomic<std::uint64_t> generation_{0};
    std::set<std::wstring> tags_;
    da::GroupMachineInfo machineInfo_;
};

#pragma once
// Keeps the console policy's latest block list and pushes it to the endpoint product from
// the periodic task "ApplyBlockedEntitiesTask": every ten minutes while the product does not
// hold the latest list, and one second after a list that changed.
//
// A push resets the product's blacklist and adds every applied entry again, so a failed push
// only leaves the list marked for the next run, which starts over. The mutex guards the
// stored list, its stamp and the dirty mark only; no endpoint call is made under it, so a
// policy that arrives during a push waits for nothing and is pushed by the next run.
//
// The blacklist goes to the endpoint product through the client the manager is made with;
// kills go to the kill client the start-up hands over later (the kill adapter, which kills
// through the event-collection library), never to the product client, whose kills only
// report success. Until there is a kill client no kill is asked for, and each blocked hash
// logs that its kill failed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"

class ConfigurationManager;
class IEndpointClient;
class IPeriodicScheduler;
class IReporting;

namespace riri {

class BlockedEntitiesManager : public IBlockedEntitiesManager {
public:
    static constexpr const char* kTaskName = "ApplyBlockedEntitiesTask";

    // All borrowed; they outlive the manager.
    BlockedEntitiesManager(IEndpointClient* endpointClient, IPeriodicScheduler* scheduler,
                           IReporting* reporting);
    ~BlockedEntitiesManager() override;

    bool applyPolicy(const BlockedEntitiesPolicy& policy) override;
    bool isEnabled() override { return true; }
    // Adds the task (first run now) unless the scheduler has it already. Scheduler errors
    // pass to the caller.
    void start() override;
    void stop() override;
    void setKillClient(IEndpointClient* killClient) override { killClient_.store(killClient); }

    // One push of the stored list when the product does not hold it yet; the task's body.
    void synchronize();

private:
    struct BlockList;

    IEndpointClient* endpointClient_;
    std::atomic<IEndpointClient*> killClient_{nullptr};
    IPeriodicScheduler* scheduler_;
    IReporting* reporting_;
    std::mutex mutex_;
    bool dirty_ = false;
    std::unique_ptr<BlockList> stored_;
    // Counts the stored list's changes: a push clears the dirty mark only for the list it
    // pushed, which a wall-clock stamp could not tell from a newer one of the same instant.
    std::uint64_t generation_ = 0;
    std::atomic<bool> started_{false};
};

// Accepts every policy and does nothing: the console's block list is not pushed.
class DisabledBlockedEntities : public IBlockedEntitiesManager {
public:
    bool applyPolicy(const BlockedEntitiesPolicy&) override { return true; }
    bool isEnabled() override { return false; }
    void start() override {}
    void stop() override {}
    void setKillClient(IEndpointClient*) override {}
};

// A BlockedEntitiesManager when Agent.RiriBlockedEntitiesEnabled is set, otherwise a
// DisabledBlockedEntities.
std::unique_ptr<IBlockedEntitiesManager> createBlockedEntitiesManager(
    ConfigurationManager* configuration, IEndpointClient* endpointClient,
    IPeriodicScheduler* scheduler, IReporting* reporting);

}  // namespace riri

#pragma once
// The server's remediation commands on the control channel ("banHashes", "killProcess",
// "submitToSandvex", "sync") and the endpoint product's kill requests over the local IPC.
//
// One `Remediations` owns a handler per command; each handler is both a control-channel
// handler and an IPC request processor. Control commands run on the channel threads (one per
// channel, so one handler may be called from several threads at once); the IPC kill request
// only queues the kill on the shared thread pool. Every pointer given to the component is
// borrowed and outlives it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/control/ControlCheckerInterfaces.h"
#include "endpoint/IRequestProcessor.h"

class IEndpointClient;
class IEventsConsumer;
class IReporting;
class UniqueModuleIdentifier;
template <typename Tag>
class TaggedThreadPoolTask;
template <typename Task>
class SimpleTasksQueue;
template <typename Tag, typename Task, template <typename> class Queue>
class ThreadPool;

namespace riri {
class IBlockedEntitiesManager;
}

namespace remediations {

using SharedThreadPool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;

class IRemediation : public IControlCheckerSubscriber, public IRequestProcessor {};

// A command handler. By default it adds no request fields, answers IPC requests empty and
// serves no IPC request kind.
class IClientRemediationHandler : public IControlCheckerHandler, public IRequestProcessor {
public:
    void addRequestFields(ISerializer*) override {}
    std::string process(NorvIpcServerBase*, ipc_requests::Request) override { return {}; }
    void attach(NorvIpcServerBase*) override {}
    void detach(NorvIpcServerBase*) override {}
};

// One element of a "banHashes" command.
struct BanHashEntry {
    std::int64_t id = 0;
    std::string sha1;
    std::string sha256;
    bool blocked = false;
    bool shouldClean = false;
    // The blacklist change id sent to the endpoint product with this hash.
    std::int64_t changeId = 0;
};

// The identifier of a SHA-1 text of 40 hexadecimal digits and a SHA-256 text of 64 or none.
// Any other length, or a character that is no digit, throws std::runtime_error.
UniqueModuleIdentifier decodeModuleIdentifier(const std::string& sha1, const std::string& sha256);

class BanHashes : public IClientRemediationHandler {
public:
    static constexpr const char* handlerName = "banHashes";

    BanHashes(IReporting* reporting, IEndpointClient* endpointClient,
              riri::IBlockedEntitiesManager* blockedEntities);
    // "banHashVersion": the endpoint product's current change id. Throws ControlCheckerError
    // when it cannot be read, which fails the control request.
    void addRequestFields(ISerializer* serializer) override;
    // Ignored while the console's block list is in charge. Every element is read before any
    // is applied; a failure while applying stops at that entry and throws ControlCheckerError.
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override { return name == handlerName; }

    std::int64_t currentBanHashVersion();

private:
    IReporting* reporting_;
    IEndpointClient* endpointClient_;
    riri::IBlockedEntitiesManager* blockedEntities_;
    // Set while the version has not been logged yet; channel threads race for it.
    std::atomic<bool> firstReport_{true};
};

class KillProcess : public IClientRemediationHandler {
public:
    // How long an IPC kill request waits for room in the pool: as long as the endpoint
    // product waits for the IPC reply. The wait holds the IPC run loop, so it must be bounded.
    static constexpr int kQueueWaitSeconds = 3;

    KillProcess(IReporting* reporting, IEndpointClient* endpointClient, SharedThreadPool* pool);
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override { return name == "killProcess"; }
    // Queues the kill and answers empty at once.
    std::string process(NorvIpcServerBase* server, ipc_requests::Request request) override;
    void attach(NorvIpcServerBase* server) override;
    void detach(NorvIpcServerBase* server) override;

private:
    IReporting* reporting_;
    IEndpointClient* endpointClient_;
    SharedThreadPool* pool_;
};

class SyncForce : public IClientRemediationHandler {
public:
    SyncForce(IReporting* reporting, IEventsConsumer* consumer);
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override { return name == "sync"; }

private:
    IReporting* reporting_;
    IEventsConsumer* consumer_;
};

class SubmitToSandvex : public IClientRemediationHandler {
public:
    SubmitToSandvex(IReporting* reporting, IEndpointClient* endpointClient,
                    IEventsConsumer* consumer);
    void handleResponse(const std::string& name, const JsonObject* arguments,
                        const IControlCheckerChannel* channel) override;
    bool canHandle(const std::string& name) override { return name == "submitToSandvex"; }

private:
    IReporting* reporting_;
    IEndpointClient* endpointClient_;
    IEventsConsumer* consumer_;
};

class Remediations : public IRemediation {
public:
    Remediations(IReporting* reporting, IEndpointClient* endpointClient, IEventsConsumer* consumer,
                 SharedThreadPool* pool, riri::IBlockedEntitiesManager* blockedEntities);
    // Destroys the handlers from the last to the first.
    ~Remediations() override;

    void subscribe(ControlChecker& checker) override;
    std::string process(NorvIpcServerBase*, ipc_requests::Request) override { return {}; }
    void attach(NorvIpcServerBase* server) override;
    void detach(NorvIpcServerBase* server) override;

private:
    std::vector<std::unique_ptr<IClientRemediationHandler>> handlers_;
};

std::unique_ptr<IRemediation> createRemediations(IReporting* reporting,
                                                 IEndpointClient* endpointClient,
                                                 IEventsConsumer* consumer, SharedThreadPool* pool,
                                                 riri::IBlockedEntitiesManager* blockedEntities);

}  // namespace remediations

#pragma once
// The machine's state as the endpoint product and its console see it: the machine UUID the
// product's management agent sends (or, failing that, one derived from the machine), the
// computer name, the 16-bit component mask with its XML and JSON status reports, the
// configuration export, and the console policy, which is merged with the administrator's
// through the configuration engine when there is one, applied to the settings and then told
// to the listeners on the shared pool.
//
// It serves the IPC requests SetAgentUuid, SetPolicy, GetXmlStatus, GetJsonStatus and
// ExportConfiguration once attached to a server.
//
// Thread safety: every operation may be called from any thread. One mutex serialises
// policy application, UUID reception, the report builders, the mask and the listener set.
// It is never held while the server pushes a status (which calls back into
// getJsonStatus) nor while a listener runs. Collaborators are borrowed and must outlive the
// manager; listeners must stay alive until the pool has stopped.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/uuid/uuid.hpp>

#include "endpoint/IMachineStateManager.h"
#include "endpoint/IRequestProcessor.h"
#include "endpoint/policy/ConsolePolicyApplication.h"

class ConfigurationManager;
class CredentialsStore;
class IEndpointClient;
class INorvModulesFramework;
class IReporting;
class ISerializer;
class NorvIpcServerBase;

namespace riri {
class IBlockedEntitiesManager;
}

class EndpointAssistedMachineStateManager : public IMachineStateManager, public IRequestProcessor {
public:
    // Components that work at start.
    static constexpr std::uint16_t kInitialComponentStatus = 0x34D;

    // `configuration`, `modules` and `blockedEntities` may be null: without a configuration
    // no policy is applied; without modules there is no configuration engine.
    // `uuidWaitMicroseconds` bounds how long getMachineUuid waits for the product's UUID
    // while a server is attached.
    EndpointAssistedMachineStateManager(IReporting& reporting, ConfigurationManager* configuration,
                                        std::shared_ptr<INorvModulesFramework> modules,
                                        IEndpointClient& endpointClient,
                                        ce_policy::PolicyThreadPool& threadPool,
                                        riri::IBlockedEntitiesManager* blockedEntities,
                                        std::uint64_t uuidWaitMicroseconds);
    ~EndpointAssistedMachineStateManager() override;

    // IMachineStateManager
    void setComponentStatus(std::uint16_t components, bool on) override;
    void updateComponentStatus(std::uint16_t set, std::uint16_t clear) override;
    void addListener(IPolicyChangeListener* listener) override;
    void removeListener(IPolicyChangeListener* listener) override;
    boost::uuids::uuid getMachineUuid() override;
    MachineInfo getMachineInfo() override;

    // IRequestProcessor: kinds 0, 1, 2, 3 and 5; any other kind ends in the server's
    // checkResult(259), a failed action in checkResult(258).
    std::string process(NorvIpcServerBase* server, ipc_requests::Request request) override;
    void attach(NorvIpcServerBase* server) override;
    void detach(NorvIpcServerBase* server) override;

    // False, with the cached UUID kept, for text that is not a UUID.
    bool setAgentUuid(std::string_view uuidText);
    // The policy text as the product sent it (base64), or empty to apply only the stored
    // administrator policy. False without configuration or when applying threw.
    bool setPolicy(std::string_view policy);
    bool reapplyPolicy() { return setPolicy({}); }

    std::string getXmlStatus();
    std::string getJsonStatus();
    std::string exportConfiguration();
    std::uint16_t getComponentStatus();

private:
    std::string getAdminPolicy();
    void normalizeInstallerPolicy();
    boost::uuids::uuid deriveMachineUuid();
    void notifyComponentsChanged(NorvIpcServerBase* server, std::uint16_t oldMask,
                                 std::uint16_t newMask);
    void changeComponentStatus(std::uint16_t newMaskSet, std::uint16_t clear);
    std::optional<ce_policy::AgentPolicy> policyFromEngine(const std::string& admin,
                                                           std::string_view policy);

    IReporting& reporting_;
    NorvIpcServerBase* server_ = nullptr;
    ConfigurationManager* configuration_;
    std::shared_ptr<INorvModulesFramework> modules_;
    IEndpointClient& endpointClient_;
    std::shared_ptr<CredentialsStore> credentials_;
    riri::IBlockedEntitiesManager* blockedEntities_;
    std::uint64_t uuidWaitMicroseconds_;
    std::mutex mutex_;
    std::condition_variable uuidArrived_;
    std::optional<boost::uuids::uuid> machineUuid_;
    std::wstring computerName_;
    std::uint16_t components_ = kInitialComponentStatus;
    std::unordered_set<IPolicyChangeListener*> listeners_;
    ce_policy::PolicyThreadPool& threadPool_;
};

#include "endpoint/policy/EndpointAssistedMachineStateManager.h"

#include <stdexcept>

#include "certificates/CredentialsStore.h"
#include "modules/ConfengExports.h"

EndpointAssistedMachineStateManager::EndpointAssistedMachineStateManager(
    IReporting& reporting, ConfigurationManager* configuration,
    std::shared_ptr<INorvModulesFramework> modules, IEndpointClient& endpointClient,
    ce_policy::PolicyThreadPool& threadPool, riri::IBlockedEntitiesManager* blockedEntities,
    std::uint64_t uuidWaitMicroseconds)
    : reporting_(reporting),
      configuration_(configuration),
      modules_(std::move(modules)),
      endpointClient_(endpointClient),
      credentials_(getCredentialsStore()),
      blockedEntities_(blockedEntities),
      uuidWaitMicroseconds_(uuidWaitMicroseconds),
      threadPool_(threadPool) {}

EndpointAssistedMachineStateManager::~EndpointAssistedMachineStateManager() = default;

void EndpointAssistedMachineStateManager::setComponentStatus(std::uint16_t, bool) {}
void EndpointAssistedMachineStateManager::updateComponentStatus(std::uint16_t, std::uint16_t) {}
void EndpointAssistedMachineStateManager::addListener(IPolicyChangeListener*) {}
void EndpointAssistedMachineStateManager::removeListener(IPolicyChangeListener*) {}
boost::uuids::uuid EndpointAssistedMachineStateManager::getMachineUuid() {
    return {};
}
MachineInfo EndpointAssistedMachineStateManager::getMachineInfo() {
    return {};
}
std::string EndpointAssistedMachineStateManager::process(NorvIpcServerBase*,
                                                         ipc_requests::Request) {
    throw std::logic_error("not yet");
}
void EndpointAssistedMachineStateManager::attach(NorvIpcServerBase*) {}
void EndpointAssistedMachineStateManager::detach(NorvIpcServerBase*) {}
bool EndpointAssistedMachineStateManager::setAgentUuid(std::string_view) {
    return false;
}
bool EndpointAssistedMachineStateManager::setPolicy(std::string_view) {
    return true;
}
std::string EndpointAssistedMachineStateManager::getXmlStatus() {
    return {};
}
std::string EndpointAssistedMachineStateManager::getJsonStatus() {
    return {};
}
std::string EndpointAssistedMachineStateManager::exportConfiguration() {
    return {};
}
std::uint16_t EndpointAssistedMachineStateManager::getComponentStatus() {
    return components_;
}

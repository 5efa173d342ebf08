#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"

#include <algorithm>

#include "ETWMonitorCommon/acquisition/HipsMethods.h"

IEndpointClient::KillProcessResult EndpointClientToHipsKillAdapter::killProcess(
    std::uint32_t pid, const UniqueModuleIdentifier& id) {
    if (isRefusedKillRequest(pid, id)) {
        return KillProcessResult::SystemProcess;
    }
    bool killed = false;
    if (id.sha1().isValid()) {
        hips::Sha1 sha1{};
        const auto& bytes = id.sha1().buffer();
        std::copy_n(bytes.data(), sha1.size(), sha1.begin());
        killed = pid != 0 ? hips_->kill_by_pid_and_hash(static_cast<std::int32_t>(pid), sha1)
                          : hips_->kill_by_hash(sha1);
    } else {
        killed = hips_->kill_by_pid(static_cast<std::int32_t>(pid));
    }
    return killed ? KillProcessResult::Killed : KillProcessResult::GenericError;
}

void EndpointClientToHipsKillAdapter::reportHvAgentEnabled() {
    endpointClient_->reportHvAgentEnabled();
}

void EndpointClientToHipsKillAdapter::reportHvAgentDisabled() {
    endpointClient_->reportHvAgentDisabled();
}

void EndpointClientToHipsKillAdapter::disableHvAgentSelfProtection() {
    endpointClient_->disableHvAgentSelfProtection();
}

void EndpointClientToHipsKillAdapter::enableHvAgentSelfProtection() {
    endpointClient_->enableHvAgentSelfProtection();
}

void EndpointClientToHipsKillAdapter::registerPlugin(std::uint32_t pluginId) {
    endpointClient_->registerPlugin(pluginId);
}

void EndpointClientToHipsKillAdapter::unregisterPlugin(std::uint32_t pluginId) {
    endpointClient_->unregisterPlugin(pluginId);
}

std::int64_t EndpointClientToHipsKillAdapter::getLastBlacklistChange() {
    return endpointClient_->getLastBlacklistChange();
}

void EndpointClientToHipsKillAdapter::addFileHashToBlacklist(const UniqueModuleIdentifier& id,
                                                             std::int64_t changeId) {
    endpointClient_->addFileHashToBlacklist(id, changeId);
}

void EndpointClientToHipsKillAdapter::removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                                                  std::int64_t changeId) {
    endpointClient_->removeFileHashFromBlacklist(id, changeId);
}

void EndpointClientToHipsKillAdapter::addFileHashToBlacklistAndClean(
    const UniqueModuleIdentifier& id, std::int64_t changeId) {
    endpointClient_->addFileHashToBlacklistAndClean(id, changeId);
}

void EndpointClientToHipsKillAdapter::setAdditionalConfigFlags(std::uint32_t flags) {
    endpointClient_->setAdditionalConfigFlags(flags);
}

AdditionalConfigFlags EndpointClientToHipsKillAdapter::getAdditionalConfigFlags() {
    return endpointClient_->getAdditionalConfigFlags();
}

void EndpointClientToHipsKillAdapter::invalidateMetadataCache(const UniqueModuleIdentifier& id) {
    endpointClient_->invalidateMetadataCache(id);
}

std::vector<FidVid> EndpointClientToHipsKillAdapter::getFileIds(const UniqueModuleIdentifier& id) {
    return endpointClient_->getFileIds(id);
}

void EndpointClientToHipsKillAdapter::extractMetadataFromFile(const char* path,
                                                              std::size_t length) {
    endpointClient_->extractMetadataFromFile(path, length);
}

void EndpointClientToHipsKillAdapter::openFileWithHash(const UniqueModuleIdentifier& id,
                                                       const std::string& targetPath,
                                                       const std::wstring& pathHint,
                                                       bool& encoded) {
    endpointClient_->openFileWithHash(id, targetPath, pathHint, encoded);
}

std::vector<UniqueModuleIdentifier> EndpointClientToHipsKillAdapter::getFileHashes(
    const std::vector<std::wstring>& paths) {
    return endpointClient_->getFileHashes(paths);
}

bool EndpointClientToHipsKillAdapter::isPathExcluded(const std::wstring& path) {
    return endpointClient_->isPathExcluded(path);
}

bool EndpointClientToHipsKillAdapter::submitFileToSdx(const UniqueModuleIdentifier& id,
                                                      const std::wstring& commandLine,
                                                      bool fromRule) {
    return endpointClient_->submitFileToSdx(id, commandLine, fromRule);
}

FileHashType EndpointClientToHipsKillAdapter::getFileHashType() {
    return endpointClient_->getFileHashType();
}

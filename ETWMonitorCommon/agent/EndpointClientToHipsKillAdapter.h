#pragma once
// The endpoint client that the rules host and the remediations are given: every request goes
// to the real endpoint client unchanged, except kills, which this platform carries out with
// the event-collection library's own kill functions.
//
// Three operations keep the interface's own bodies: the blacklist reset and the whole-cache
// invalidation reach the client through the adapter's forwarding of the operations they call,
// and isValid answers true without asking it.
//
// Kill results: SystemProcess for the requests every client refuses (pid 1, or "every process"
// of an identifier without a non-zero hash), Killed when the library reported success,
// GenericError when it reported failure. A SHA-1, whatever its value, selects the kill by hash
// (with the pid when there is one); a SHA-256 is not passed to the library, so a request with
// only a SHA-256 and pid 0 reaches the kill by pid with 0, which the library refuses.
//
// Neither pointer is owned; both must outlive the adapter. It keeps no state, so the rules
// host's and the remediations' threads may call it at once, as far as the wrapped client and
// the library allow.

#include "endpoint/IEndpointClient.h"

namespace hips {
class HipsMethods;
}

class EndpointClientToHipsKillAdapter final : public IEndpointClient {
public:
    EndpointClientToHipsKillAdapter(IEndpointClient* endpointClient, hips::HipsMethods* hips)
        : endpointClient_(endpointClient), hips_(hips) {}

    using IEndpointClient::killProcess;
    KillProcessResult killProcess(std::uint32_t pid, const UniqueModuleIdentifier& id) override;

    void reportHvAgentEnabled() override;
    void reportHvAgentDisabled() override;
    void disableHvAgentSelfProtection() override;
    void enableHvAgentSelfProtection() override;
    void registerPlugin(std::uint32_t pluginId) override;
    void unregisterPlugin(std::uint32_t pluginId) override;
    std::int64_t getLastBlacklistChange() override;
    void addFileHashToBlacklist(const UniqueModuleIdentifier& id, std::int64_t changeId) override;
    void removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                     std::int64_t changeId) override;
    void addFileHashToBlacklistAndClean(const UniqueModuleIdentifier& id,
                                        std::int64_t changeId) override;
    void setAdditionalConfigFlags(std::uint32_t flags) override;
    AdditionalConfigFlags getAdditionalConfigFlags() override;
    using IEndpointClient::invalidateMetadataCache;
    void invalidateMetadataCache(const UniqueModuleIdentifier& id) override;
    std::vector<FidVid> getFileIds(const UniqueModuleIdentifier& id) override;
    void extractMetadataFromFile(const char* path, std::size_t length) override;
    void openFileWithHash(const UniqueModuleIdentifier& id, const std::string& targetPath,
                          const std::wstring& pathHint, bool& encoded) override;
    std::vector<UniqueModuleIdentifier> getFileHashes(
        const std::vector<std::wstring>& paths) override;
    bool isPathExcluded(const std::wstring& path) override;
    bool submitFileToSdx(const UniqueModuleIdentifier& id, const std::wstring& commandLine,
                         bool fromRule) override;
    FileHashType getFileHashType() override;

private:
    IEndpointClient* endpointClient_;
    hips::HipsMethods* hips_;
};

#pragma once
// The endpoint client over the protocol-buffer IPC with the product's connector daemon: each
// operation the daemon supports is one request envelope, sent through the connection's
// synchronous request, whose paired reply is checked here. The others are answered locally
// (killProcess answers Killed and kills nothing: the start-up's kill adapter kills).
//
// Refusals become AndvarError: the reply's code when it is 3000 or more, 7010 for a reply of
// another kind, 5000 for a login answered with neither OK nor ERROR, 21804 for a refused
// essential-server list, 7016 when openFileWithHash cannot deliver the file. Connection
// errors pass through unchanged.
//
// Stateless: any number of threads may call at once, each blocked until its own reply or
// time-out. The connection is borrowed and outlives the client.

#include <memory>
#include <vector>

#include "endpoint/IEndpointClient.h"
#include "endpoint/IEssentialServersWatchdog.h"

class INorvIpcConnectionProtobuf;

class EndpointClientProtobuf final : public IEndpointClient {
public:
    explicit EndpointClientProtobuf(INorvIpcConnectionProtobuf* connection)
        : connection_(connection) {}

    void reportHvAgentEnabled() override;
    void reportHvAgentDisabled() override;
    void disableHvAgentSelfProtection() override {}
    void enableHvAgentSelfProtection() override {}
    void registerPlugin(std::uint32_t) override {}
    void unregisterPlugin(std::uint32_t) override {}
    std::int64_t getLastBlacklistChange() override;
    void addFileHashToBlacklist(const UniqueModuleIdentifier& id, std::int64_t changeId) override;
    void removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                     std::int64_t changeId) override;
    void addFileHashToBlacklistAndClean(const UniqueModuleIdentifier& id,
                                        std::int64_t changeId) override;
    void resetBlacklist() override;
    void setAdditionalConfigFlags(std::uint32_t flags) override;
    // The product's flags, always with SHA1: the daemon identifies files by their SHA-1.
    AdditionalConfigFlags getAdditionalConfigFlags() override;
    using IEndpointClient::killProcess;
    KillProcessResult killProcess(std::uint32_t, const UniqueModuleIdentifier&) override {
        return KillProcessResult::Killed;
    }
    void invalidateMetadataCache(const UniqueModuleIdentifier& id) override;
    // The request with an empty hash.
    void invalidateMetadataCache() override;
    std::vector<FidVid> getFileIds(const UniqueModuleIdentifier&) override { return {}; }
    void extractMetadataFromFile(const char* path, std::size_t length) override;
    // The destination must not exist yet. On any failure the destination file this call
    // created is removed again; an existing one is left untouched.
    void openFileWithHash(const UniqueModuleIdentifier& id, const std::string& targetPath,
                          const std::wstring& pathHint, bool& encoded) override;
    std::vector<UniqueModuleIdentifier> getFileHashes(const std::vector<std::wstring>&) override {
        return {};
    }
    bool isPathExcluded(const std::wstring&) override { return false; }
    bool submitFileToSdx(const UniqueModuleIdentifier& id, const std::wstring& commandLine,
                         bool fromRule) override;
    FileHashType getFileHashType() override { return FileHashType::SHA1; }

    // Used by the connection before the first request of every connection: the agent's
    // version, and the essential-server list when there is one.
    void login();
    void sendEssentialServers(const std::vector<EssentialServer>& servers);

private:
    INorvIpcConnectionProtobuf* connection_;
};

std::unique_ptr<IEndpointClient> createEndpointClientProtobuf(
    INorvIpcConnectionProtobuf* connection);

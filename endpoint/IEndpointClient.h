#pragma once
// The agent's requests to the endpoint security product on the same machine. Only the
// operations that the agent's components call so far are declared.
//
// Every call is a synchronous request/reply exchange with the product; a failed exchange, or
// an error answered by the product, throws a std::system_error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/VolumeNames.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class IEndpointClient {
public:
    enum class KillProcessResult : int {
        Killed = 0,
        NoSuchProcess = 1,
        HashMismatch = 2,
        SeemsSystem = 3,
        GenericError = 4,
    };

    virtual ~IEndpointClient() = default;
    // The agent's integration with the product is on / off.
    virtual void reportHvAgentEnabled() = 0;
    virtual void reportHvAgentDisabled() = 0;
    // The file-hash type the product reports (0 when it reports none).
    virtual int getFileHashType() = 0;

    // The change id of the product's hash blacklist: every change carries the id the
    // blacklist has after it.
    virtual std::int64_t getLastBlacklistChange() = 0;
    // Blocks the module's executable; the product identifies it by the SHA-1.
    virtual void addFileHashToBlacklist(const UniqueModuleIdentifier& id,
                                        std::int64_t changeId) = 0;
    // The same, and the product also cleans (removes) the module's files.
    virtual void addFileHashToBlacklist(const UniqueModuleIdentifier& id, std::int64_t changeId,
                                        bool doCleaning) = 0;
    virtual void removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                             std::int64_t changeId) = 0;
    // Empties the blacklist. Clients whose product has no such request remove the empty
    // identifier instead, which the product takes for the whole list.
    virtual void resetBlacklist() { removeFileHashFromBlacklist(UniqueModuleIdentifier(), 0); }
    // Pid 0 kills every process running the module.
    virtual KillProcessResult killProcess(std::uint32_t pid, const UniqueModuleIdentifier& id) = 0;
    // Submits the module to the cloud sandbox; true when the product accepted it.
    virtual bool submitFileToSdx(const UniqueModuleIdentifier& id, const std::wstring& commandLine,
                                 bool fromRule) = 0;
    // Drops the product's cached metadata of the file with this hash.
    virtual void invalidateMetadataCache(const UniqueModuleIdentifier& id) = 0;
    // The whole cache: the same request for an identifier without hashes.
    virtual void invalidateMetadataCache() { invalidateMetadataCache(UniqueModuleIdentifier()); }
    // Where the product has seen files with this hash.
    virtual std::vector<FidVid> getFileIds(const UniqueModuleIdentifier& id) = 0;
    // Has the product extract the metadata of the file at `path` (UTF-8); the metadata
    // arrives later as a raw packet.
    virtual void extractMetadataFromFile(const char* path, std::size_t length) = 0;

    // The paths by which the files getFileIds names open for reading, in its order; files
    // that cannot be located are left out.
    std::vector<std::wstring> getFilePaths(const UniqueModuleIdentifier& id) {
        std::vector<std::wstring> paths;
        for (const FidVid& location : getFileIds(id)) {
            if (std::optional<std::wstring> path = getFidVidPath(location)) {
                paths.push_back(std::move(*path));
            }
        }
        return paths;
    }
    // Asks the product to put its (quarantined) copy of the file at `targetPath` (UTF-8);
    // `pathHint` names where the file was. `encoded` comes back true when the copy holds the
    // product's encoded form of the content.
    virtual void openFileWithHash(const UniqueModuleIdentifier& id, const std::string& targetPath,
                                  const std::wstring& pathHint, bool& encoded) = 0;
};

// The result as log lines write it.
inline std::string_view killProcessResultText(IEndpointClient::KillProcessResult result) {
    switch (result) {
        case IEndpointClient::KillProcessResult::Killed:
            return "successfully killed";
        case IEndpointClient::KillProcessResult::NoSuchProcess:
            return "pid doesn't exist anymore";
        case IEndpointClient::KillProcessResult::HashMismatch:
            return "the hash doesn't match";
        case IEndpointClient::KillProcessResult::SeemsSystem:
            return "seems system";
        case IEndpointClient::KillProcessResult::GenericError:
            return "generic error";
    }
    return "unknown error";
}

#pragma once
// The agent's requests to the endpoint security product on the same machine.
//
// Every call is a synchronous request/reply exchange with the product; a failed exchange, or
// an error answered by the product, throws a std::system_error: AndvarError when the product
// refused or failed the request, the connection's run-loop error when it could not be reached
// or did not answer in time. The interface holds no state and takes no lock; each
// implementation says what concurrent calls mean for it.
//
// Change ids are kept 64 bits wide here; the product records 32, so clients send the low
// 32 bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/Utility/VolumeNames.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// The hash by which the product identifies files.
enum class FileHashType : std::uint32_t {
    SHA1 = 0,
    SHA256 = 1,
};

// The additional hashes the product computes (bit 0x1 SHA-256, 0x2 MD5), and its file hash
// type.
struct AdditionalConfigFlags {
    std::uint32_t additionalHashesFlags = 0;
    FileHashType fileHashType = FileHashType::SHA1;
};

class IEndpointClient {
public:
    enum class KillProcessResult : std::uint32_t {
        Killed = 0,
        ProcessNotFound = 1,
        HashMismatch = 2,
        SystemProcess = 3,
        GenericError = 4,
    };

    virtual ~IEndpointClient() = default;
    // The agent's integration with the product is on / off.
    virtual void reportHvAgentEnabled() = 0;
    virtual void reportHvAgentDisabled() = 0;
    // The product's self-protection of the agent's files and processes.
    virtual void disableHvAgentSelfProtection() = 0;
    virtual void enableHvAgentSelfProtection() = 0;
    // The agent's own IPC plug-in id, made known to the product or withdrawn.
    virtual void registerPlugin(std::uint32_t pluginId) = 0;
    virtual void unregisterPlugin(std::uint32_t pluginId) = 0;

    // The change id of the last blacklist change the product applied (0 when it reports
    // none): every change carries the id the caller chose for it.
    virtual std::int64_t getLastBlacklistChange() = 0;
    // Blocks the module's executable; the product identifies it by the SHA-1.
    virtual void addFileHashToBlacklist(const UniqueModuleIdentifier& id,
                                        std::int64_t changeId) = 0;
    virtual void removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                             std::int64_t changeId) = 0;
    // The same as adding, and the product also cleans (removes) every file with the hash.
    virtual void addFileHashToBlacklistAndClean(const UniqueModuleIdentifier& id,
                                                std::int64_t changeId) = 0;
    // Empties the blacklist. Clients whose product has no such request remove an all-zero
    // SHA-1, which the product takes for the whole list.
    virtual void resetBlacklist() {
        removeFileHashFromBlacklist(
            UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>()), Sha256Hash()), 0);
    }
    // The additional hashes the product computes.
    virtual void setAdditionalConfigFlags(std::uint32_t flags) = 0;
    virtual AdditionalConfigFlags getAdditionalConfigFlags() = 0;
    // Pid 0 kills every process running the module; a non-zero pid with a SHA-1 must also
    // match the hash.
    virtual KillProcessResult killProcess(std::uint32_t pid, const UniqueModuleIdentifier& id) = 0;
    // Drops the product's cached metadata of the file with this hash.
    virtual void invalidateMetadataCache(const UniqueModuleIdentifier& id) = 0;
    // The whole cache: the same request for an identifier without hashes.
    virtual void invalidateMetadataCache() { invalidateMetadataCache(UniqueModuleIdentifier()); }
    // Where the product has seen files with this hash.
    virtual std::vector<FidVid> getFileIds(const UniqueModuleIdentifier& id) = 0;
    // Has the product extract the metadata of the file at `path` (UTF-8); the metadata
    // arrives later as a raw packet.
    virtual void extractMetadataFromFile(const char* path, std::size_t length) = 0;
    // Asks the product to put its (quarantined) copy of the file at `targetPath` (UTF-8);
    // `pathHint` names where the file was. `encoded` comes back true when the copy holds the
    // product's encoded form of the content.
    virtual void openFileWithHash(const UniqueModuleIdentifier& id, const std::string& targetPath,
                                  const std::wstring& pathHint, bool& encoded) = 0;
    // The product's hashes of the file at each path, one per path in order.
    virtual std::vector<UniqueModuleIdentifier> getFileHashes(
        const std::vector<std::wstring>& paths) = 0;
    // Whether the product leaves this path out of its scans for performance.
    virtual bool isPathExcluded(const std::wstring& path) = 0;
    // Submits the module to the cloud sandbox; true when the request was made.
    virtual bool submitFileToSdx(const UniqueModuleIdentifier& id, const std::wstring& commandLine,
                                 bool fromRule) = 0;
    virtual FileHashType getFileHashType() = 0;
    // Whether requests can be made through this client. Every client here can: a product that
    // cannot be reached shows in the failure of the request itself.
    virtual bool isValid() { return true; }

    // Every process whose executable has this hash.
    KillProcessResult killProcess(const UniqueModuleIdentifier& id) { return killProcess(0, id); }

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

    // Requests refused without asking anybody (implementations answer SystemProcess): pid 1,
    // and "every process" of an identifier that names no file (no hash, or all-zero ones).
    static bool isRefusedKillRequest(std::uint32_t pid, const UniqueModuleIdentifier& id) {
        if (pid == 1) {
            return true;
        }
        if (pid != 0) {
            return false;
        }
        const auto absentOrZero = [](const auto& hash) {
            if (!hash.isValid()) {
                return true;
            }
            const auto& bytes = hash.buffer();
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (bytes.data()[i] != 0) {
                    return false;
                }
            }
            return true;
        };
        return absentOrZero(id.sha1()) && absentOrZero(id.sha256());
    }
};

// The result as log lines write it.
inline std::string_view killProcessResultText(IEndpointClient::KillProcessResult result) {
    switch (result) {
        case IEndpointClient::KillProcessResult::Killed:
            return "successfully killed";
        case IEndpointClient::KillProcessResult::ProcessNotFound:
            return "pid doesn't exist anymore";
        case IEndpointClient::KillProcessResult::HashMismatch:
            return "the hash doesn't match";
        case IEndpointClient::KillProcessResult::SystemProcess:
            return "seems system";
        case IEndpointClient::KillProcessResult::GenericError:
            return "generic error";
    }
    return "unknown error";
}

#include "endpoint/EndpointClient.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/Utility/Lazy.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "endpoint/EndpointClientError.h"
#include "endpoint/EndpointClientProtobuf.h"
#include "endpoint/LegacyXmlMessages.h"
#include "legacy/CFileStream.h"

namespace {

// The older daemon's command ids.
enum LegacyCommand : std::uint32_t {
    kLegacyAddToBlacklist = 1,
    kLegacyRemoveFromBlacklist = 2,
    kLegacyAddToBlacklistAndClean = 3,
    kLegacyIntegrationEnabled = 5,
    kLegacyIntegrationDisabled = 6,
    kLegacyRegisterPlugin = 7,
    kLegacyUnregisterPlugin = 8,
    kLegacyLastBlacklistChange = 9,
    kLegacyKillProcess = 13,
    kLegacyInvalidateMetadataCache = 14,
    kLegacyFileIds = 19,
    kLegacyExtractMetadata = 20,
    kLegacyOpenFileWithHash = 21,
    kLegacySetConfigFlags = 22,
    kLegacyGetConfigFlags = 23,
    kLegacyFileHashes = 24,
    kLegacyIsPathExcluded = 25,
};

// The daemon hashes at most this many paths per request.
constexpr std::size_t kLegacyHashBatch = 10;
// What the daemon answers a self-protection call it did not carry out with.
constexpr int kLegacySelfProtectionFailed = 7013;
// Creates the file and fails when it exists already.
constexpr std::uint32_t kLegacyDestinationCreateNew = 0x40;

const std::string kLegacyZeroSha1(40, '0');

std::uint32_t legacyChangeId(std::int64_t changeId) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(changeId) & 0xFFFFFFFFu);
}

// The id's four bytes in memory order, as the daemon reads them.
std::string legacyPluginValue(std::uint32_t pluginId) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}", pluginId & 0xFF, (pluginId >> 8) & 0xFF,
                       (pluginId >> 16) & 0xFF, pluginId >> 24);
}

// The PATHS body of the hash and exclusion requests.
void appendLegacyPaths(pugi::xml_document& document, const std::wstring* first, std::size_t count) {
    pugi::xml_node paths = document.append_child("PATHS");
    for (std::size_t i = 0; i < count; ++i) {
        paths.append_child("PATH").text().set(utils::wideToUtf8(first[i]).c_str());
    }
}

// readHex64 of a reply attribute. A text that is no hexadecimal number, or one beyond 64 bits,
// is a reply without the data asked for: it fails the request as the product's error, which
// is all that callers of the client catch.
std::optional<std::uint64_t> legacyReplyHex64(const pugi::xml_node& node, std::string_view name) {
    try {
        return readHex64(node, name);
    } catch (const std::invalid_argument&) {
        throw AndvarError(kEndpointInvalidParameterCode);
    } catch (const std::out_of_range&) {
        throw AndvarError(kEndpointInvalidParameterCode);
    }
}

class EndpointClient final : public IEndpointClient {
public:
    EndpointClient(INorvIpcConnection* connection, IReporting* reporting)
        : connection_(connection),
          reporting_(reporting),
          fileHashType_([this] { return getAdditionalConfigFlags().fileHashType; }) {}

    void reportHvAgentEnabled() override { command(newLegacyCommand(kLegacyIntegrationEnabled)); }
    void reportHvAgentDisabled() override { command(newLegacyCommand(kLegacyIntegrationDisabled)); }
    void disableHvAgentSelfProtection() override { selfProtection("0"); }
    void enableHvAgentSelfProtection() override { selfProtection("1"); }
    void registerPlugin(std::uint32_t pluginId) override {
        command(newLegacyCommand(kLegacyRegisterPlugin)
                    .addTextAttribute("VALUE", legacyPluginValue(pluginId)),
                true);
    }
    void unregisterPlugin(std::uint32_t pluginId) override {
        command(newLegacyCommand(kLegacyUnregisterPlugin)
                    .addTextAttribute("VALUE", legacyPluginValue(pluginId)));
    }

    std::int64_t getLastBlacklistChange() override {
        const auto reply = command(newLegacyCommand(kLegacyLastBlacklistChange));
        const std::optional<std::uint64_t> change =
            legacyReplyHex64(selectNode(*reply, "NORV"), "LAST_BLACKLIST_CHANGE");
        return change ? static_cast<std::int64_t>(*change & 0xFFFFFFFFu) : 0;
    }
    void addFileHashToBlacklist(const UniqueModuleIdentifier& id, std::int64_t changeId) override {
        blacklistCommand(kLegacyAddToBlacklist, id, changeId);
    }
    void removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                     std::int64_t changeId) override {
        blacklistCommand(kLegacyRemoveFromBlacklist, id, changeId);
    }
    void addFileHashToBlacklistAndClean(const UniqueModuleIdentifier& id,
                                        std::int64_t changeId) override {
        blacklistCommand(kLegacyAddToBlacklistAndClean, id, changeId);
    }

    void setAdditionalConfigFlags(std::uint32_t flags) override {
        command(newLegacyCommand(kLegacySetConfigFlags).addHexAttribute("VALUE", flags));
    }
    AdditionalConfigFlags getAdditionalConfigFlags() override {
        const auto reply = command(newLegacyCommand(kLegacyGetConfigFlags));
        const pugi::xml_node root = selectNode(*reply, "NORV");
        AdditionalConfigFlags flags;
        flags.additionalHashesFlags = readHex32(root, "ADDITIONAL_HASHES").value_or(0);
        flags.fileHashType =
            static_cast<FileHashType>(readHex32(root, "FILE_HASH_TYPE").value_or(0));
        return flags;
    }

    using IEndpointClient::killProcess;
    KillProcessResult killProcess(std::uint32_t pid, const UniqueModuleIdentifier& id) override {
        const UniqueModuleIdentifier completed(
            id.sha1().isValid() ? id.sha1() : Sha1Hash(StaticBufferHash<20>()),
            id.sha256().isValid() ? id.sha256() : Sha256Hash(StaticBufferHash<32>()));
        if (isRefusedKillRequest(pid, completed)) {
            return KillProcessResult::SystemProcess;
        }
        LegacyRequestMessage message = newLegacyCommand(kLegacyKillProcess);
        message.addHashAttribute("VALUE", completed.sha1().buffer().data(), 20)
            .addHashAttribute("VALUEX", completed.sha256().buffer().data(), 32)
            .addVersionId(pid);
        const auto reply = send(message, false);
        switch (readStatus(*reply).value_or(kEndpointInvalidParameterCode)) {
            case 0:
                return KillProcessResult::Killed;
            case 4:
                return KillProcessResult::ProcessNotFound;
            case 7016:
                return KillProcessResult::HashMismatch;
            default:
                return KillProcessResult::GenericError;
        }
    }

    using IEndpointClient::invalidateMetadataCache;
    void invalidateMetadataCache(const UniqueModuleIdentifier& id) override {
        LegacyRequestMessage message = newLegacyCommand(kLegacyInvalidateMetadataCache);
        if (id.isValid()) {
            message.addModuleIdentifier(id).addVersionId(1);
        } else {
            message.addTextAttribute("VALUE", kLegacyZeroSha1);
        }
        command(message);
    }

    std::vector<FidVid> getFileIds(const UniqueModuleIdentifier& id) override {
        const auto reply = command(newLegacyCommand(kLegacyFileIds).addModuleIdentifier(id));
        std::vector<FidVid> locations;
        for (const pugi::xml_node entry : selectNode(*reply, "/NORV/FIDVIDS").children("FIDVID")) {
            const std::optional<std::uint64_t> fid = legacyReplyHex64(entry, "FID");
            const std::optional<std::uint32_t> vid = readHex32(entry, "VID");
            if (!fid || !vid) {
                throw AndvarError(kEndpointInvalidParameterCode);
            }
            FidVid location{};
            location.fid = *fid;
            location.vid = *vid;
            locations.push_back(location);
        }
        return locations;
    }

    void extractMetadataFromFile(const char* path, std::size_t length) override {
        command(newLegacyCommand(kLegacyExtractMetadata)
                    .addTextAttribute("VALUE", std::string(path, length)));
    }

    // The destination is created new: an existing file fails the call and stays as it was.
    // Whatever the call created is removed again when the product does not deliver.
    void openFileWithHash(const UniqueModuleIdentifier& id, const std::string& targetPath,
                          const std::wstring&, bool& encoded) override {
        CFileStream destination;
        const int opened =
            destination.Open(targetPath.c_str(), nullptr, kLegacyDestinationCreateNew, 0);
        if (opened != 0) {
            throwIfError(static_cast<std::uint32_t>(opened));
            return;
        }
        std::optional<std::uint32_t> status;
        try {
            const auto reply = send(newLegacyCommand(kLegacyOpenFileWithHash)
                                        .addModuleIdentifier(id)
                                        .addTextAttribute("VALUE2", targetPath),
                                    false);
            status = readStatus(*reply);
        } catch (...) {
            destination.Finalize(0);
            throw;
        }
        if (!status || *status == 0) {
            encoded = true;
            return;
        }
        destination.Finalize(0);
        // Any other status, a success code included, delivered nothing to read.
        throw AndvarError(static_cast<int>(*status));
    }

    std::vector<UniqueModuleIdentifier> getFileHashes(
        const std::vector<std::wstring>& paths) override {
        std::vector<UniqueModuleIdentifier> hashes;
        hashes.reserve(paths.size());
        for (std::size_t start = 0; start < paths.size(); start += kLegacyHashBatch) {
            const std::size_t count = std::min(kLegacyHashBatch, paths.size() - start);
            pugi::xml_document body;
            appendLegacyPaths(body, paths.data() + start, count);
            const auto reply = command(newLegacyCommand(kLegacyFileHashes).addBodyDocument(body));
            const pugi::xml_node list = selectNode(*reply, "/NORV/HASHES");
            const auto children = list.children();
            if (static_cast<std::size_t>(std::distance(children.begin(), children.end())) !=
                count) {
                throw AndvarError(kEndpointInvalidParameterCode);
            }
            for (const pugi::xml_node hash : list.children("HASH")) {
                hashes.push_back(moduleIdentifierFromBase64(hash.text().get()));
            }
        }
        return hashes;
    }

    bool isPathExcluded(const std::wstring& path) override {
        pugi::xml_document body;
        appendLegacyPaths(body, &path, 1);
        const auto reply = command(newLegacyCommand(kLegacyIsPathExcluded).addBodyDocument(body));
        const std::optional<std::string> answer =
            selectNodeTextUtf8(*reply, "/NORV/EXCLUSIONS/EXCLUSION", "");
        return answer && *answer == "TRUE";
    }

    bool submitFileToSdx(const UniqueModuleIdentifier&, const std::wstring&, bool) override {
        return false;
    }

    FileHashType getFileHashType() override { return fileHashType_.get(); }

private:
    std::unique_ptr<pugi::xml_document> send(const LegacyRequestMessage& message,
                                             bool withProduct) {
        const std::string text = toRequestText(message, withProduct);
        return parseLegacyReply(connection_->sendRequest(text.data(), text.size()));
    }

    // The reply of a command whose status must be a success.
    std::unique_ptr<pugi::xml_document> command(const LegacyRequestMessage& message,
                                                bool withProduct = false) {
        auto reply = send(message, withProduct);
        requireSuccess(readStatus(*reply));
        return reply;
    }

    void blacklistCommand(std::uint32_t commandId, const UniqueModuleIdentifier& id,
                          std::int64_t changeId) {
        command(newLegacyCommand(commandId).addModuleIdentifier(id).addVersionId(
            legacyChangeId(changeId)));
    }

    // Not a numbered command: the daemon answers in its RESPONSE element, not in STATUS.
    void selfProtection(const char* value) {
        LegacyRequestMessage message;
        message.plugin = kLegacyFunctionPlugin;
        message.addFunction("HvAgentSelfProtection").addTextAttribute("VALUE", value);
        const auto reply = send(message, false);
        if (readHex32(selectNode(*reply, "/NORV/MESSAGE/RESPONSE"), "VALUE") != 0u) {
            throw AndvarError(kLegacySelfProtectionFailed);
        }
    }

    INorvIpcConnection* connection_;
    [[maybe_unused]] IReporting* reporting_;
    utils::SyncLazy<FileHashType> fileHashType_;
};

}  // namespace

std::unique_ptr<IEndpointClient> createEndpointClient(
    const decltype(IpcServerAndConnection::connection)& connection, IReporting* reporting) {
    if (connection.index() == 0) {
        return std::make_unique<EndpointClient>(std::get<0>(connection).get(), reporting);
    }
    return createEndpointClientProtobuf(std::get<1>(connection).get());
}

#include "endpoint/EndpointClientProtobuf.h"

#include <cstdint>
#include <string>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "endpoint/EndpointClientError.h"
#include "endpoint/IpcConnections.h"
#include "ipc/Message.pb.h"
#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsFile.h"

namespace {

using ReplyCase = Kelda::Message::MessageOneofCase;

constexpr int kProtobufClientWrongReply = 7010;
constexpr int kProtobufClientLoginRefused = 5000;
constexpr int kProtobufClientServersRefused = 21804;
constexpr int kProtobufClientNoFile = 7016;

// The request's hash text: the SHA-1 as 40 upper-case digits, forty zeros without one.
std::string sha1Text(const UniqueModuleIdentifier& id) {
    if (!id.sha1().isValid()) {
        return std::string(40, '0');
    }
    return utils::toHex(id.sha1().buffer().data(), 20, false, '\0');
}

// The daemon records change ids of 32 bits.
std::uint32_t lowChangeId(std::int64_t changeId) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(changeId) & 0xFFFFFFFFu);
}

// Sends the envelope and returns the reply, which must be of the expected kind.
FDMessage sendAndCheck(INorvIpcConnectionProtobuf* connection, Kelda::Message& request,
                       ReplyCase expected) {
    RefFD none(-1);
    FDMessage reply = connection->sendRequest(request, none);
    if (reply.message == nullptr || reply.message->message_oneof_case() != expected) {
        throw AndvarError(kProtobufClientWrongReply);
    }
    return reply;
}

// Replies with an andvar_code: 0 to 2999 succeed.
void checkAndvarCode(std::uint32_t code) {
    if (code >= kFirstEndpointFailureCode) {
        throw AndvarError(static_cast<int>(code));
    }
}

// Sends a request whose reply carries nothing but its andvar_code.
template <class Fill, class Code>
void sendForCode(INorvIpcConnectionProtobuf* connection, ReplyCase expected, Fill&& fill,
                 Code&& code) {
    Kelda::Message request;
    fill(request);
    const FDMessage reply = sendAndCheck(connection, request, expected);
    checkAndvarCode(code(*reply.message));
}

}  // namespace

void EndpointClientProtobuf::reportHvAgentEnabled() {
    sendForCode(
        connection_, Kelda::Message::kReportHvAgentStatusResponse,
        [](Kelda::Message& m) { m.mutable_report_hv_agent_status_request()->set_enabled(true); },
        [](const Kelda::Message& m) { return m.report_hv_agent_status_response().andvar_code(); });
}

void EndpointClientProtobuf::reportHvAgentDisabled() {
    sendForCode(
        connection_, Kelda::Message::kReportHvAgentStatusResponse,
        [](Kelda::Message& m) { m.mutable_report_hv_agent_status_request()->set_enabled(false); },
        [](const Kelda::Message& m) { return m.report_hv_agent_status_response().andvar_code(); });
}

std::int64_t EndpointClientProtobuf::getLastBlacklistChange() {
    Kelda::Message request;
    request.mutable_get_last_blacklist_change_request();
    const FDMessage reply =
        sendAndCheck(connection_, request, Kelda::Message::kGetLastBlacklistChangeResponse);
    const auto& answer = reply.message->get_last_blacklist_change_response();
    checkAndvarCode(answer.andvar_code());
    return answer.change_id();
}

namespace {

void sendAddToBlacklist(INorvIpcConnectionProtobuf* connection, const UniqueModuleIdentifier& id,
                        std::int64_t changeId, bool clean) {
    sendForCode(
        connection, Kelda::Message::kAddFileHashToBlacklistResponse,
        [&](Kelda::Message& m) {
            auto* add = m.mutable_add_file_hash_to_blacklist_request();
            add->set_hash(sha1Text(id));
            add->set_change_id(lowChangeId(changeId));
            add->set_do_cleaning(clean);
        },
        [](const Kelda::Message& m) {
            return m.add_file_hash_to_blacklist_response().andvar_code();
        });
}

}  // namespace

void EndpointClientProtobuf::addFileHashToBlacklist(const UniqueModuleIdentifier& id,
                                                    std::int64_t changeId) {
    sendAddToBlacklist(connection_, id, changeId, false);
}

void EndpointClientProtobuf::addFileHashToBlacklistAndClean(const UniqueModuleIdentifier& id,
                                                            std::int64_t changeId) {
    sendAddToBlacklist(connection_, id, changeId, true);
}

void EndpointClientProtobuf::removeFileHashFromBlacklist(const UniqueModuleIdentifier& id,
                                                         std::int64_t changeId) {
    sendForCode(
        connection_, Kelda::Message::kRemoveFileHashFromBlacklistResponse,
        [&](Kelda::Message& m) {
            auto* remove = m.mutable_remove_file_hash_from_blacklist_request();
            remove->set_hash(sha1Text(id));
            remove->set_change_id(lowChangeId(changeId));
        },
        [](const Kelda::Message& m) {
            return m.remove_file_hash_from_blacklist_response().andvar_code();
        });
}

void EndpointClientProtobuf::resetBlacklist() {
    sendForCode(
        connection_, Kelda::Message::kResetBlacklistResponse,
        [](Kelda::Message& m) { m.mutable_reset_blacklist_request(); },
        [](const Kelda::Message& m) { return m.reset_blacklist_response().andvar_code(); });
}

void EndpointClientProtobuf::setAdditionalConfigFlags(std::uint32_t flags) {
    sendForCode(
        connection_, Kelda::Message::kSetAdditionalConfigFlagsResponse,
        [&](Kelda::Message& m) {
            m.mutable_set_additional_config_flags_request()->set_config_flags(flags);
        },
        [](const Kelda::Message& m) {
            return m.set_additional_config_flags_response().andvar_code();
        });
}

AdditionalConfigFlags EndpointClientProtobuf::getAdditionalConfigFlags() {
    Kelda::Message request;
    request.mutable_get_additional_config_flags_request();
    const FDMessage reply =
        sendAndCheck(connection_, request, Kelda::Message::kGetAdditionalConfigFlagsResponse);
    const auto& answer = reply.message->get_additional_config_flags_response();
    checkAndvarCode(answer.andvar_code());
    return AdditionalConfigFlags{answer.config_flags(), FileHashType::SHA1};
}

void EndpointClientProtobuf::invalidateMetadataCache(const UniqueModuleIdentifier& id) {
    sendForCode(
        connection_, Kelda::Message::kInvalidateMetadataCacheResponse,
        [&](Kelda::Message& m) {
            m.mutable_invalidate_metadata_cache_request()->set_hash(sha1Text(id));
        },
        [](const Kelda::Message& m) {
            return m.invalidate_metadata_cache_response().andvar_code();
        });
}

void EndpointClientProtobuf::invalidateMetadataCache() {
    sendForCode(
        connection_, Kelda::Message::kInvalidateMetadataCacheResponse,
        [](Kelda::Message& m) { m.mutable_invalidate_metadata_cache_request(); },
        [](const Kelda::Message& m) {
            return m.invalidate_metadata_cache_response().andvar_code();
        });
}

void EndpointClientProtobuf::extractMetadataFromFile(const char* path, std::size_t length) {
    sendForCode(
        connection_, Kelda::Message::kExtractMetadataFromFileResponse,
        [&](Kelda::Message& m) {
            m.mutable_extract_metadata_from_file_request()->set_path(path, length);
        },
        [](const Kelda::Message& m) {
            return m.extract_metadata_from_file_response().andvar_code();
        });
}

bool EndpointClientProtobuf::submitFileToSdx(const UniqueModuleIdentifier& id,
                                             const std::wstring& commandLine, bool fromRule) {
    sendForCode(
        connection_, Kelda::Message::kSubmitFileToSdxResponse,
        [&](Kelda::Message& m) {
            auto* submit = m.mutable_submit_file_to_sdx_request();
            if (id.sha1().isValid()) {
                submit->set_hash(sha1Text(id));
            }
            submit->set_command_line(utils::wideToUtf8(commandLine));
            submit->set_send_by_rule(fromRule);
        },
        [](const Kelda::Message& m) { return m.submit_file_to_sdx_response().andvar_code(); });
    return true;
}

void EndpointClientProtobuf::openFileWithHash(const UniqueModuleIdentifier& id,
                                              const std::string& targetPath,
                                              const std::wstring& pathHint, bool& encoded) {
    Kelda::Message request;
    auto* open = request.mutable_open_file_with_hash_request();
    open->set_hash(sha1Text(id));
    open->set_path_hint(utils::wideToUtf8(pathHint));
    FDMessage reply = sendAndCheck(connection_, request, Kelda::Message::kOpenFileWithHashResponse);
    const auto& answer = reply.message->open_file_with_hash_response();
    checkAndvarCode(answer.andvar_code());
    if (reply.descriptor.get() < 0) {
        throw AndvarError(kProtobufClientNoFile);
    }

    OsFile* source = OsFileOpenDescriptor(reply.descriptor.get(), 1);
    // Disposition 1 creates a new file only: an existing destination is never touched.
    OsFile* destination = OsFileOpen(targetPath.c_str(), nullptr, 2, 1);
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    const bool created =
        destination != nullptr && OsFileGetIdentity(destination, &inode, &device) == 0;
    bool copied = false;
    if (source != nullptr && destination != nullptr) {
        copied = OsFileCopyData(source, destination, -1) != -1;
    }
    OsFileClose(source);
    if (destination != nullptr) {
        copied = OsFileFlush(destination) == 0 && copied;
        copied = OsFileClose(destination) == 0 && copied;
    }
    reply.descriptor.reset();
    if (!copied) {
        // What this call created is only a partial copy: it goes, unless someone replaced it.
        if (created) {
            OsDeleteFileIfSame(targetPath.c_str(), nullptr, inode, device);
        }
        throw AndvarError(kProtobufClientNoFile);
    }
    encoded = answer.encoded();
}

void EndpointClientProtobuf::login() {
    Kelda::Message request;
    request.mutable_hv_agent_login_request()->set_version(std::string(build_info::versionString()));
    const FDMessage reply =
        sendAndCheck(connection_, request, Kelda::Message::kHvAgentLoginResponse);
    // ERROR still counts as logged in: the daemon answers it to agents it merely does not
    // know yet. Any other value, negative ones too, is no login.
    const auto result = reply.message->hv_agent_login_response().result();
    if (result != NConnd::HVAgentLoginResponse::OK &&
        result != NConnd::HVAgentLoginResponse::ERROR) {
        throw AndvarError(kProtobufClientLoginRefused);
    }
}

void EndpointClientProtobuf::sendEssentialServers(const std::vector<EssentialServer>& servers) {
    Kelda::Message request;
    auto* list = request.mutable_hv_nis_whitelist_request();
    for (const EssentialServer& server : servers) {
        auto* address = list->add_addresses();
        address->set_address(utils::wideToUtf8(server.address));
        address->set_port(server.port);
    }
    const FDMessage reply =
        sendAndCheck(connection_, request, Kelda::Message::kHvNisWhitelistResponse);
    if (reply.message->hv_nis_whitelist_response().result() != NConnd::HVNisWhitelistResponse::OK) {
        throw AndvarError(kProtobufClientServersRefused);
    }
}

std::unique_ptr<IEndpointClient> createEndpointClientProtobuf(
    INorvIpcConnectionProtobuf* connection) {
    return std::make_unique<EndpointClientProtobuf>(connection);
}

/*
 * Turns one configuration section into a plain settings value and, as a separate step, that value
 * into a gRPC channel. The readers tell an absent optional key, which comes back as nullopt, from
 * one whose text is unusable, which throws. The first such throw ends the reading, so a caller
 * gets either a complete value or an exception. Creating the channel looks up no configuration: it
 * passes on what the value holds and leaves gRPC's defaults wherever a setting is absent.
 */
#include "ETWMonitorCommon/transport/grpc/GrpcChannel.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

std::optional<std::string> grpcChannelSetting(const ConfigurationManager& config,
                                              const std::wstring& section,
                                              const std::wstring& key) {
    return config.findProperty(section, key);
}

std::string readGrpcTlsItem(const ConfigurationManager& config, const std::wstring& section,
                            const std::wstring& key) {
    std::string item;
    // The "Raw" key wins by being present, not by being usable. With key "Root", an empty
    // "RootRaw" ends as a missing item even if "Root" holds good base64.
    if (auto raw = grpcChannelSetting(config, section, key + L"Raw")) {
        item = std::move(*raw);
    } else if (auto encoded = grpcChannelSetting(config, section, key)) {
        try {
            item = base64::decode(encoded->data(), encoded->size());
        } catch (const base64::decode_error&) {
            // Text that does not decode is reduced to an empty item, so it meets the same error
            // below as an absent one. That error names the key without its "Raw" suffix.
            item.clear();
        }
    }
    if (item.empty()) {
        throw std::runtime_error(
            fmt::format("Missing Ssl Configuration for {}", utils::wideToUtf8(key)));
    }
    return item;
}

// A number from 0 to `limit`; anything else present under the key is refused, never wrapped
// (gRPC takes message sizes as int, where -1 would mean unlimited).
std::optional<std::uint32_t> readChannelNumber(const ConfigurationManager& config,
                                               const std::wstring& section, const std::wstring& key,
                                               std::uint32_t limit) {
    const auto text = grpcChannelSetting(config, section, key);
    if (!text) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    // Each test catches a different input: the error code catches empty text, a sign, a leading
    // space or a value past 32 bits; the end pointer catches trailing characters, as "80a" parses
    // as 80 but stops at the "a"; the limit catches 65536 for a port.
    if (error != std::errc() || stop != end || value > limit) {
        throw std::runtime_error(
            fmt::format("Invalid {} for {}", utils::wideToUtf8(key), utils::wideToUtf8(section)));
    }
    return value;
}

std::optional<std::int32_t> readGrpcMessageSize(const ConfigurationManager& config,
                                                const std::wstring& section,
                                                const std::wstring& key) {
    // The limit of 2147483647 is what makes the cast to a signed number below keep the value.
    const auto value =
        readChannelNumber(config, section, key, std::numeric_limits<std::int32_t>::max());
    return value ? std::optional<std::int32_t>(static_cast<std::int32_t>(*value)) : std::nullopt;
}

}  // namespace

GrpcChannelConfiguration readGrpcChannelConfiguration(const ConfigurationManager& config,
                                                      const std::wstring& section,
                                                      const std::wstring& rootCertificatesKey,
                                                      const std::wstring& privateKeyKey,
                                                      const std::wstring& certificateChainKey) {
    GrpcChannelConfiguration configuration;
    const auto host = grpcChannelSetting(config, section, L"Host");
    // An empty host is refused like an absent one, since it would leave a target such as ":443".
    if (!host || host->empty()) {
        throw std::runtime_error(fmt::format("Missing Host for {}", utils::wideToUtf8(section)));
    }
    configuration.target = *host;
    // Host "collector" with port 443 gives "collector:443"; without a port the host text is the
    // whole target.
    if (const auto port = readChannelNumber(config, section, L"Port", 65535)) {
        configuration.target += fmt::format(":{}", *port);
    }
    // With the key left out TLS is on, so all three items become mandatory; only an explicit false
    // skips them.
    if (config.getBool(section, L"UseTls", true)) {
        GrpcSslMaterial ssl;
        ssl.rootCertificates = readGrpcTlsItem(config, section, rootCertificatesKey);
        ssl.privateKey = readGrpcTlsItem(config, section, privateKeyKey);
        ssl.certificateChain = readGrpcTlsItem(config, section, certificateChainKey);
        configuration.ssl = std::move(ssl);
    }
    if (auto json = grpcChannelSetting(config, section, L"GrpcServiceConfigJson")) {
        configuration.serviceConfigJson = base64::decode(json->data(), json->size());
    }
    configuration.maxReceiveMessageSize =
        readGrpcMessageSize(config, section, L"MaxReceiveMessageSize");
    configuration.maxSendMessageSize = readGrpcMessageSize(config, section, L"MaxSendMessageSize");
    return configuration;
}

std::shared_ptr<grpc::Channel> createGrpcChannel(const GrpcChannelConfiguration& configuration) {
    grpc::ChannelArguments arguments;
    // Empty stands for no service configuration, as the reader leaves the string when the key is
    // absent.
    if (!configuration.serviceConfigJson.empty()) {
        arguments.SetServiceConfigJSON(configuration.serviceConfigJson);
    }
    // Tests presence, not value: a configured 0 is passed on as a limit of 0, while an absent size
    // leaves gRPC's own default.
    if (configuration.maxReceiveMessageSize) {
        arguments.SetMaxReceiveMessageSize(*configuration.maxReceiveMessageSize);
    }
    if (configuration.maxSendMessageSize) {
        arguments.SetMaxSendMessageSize(*configuration.maxSendMessageSize);
    }
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    // The presence of the material alone decides between TLS and plaintext.
    if (configuration.ssl) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = configuration.ssl->rootCertificates;
        options.pem_private_key = configuration.ssl->privateKey;
        options.pem_cert_chain = configuration.ssl->certificateChain;
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    return grpc::CreateCustomChannel(configuration.target, credentials, arguments);
}

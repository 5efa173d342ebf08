#pragma once
// The settings of one gRPC client channel, read from a configuration section, and the channel
// made from them. This header names no gRPC type beyond a forward declaration, so its users
// do not parse gRPC's headers.
//
// Keys of the section: "Host" (required), "Port", "UseTls" (default true), the three TLS
// items under names the caller chooses (each as "<name>Raw" with the PEM text, else "<name>"
// with it in base64), "GrpcServiceConfigJson" (base64), "MaxReceiveMessageSize" and
// "MaxSendMessageSize".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ConfigurationManager;

namespace grpc {
class Channel;
}

struct GrpcSslMaterial {
    std::string rootCertificates;
    std::string privateKey;
    std::string certificateChain;
};

struct GrpcChannelConfiguration {
    // "host" or "host:port".
    std::string target;
    // Absent when TLS is off.
    std::optional<GrpcSslMaterial> ssl;
    std::string serviceConfigJson;
    std::optional<std::int32_t> maxReceiveMessageSize;
    std::optional<std::int32_t> maxSendMessageSize;
};

// Throws std::runtime_error "Missing Host for <section>", "Missing Ssl Configuration for
// <key>" (TLS on and an item missing, empty or not base64), or "Invalid <key> for <section>"
// (a port that is no number from 0 to 65535, a size no number from 0 to 2147483647); a service
// configuration that is not base64 throws base64::decode_error. Nothing partial is returned.
GrpcChannelConfiguration readGrpcChannelConfiguration(const ConfigurationManager& config,
                                                      const std::wstring& section,
                                                      const std::wstring& rootCertificatesKey,
                                                      const std::wstring& privateKeyKey,
                                                      const std::wstring& certificateChainKey);

// TLS credentials from the material when present, else insecure ones. Connects lazily.
std::shared_ptr<grpc::Channel> createGrpcChannel(const GrpcChannelConfiguration& configuration);

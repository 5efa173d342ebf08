#pragma once
// The objects behind the Security stand-ins (certificates, policies, trust objects), shared by
// its sources. Not for code outside platform/Security/.

#include <optional>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CFObjects.h"

namespace platform_detail::security {

struct CertificateObject final : cf::Object {
    explicit CertificateObject(std::vector<UInt8> bytes)
        : cf::Object(cf::ObjectType::Certificate), der(std::move(bytes)) {}
    const std::vector<UInt8> der;
};

enum class PolicyKind { BasicX509, SslServer, SslClient, Revocation };

struct PolicyObject final : cf::Object {
    PolicyObject(PolicyKind k, std::optional<std::string> host)
        : cf::Object(cf::ObjectType::Policy), kind(k), hostName(std::move(host)) {}
    const PolicyKind kind;
    // The name an SSL policy checks the server certificate against; none checks no name.
    const std::optional<std::string> hostName;
};

inline const CertificateObject* certificateOf(CFTypeRef ref) {
    return cf::as<CertificateObject>(ref, cf::ObjectType::Certificate);
}
inline const PolicyObject* policyOf(CFTypeRef ref) {
    return cf::as<PolicyObject>(ref, cf::ObjectType::Policy);
}

// The DER certificates of the folder that stands for the system root keychain, read afresh.
std::vector<std::vector<UInt8>> systemRootCertificates();

}  // namespace platform_detail::security

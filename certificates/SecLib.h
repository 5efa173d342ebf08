#pragma once
// A small certificate library over the Security framework: certificates with their trust
// settings, the two policy kinds the system uses, and trust evaluation honouring a domain's
// trust settings before the system's own evaluation.
//
// Nothing throws for platform failures (they give status codes, false or empty results);
// PolicyTable's lookups raise std::out_of_range for a type outside the table. Objects are used
// by one thread at a time; the policy table is read-only once made.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "platform/Security/SecTrustSettings.h"

namespace SecLib {

namespace Trust {
enum class Domain : std::uint32_t { User = 0, Admin = 1, System = 2 };
}  // namespace Trust

class PolicyTable {
public:
    enum class Type : int { BasicX509 = 0, SslServer = 1 };

    static const std::string& name(Type type);
    // Not retained; lives as long as the program.
    static SecPolicyRef policy(Type type);
    static std::optional<Type> typeOf(const std::string& name);
    static const std::vector<Type>& allTypes();
};

// The key "kSecTrustSettingsPolicyName" of trust-settings dictionaries.
CFStringRef trustSettingsPolicyNameKey();

using PolicyTypes = std::vector<PolicyTable::Type>;
using TrustFallback = std::function<OSStatus(const PolicyTypes&)>;

class Certificate {
public:
    // Takes over one reference.
    explicit Certificate(SecCertificateRef certificate);
    Certificate(const Certificate& other);
    Certificate& operator=(const Certificate& other);
    ~Certificate();

    static std::optional<Certificate> FromData(CFDataRef data);
    static std::optional<Certificate> FromDer(const std::uint8_t* bytes, std::size_t length);

    SecCertificateRef ref() const { return certificate_; }

    // The domain's settings decide when they name one of `types`; otherwise `fallback`.
    // 0 trusted, errSecNotTrusted for a denying setting, else the fallback's status.
    OSStatus EvaluateTrust(Trust::Domain domain, const PolicyTypes& types,
                           const TrustFallback& fallback) const;
    bool IsTrusted(Trust::Domain domain, const PolicyTypes& types) const;
    bool IsTrustedWithFallback(Trust::Domain domain, const PolicyTypes& types,
                               const TrustFallback& fallback) const;

    std::set<OSStatus> toleratedTrustSettingsErrors;
    std::set<OSStatus> toleratedAuthorizationErrors{-60005};

private:
    SecCertificateRef certificate_ = nullptr;
};

}  // namespace SecLib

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
#include "certificates/AuthorizationRight.h"
#include "certificates/CoreFoundationValues.h"
#include "platform/Security/SecTrustSettings.h"

namespace SecLib {

namespace Trust {
enum class Domain : std::uint32_t { User = 0, Admin = 1, System = 2 };

// The domain's settings as external data; empty on failure.
cf::Ref<CFDataRef> ExportSettings(Domain domain);
bool ImportSettings(Domain domain, CFDataRef data);
}  // namespace Trust

// The right "com.apple.trust-settings.admin" set to {"rule": "allow"} while the object lives,
// given back its earlier definition afterwards. Raises std::runtime_error when it cannot be set.
ScopedAuthorizationRight makeTrustSettingsAdminRight(const std::set<OSStatus>& tolerated);

// Statuses that SetTrusted's settings let pass. None unless the caller names them: a trusted
// root that also waives expiry or the host name is a decision, not a default.
enum TrustTolerance : unsigned {
    kTolerateNothing = 0,
    kTolerateExpired = 1,           // 0x8001210A
    kTolerateHostNameMismatch = 2,  // 0x80012400, SSL server entries only
};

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

// Policy objects, owned by the caller; empty when the platform makes none.
namespace Policy {
cf::Ref<SecPolicyRef> BasicX509();
// A null host name checks no name.
cf::Ref<SecPolicyRef> Ssl(bool server, const char* hostName);
// The text is the name to check, also when it is empty.
cf::Ref<SecPolicyRef> Ssl(bool server, const std::string& hostName);
cf::Ref<SecPolicyRef> Revocation(CFOptionFlags flags);
cf::Ref<SecPolicyRef> WithProperties(CFTypeRef identifier, CFDictionaryRef properties);
cf::Ref<CFDictionaryRef> CopyProperties(SecPolicyRef policy);
}  // namespace Policy

class Certificate;

// A trust object of one certificate (the first of the chain to verify) and its policies.
class TrustObject {
public:
    // Empty when the platform makes no trust object.
    static std::optional<TrustObject> Create(const Certificate& certificate, SecPolicyRef policy);
    static std::optional<TrustObject> Create(const Certificate& certificate,
                                             const std::vector<cf::Ref<SecPolicyRef>>& policies);

    // 0 when trusted, else the error's code (errSecInternalError when there is none).
    OSStatus EvaluateStatus() const;
    // Trusted, or failed with an error whose code is 0.
    bool Evaluate() const;
    std::optional<SecTrustResultType> Result() const;
    cf::Ref<CFDictionaryRef> CopyResult() const;
    CFAbsoluteTime VerifyTime() const;
    bool SetAnchors(const std::vector<Certificate>& anchors) const;
    bool SetAnchorsOnly(bool anchorsOnly) const;
    bool SetVerifyDate(CFDateRef date) const;

    SecTrustRef ref() const { return trust_.get(); }

private:
    explicit TrustObject(SecTrustRef trust) : trust_(trust) {}

    cf::Ref<SecTrustRef> trust_;
};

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

    // Changes of the certificate's settings. In the admin domain a process running as root sets
    // the admin right for the one call (makeTrustSettingsAdminRight). A failed change counts
    // as done when its status is in toleratedTrustSettingsErrors.
    //
    // SetTrusted writes one entry per type, trust root (result 1), naming the policy; an
    // SSL server entry is repeated per tolerated status when both are asked for.
    bool SetTrusted(Trust::Domain domain, const PolicyTypes& types,
                    unsigned tolerances = kTolerateNothing) const;
    // Rewrites the settings without the entries naming one of `types`, or removes them when
    // none would remain; false when there are no settings.
    bool RemoveTrustForPolicies(Trust::Domain domain, const PolicyTypes& types) const;
    bool RemoveTrustSettings(Trust::Domain domain) const;
    // Writes directly, without the admin right; null settings trust as a root for every use.
    bool SetTrustSettings(Trust::Domain domain, CFTypeRef settings) const;
    cf::Ref<CFArrayRef> CopyTrustSettings(Trust::Domain domain) const;
    std::optional<cf::FormattedDate> TrustSettingsModificationDate(Trust::Domain domain) const;

    cf::Ref<CFDataRef> CopyData() const;
    // The certificate's fields named by `keys` (null: every field the platform offers), each
    // a dictionary of type, label and value; empty when it cannot be read.
    cf::Ref<CFDictionaryRef> CopyValues(CFArrayRef keys = nullptr) const;
    std::string CommonName() const;
    std::string SubjectSummary() const;
    std::vector<std::string> EmailAddresses() const;
    std::string SerialNumberHex() const;
    cf::Ref<SecKeyRef> CopyKey() const;
    std::string ShortDescription() const;
    std::string LongDescription() const;

    std::set<OSStatus> toleratedTrustSettingsErrors;
    std::set<OSStatus> toleratedAuthorizationErrors{-60005};

private:
    bool changeSettings(Trust::Domain domain, const std::function<OSStatus()>& change) const;

    SecCertificateRef certificate_ = nullptr;
};

}  // namespace SecLib

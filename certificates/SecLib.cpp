#include "certificates/SecLib.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace SecLib {

namespace {

struct PolicyEntry {
    PolicyTable::Type type;
    std::string name;
    SecPolicyRef policy;
};

const std::array<PolicyEntry, 2>& policyEntries() {
    // Made once and kept for the program's life: trust evaluations on any thread read it.
    static const auto* entries = new std::array<PolicyEntry, 2>{{
        {PolicyTable::Type::BasicX509, "basicX509", SecPolicyCreateBasicX509()},
        {PolicyTable::Type::SslServer, "sslServer", SecPolicyCreateSSL(true, nullptr)},
    }};
    return *entries;
}

const PolicyEntry& policyEntry(PolicyTable::Type type) {
    for (const PolicyEntry& entry : policyEntries()) {
        if (entry.type == type) {
            return entry;
        }
    }
    throw std::out_of_range("map::at:  key not found");
}

}  // namespace

// Made once and kept: the trust-settings dictionaries are read with it on any thread.
CFStringRef trustSettingsPolicyNameKey() {
    static const CFStringRef key = [] {
        constexpr char kText[] = "kSecTrustSettingsPolicyName";
        return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(kText),
                                       sizeof kText - 1, kCFStringEncodingUTF8, false);
    }();
    return key;
}

namespace {

long readLong(CFTypeRef value) {
    long result = 0;
    if (CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &result)) {
        return 0;
    }
    return result;
}

}  // namespace

const std::string& PolicyTable::name(Type type) {
    return policyEntry(type).name;
}

SecPolicyRef PolicyTable::policy(Type type) {
    return policyEntry(type).policy;
}

std::optional<PolicyTable::Type> PolicyTable::typeOf(const std::string& name) {
    for (const PolicyEntry& entry : policyEntries()) {
        if (entry.name == name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

const std::vector<PolicyTable::Type>& PolicyTable::allTypes() {
    static const std::vector<Type> types{Type::BasicX509, Type::SslServer};
    return types;
}

Certificate::Certificate(SecCertificateRef certificate) : certificate_(certificate) {}

Certificate::Certificate(const Certificate& other)
    : toleratedTrustSettingsErrors(other.toleratedTrustSettingsErrors),
      toleratedAuthorizationErrors(other.toleratedAuthorizationErrors),
      certificate_(other.certificate_) {
    if (certificate_ != nullptr) {
        CFRetain(certificate_);
    }
}

Certificate& Certificate::operator=(const Certificate& other) {
    if (this != &other) {
        Certificate copy(other);
        std::swap(certificate_, copy.certificate_);
        toleratedTrustSettingsErrors = other.toleratedTrustSettingsErrors;
        toleratedAuthorizationErrors = other.toleratedAuthorizationErrors;
    }
    return *this;
}

Certificate::~Certificate() {
    if (certificate_ != nullptr) {
        CFRelease(certificate_);
    }
}

std::optional<Certificate> Certificate::FromData(CFDataRef data) {
    SecCertificateRef certificate = SecCertificateCreateWithData(kCFAllocatorDefault, data);
    if (certificate == nullptr) {
        return std::nullopt;
    }
    return Certificate(certificate);
}

std::optional<Certificate> Certificate::FromDer(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return std::nullopt;
    }
    const utils::CFRef<CFDataRef> data = utils::makeCFData(bytes, length);
    return data ? FromData(data.get()) : std::nullopt;
}

OSStatus Certificate::EvaluateTrust(Trust::Domain domain, const PolicyTypes& types,
                                    const TrustFallback& fallback) const {
    CFArrayRef raw = nullptr;
    if (SecTrustSettingsCopyTrustSettings(certificate_, static_cast<std::uint32_t>(domain), &raw) !=
            errSecSuccess ||
        raw == nullptr) {
        return fallback(types);
    }
    const utils::CFRef<CFArrayRef> settings(raw);
    const CFIndex count = CFArrayGetCount(raw);
    if (count == 0) {
        return errSecSuccess;
    }
    bool anyVerdict = false;
    bool anyNegative = false;
    for (CFIndex i = 0; i < count; ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(raw, i));
        if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
            continue;
        }
        const CFTypeRef result = CFDictionaryGetValue(entry, kSecTrustSettingsResult);
        const CFTypeRef name = CFDictionaryGetValue(entry, trustSettingsPolicyNameKey());
        if (result == nullptr || name == nullptr) {
            continue;
        }
        const long value = readLong(result);
        if (value == 0) {
            continue;
        }
        const auto type =
            PolicyTable::typeOf(utils::cfStringToString(static_cast<CFStringRef>(name)));
        if (!type || std::find(types.begin(), types.end(), *type) == types.end()) {
            continue;
        }
        anyVerdict = true;
        anyNegative = anyNegative || (value != kSecTrustSettingsResultTrustRoot &&
                                      value != kSecTrustSettingsResultTrustAsRoot);
    }
    if (!anyVerdict) {
        return fallback(types);
    }
    return anyNegative ? errSecNotTrusted : errSecSuccess;
}

bool Certificate::IsTrusted(Trust::Domain domain, const PolicyTypes& types) const {
    return IsTrustedWithFallback(domain, types, [this](const PolicyTypes& wanted) -> OSStatus {
        for (PolicyTable::Type type : wanted) {
            const auto trust = TrustObject::Create(*this, PolicyTable::policy(type));
            if (trust && trust->Evaluate()) {
                return errSecSuccess;
            }
        }
        return errSecNotTrusted;
    });
}

namespace Policy {

cf::Ref<SecPolicyRef> BasicX509() {
    return cf::Ref<SecPolicyRef>(SecPolicyCreateBasicX509());
}

cf::Ref<SecPolicyRef> Ssl(bool server, const char* hostName) {
    if (hostName == nullptr) {
        return cf::Ref<SecPolicyRef>(SecPolicyCreateSSL(server, nullptr));
    }
    return Ssl(server, std::string(hostName));
}

cf::Ref<SecPolicyRef> Ssl(bool server, const std::string& hostName) {
    const utils::CFRef<CFStringRef> name = utils::makeCFString(hostName.data(), hostName.size());
    if (!name) {
        return {};
    }
    return cf::Ref<SecPolicyRef>(SecPolicyCreateSSL(server, name.get()));
}

cf::Ref<SecPolicyRef> Revocation(CFOptionFlags flags) {
    return cf::Ref<SecPolicyRef>(SecPolicyCreateRevocation(flags));
}

cf::Ref<SecPolicyRef> WithProperties(CFTypeRef identifier, CFDictionaryRef properties) {
    return cf::Ref<SecPolicyRef>(SecPolicyCreateWithProperties(identifier, properties));
}

cf::Ref<CFDictionaryRef> CopyProperties(SecPolicyRef policy) {
    return cf::Ref<CFDictionaryRef>(SecPolicyCopyProperties(policy));
}

}  // namespace Policy

std::optional<TrustObject> TrustObject::Create(const Certificate& certificate,
                                               SecPolicyRef policy) {
    SecTrustRef trust = nullptr;
    if (SecTrustCreateWithCertificates(certificate.ref(), policy, &trust) != errSecSuccess ||
        trust == nullptr) {
        return std::nullopt;
    }
    return TrustObject(trust);
}

std::optional<TrustObject> TrustObject::Create(const Certificate& certificate,
                                               const std::vector<cf::Ref<SecPolicyRef>>& policies) {
    std::vector<const void*> refs;
    for (const auto& policy : policies) {
        refs.push_back(policy.get());
    }
    const utils::CFRef<CFArrayRef> array(CFArrayCreate(
        nullptr, refs.data(), static_cast<CFIndex>(refs.size()), &kCFTypeArrayCallBacks));
    SecTrustRef trust = nullptr;
    if (!array ||
        SecTrustCreateWithCertificates(certificate.ref(), array.get(), &trust) != errSecSuccess ||
        trust == nullptr) {
        return std::nullopt;
    }
    return TrustObject(trust);
}

OSStatus TrustObject::EvaluateStatus() const {
    CFErrorRef error = nullptr;
    const bool trusted = SecTrustEvaluateWithError(trust_.get(), &error);
    const utils::CFRef<CFErrorRef> holder(error);
    if (trusted) {
        return errSecSuccess;
    }
    return error != nullptr ? static_cast<OSStatus>(CFErrorGetCode(error)) : errSecInternalError;
}

bool TrustObject::Evaluate() const {
    CFErrorRef error = nullptr;
    const bool trusted = SecTrustEvaluateWithError(trust_.get(), &error);
    const utils::CFRef<CFErrorRef> holder(error);
    return trusted || (error != nullptr && CFErrorGetCode(error) == 0);
}

std::optional<SecTrustResultType> TrustObject::Result() const {
    SecTrustResultType result = kSecTrustResultInvalid;
    if (SecTrustGetTrustResult(trust_.get(), &result) != errSecSuccess) {
        return std::nullopt;
    }
    return result;
}

cf::Ref<CFDictionaryRef> TrustObject::CopyResult() const {
    return cf::Ref<CFDictionaryRef>(SecTrustCopyResult(trust_.get()));
}

CFAbsoluteTime TrustObject::VerifyTime() const {
    return SecTrustGetVerifyTime(trust_.get());
}

bool TrustObject::SetAnchors(const std::vector<Certificate>& anchors) const {
    std::vector<const void*> refs;
    for (const Certificate& anchor : anchors) {
        refs.push_back(anchor.ref());
    }
    const utils::CFRef<CFArrayRef> array(CFArrayCreate(
        nullptr, refs.data(), static_cast<CFIndex>(refs.size()), &kCFTypeArrayCallBacks));
    return array && SecTrustSetAnchorCertificates(trust_.get(), array.get()) == errSecSuccess;
}

bool TrustObject::SetAnchorsOnly(bool anchorsOnly) const {
    return SecTrustSetAnchorCertificatesOnly(trust_.get(), anchorsOnly) == errSecSuccess;
}

bool TrustObject::SetVerifyDate(CFDateRef date) const {
    return SecTrustSetVerifyDate(trust_.get(), date) == errSecSuccess;
}

bool Certificate::IsTrustedWithFallback(Trust::Domain domain, const PolicyTypes& types,
                                        const TrustFallback& fallback) const {
    return EvaluateTrust(domain, types, fallback) == errSecSuccess;
}

}  // namespace SecLib

namespace SecLib {

namespace {

constexpr std::int32_t kAllowedCertificateExpired = static_cast<std::int32_t>(0x8001210A);
constexpr std::int32_t kAllowedHostNameMismatch = static_cast<std::int32_t>(0x80012400);

cf::Ref<CFDictionaryRef> trustRootEntry(PolicyTable::Type type, SecPolicyRef policy,
                                        std::optional<std::int32_t> allowedError) {
    const std::int32_t trustRoot = kSecTrustSettingsResultTrustRoot;
    const cf::Ref<CFNumberRef> result(CFNumberCreate(nullptr, kCFNumberSInt32Type, &trustRoot));
    const std::string& name = PolicyTable::name(type);
    const cf::Ref<CFStringRef> policyName = utils::makeCFString(name.data(), name.size());
    cf::Ref<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
        nullptr, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(entry.get(), kSecTrustSettingsResult, result.get());
    CFDictionarySetValue(entry.get(), trustSettingsPolicyNameKey(), policyName.get());
    CFDictionarySetValue(entry.get(), kSecTrustSettingsPolicy, policy);
    if (allowedError) {
        const cf::Ref<CFNumberRef> allowed(
            CFNumberCreate(nullptr, kCFNumberSInt32Type, &*allowedError));
        CFDictionarySetValue(entry.get(), kSecTrustSettingsAllowedError, allowed.get());
    }
    return cf::Ref<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(entry.get())));
}

std::string certificateText(CFStringRef text) {
    const cf::Ref<CFStringRef> owned(text);
    return cf::toStdString(owned.get());
}

}  // namespace

cf::Ref<CFDataRef> Trust::ExportSettings(Domain domain) {
    CFDataRef data = nullptr;
    if (SecTrustSettingsCreateExternalRepresentation(static_cast<std::uint32_t>(domain), &data) !=
        errSecSuccess) {
        return {};
    }
    return cf::Ref<CFDataRef>(data);
}

bool Trust::ImportSettings(Domain domain, CFDataRef data) {
    return SecTrustSettingsImportExternalRepresentation(static_cast<std::uint32_t>(domain), data) ==
           errSecSuccess;
}

ScopedAuthorizationRight makeTrustSettingsAdminRight(const std::set<OSStatus>& tolerated) {
    const cf::Ref<CFDictionaryRef> definition = cf::toDictionary({{"rule", "allow"}});
    return ScopedAuthorizationRight("com.apple.trust-settings.admin", definition.get(), "", nullptr,
                                    tolerated);
}

bool Certificate::changeSettings(Trust::Domain domain,
                                 const std::function<OSStatus()>& change) const {
    std::optional<ScopedAuthorizationRight> adminRight;
    if (domain == Trust::Domain::Admin && geteuid() == 0) {
        try {
            adminRight.emplace("com.apple.trust-settings.admin",
                               cf::toDictionary({{"rule", "allow"}}).get(), "", nullptr,
                               toleratedAuthorizationErrors);
        } catch (const std::exception&) {
            return false;
        }
    }
    const OSStatus status = change();
    return status == errSecSuccess || toleratedTrustSettingsErrors.count(status) != 0;
}

bool Certificate::SetTrusted(Trust::Domain domain, const PolicyTypes& types,
                             unsigned tolerances) const {
    cf::RefList entries;
    for (PolicyTable::Type type : types) {
        if (type != PolicyTable::Type::BasicX509 && type != PolicyTable::Type::SslServer) {
            continue;
        }
        std::vector<std::optional<std::int32_t>> allowed;
        if ((tolerances & kTolerateExpired) != 0) {
            allowed.emplace_back(kAllowedCertificateExpired);
        }
        if (type == PolicyTable::Type::SslServer && (tolerances & kTolerateHostNameMismatch) != 0) {
            allowed.emplace_back(kAllowedHostNameMismatch);
        }
        if (allowed.empty()) {
            allowed.emplace_back(std::nullopt);
        }
        const cf::Ref<SecPolicyRef> policy(type == PolicyTable::Type::SslServer
                                               ? SecPolicyCreateSSL(true, nullptr)
                                               : SecPolicyCreateBasicX509());
        for (const auto& error : allowed) {
            entries.push_back(cf::retained(trustRootEntry(type, policy.get(), error).get()));
        }
    }
    const cf::Ref<CFArrayRef> settings = cf::toArray(entries);
    return changeSettings(domain, [&] {
        return SecTrustSettingsSetTrustSettings(certificate_, static_cast<std::uint32_t>(domain),
                                                settings.get());
    });
}

bool Certificate::RemoveTrustForPolicies(Trust::Domain domain, const PolicyTypes& types) const {
    const cf::Ref<CFArrayRef> current = CopyTrustSettings(domain);
    if (!current) {
        return false;
    }
    cf::RefList kept;
    for (cf::Ref<>& entry : cf::fromArray(current.get())) {
        const cf::Ref<> name =
            cf::findValue(static_cast<CFDictionaryRef>(entry.get()), trustSettingsPolicyNameKey());
        const auto type = name ? PolicyTable::typeOf(cf::toStdString(name.get())) : std::nullopt;
        if (!type || std::find(types.begin(), types.end(), *type) == types.end()) {
            kept.push_back(std::move(entry));
        }
    }
    // An empty settings array means "trusted for every use": taking away the last policy must
    // not grant all of them, so no settings remain at all then.
    if (kept.empty()) {
        return RemoveTrustSettings(domain);
    }
    const cf::Ref<CFArrayRef> settings = cf::toArray(kept);
    return changeSettings(domain, [&] {
        return SecTrustSettingsSetTrustSettings(certificate_, static_cast<std::uint32_t>(domain),
                                                settings.get());
    });
}

bool Certificate::RemoveTrustSettings(Trust::Domain domain) const {
    return changeSettings(domain, [&] {
        return SecTrustSettingsRemoveTrustSettings(certificate_,
                                                   static_cast<std::uint32_t>(domain));
    });
}

bool Certificate::SetTrustSettings(Trust::Domain domain, CFTypeRef settings) const {
    const OSStatus status = SecTrustSettingsSetTrustSettings(
        certificate_, static_cast<std::uint32_t>(domain), settings);
    return status == errSecSuccess || toleratedTrustSettingsErrors.count(status) != 0;
}

cf::Ref<CFArrayRef> Certificate::CopyTrustSettings(Trust::Domain domain) const {
    CFArrayRef settings = nullptr;
    if (SecTrustSettingsCopyTrustSettings(certificate_, static_cast<std::uint32_t>(domain),
                                          &settings) != errSecSuccess) {
        return {};
    }
    return cf::Ref<CFArrayRef>(settings);
}

std::optional<cf::FormattedDate> Certificate::TrustSettingsModificationDate(
    Trust::Domain domain) const {
    CFDateRef date = nullptr;
    if (SecTrustSettingsCopyModificationDate(certificate_, static_cast<std::uint32_t>(domain),
                                             &date) != errSecSuccess) {
        return std::nullopt;
    }
    const cf::Ref<CFDateRef> owned(date);
    return cf::formatDate(date, cf::DateStyle::Full, cf::DateStyle::Full);
}

cf::Ref<CFDataRef> Certificate::CopyData() const {
    return cf::Ref<CFDataRef>(SecCertificateCopyData(certificate_));
}

cf::Ref<CFDictionaryRef> Certificate::CopyValues(CFArrayRef keys) const {
    return cf::Ref<CFDictionaryRef>(SecCertificateCopyValues(certificate_, keys, nullptr));
}

std::string Certificate::CommonName() const {
    CFStringRef name = nullptr;
    if (SecCertificateCopyCommonName(certificate_, &name) != errSecSuccess) {
        return {};
    }
    return certificateText(name);
}

std::string Certificate::SubjectSummary() const {
    return certificateText(SecCertificateCopySubjectSummary(certificate_));
}

std::vector<std::string> Certificate::EmailAddresses() const {
    CFArrayRef raw = nullptr;
    std::vector<std::string> addresses;
    if (SecCertificateCopyEmailAddresses(certificate_, &raw) != errSecSuccess || raw == nullptr) {
        return addresses;
    }
    const cf::Ref<CFArrayRef> owned(raw);
    for (const cf::Ref<>& address : cf::fromArray(raw)) {
        addresses.push_back(cf::toStdString(address.get()));
    }
    return addresses;
}

std::string Certificate::SerialNumberHex() const {
    const cf::Ref<CFDataRef> serial(SecCertificateCopySerialNumberData(certificate_, nullptr));
    return cf::toHex(serial.get());
}

cf::Ref<SecKeyRef> Certificate::CopyKey() const {
    return cf::Ref<SecKeyRef>(SecCertificateCopyKey(certificate_));
}

std::string Certificate::ShortDescription() const {
    return certificateText(SecCertificateCopyShortDescription(nullptr, certificate_, nullptr));
}

std::string Certificate::LongDescription() const {
    return certificateText(SecCertificateCopyLongDescription(nullptr, certificate_, nullptr));
}

}  // namespace SecLib

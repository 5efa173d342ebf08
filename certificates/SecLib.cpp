#include "certificates/SecLib.h"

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
            SecTrustRef trust = nullptr;
            if (SecTrustCreateWithCertificates(certificate_, PolicyTable::policy(type), &trust) !=
                errSecSuccess) {
                continue;
            }
            const utils::CFRef<SecTrustRef> holder(trust);
            CFErrorRef error = nullptr;
            const bool trusted = SecTrustEvaluateWithError(trust, &error);
            const utils::CFRef<CFErrorRef> errorHolder(error);
            if (trusted || (error != nullptr && CFErrorGetCode(error) == 0)) {
                return errSecSuccess;
            }
        }
        return errSecNotTrusted;
    });
}

bool Certificate::IsTrustedWithFallback(Trust::Domain domain, const PolicyTypes& types,
                                        const TrustFallback& fallback) const {
    return EvaluateTrust(domain, types, fallback) == errSecSuccess;
}

}  // namespace SecLib

#include "platform/Security/SecTrustSettings.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Security/SecObjects.h"

namespace {

using namespace platform_detail::cf;
using platform_detail::security::certificateOf;

struct StoredTrustSettings {
    CFArrayRef settings;  // owned
    CFAbsoluteTime modified;
};

std::mutex trustSettingsMutex;
// Keyed by domain and DER bytes; never destroyed, so that no release runs at exit.
auto& trustSettingsStore =
    *new std::map<std::pair<SecTrustSettingsDomain, std::vector<UInt8>>, StoredTrustSettings>;

}  // namespace

extern "C" {

const CFStringRef kSecTrustSettingsResult = makeStringFromUtf8("kSecTrustSettingsResult");
const CFStringRef kSecTrustSettingsPolicy = makeStringFromUtf8("kSecTrustSettingsPolicy");
const CFStringRef kSecTrustSettingsAllowedError =
    makeStringFromUtf8("kSecTrustSettingsAllowedError");

OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr || trustSettings == nullptr) {
        return errSecParam;
    }
    *trustSettings = nullptr;
    std::lock_guard lock(trustSettingsMutex);
    const auto found = trustSettingsStore.find({domain, certificate->der});
    if (found == trustSettingsStore.end()) {
        return errSecItemNotFound;
    }
    *trustSettings = CFArrayCreateMutableCopy(nullptr, 0, found->second.settings);
    return errSecSuccess;
}

OSStatus SecTrustSettingsSetTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                          CFTypeRef trustSettingsDictOrArray) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr || domain > kSecTrustSettingsDomainSystem) {
        return errSecParam;
    }
    if (domain == kSecTrustSettingsDomainSystem) {
        return errSecWrPerm;
    }
    CFMutableArrayRef settings = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (const auto* array = as<ArrayObject>(trustSettingsDictOrArray, ObjectType::Array)) {
        for (CFTypeRef entry : array->values) {
            if (as<DictionaryObject>(entry, ObjectType::Dictionary) == nullptr) {
                CFRelease(settings);
                return errSecParam;
            }
            CFArrayAppendValue(settings, entry);
        }
    } else if (as<DictionaryObject>(trustSettingsDictOrArray, ObjectType::Dictionary) != nullptr) {
        CFArrayAppendValue(settings, trustSettingsDictOrArray);
    } else if (trustSettingsDictOrArray != nullptr) {
        CFRelease(settings);
        return errSecParam;
    }
    std::lock_guard lock(trustSettingsMutex);
    auto& stored = trustSettingsStore[{domain, certificate->der}];
    if (stored.settings != nullptr) {
        CFRelease(stored.settings);
    }
    stored = {settings, CFAbsoluteTimeGetCurrent()};
    return errSecSuccess;
}

OSStatus SecTrustSettingsRemoveTrustSettings(SecCertificateRef certRef,
                                             SecTrustSettingsDomain domain) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr) {
        return errSecParam;
    }
    if (domain == kSecTrustSettingsDomainSystem) {
        return errSecWrPerm;
    }
    std::lock_guard lock(trustSettingsMutex);
    const auto found = trustSettingsStore.find({domain, certificate->der});
    if (found == trustSettingsStore.end()) {
        return errSecItemNotFound;
    }
    CFRelease(found->second.settings);
    trustSettingsStore.erase(found);
    return errSecSuccess;
}

OSStatus SecTrustSettingsCopyModificationDate(SecCertificateRef certRef,
                                              SecTrustSettingsDomain domain,
                                              CFDateRef* modificationDate) {
    const auto* certificate = certificateOf(certRef);
    if (certificate == nullptr || modificationDate == nullptr) {
        return errSecParam;
    }
    *modificationDate = nullptr;
    std::lock_guard lock(trustSettingsMutex);
    const auto found = trustSettingsStore.find({domain, certificate->der});
    if (found == trustSettingsStore.end()) {
        return errSecItemNotFound;
    }
    *modificationDate = CFDateCreate(nullptr, found->second.modified);
    return errSecSuccess;
}

}  // extern "C"

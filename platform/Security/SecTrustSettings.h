#pragma once
// Trust settings of the Security framework: per domain, a certificate's settings are an array
// of dictionaries (kSecTrustSettingsResult, kSecTrustSettingsPolicy, kSecTrustSettingsPolicyName,
// kSecTrustSettingsAllowedError, ...), kept here in memory for the process. Setting none
// stores an empty array, which means "trusted as a root for every use". The system domain
// cannot be written (errSecWrPerm). Changing the admin domain needs the authorization right
// "com.apple.trust-settings.admin" to have the rule "allow" (Authorization.h); otherwise the
// system would ask an administrator, which a daemon cannot, and the change fails with
// errAuthorizationInteractionNotAllowed.
//
// A domain's external representation is JSON text: {"version": 1, "certificates": [{"der":
// hex, "modified": absolute time, "settings": [{key: value, ...}]}]}, each value one of
// {"string": text}, {"integer": n}, {"real": x}, {"boolean": b}, {"data": hex} or
// {"policy": {"kind": "basicX509" | "sslServer" | "sslClient" | "revocation", "host": text}}.

#include "platform/Security/SecTrust.h"

extern "C" {

typedef std::uint32_t SecTrustSettingsDomain;
enum : SecTrustSettingsDomain {
    kSecTrustSettingsDomainUser = 0,
    kSecTrustSettingsDomainAdmin = 1,
    kSecTrustSettingsDomainSystem = 2,
};

typedef std::uint32_t SecTrustSettingsResult;
enum : SecTrustSettingsResult {
    kSecTrustSettingsResultInvalid = 0,
    kSecTrustSettingsResultTrustRoot = 1,
    kSecTrustSettingsResultTrustAsRoot = 2,
    kSecTrustSettingsResultDeny = 3,
    kSecTrustSettingsResultUnspecified = 4,
};

extern const CFStringRef kSecTrustSettingsResult;
extern const CFStringRef kSecTrustSettingsPolicy;
extern const CFStringRef kSecTrustSettingsAllowedError;

// errSecItemNotFound when the certificate has no settings in the domain.
OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings);
// `trustSettingsDictOrArray`: a dictionary, an array of them, or null (trusted for every use).
OSStatus SecTrustSettingsSetTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                          CFTypeRef trustSettingsDictOrArray);
// errSecItemNotFound when there were none.
OSStatus SecTrustSettingsRemoveTrustSettings(SecCertificateRef certRef,
                                             SecTrustSettingsDomain domain);
// When the certificate's settings in the domain were last written.
OSStatus SecTrustSettingsCopyModificationDate(SecCertificateRef certRef,
                                              SecTrustSettingsDomain domain,
                                              CFDateRef* modificationDate);

// The whole domain's settings as external data (JSON above).
OSStatus SecTrustSettingsCreateExternalRepresentation(SecTrustSettingsDomain domain,
                                                      CFDataRef* trustSettings);
// Replaces the domain's settings by those of the external data; errSecDecode for data that
// is not such JSON (the domain then stays as it was).
OSStatus SecTrustSettingsImportExternalRepresentation(SecTrustSettingsDomain domain,
                                                      CFDataRef trustSettings);

}  // extern "C"

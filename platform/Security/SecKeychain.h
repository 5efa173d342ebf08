#pragma once
// Keychains and certificates of the Security framework, for a machine without keychains.
//
// Two kinds of keychain stand in for the macOS ones:
// - The system root keychain ("/System/Library/Keychains/SystemRootCertificates.keychain",
//   the only path SecKeychainOpen knows) is a folder of trusted root certificates, read
//   afresh at every query: Debian's "/etc/ssl/certs" unless a test names another
//   (Security_control.h). Files holding PEM text give each certificate in them; files named
//   *.cer or *.der are taken as one DER certificate each, unchecked, as a keychain keeps the
//   bytes it was given; anything else is ignored. A certificate found twice counts once.
// - The system domain's default keychain (also the process's default keychain, the agent
//   running as root) holds generic-password items in the file "System.keychain" of the
//   agent's data folder (under the file-system root, platform/Foundation/Foundation.h). The
//   file is written with mode 0600 and replaced whole at every change; a test may swap it
//   for a store in memory.
//
// Keychains and certificates are CoreFoundation objects, released with CFRelease. Every
// function may be called from any thread.

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Security/SecBase.h"

extern "C" {

typedef const struct __SecKeychain* SecKeychainRef;
typedef const struct __SecCertificate* SecCertificateRef;

typedef int SecPreferencesDomain;
enum : SecPreferencesDomain {
    kSecPreferencesDomainUser = 0,
    kSecPreferencesDomainSystem = 1,
    kSecPreferencesDomainCommon = 2,
    kSecPreferencesDomainDynamic = 3,
};

// errSecNoSuchKeychain for a path other than the system root keychain's.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain);
OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain);
// Only the system domain has a keychain here (errSecNoDefaultKeychain for the others).
OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain);

// The certificate's DER bytes; null for an object that is no certificate.
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
// The subject's last common name; errSecDecode when the bytes are no certificate, and a null
// name with errSecSuccess when it has none.
OSStatus SecCertificateCopyCommonName(SecCertificateRef certificate, CFStringRef* commonName);

}  // extern "C"

#pragma once
// Keychain item queries of the Security framework over the keychains of SecKeychain.h.
//
// Classes: kSecClassGenericPassword (items keyed by service and account, holding data) in
// the password keychains, and kSecClassCertificate (read only) in the system root keychain.
// A query names its keychain with kSecUseKeychain, or a list with kSecMatchSearchList; with
// neither it searches the default keychain. kSecAttrSynchronizable is accepted and has no
// effect (nothing leaves the machine).
//
// Results follow the macOS rules: kSecMatchLimitOne (the default) gives one object,
// kSecMatchLimitAll an array; kSecReturnRef gives certificates, kSecReturnData the item's
// data, kSecReturnAttributes a dictionary of its attributes (with kSecValueData as well when
// both are asked for). The caller releases the result.

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Security/SecBase.h"

extern "C" {

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecClassCertificate;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecAttrSynchronizable;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecUseKeychain;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecMatchSearchList;
extern const CFStringRef kSecMatchTrustedOnly;
extern const CFStringRef kSecReturnRef;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecReturnAttributes;

// errSecItemNotFound when nothing matches; errSecParam for a query without a known class.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
// errSecDuplicateItem when an item of the same service and account exists; errSecParam for
// another class than generic passwords; errSecWrPerm when the keychain file cannot be written.
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
// Deletes every matching item; errSecItemNotFound when there is none.
OSStatus SecItemDelete(CFDictionaryRef query);

}  // extern "C"

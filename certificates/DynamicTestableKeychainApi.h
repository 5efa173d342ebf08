#pragma once
// The keychain calls of the credentials store as an interface, so that a test can answer
// them (or fail them) itself. Production code uses the system's calls directly.

#include "platform/Security/SecItem.h"
#include "platform/Security/SecKeychain.h"

class DynamicTestableKeychainApi {
public:
    virtual ~DynamicTestableKeychainApi() = default;
    virtual OSStatus itemAdd(CFDictionaryRef attributes, CFTypeRef* result) = 0;
    // Changing an item in place; the store replaces items instead and never calls it.
    virtual OSStatus itemUpdate(CFDictionaryRef, CFDictionaryRef) { return errSecUnimplemented; }
    virtual OSStatus itemDelete(CFDictionaryRef query) = 0;
    virtual OSStatus itemCopyMatching(CFDictionaryRef query, CFTypeRef* result) = 0;
    virtual OSStatus copyDefaultKeychain(SecKeychainRef* keychain) = 0;
};

#pragma once
// Test-only steering of the keychain and authorization stand-ins. Not for production code.

#include <optional>
#include <string>

#include "platform/Security/SecKeychain.h"

namespace platform_control {

// The folder that stands for the system root keychain; std::nullopt returns to the usual one.
void setSystemRootCertificatesFolder(std::optional<std::string> folder);

// true: the default keychains (process and system domain) are one fresh, empty store in
// memory, emptied again at every such call; false: the file store of the data folder.
void useMemorySystemKeychain(bool inMemory);

// A non-zero status makes SecKeychainCopyDefault and SecKeychainCopyDomainDefault fail with
// it; 0 lets them work again.
void setDefaultKeychainStatus(OSStatus status);

// A new, empty password keychain in memory; the caller releases it.
SecKeychainRef createMemoryKeychain();

// The authorization rights back at their system definitions.
void resetAuthorizationRights();

}  // namespace platform_control

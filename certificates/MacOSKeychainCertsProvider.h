#pragma once
// The trusted certificates of the system root keychain and of the default keychain.

#include <memory>

#include "certificates/ICertsProvider.h"

// A new provider with nothing opened yet.
std::unique_ptr<ICertsProvider> createMacOSKeychainCertsProvider();

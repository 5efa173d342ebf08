#pragma once
// The Security framework's status codes and their message texts, for the codes the
// agent meets; any other code has no message.

#include <cstdint>

#include "platform/CoreFoundation/CoreFoundation.h"

extern "C" {

typedef std::int32_t OSStatus;

enum : OSStatus {
    errSecSuccess = 0,
    errSecUnimplemented = -4,
    errSecParam = -50,
    errSecWrPerm = -61,
    errSecAllocate = -108,
    errSecNotAvailable = -25291,
    errSecAuthFailed = -25293,
    errSecNoSuchKeychain = -25294,
    errSecInvalidKeychain = -25295,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecNoDefaultKeychain = -25307,
    errSecInteractionNotAllowed = -25308,
    errSecDecode = -26275,
    errSecNoTrustSettings = -25263,
    errSecCreateChainFailed = -25318,
    errSecHostNameMismatch = -67602,
    errSecInternalError = -67671,
    errSecCertificateExpired = -67818,
    errSecNotTrusted = -67843,
};

// The message for `status` as a new string the caller releases, or null.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

}  // extern "C"

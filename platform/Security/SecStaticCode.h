#pragma once
// The Security framework's static code checks: a code object for a file on disk, a code
// requirement, and the validity of the file's signature against a requirement.
//
// A file is signed when a detached CMS signature in DER form lies beside it, named after it
// with ".cms" appended (what `openssl cms -sign -binary -outform DER` writes). Checking a
// file without one answers errSecCSUnsigned, as for every unsigned file on the real system.
// A signature is valid when it covers the file's bytes as they are now and its signer
// chains to one of the PEM certificates (*.pem) in the code-signing anchor folder,
// "/Library/Security/CodeSigningAnchors" under the file-system root (Foundation.h); an
// empty or missing folder trusts no one.
//
// The only requirement form understood is the one clause
//   certificate leaf[subject.OU] = "<value>"
// which the signer's subject must meet with its (first) organisational unit equal to value.
//
// Code objects and requirements are CoreFoundation objects, released with CFRelease. Any
// thread may call; the file and its signature are read afresh at every check.

#include <cstdint>

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Security/SecBase.h"

extern "C" {

typedef const struct __SecCode* SecStaticCodeRef;
typedef const struct __SecRequirement* SecRequirementRef;
typedef std::uint32_t SecCSFlags;

enum : SecCSFlags {
    kSecCSDefaultFlags = 0,
};

enum : OSStatus {
    errSecCSReqFailed = -67050,
    errSecCSReqInvalid = -67052,
    errSecCSSignatureNotVerifiable = -67060,
    errSecCSSignatureFailed = -67061,
    errSecCSUnsigned = -67062,
    errSecCSStaticCodeNotFound = -67068,
};

// errSecParam for a missing URL or result pointer, errSecCSStaticCodeNotFound when nothing
// exists at the path.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);

// errSecParam for a missing text or result pointer, errSecCSReqInvalid for a text that is not
// the one understood clause.
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);

// errSecSuccess when the file is signed validly and meets the requirement (any valid
// signature when the requirement is null); otherwise errSecCSUnsigned (no signature),
// errSecCSSignatureFailed (unreadable, or not over the file's bytes),
// errSecCSSignatureNotVerifiable (the signer does not chain to an anchor), errSecCSReqFailed
// (the requirement is not met) or errSecParam.
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement);

}  // extern "C"

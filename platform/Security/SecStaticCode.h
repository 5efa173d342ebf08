#pragma once
// The Security framework's static code checks: a code object for a file on disk and the
// validity of its signature.
//
// This machine holds no signed code: a code object is made for any existing file system
// object, and checking it always answers errSecCSUnsigned. Code objects are CoreFoundation
// objects, released with CFRelease. Any thread may call.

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
    errSecCSUnsigned = -67062,
    errSecCSStaticCodeNotFound = -67068,
};

// errSecParam for a missing URL or result pointer, errSecCSStaticCodeNotFound when nothing
// exists at the path.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement);

}  // extern "C"

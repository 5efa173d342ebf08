#pragma once
// Authorization Services: authorization references and the rights database, kept in memory
// for the process. The database starts with the rights the agent touches at their system
// definitions ("com.apple.trust-settings.admin": {"rule": "authenticate-admin"}). Changing
// or removing a right needs the process to run as root (errAuthorizationDenied otherwise),
// as the system would demand an administrator's consent that a daemon cannot give.
//
// Definitions are CoreFoundation dictionaries; AuthorizationRightGet hands out a copy the
// caller releases. Every function may be called from any thread.

#include <cstdint>

#include "platform/Security/SecBase.h"

extern "C" {

typedef const struct AuthorizationOpaqueRef* AuthorizationRef;
typedef std::uint32_t AuthorizationFlags;
typedef struct __CFBundle* CFBundleRef;

enum : AuthorizationFlags { kAuthorizationFlagDefaults = 0 };

typedef struct {
    const char* name;
    std::size_t valueLength;
    void* value;
    std::uint32_t flags;
} AuthorizationItem;
typedef struct {
    std::uint32_t count;
    AuthorizationItem* items;
} AuthorizationItemSet;
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum { kAuthorizationExternalFormLength = 32 };
typedef struct {
    char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

enum : OSStatus {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
};

// Rights and environment are accepted and not evaluated: no right is preauthorized here.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* externalForm);
// errAuthorizationDenied when the right is not defined.
OSStatus AuthorizationRightGet(const char* rightName, CFDictionaryRef* rightDefinition);
// `rightDefinition` is a dictionary, or a string naming a rule ({"rule": string}).
OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                               CFTypeRef rightDefinition, CFStringRef descriptionKey,
                               CFBundleRef bundle, CFStringRef localeTableName);
OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName);

}  // extern "C"

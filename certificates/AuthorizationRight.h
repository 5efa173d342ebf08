#pragma once
// Authorization Services behind two small owners: a handle that frees its authorization
// reference, and a right set for the lifetime of an object.
//
// ScopedAuthorizationRight changes a system-wide right: while it lives the right has the given
// definition; when it goes, the right gets back the definition it had before (or is removed
// when it had none), so that a temporary "allow" never outlives the one operation it was made
// for. One thread uses an object at a time; two scopes over one right must not overlap.

#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "platform/Security/Authorization.h"

class AuthorizationHandle {
public:
    AuthorizationHandle() = default;
    ~AuthorizationHandle();
    AuthorizationHandle(AuthorizationHandle&& other) noexcept;
    AuthorizationHandle& operator=(AuthorizationHandle&& other) noexcept;
    AuthorizationHandle(const AuthorizationHandle&) = delete;
    AuthorizationHandle& operator=(const AuthorizationHandle&) = delete;
    void swap(AuthorizationHandle& other) noexcept;

    // Replaces the reference; on failure the handle is null. The platform's status.
    OSStatus create(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                    AuthorizationFlags flags);
    OSStatus free();
    AuthorizationRef get() const { return authorization_; }

    std::optional<std::array<char, kAuthorizationExternalFormLength>> externalForm() const;
    // The right's definition, or empty when it is not defined.
    utils::CFRef<CFDictionaryRef> getRight(const std::string& name) const;
    // true when the status is 0 or one of `tolerated`.
    bool setRight(const std::string& name, CFTypeRef definition, const std::string& description,
                  CFBundleRef bundle, const std::set<OSStatus>& tolerated) const;
    bool removeRight(const std::string& name) const;

private:
    AuthorizationRef authorization_ = nullptr;
};

class ScopedAuthorizationRight {
public:
    // Raises std::runtime_error when the right cannot be set.
    ScopedAuthorizationRight(std::string name, CFDictionaryRef definition,
                             const std::string& description, CFBundleRef bundle,
                             std::set<OSStatus> tolerated);
    ~ScopedAuthorizationRight();
    ScopedAuthorizationRight(const ScopedAuthorizationRight&) = delete;
    ScopedAuthorizationRight& operator=(const ScopedAuthorizationRight&) = delete;

private:
    std::string name_;
    AuthorizationHandle handle_;
    utils::CFRef<CFDictionaryRef> previous_;
    std::set<OSStatus> tolerated_;
};

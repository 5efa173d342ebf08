#include "certificates/AuthorizationRight.h"

#include <cstring>
#include <utility>

AuthorizationHandle::~AuthorizationHandle() {
    free();
}

AuthorizationHandle::AuthorizationHandle(AuthorizationHandle&& other) noexcept
    : authorization_(std::exchange(other.authorization_, nullptr)) {}

AuthorizationHandle& AuthorizationHandle::operator=(AuthorizationHandle&& other) noexcept {
    AuthorizationHandle moved(std::move(other));
    swap(moved);
    return *this;
}

void AuthorizationHandle::swap(AuthorizationHandle& other) noexcept {
    std::swap(authorization_, other.authorization_);
}

OSStatus AuthorizationHandle::create(const AuthorizationRights* rights,
                                     const AuthorizationEnvironment* environment,
                                     AuthorizationFlags flags) {
    free();
    AuthorizationRef created = nullptr;
    const OSStatus status = AuthorizationCreate(rights, environment, flags, &created);
    authorization_ = status == errAuthorizationSuccess ? created : nullptr;
    return status;
}

OSStatus AuthorizationHandle::free() {
    if (authorization_ == nullptr) {
        return errAuthorizationSuccess;
    }
    return AuthorizationFree(std::exchange(authorization_, nullptr), kAuthorizationFlagDefaults);
}

std::optional<std::array<char, kAuthorizationExternalFormLength>>
AuthorizationHandle::externalForm() const {
    AuthorizationExternalForm form{};
    if (AuthorizationMakeExternalForm(authorization_, &form) != errAuthorizationSuccess) {
        return std::nullopt;
    }
    std::array<char, kAuthorizationExternalFormLength> bytes{};
    std::memcpy(bytes.data(), form.bytes, bytes.size());
    return bytes;
}

utils::CFRef<CFDictionaryRef> AuthorizationHandle::getRight(const std::string& name) const {
    CFDictionaryRef definition = nullptr;
    if (AuthorizationRightGet(name.c_str(), &definition) != errAuthorizationSuccess) {
        return {};
    }
    return utils::CFRef<CFDictionaryRef>(definition);
}

bool AuthorizationHandle::setRight(const std::string& name, CFTypeRef definition,
                                   const std::string& description, CFBundleRef bundle,
                                   const std::set<OSStatus>& tolerated) const {
    const utils::CFRef<CFStringRef> text =
        utils::makeCFString(description.data(), description.size());
    const OSStatus status = AuthorizationRightSet(authorization_, name.c_str(), definition,
                                                  text.get(), bundle, nullptr);
    return status == errAuthorizationSuccess || tolerated.count(status) != 0;
}

bool AuthorizationHandle::removeRight(const std::string& name) const {
    return AuthorizationRightRemove(authorization_, name.c_str()) == errAuthorizationSuccess;
}

ScopedAuthorizationRight::ScopedAuthorizationRight(std::string name, CFDictionaryRef definition,
                                                   const std::string& description,
                                                   CFBundleRef bundle, std::set<OSStatus> tolerated)
    : name_(std::move(name)), tolerated_(std::move(tolerated)) {
    handle_.create(nullptr, nullptr, kAuthorizationFlagDefaults);
    previous_ = handle_.getRight(name_);
    if (!handle_.setRight(name_, definition, description, bundle, tolerated_)) {
        throw std::runtime_error("Unable to set the authorization right " + name_);
    }
}

ScopedAuthorizationRight::~ScopedAuthorizationRight() {
    // The right is system-wide: what it allowed before this scope is what it allows after.
    if (previous_) {
        handle_.setRight(name_, previous_.get(), "", nullptr, tolerated_);
    } else if (handle_.getRight(name_)) {
        handle_.removeRight(name_);
    }
}

#pragma once
// Text and bytes between CoreFoundation objects and standard strings, and the Security
// framework's message for a status code.
//
// The conversions never throw for a null object; they give empty text. Re-entrant.

#include <cstddef>
#include <string>
#include <utility>

#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Security/SecBase.h"

namespace utils {

// Owns one CoreFoundation object and releases it when it goes; empty when creation failed.
template <typename Ref>
class CFRef {
public:
    CFRef() = default;
    explicit CFRef(Ref ref) : ref_(ref) {}
    ~CFRef() { reset(); }
    CFRef(CFRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CFRef& operator=(CFRef&& other) noexcept {
        if (this != &other) {
            reset();
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    void reset() {
        if (ref_ != nullptr) {
            CFRelease(ref_);
            ref_ = nullptr;
        }
    }

private:
    Ref ref_ = nullptr;
};

// UTF-8; characters that cannot be converted become "?".
std::string cfStringToString(CFStringRef string);
std::wstring cfStringToWString(CFStringRef string);
// The bytes unchanged.
std::string cfDataToString(CFDataRef data);
// CFCopyDescription as UTF-8; empty when there is none.
std::string cfDescription(CFTypeRef object);
// The framework's message for the code, or empty.
std::string securityErrorText(OSStatus status);

// Empty when the bytes are not valid UTF-8.
CFRef<CFStringRef> makeCFString(const char* bytes, std::size_t length);
CFRef<CFDataRef> makeCFData(const void* bytes, std::size_t length);

}  // namespace utils

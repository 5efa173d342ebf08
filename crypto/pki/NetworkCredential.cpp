#include "crypto/pki/NetworkCredential.h"

#include <cstdlib>
#include <cstring>

#include "crypto/core/SecureZero.h"
#include "legacy/ModuleRecordScrambler.h"

void wipeAndFreeBuffer(ProtectedString& string) noexcept {
    if (string.bytes_ != nullptr) {
        SecureZero(string.bytes_, string.capacity_);
        std::free(string.bytes_);
        string.bytes_ = nullptr;
    }
    string.kind_ = kProtectedEmpty;
    string.widthClass_ = kProtectedWidthUnknown;
    string.capacity_ = 0;
    string.length_ = 0;
}

ProtectedString::~ProtectedString() {
    wipeAndFreeBuffer(*this);
}

bool ProtectedString::PrepareBuffer(size_t size) noexcept {
    if (bytes_ != nullptr && capacity_ >= size) {
        SecureZero(bytes_, capacity_);
        return true;
    }
    return Reserve(size);
}

bool ProtectedString::Set(const char* text, size_t count, int32_t kind) noexcept {
    return Set(text, count, 1, kind);
}

bool ProtectedString::Set(const wchar_t* text, size_t count, int32_t kind) noexcept {
    return Set(text, count, sizeof(wchar_t), kind);
}

bool ProtectedString::Set(const void* text, size_t count, size_t width, int32_t kind) noexcept {
    if (kind == kProtectedEmpty) {
        return false;
    }
    const bool knownWidth = width == 1 || width == 2 || width == 4;
    if (!knownWidth || (text == nullptr && count != 0) || count > SIZE_MAX / width - 1 ||
        (kind != kProtectedPlain && kind != kProtectedScrambled)) {
        // Whatever was stored is gone, so that a refused call never leaves the old text behind
        // under a new meaning.
        Clear();
        return false;
    }
    kind_ = kProtectedEmpty;
    length_ = 0;
    const size_t needed = width * (count + 1);
    if (!PrepareBuffer(needed)) {
        return false;
    }
    if (count != 0) {
        std::memcpy(bytes_, text, width * count);
    }
    length_ = needed;
    widthClass_ = width == 1 ? kProtectedWidthNarrow : kProtectedWidthWide;
    if (kind == kProtectedScrambled) {
        descrambleModuleRecord(bytes_, 0, length_);
    }
    kind_ = kind;
    return true;
}

bool ProtectedString::GetPlainCopy(ProtectedString& target) const noexcept {
    if (kind_ == kProtectedEmpty || length_ == 0 || bytes_ == nullptr ||
        (widthClass_ != kProtectedWidthNarrow && widthClass_ != kProtectedWidthWide) ||
        &target == this) {
        return false;
    }
    const bool narrow = widthClass_ == kProtectedWidthNarrow;
    const size_t copied = narrow ? length_ : length_ & ~size_t{3};
    const size_t size = copied + (narrow ? 1 : 4);
    target.kind_ = kProtectedEmpty;
    target.length_ = 0;
    if (!target.PrepareBuffer(size)) {
        return false;
    }
    std::memcpy(target.bytes_, bytes_, copied);
    // Only the copied bytes are unscrambled: the terminator added behind them stays zero.
    if (kind_ == kProtectedScrambled) {
        descrambleModuleRecord(target.bytes_, 0, copied);
    }
    target.length_ = size;
    target.widthClass_ = widthClass_;
    target.kind_ = kProtectedPlain;
    return true;
}

bool ProtectedString::Assign(ProtectedString& target) const noexcept {
    if (&target == this) {
        return true;
    }
    wipeAndFreeBuffer(target);
    if (length_ == 0 || bytes_ == nullptr) {
        return true;
    }
    target.bytes_ = static_cast<unsigned char*>(std::malloc(length_));
    if (target.bytes_ == nullptr) {
        return false;
    }
    std::memcpy(target.bytes_, bytes_, length_);
    target.capacity_ = length_;
    target.length_ = length_;
    target.kind_ = kind_;
    target.widthClass_ = widthClass_;
    return true;
}

void ProtectedString::Clear() noexcept {
    SecureZero(bytes_, capacity_);
    kind_ = kProtectedEmpty;
    length_ = 0;
}

bool ProtectedString::Reserve(size_t capacity) noexcept {
    if (capacity == 0) {
        return false;
    }
    wipeAndFreeBuffer(*this);
    bytes_ = static_cast<unsigned char*>(std::calloc(capacity, 1));
    if (bytes_ == nullptr) {
        return false;
    }
    capacity_ = capacity;
    return true;
}

size_t ProtectedString::CharCount() const noexcept {
    switch (widthClass_) {
        case kProtectedWidthNarrow:
            return length_;
        case kProtectedWidthWide:
            return length_ / 4;
        default:
            return length_;
    }
}

bool NetworkCredential::Set(const char* user, const char* password) noexcept {
    if (user == nullptr || password == nullptr) {
        return false;
    }
    return user_.Set(user, std::strlen(user), kProtectedPlain) &&
           password_.Set(password, std::strlen(password), kProtectedScrambled);
}

bool NetworkCredential::Assign(NetworkCredential& target) const noexcept {
    return user_.Assign(target.user_) && password_.Assign(target.password_);
}

HttpProxySettings::~HttpProxySettings() {
    std::free(host_);
}

bool HttpProxySettings::Set(const char* host, int32_t port) noexcept {
    if (host == nullptr) {
        return false;
    }
    std::free(host_);
    host_ = strdup(host);
    if (host_ == nullptr) {
        return false;
    }
    port_ = port;
    return true;
}

bool HttpProxySettings::SetCredentials(NetworkCredential* credential) noexcept {
    if (credential == nullptr) {
        return false;
    }
    credential_ = credential;
    return true;
}

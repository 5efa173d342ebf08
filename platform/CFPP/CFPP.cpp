/*
 * Keeps the reference counts and does the conversions behind the CoreFoundation wrappers. The base
 * class owns one reference or null: a borrowed object is type-checked and then retained, while a
 * reference fresh from a Create function is adopted without another retain. Text, bytes and paths
 * enter through Create functions and leave as C++ values with storage of their own.
 */
#include "platform/CFPP/CFPP.h"

#include <utility>
#include <vector>

namespace CF {

Type::Type(CFTypeRef ref, CFTypeID wanted) {
    if (ref != nullptr && (wanted == 0 || CFGetTypeID(ref) == wanted)) {
        ref_ = CFRetain(ref);
    }
}

Type::~Type() {
    if (ref_ != nullptr) {
        CFRelease(ref_);
    }
}

Type::Type(const Type& other) : ref_(other.ref_ == nullptr ? nullptr : CFRetain(other.ref_)) {}

Type::Type(Type&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}

// The parameter is already a copy or a moved-from source, so the swap leaves the old reference in
// `other`, whose destructor releases it. Self-assignment works the same way.
Type& Type::operator=(Type other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
}

String::String(std::string_view utf8)
    : Type(Adopt{}, CFStringCreateWithBytes(
                        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                        static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false)) {}

std::string String::GetValue() const {
    const CFStringRef string = *this;
    if (string == nullptr) {
        return {};
    }
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
        return direct;
    }
    const CFRange whole{0, CFStringGetLength(string)};
    CFIndex size = 0;
    // The null buffer makes this pass only count bytes; the second pass writes them. The count
    // differs from the string's length: "é" is one UTF-16 unit but two bytes.
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, nullptr, 0, &size);
    std::string text(static_cast<std::size_t>(size), '\0');
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(text.data()), size, &size);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

Data::Data(const UInt8* bytes, std::size_t length)
    : Type(Adopt{}, CFDataCreate(kCFAllocatorDefault, bytes, static_cast<CFIndex>(length))) {}

Data::Data(std::string_view bytes)
    : Data(reinterpret_cast<const UInt8*>(bytes.data()), bytes.size()) {}

CFTypeRef Dictionary::operator[](std::string_view key) const {
    const String text(key);
    if (!IsValid() || !text.IsValid()) {
        return nullptr;
    }
    return CFDictionaryGetValue(*this, text.GetCFObject());
}

URL URL::FileSystemURL(std::string_view path, bool isDirectory) {
    const AutoPointer url(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
        static_cast<CFIndex>(path.size()), isDirectory));
    // The typed wrapper retains the object and `url` then drops the Create reference, so the
    // result ends up owning exactly one.
    return URL(url);
}

std::optional<std::string> URL::GetFileSystemPath() const {
    if (!IsValid()) {
        return std::nullopt;
    }
    // Paths longer than PATH_MAX exist only on paper; the buffer grows for them anyway.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 4) {
        // Sizes run 1024, 4096 and so on up to 1048576. The terminator must fit too, so a path of
        // 1024 bytes needs the second size.
        std::vector<UInt8> buffer(size);
        if (CFURLGetFileSystemRepresentation(*this, true, buffer.data(),
                                             static_cast<CFIndex>(buffer.size()))) {
            return std::string(reinterpret_cast<const char*>(buffer.data()));
        }
    }
    return std::nullopt;
}

}  // namespace CF

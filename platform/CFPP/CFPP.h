#pragma once
// C++ wrappers of CoreFoundation objects for the event-collection library: each holds one
// reference and releases it when it goes, copies retain.
//
// A typed wrapper made from an object of another type (or from null) is not valid and
// holds nothing; every accessor of an invalid wrapper gives an empty result. A wrapper is
// as thread-safe as the object it holds: immutable objects may be shared between threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CoreFoundation/CoreFoundation.h"

namespace CF {

class Type {
public:
    virtual ~Type();
    Type(const Type& other);
    Type(Type&& other) noexcept;
    Type& operator=(Type other) noexcept;

    bool IsValid() const { return ref_ != nullptr; }
    CFTypeRef GetCFObject() const { return ref_; }

protected:
    Type() = default;
    // Retains `ref` when it is of type `wanted` (any type when `wanted` is 0).
    Type(CFTypeRef ref, CFTypeID wanted);
    // Takes over the caller's reference.
    struct Adopt {};
    Type(Adopt, CFTypeRef ref) : ref_(ref) {}

private:
    CFTypeRef ref_ = nullptr;
};

// Takes over the reference that a Create or Copy function returned, whatever its type, so
// that it is released on every path; typed wrappers are then made from it.
class AutoPointer : public Type {
public:
    explicit AutoPointer(CFTypeRef created) : Type(Adopt{}, created) {}
};

class String : public Type {
public:
    explicit String(CFTypeRef ref) : Type(ref, CFStringGetTypeID()) {}
    explicit String(const Type& other) : String(other.GetCFObject()) {}
    // Invalid for text that is not UTF-8.
    explicit String(std::string_view utf8);
    // A literal is text, not an object reference.
    explicit String(const char* utf8) : String(std::string_view(utf8)) {}

    // The text in UTF-8; empty for an invalid wrapper.
    std::string GetValue() const;
    operator CFStringRef() const { return static_cast<CFStringRef>(GetCFObject()); }
};

class Data : public Type {
public:
    explicit Data(CFTypeRef ref) : Type(ref, CFDataGetTypeID()) {}
    explicit Data(const Type& other) : Data(other.GetCFObject()) {}
    Data(const UInt8* bytes, std::size_t length);
    explicit Data(std::string_view bytes);
    // Ambiguous between bytes and an object reference; say which.
    Data(const char*) = delete;

    const UInt8* GetBytePtr() const { return CFDataGetBytePtr(*this); }
    std::size_t GetLength() const { return static_cast<std::size_t>(CFDataGetLength(*this)); }
    operator CFDataRef() const { return static_cast<CFDataRef>(GetCFObject()); }
};

class Dictionary : public Type {
public:
    explicit Dictionary(CFTypeRef ref) : Type(ref, CFDictionaryGetTypeID()) {}
    explicit Dictionary(const Type& other) : Dictionary(other.GetCFObject()) {}

    std::size_t GetCount() const { return static_cast<std::size_t>(CFDictionaryGetCount(*this)); }
    // The value under a text key (not retained; it lives as long as the dictionary), or null.
    CFTypeRef operator[](std::string_view key) const;
    operator CFDictionaryRef() const { return static_cast<CFDictionaryRef>(GetCFObject()); }
};

class URL : public Type {
public:
    explicit URL(CFTypeRef ref) : Type(ref, CFURLGetTypeID()) {}
    explicit URL(const Type& other) : URL(other.GetCFObject()) {}

    // A file URL of a POSIX path; invalid when the path is empty or not UTF-8.
    static URL FileSystemURL(std::string_view path, bool isDirectory = false);

    // The POSIX path of a file URL.
    std::optional<std::string> GetFileSystemPath() const;
    operator CFURLRef() const { return static_cast<CFURLRef>(GetCFObject()); }
};

}  // namespace CF

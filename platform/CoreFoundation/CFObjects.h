#pragma once
// The object model behind the CoreFoundation stand-in, for the other stand-ins of the
// platform library (property lists, registry properties, code objects) that hand out
// CoreFoundation objects. Not for code outside platform/.
//
// A reference is the object's address. Every object starts with one reference, owned by
// whoever made it; containers own a reference to each element.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation.h"

namespace platform_detail::cf {

// The values double as the CFTypeIDs the stand-in reports.
enum class ObjectType : CFTypeID {
    String = 7,
    Data = 20,
    Dictionary = 18,
    Array = 19,
    Boolean = 21,
    Number = 22,
    URL = 29,
    Date = 42,
    Set = 17,
    Null = 16,
    Error = 43,
    DateFormatter = 44,
    StaticCode = 100,
    Keychain = 101,
    Certificate = 102,
    Policy = 103,
    Trust = 104,
    SSLContext = 105,
    Key = 106,
    Requirement = 107,
};

struct Object {
    explicit Object(ObjectType t) : type(t) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const ObjectType type;
    mutable std::atomic<long> references{1};
};

struct StringObject final : Object {
    StringObject() : Object(ObjectType::String) {}
    std::u32string scalars;
    std::string utf8;
    std::vector<char16_t> utf16;
};

struct DataObject final : Object {
    DataObject() : Object(ObjectType::Data) {}
    std::vector<UInt8> bytes;
};

// Keys and values are owned references; string keys compare by their text.
struct DictionaryObject final : Object {
    DictionaryObject() : Object(ObjectType::Dictionary) {}
    ~DictionaryObject() override;
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

struct ArrayObject final : Object {
    ArrayObject() : Object(ObjectType::Array) {}
    ~ArrayObject() override;
    std::vector<CFTypeRef> values;
};

struct BooleanObject final : Object {
    explicit BooleanObject(bool v) : Object(ObjectType::Boolean), value(v) {}
    const bool value;
};

// `numberType` is the CFNumberType it was made with; property lists make SInt64 and Float64.
struct NumberObject final : Object {
    explicit NumberObject(std::variant<std::int64_t, double> v, CFNumberType t = 0)
        : Object(ObjectType::Number),
          value(v),
          numberType(t != 0 ? t
                            : (std::holds_alternative<double>(v) ? kCFNumberFloat64Type
                                                                 : kCFNumberSInt64Type)) {}
    const std::variant<std::int64_t, double> value;
    const CFNumberType numberType;
};

// Members are owned references; equal strings count as one member.
struct SetObject final : Object {
    SetObject() : Object(ObjectType::Set) {}
    ~SetObject() override;
    std::vector<CFTypeRef> values;
};

struct NullObject final : Object {
    NullObject() : Object(ObjectType::Null) {}
};

struct ErrorObject final : Object {
    ErrorObject(std::string d, CFIndex c)
        : Object(ObjectType::Error), domain(std::move(d)), code(c) {}
    const std::string domain;
    const CFIndex code;
};

// Seconds since 2001-01-01 00:00:00 UTC, as CFAbsoluteTime counts them.
struct DateObject final : Object {
    explicit DateObject(double seconds) : Object(ObjectType::Date), value(seconds) {}
    const double value;
};

struct DateFormatterObject final : Object {
    DateFormatterObject(CFDateFormatterStyle d, CFDateFormatterStyle t)
        : Object(ObjectType::DateFormatter), dateStyle(d), timeStyle(t) {}
    const CFDateFormatterStyle dateStyle;
    const CFDateFormatterStyle timeStyle;
};

struct URLObject final : Object {
    URLObject() : Object(ObjectType::URL) {}
    std::string path;  // the file-system path, as given
    bool directory = false;
};

inline const Object* asObject(CFTypeRef ref) {
    return static_cast<const Object*>(ref);
}

// The object behind `ref` when it has type `T`, else null.
template <typename T>
const T* as(CFTypeRef ref, ObjectType type) {
    const Object* object = asObject(ref);
    return object != nullptr && object->type == type ? static_cast<const T*>(object) : nullptr;
}

template <typename Ref>
Ref toRef(const Object* object) {
    return static_cast<Ref>(static_cast<const void*>(object));
}

// A new string of the scalars; null for text that is not valid UTF-8.
CFStringRef makeString(std::u32string scalars);
CFStringRef makeStringFromUtf8(std::string_view utf8);
// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
std::optional<std::u32string> decodeUtf8(const UInt8* bytes, std::size_t length);

// String keys compare by their text, any other object only with itself.
bool sameValue(CFTypeRef a, CFTypeRef b);

// Adds an entry to a dictionary that is still being built; takes over both references.
void addEntry(DictionaryObject& dictionary, CFTypeRef key, CFTypeRef value);

}  // namespace platform_detail::cf

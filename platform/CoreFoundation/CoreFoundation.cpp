#include "platform/CoreFoundation/CoreFoundation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation_control.h"

namespace {

enum class ObjectType { String, Data };

struct Object {
    explicit Object(ObjectType t) : type(t) {}
    virtual ~Object() = default;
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

std::mutex controlMutex;
std::optional<bool> directAccess;

// References are the objects' addresses; a reference of the wrong type reads as null.
const Object* asObject(CFTypeRef ref) {
    return static_cast<const Object*>(ref);
}
const StringObject* asString(CFTypeRef ref) {
    const Object* object = asObject(ref);
    return object != nullptr && object->type == ObjectType::String
               ? static_cast<const StringObject*>(object)
               : nullptr;
}
const DataObject* asData(CFTypeRef ref) {
    const Object* object = asObject(ref);
    return object != nullptr && object->type == ObjectType::Data
               ? static_cast<const DataObject*>(object)
               : nullptr;
}
template <typename Ref>
Ref toRef(const Object* object) {
    return static_cast<Ref>(static_cast<const void*>(object));
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decodeUtf8(const UInt8* bytes, std::size_t length) {
    std::u32string out;
    std::size_t i = 0;
    while (i < length) {
        const UInt8 lead = bytes[i];
        int extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(extra) >= length && extra > 0) {
            return std::nullopt;
        }
        for (int k = 1; k <= extra; ++k) {
            const UInt8 next = bytes[i + static_cast<std::size_t>(k)];
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        out += c;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

CFStringRef makeString(std::u32string scalars) {
    auto* string = new StringObject;
    for (char32_t c : scalars) {
        appendUtf8(string->utf8, c);
        if (c >= 0x10000) {
            string->utf16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            string->utf16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            string->utf16.push_back(static_cast<char16_t>(c));
        }
    }
    string->scalars = std::move(scalars);
    return toRef<CFStringRef>(string);
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr) {
        asObject(object)->references.fetch_add(1);
    }
    return object;
}

void CFRelease(CFTypeRef object) {
    const Object* o = asObject(object);
    if (o != nullptr && o->references.fetch_sub(1) == 1) {
        delete o;
    }
}

CFStringRef CFCopyDescription(CFTypeRef object) {
    if (const StringObject* string = asString(object)) {
        return makeString(string->scalars);
    }
    const DataObject* data = asData(object);
    if (data == nullptr) {
        return nullptr;
    }
    std::string text = "<CFData>{length = " + std::to_string(data->bytes.size()) + ", bytes = 0x";
    static constexpr char kDigits[] = "0123456789abcdef";
    for (UInt8 byte : data->bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    text += "}";
    return makeString(std::u32string(text.begin(), text.end()));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
    if (encoding != kCFStringEncodingUTF8 || numBytes < 0 || (bytes == nullptr && numBytes > 0)) {
        return nullptr;
    }
    auto scalars = decodeUtf8(bytes, static_cast<std::size_t>(numBytes));
    return scalars ? makeString(std::move(*scalars)) : nullptr;
}

CFIndex CFStringGetLength(CFStringRef string) {
    const StringObject* s = asString(string);
    return s == nullptr ? 0 : static_cast<CFIndex>(s->utf16.size());
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    const StringObject* s = asString(string);
    if (s == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    std::optional<bool> forced;
    {
        std::lock_guard lock(controlMutex);
        forced = directAccess;
    }
    const bool ascii =
        std::all_of(s->scalars.begin(), s->scalars.end(), [](char32_t c) { return c < 0x80; });
    return forced.value_or(ascii) ? s->utf8.c_str() : nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    switch (encoding) {
        case kCFStringEncodingUTF8:
            return length * 3;
        case kCFStringEncodingUTF32:
            return length * 4;
        default:
            return -1;
    }
}

CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
    CFIndex used = 0;
    CFIndex converted = 0;
    const StringObject* s = asString(string);
    const bool known = encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingUTF32;
    if (s != nullptr && known && range.location >= 0 && range.length >= 0 &&
        static_cast<std::size_t>(range.location + range.length) <= s->utf16.size()) {
        const CFIndex end = range.location + range.length;
        CFIndex i = range.location;
        while (i < end) {
            const char16_t unit = s->utf16[static_cast<std::size_t>(i)];
            char32_t c = unit;
            CFIndex units = 1;
            bool lost = false;
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < end &&
                s->utf16[static_cast<std::size_t>(i + 1)] >= 0xDC00 &&
                s->utf16[static_cast<std::size_t>(i + 1)] <= 0xDFFF) {
                c = 0x10000 + ((unit - 0xD800) << 10) +
                    (s->utf16[static_cast<std::size_t>(i + 1)] - 0xDC00);
                units = 2;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                lost = true;
            }
            std::string bytes;
            if (lost) {
                if (lossByte == 0) {
                    break;
                }
                bytes.assign(encoding == kCFStringEncodingUTF8 ? 1 : 4, '\0');
                bytes[0] = static_cast<char>(lossByte);
            } else if (encoding == kCFStringEncodingUTF8) {
                appendUtf8(bytes, c);
            } else {
                const std::uint32_t value = c;
                bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
            }
            if (buffer != nullptr) {
                if (used + static_cast<CFIndex>(bytes.size()) > maxBufLen) {
                    break;
                }
                std::memcpy(buffer + used, bytes.data(), bytes.size());
            }
            used += static_cast<CFIndex>(bytes.size());
            converted += units;
            i += units;
        }
    }
    if (usedBufLen != nullptr) {
        *usedBufLen = used;
    }
    return converted;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    auto* data = new DataObject;
    data->bytes.assign(bytes, bytes + length);
    return toRef<CFDataRef>(data);
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
    const DataObject* d = asData(data);
    return d == nullptr ? nullptr : d->bytes.data();
}

CFIndex CFDataGetLength(CFDataRef data) {
    const DataObject* d = asData(data);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

}  // extern "C"

namespace platform_control {

void setCFStringDirectAccess(std::optional<bool> available) {
    std::lock_guard lock(controlMutex);
    directAccess = available;
}

}  // namespace platform_control

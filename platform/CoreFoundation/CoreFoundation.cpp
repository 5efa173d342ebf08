/*
 * Implements a subset of CoreFoundation on reference-counted C++ objects. A reference is cast back
 * to its object and its type tag checked, so null or an object of another type gives an empty
 * result or no effect. Create and Copy functions hand the caller one reference, Get functions lend
 * theirs, and containers retain what they store. Strings are decoded once into scalars, UTF-8 and
 * UTF-16, which later calls read directly. Bookmark lookups and the direct-access setting use
 * tables shared under one mutex, which the control functions at the end fill.
 */
#include "platform/CoreFoundation/CoreFoundation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/CoreFoundation/CoreFoundation_control.h"
#include "platform/base/HexText.h"

namespace platform_detail::cf {

// Gives back the references the dictionary owns. Releasing a last reference deletes that element
// as well, so nested containers are torn down recursively.
DictionaryObject::~DictionaryObject() {
    for (const auto& [key, value] : entries) {
        CFRelease(key);
        CFRelease(value);
    }
}

ArrayObject::~ArrayObject() {
    for (CFTypeRef value : values) {
        CFRelease(value);
    }
}

SetObject::~SetObject() {
    for (CFTypeRef value : values) {
        CFRelease(value);
    }
}

// Identity is tested first, so two nulls count as the same. Beyond that only strings compare by
// content: two separate number objects that both hold 5 are different.
bool sameValue(CFTypeRef a, CFTypeRef b) {
    if (a == b) {
        return true;
    }
    const auto* x = as<StringObject>(a, ObjectType::String);
    const auto* y = as<StringObject>(b, ObjectType::String);
    return x != nullptr && y != nullptr && x->scalars == y->scalars;
}

// Does not look for an existing entry with the same key. If a key is added twice,
// CFDictionaryGetValue finds the first one.
void addEntry(DictionaryObject& dictionary, CFTypeRef key, CFTypeRef value) {
    dictionary.entries.emplace_back(key, value);
}

namespace {

// Writes the shortest UTF-8 form: 7 bits fit in one byte, 11 in two, 16 in three and the rest in
// four. U+20AC takes the third branch and becomes E2 82 AC. The value is not checked here, so
// callers must pass a valid scalar.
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

}  // namespace

// Reads the sequence length from the lead byte, gathers six bits from each following byte, then
// checks the resulting value. One bad sequence rejects the whole input; nothing is replaced or
// skipped. Zero length gives an empty string, which is distinct from nullopt.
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
        // `i + extra` is the index of the sequence's last byte, so it has to be below `length`.
        // With length 3, a three-byte lead at index 1 would need index 3 and is rejected before
        // the loop reads past the end.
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
        // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to
        // the surrogate 0xD800, and F4 90 80 80 to 0x110000, one above the limit.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        out += c;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Extends all three forms of the string together. They must always describe the same text, because
// comparison reads the scalars, ranges and lengths use the UTF-16 units, and direct access returns
// the UTF-8.
void appendScalars(StringObject& string, const std::u32string& scalars) {
    for (char32_t c : scalars) {
        appendUtf8(string.utf8, c);
        if (c >= 0x10000) {
            // Scalars above 0xFFFF become a surrogate pair. For U+1F600 the offset is 0xF600: its
            // upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
            string.utf16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            string.utf16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            string.utf16.push_back(static_cast<char16_t>(c));
        }
    }
    string.scalars += scalars;
}

// Takes the scalars as valid without checking them, so text from outside should come through
// decodeUtf8 first. The caller owns the one reference of the new string.
CFStringRef makeString(std::u32string scalars) {
    auto* string = new StringObject;
    appendScalars(*string, scalars);
    return toRef<CFStringRef>(string);
}

CFStringRef makeStringFromUtf8(std::string_view utf8) {
    auto scalars = decodeUtf8(reinterpret_cast<const UInt8*>(utf8.data()), utf8.size());
    return scalars ? makeString(std::move(*scalars)) : nullptr;
}

}  // namespace platform_detail::cf

namespace {

using namespace platform_detail::cf;

// Guards the three variables below. It is not recursive, so code that holds it must not call a
// function that locks it again, such as CFStringGetCStringPtr.
std::mutex cfControlMutex;
// Overrides whether CFStringGetCStringPtr hands out a pointer; while unset, the string's content
// decides.
std::optional<bool> directAccess;
// Maps the bytes of an alias record to the bytes of its bookmark. The key is the content, so any
// data object with equal bytes finds the entry. Only the control functions fill this map and the
// next; without them both lookups give null.
std::map<std::vector<UInt8>, std::vector<UInt8>> aliasBookmarks;
// Maps the bytes of a bookmark to the path it resolves to.
std::map<std::vector<UInt8>, std::string> bookmarkTargets;

// This helper and the next three turn an untyped reference into a typed pointer, or null on a
// mismatch. The tag is read from the object itself, so a non-null reference must point to a live
// object of this model.
const StringObject* asString(CFTypeRef ref) {
    return as<StringObject>(ref, ObjectType::String);
}
const DataObject* asData(CFTypeRef ref) {
    return as<DataObject>(ref, ObjectType::Data);
}
const DictionaryObject* asDictionary(CFTypeRef ref) {
    return as<DictionaryObject>(ref, ObjectType::Dictionary);
}
const URLObject* asURL(CFTypeRef ref) {
    return as<URLObject>(ref, ObjectType::URL);
}

// Returns a copy, so the result can serve as a map key whatever happens to the data object
// afterwards.
std::vector<UInt8> bytesOf(CFDataRef data) {
    const DataObject* d = asData(data);
    return d == nullptr ? std::vector<UInt8>() : d->bytes;
}

bool sameKey(CFTypeRef stored, CFTypeRef wanted) {
    return sameValue(stored, wanted);
}

ArrayObject* mutableArray(CFTypeRef ref) {
    // Mutable arrays are made only by CFArrayCreateMutable(Copy), so the object is ours to
    // change.
    return const_cast<ArrayObject*>(as<ArrayObject>(ref, ObjectType::Array));
}

// Reads a number's value in the representation of `type` into `out`: false when it does not
// fit exactly (the truncated value is written all the same, as CoreFoundation does).
template <typename T>
bool storeNumber(const std::variant<std::int64_t, double>& value, void* out) {
    T converted{};
    bool exact = true;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        converted = static_cast<T>(*integer);
        // Converting back shows whether anything was lost. 300 read as an 8-bit integer stores 44,
        // which is not 300, so the result is false.
        exact = static_cast<std::int64_t>(converted) == *integer;
    } else {
        const double real = std::get<double>(value);
        if constexpr (std::is_floating_point_v<T>) {
            converted = static_cast<T>(real);
        } else {
            // The range is tested before the cast because converting a double that the integer
            // type cannot hold is undefined. Read as a 32-bit integer, 2.5 stores 2 and 3e9 stores
            // 0, both reported as inexact. NaN fails the comparisons and stores 0 too.
            const bool inRange = real >= static_cast<double>(std::numeric_limits<T>::min()) &&
                                 real <= static_cast<double>(std::numeric_limits<T>::max());
            converted = inRange ? static_cast<T>(real) : T{};
            exact = inRange && static_cast<double>(converted) == real;
        }
    }
    // Copies exactly sizeof(T) bytes and needs no alignment, but the caller's variable must have
    // the width that the requested number type implies.
    std::memcpy(out, &converted, sizeof converted);
    return exact;
}

// Stores the path unchanged, without looking at the file system, and gives the caller the one
// reference.
CFURLRef makeFileURL(std::string path, bool directory) {
    auto* url = new URLObject;
    url->path = std::move(path);
    url->directory = directory;
    return toRef<CFURLRef>(url);
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// The callback tables are accepted but not consulted: the Create functions leave those parameters
// unnamed, and containers always retain their elements and compare them with sameValue.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};
const CFSetCallBacks kCFTypeSetCallBacks = {0};
const CFSetCallBacks kCFCopyStringSetCallBacks = {0};
// The seconds from 1970-01-01 to 2001-01-01 UTC: 11323 days of 86400 seconds. Adding it turns a
// CFAbsoluteTime into Unix time, subtracting it goes the other way.
const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
// One shared object stands for null, so sameValue matches it by address.
const CFNullRef kCFNull = toRef<CFNullRef>(new NullObject);
// Never released to zero: the one reference made here is never given up.
const CFBooleanRef kCFBooleanTrue = toRef<CFBooleanRef>(new BooleanObject(true));
const CFBooleanRef kCFBooleanFalse = toRef<CFBooleanRef>(new BooleanObject(false));

// Returns its argument so that a reference can be retained and stored in one expression. Null
// passes through uncounted.
CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr) {
        asObject(object)->references.fetch_add(1);
    }
    return object;
}

void CFRelease(CFTypeRef object) {
    const Object* o = asObject(object);
    // fetch_sub returns the count before the decrement, so only the release that sees 1 deletes
    // the object, even when threads race. With two owners the first release sees 2 and the second
    // sees 1. The virtual destructor then releases what a container holds.
    if (o != nullptr && o->references.fetch_sub(1) == 1) {
        delete o;
    }
}

// A string is described by its own text and data by its length and bytes in hex; every other type,
// and null, gives null. The caller owns the result.
CFStringRef CFCopyDescription(CFTypeRef object) {
    if (const StringObject* string = asString(object)) {
        return makeString(string->scalars);
    }
    const DataObject* data = asData(object);
    if (data == nullptr) {
        return nullptr;
    }
    const std::string text =
        "<CFData>{length = " + std::to_string(data->bytes.size()) + ", bytes = 0x" +
        platform_base::hexText(data->bytes.data(), data->bytes.size(), true) + "}";
    // Each char becomes one scalar, which is right only as long as the text is ASCII.
    return makeString(std::u32string(text.begin(), text.end()));
}

// Decodes UTF-8 only; another encoding, a negative count or malformed bytes give null. A null
// pointer with a count of zero is valid and makes an empty string.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
    if (encoding != kCFStringEncodingUTF8 || numBytes < 0 || (bytes == nullptr && numBytes > 0)) {
        return nullptr;
    }
    auto scalars = decodeUtf8(bytes, static_cast<std::size_t>(numBytes));
    return scalars ? makeString(std::move(*scalars)) : nullptr;
}

// Counts UTF-16 units, not characters: U+1F600 counts as 2. Ranges passed to CFStringGetBytes use
// the same unit.
CFIndex CFStringGetLength(CFStringRef string) {
    const StringObject* s = asString(string);
    return s == nullptr ? 0 : static_cast<CFIndex>(s->utf16.size());
}

// The capacity argument is ignored. A source that is null or not a string gives an empty mutable
// string rather than null.
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef string) {
    auto* copy = new StringObject;
    if (const StringObject* s = asString(string)) {
        appendScalars(*copy, s->scalars);
    }
    return static_cast<CFMutableStringRef>(static_cast<void*>(copy));
}

// The type tag does not tell mutable strings from immutable ones, so the caller must pass one made
// by CFStringCreateMutableCopy. Appending may move the text, which invalidates a pointer obtained
// earlier from CFStringGetCStringPtr.
void CFStringAppend(CFMutableStringRef string, CFStringRef appendedString) {
    auto* s = const_cast<StringObject*>(asString(string));
    const StringObject* appended = asString(appendedString);
    if (s != nullptr && appended != nullptr) {
        // A copy first: a string may be appended to itself.
        const std::u32string scalars = appended->scalars;
        appendScalars(*s, scalars);
    }
}

// Lends the stored UTF-8 text when it is pure ASCII, unless the override decides otherwise. Null
// is an ordinary answer: the caller must then convert with CFStringGetBytes, as
// CF::String::GetValue does. The pointer belongs to the string and lasts until the string is
// changed or freed.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    const StringObject* s = asString(string);
    if (s == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    std::optional<bool> forced;
    {
        // Only the setting is copied under the lock; the scan of the string runs without it.
        std::lock_guard lock(cfControlMutex);
        forced = directAccess;
    }
    const bool ascii =
        std::all_of(s->scalars.begin(), s->scalars.end(), [](char32_t c) { return c < 0x80; });
    return forced.value_or(ascii) ? s->utf8.c_str() : nullptr;
}

// The length is in UTF-16 units. One unit needs at most three UTF-8 bytes, and a surrogate pair
// needs four for two units, which stays under the bound of six. An encoding outside these two
// gives -1.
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

// Walks the range one character at a time, encodes each and copies it out. Returns the number of
// UTF-16 units consumed, while `usedBufLen` receives the number of bytes. A null buffer makes the
// call count without writing, and `maxBufLen` is then ignored, so a caller can measure first and
// convert second.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
    CFIndex used = 0;
    CFIndex converted = 0;
    const StringObject* s = asString(string);
    const bool known = encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingUTF32;
    // An unknown encoding or a range outside the string skips the loop, so both results are 0.
    if (s != nullptr && known && range.location >= 0 && range.length >= 0 &&
        static_cast<std::size_t>(range.location + range.length) <= s->utf16.size()) {
        const CFIndex end = range.location + range.length;
        CFIndex i = range.location;
        while (i < end) {
            const char16_t unit = s->utf16[static_cast<std::size_t>(i)];
            char32_t c = unit;
            CFIndex units = 1;
            bool lost = false;
            // A pair is joined only when both halves lie inside the range. D83D DE00 gives 0x10000
            // + 0xF400 + 0x200 = 0x1F600. A range that ends between the halves leaves a lone
            // surrogate, which the next branch marks as lost.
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
                // Without a loss byte the conversion stops here, and the returned count tells the
                // caller which unit could not be converted.
                if (lossByte == 0) {
                    break;
                }
                // The replacement takes one byte in UTF-8 and four in UTF-32, with the loss byte
                // first: '?' becomes 3F 00 00 00.
                bytes.assign(encoding == kCFStringEncodingUTF8 ? 1 : 4, '\0');
                bytes[0] = static_cast<char>(lossByte);
            } else if (encoding == kCFStringEncodingUTF8) {
                appendUtf8(bytes, c);
            } else {
                // UTF-32 is written in the machine's byte order, without a byte order mark.
                const std::uint32_t value = c;
                bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
            }
            if (buffer != nullptr) {
                // A character is written whole or not at all. Converting "a€b" into 4 bytes stores
                // "a€" and returns 2 units, so the caller can continue from there.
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

// Copies the bytes, so the caller's buffer may go away afterwards. A null pointer is accepted only
// with length 0, which makes an empty data object.
CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    auto* data = new DataObject;
    data->bytes.assign(bytes, bytes + length);
    return toRef<CFDataRef>(data);
}

// Mutable data, sets and strings are made only by their CreateMutableCopy functions, so the
// objects are ours to change.
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef data) {
    // As with strings, a source that is null or of another type gives an empty object.
    auto* copy = new DataObject;
    if (const DataObject* d = asData(data)) {
        copy->bytes = d->bytes;
    }
    return static_cast<CFMutableDataRef>(static_cast<void*>(copy));
}

// `bytes` must not point into this object's own storage, because the insertion can move it.
// Pointers obtained earlier from CFDataGetBytePtr may no longer be valid afterwards.
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
    auto* d = const_cast<DataObject*>(asData(data));
    if (d != nullptr && bytes != nullptr && length > 0) {
        d->bytes.insert(d->bytes.end(), bytes, bytes + length);
    }
}

// The pointer is lent and lasts until the data is changed or freed. It may be null for empty data
// too, so use the length to tell whether there are bytes.
const UInt8* CFDataGetBytePtr(CFDataRef data) {
    const DataObject* d = asData(data);
    return d == nullptr ? nullptr : d->bytes.data();
}

CFIndex CFDataGetLength(CFDataRef data) {
    const DataObject* d = asData(data);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

// Null gives 0, a value that no ObjectType uses.
CFTypeID CFGetTypeID(CFTypeRef object) {
    const Object* o = asObject(object);
    return o == nullptr ? 0 : static_cast<CFTypeID>(o->type);
}

CFTypeID CFStringGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::String);
}

CFTypeID CFDataGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Data);
}

CFTypeID CFDictionaryGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Dictionary);
}

CFTypeID CFURLGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::URL);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
    const DictionaryObject* d = asDictionary(dictionary);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->entries.size());
}

// Searches the entries in order and compares string keys by text, so the key need not be the
// stored object. The value is lent: a caller that keeps it beyond the dictionary's life must
// retain it.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    const DictionaryObject* d = asDictionary(dictionary);
    if (d == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const auto& [k, value] : d->entries) {
        if (sameKey(k, key)) {
            return value;
        }
    }
    return nullptr;
}

// Each array needs room for CFDictionaryGetCount elements, and either may be null when it is not
// wanted. Index i in both refers to the same entry. The references are lent.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values) {
    const DictionaryObject* d = asDictionary(dictionary);
    if (d == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < d->entries.size(); ++i) {
        if (keys != nullptr) {
            keys[i] = d->entries[i].first;
        }
        if (values != nullptr) {
            values[i] = d->entries[i].second;
        }
    }
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return static_cast<CFMutableDictionaryRef>(static_cast<void*>(new DictionaryObject));
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    const DictionaryObject* d = asDictionary(dictionary);
    if (d == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    // Mutable dictionaries are made only by CFDictionaryCreateMutable, so the object is ours
    // to change.
    auto& entries = const_cast<DictionaryObject*>(d)->entries;
    // Retained before the old value is released: if the caller sets the object that is already
    // stored, releasing first could free it.
    CFRetain(value);
    for (auto& entry : entries) {
        if (sameKey(entry.first, key)) {
            // Replacing a value keeps the stored key and the entry's position; the key passed in
            // is not retained.
            CFRelease(std::exchange(entry.second, value));
            return;
        }
    }
    entries.emplace_back(CFRetain(key), value);
}

CFTypeID CFArrayGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Array);
}

CFTypeID CFBooleanGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Boolean);
}

// Anything that is not a boolean reads as false, so a caller that must tell the two apart checks
// the type first.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    const auto* b = as<BooleanObject>(boolean, ObjectType::Boolean);
    return b != nullptr && b->value;
}

// A null in `values` is kept as an element, so the indexes match the caller's array;
// CFArrayAppendValue, in contrast, ignores null.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks*) {
    auto* array = new ArrayObject;
    for (CFIndex i = 0; i < numValues; ++i) {
        array->values.push_back(CFRetain(values[i]));
    }
    return toRef<CFArrayRef>(array);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    const auto* a = as<ArrayObject>(array, ObjectType::Array);
    return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

// The element is lent, not retained. An index outside the array gives null instead of reading past
// the end.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    const auto* a = as<ArrayObject>(array, ObjectType::Array);
    if (a == nullptr || index < 0 || static_cast<std::size_t>(index) >= a->values.size()) {
        return nullptr;
    }
    return a->values[static_cast<std::size_t>(index)];
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
    return static_cast<CFMutableArrayRef>(static_cast<void*>(new ArrayObject));
}

// The copy is shallow: both arrays share the elements, and each holds its own reference to them.
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array) {
    auto* copy = new ArrayObject;
    if (const auto* a = as<ArrayObject>(array, ObjectType::Array)) {
        for (CFTypeRef value : a->values) {
            copy->values.push_back(CFRetain(value));
        }
    }
    return static_cast<CFMutableArrayRef>(static_cast<void*>(copy));
}

// Changes any array object it is given, since the tag is the same for mutable and immutable ones;
// pass only arrays from the CreateMutable functions.
void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (ArrayObject* a = mutableArray(array); a != nullptr && value != nullptr) {
        a->values.push_back(CFRetain(value));
    }
}

// Joins "a" and "b" with "/" into "a/b". An empty array gives an empty string, but a single
// element that is not a string makes the whole result null. A missing separator joins the parts
// directly.
CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef, CFArrayRef array,
                                             CFStringRef separatorString) {
    const auto* a = as<ArrayObject>(array, ObjectType::Array);
    const StringObject* separator = asString(separatorString);
    if (a == nullptr) {
        return nullptr;
    }
    std::u32string joined;
    for (std::size_t i = 0; i < a->values.size(); ++i) {
        const StringObject* part = asString(a->values[i]);
        if (part == nullptr) {
            return nullptr;
        }
        if (i > 0 && separator != nullptr) {
            joined += separator->scalars;
        }
        joined += part->scalars;
    }
    return makeString(std::move(joined));
}

CFTypeID CFSetGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Set);
}

// Keeps the first of equal members, so "a", "b", "a" gives a set of two. Nulls are skipped, and
// the count can therefore be lower than `numValues`. Strings are retained, not copied, whichever
// callbacks are passed.
CFSetRef CFSetCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                     const CFSetCallBacks*) {
    auto* set = new SetObject;
    for (CFIndex i = 0; i < numValues; ++i) {
        const bool known =
            std::any_of(set->values.begin(), set->values.end(),
                        [&](CFTypeRef member) { return sameValue(member, values[i]); });
        if (!known && values[i] != nullptr) {
            set->values.push_back(CFRetain(values[i]));
        }
    }
    return toRef<CFSetRef>(set);
}

CFIndex CFSetGetCount(CFSetRef set) {
    const auto* s = as<SetObject>(set, ObjectType::Set);
    return s == nullptr ? 0 : static_cast<CFIndex>(s->values.size());
}

// The caller's array must have room for CFSetGetCount elements. They come in insertion order and
// are lent.
void CFSetGetValues(CFSetRef set, const void** values) {
    if (const auto* s = as<SetObject>(set, ObjectType::Set); s != nullptr && values != nullptr) {
        std::copy(s->values.begin(), s->values.end(), values);
    }
}

// The members are copied without comparing them, because the source set already holds no
// duplicates.
CFMutableSetRef CFSetCreateMutableCopy(CFAllocatorRef, CFIndex, CFSetRef set) {
    auto* copy = new SetObject;
    if (const auto* s = as<SetObject>(set, ObjectType::Set)) {
        for (CFTypeRef member : s->values) {
            copy->values.push_back(CFRetain(member));
        }
    }
    return static_cast<CFMutableSetRef>(static_cast<void*>(copy));
}

// Adding a member that is already there leaves the stored one in place and takes no reference to
// the new one.
void CFSetAddValue(CFMutableSetRef set, const void* value) {
    auto* s = const_cast<SetObject*>(as<SetObject>(set, ObjectType::Set));
    if (s == nullptr || value == nullptr ||
        std::any_of(s->values.begin(), s->values.end(),
                    [&](CFTypeRef member) { return sameValue(member, value); })) {
        return;
    }
    s->values.push_back(CFRetain(value));
}

// Returns the stored member rather than `value`; for strings these can be two objects with the
// same text.
const void* CFSetGetValue(CFSetRef set, const void* value) {
    const auto* s = as<SetObject>(set, ObjectType::Set);
    if (s == nullptr) {
        return nullptr;
    }
    for (CFTypeRef member : s->values) {
        if (sameValue(member, value)) {
            return member;
        }
    }
    return nullptr;
}

CFTypeID CFNumberGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Number);
}

// Reads the caller's variable at the width `theType` names and widens it to a 64-bit integer or a
// double. An unknown type gives null. The given type is kept beside the value, so CFNumberGetType
// reports SInt8 for a number that is stored in 64 bits.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (valuePtr == nullptr) {
        return nullptr;
    }
    // `sample` only selects the type to read. memcpy is used because `valuePtr` is untyped and may
    // be unaligned.
    auto read = [valuePtr](auto sample) {
        decltype(sample) value;
        std::memcpy(&value, valuePtr, sizeof value);
        return value;
    };
    std::variant<std::int64_t, double> value;
    switch (theType) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            // The signed type carries the sign into the wider integer, so the byte FF becomes -1
            // and not 255.
            value = std::int64_t{read(std::int8_t{})};
            break;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            value = std::int64_t{read(std::int16_t{})};
            break;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            value = std::int64_t{read(std::int32_t{})};
            break;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType:
            // These types are all read as eight bytes, so the variable behind `valuePtr` must be
            // that wide.
            value = read(std::int64_t{});
            break;
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            value = double{read(float{})};
            break;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            value = read(double{});
            break;
        default:
            return nullptr;
    }
    return toRef<CFNumberRef>(new NumberObject(value, theType));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    const auto* n = as<NumberObject>(number, ObjectType::Number);
    return n == nullptr ? 0 : n->numberType;
}

// The requested type may differ from the one the number was made with: an SInt8 of 7 reads as the
// double 7.0. False has two meanings: for a bad argument or unknown type nothing is written, while
// for an inexact conversion the converted value is.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    const auto* n = as<NumberObject>(number, ObjectType::Number);
    if (n == nullptr || valuePtr == nullptr) {
        return false;
    }
    switch (theType) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return storeNumber<std::int8_t>(n->value, valuePtr);
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return storeNumber<std::int16_t>(n->value, valuePtr);
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return storeNumber<std::int32_t>(n->value, valuePtr);
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType:
            return storeNumber<std::int64_t>(n->value, valuePtr);
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return storeNumber<float>(n->value, valuePtr);
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            return storeNumber<double>(n->value, valuePtr);
        default:
            return false;
    }
}

CFTypeID CFDateGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Date);
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    return toRef<CFDateRef>(new DateObject(at));
}

// A reference that is not a date gives 0, which is also the valid moment 2001-01-01 00:00:00 UTC.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
    const auto* d = as<DateObject>(date, ObjectType::Date);
    return d == nullptr ? 0 : d->value;
}

// Follows the system clock, so it can jump when that clock is set; it does not suit measuring
// intervals.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kCFAbsoluteTimeIntervalSince1970;
}

CFTypeID CFNullGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Null);
}

CFTypeID CFErrorGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::Error);
}

// Keeps the domain's text and the code; the user-info dictionary is ignored. A domain that is not
// a string becomes empty.
CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code, CFDictionaryRef) {
    const StringObject* d = asString(domain);
    auto* error = new ErrorObject(d == nullptr ? std::string() : d->utf8, code);
    return static_cast<CFErrorRef>(static_cast<void*>(error));
}

CFIndex CFErrorGetCode(CFErrorRef error) {
    const auto* e = as<ErrorObject>(error, ObjectType::Error);
    return e == nullptr ? 0 : e->code;
}

CFTypeID CFDateFormatterGetTypeID(void) {
    return static_cast<CFTypeID>(ObjectType::DateFormatter);
}

// Only the two styles are kept. The locale is ignored, and the time zone is fixed to UTC when a
// date is formatted.
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef,
                                         CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle) {
    auto* formatter = new DateFormatterObject(dateStyle, timeStyle);
    return static_cast<CFDateFormatterRef>(static_cast<void*>(formatter));
}

// Formats the date and the time separately, each by its own style, then joins them. In the C
// locale, time 0 gives "Jan 1, 2001, 12:00 AM" with medium date and short time, and "Monday,
// January 1, 2001 at 12:00:00 AM UTC" with full date and long time.
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef, CFDateFormatterRef formatter,
                                                CFDateRef date) {
    const auto* f = as<DateFormatterObject>(formatter, ObjectType::DateFormatter);
    const auto* d = as<DateObject>(date, ObjectType::Date);
    if (f == nullptr || d == nullptr) {
        return nullptr;
    }
    // Rounds down before the cast, which would cut towards zero: half a second before 1970 must
    // become -1, not 0.
    const auto seconds =
        static_cast<std::time_t>(std::floor(d->value + kCFAbsoluteTimeIntervalSince1970));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // strftime returns 0 when the result does not fit the buffer, which gives an empty part. The
    // "-" in patterns such as "%-d" drops the leading zero and is an extension of the C library.
    auto format = [&utc](const char* pattern) {
        char text[128];
        const std::size_t length = std::strftime(text, sizeof text, pattern, &utc);
        return std::string(text, length);
    };
    std::string dateText;
    switch (f->dateStyle) {
        case kCFDateFormatterFullStyle:
            dateText = format("%A, %B %-d, %Y");
            break;
        case kCFDateFormatterLongStyle:
            dateText = format("%B %-d, %Y");
            break;
        case kCFDateFormatterMediumStyle:
            dateText = format("%b %-d, %Y");
            break;
        case kCFDateFormatterShortStyle:
            dateText = format("%-m/%-d/%y");
            break;
        // Any other style leaves the part empty, which is how a caller asks for a date or a time
        // alone.
        default:
            break;
    }
    std::string timeText;
    switch (f->timeStyle) {
        case kCFDateFormatterFullStyle:
            timeText = format("%-I:%M:%S %p Coordinated Universal Time");
            break;
        case kCFDateFormatterLongStyle:
            timeText = format("%-I:%M:%S %p UTC");
            break;
        case kCFDateFormatterMediumStyle:
            timeText = format("%-I:%M:%S %p");
            break;
        case kCFDateFormatterShortStyle:
            timeText = format("%-I:%M %p");
            break;
        default:
            break;
    }
    const bool wordy =
        f->dateStyle == kCFDateFormatterFullStyle || f->dateStyle == kCFDateFormatterLongStyle;
    std::string text = dateText;
    // The separator is needed only between two parts; the date style alone decides between " at "
    // and ", ".
    if (!dateText.empty() && !timeText.empty()) {
        text += wordy ? " at " : ", ";
    }
    text += timeText;
    return makeStringFromUtf8(text);
}

// An empty path gives null. Neither existence nor the path style is considered, and a relative
// path stays relative.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle,
                                       Boolean isDirectory) {
    const StringObject* path = asString(filePath);
    if (path == nullptr || path->utf8.empty()) {
        return nullptr;
    }
    return makeFileURL(path->utf8, isDirectory != 0);
}

// Returns the path as it was stored, with no slash added for directories. The caller owns the new
// string.
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
    const URLObject* u = asURL(url);
    return u == nullptr ? nullptr : makeStringFromUtf8(u->path);
}

// The bookmark is the file's full contents, unparsed. The error output is set to null at the start
// and stays so on failure, so callers must test the returned data.
CFDataRef CFURLCreateBookmarkDataFromFile(CFAllocatorRef, CFURLRef fileURL, CFErrorRef* errorRef) {
    if (errorRef != nullptr) {
        *errorRef = nullptr;
    }
    const URLObject* u = asURL(fileURL);
    if (u == nullptr) {
        return nullptr;
    }
    std::ifstream in(u->path, std::ios::binary);
    const std::vector<UInt8> bytes{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened leaves the stream failed without end of file, and gives null.
    // An empty file gives null as well, a few lines below.
    if (!in.good() && !in.eof()) {
        return nullptr;
    }
    return bytes.empty() ? nullptr
                         : CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory) {
    // Decoding serves only as a check here; the bytes themselves are stored. Empty paths and text
    // that is not UTF-8 give null.
    if (buffer == nullptr || bufLen <= 0 || !decodeUtf8(buffer, static_cast<std::size_t>(bufLen))) {
        return nullptr;
    }
    return makeFileURL(
        std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen)),
        isDirectory != 0);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
    const URLObject* u = asURL(url);
    // `>=` keeps a byte for the terminator: a path of 1024 bytes needs a buffer of 1025. On false
    // the buffer is untouched, so a caller can retry with a larger one, as
    // CF::URL::GetFileSystemPath does.
    if (u == nullptr || buffer == nullptr || maxBufLen < 0 ||
        u->path.size() >= static_cast<std::size_t>(maxBufLen)) {
        return false;
    }
    std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
    return true;
}

CFDataRef CFURLCreateBookmarkDataFromAliasRecord(CFAllocatorRef, CFDataRef aliasRecord) {
    if (asData(aliasRecord) == nullptr) {
        return nullptr;
    }
    // Held until the bytes have been copied into the new data object, because `found` points into
    // the map and a control function could replace or erase the entry.
    std::lock_guard lock(cfControlMutex);
    const auto found = aliasBookmarks.find(bytesOf(aliasRecord));
    if (found == aliasBookmarks.end()) {
        return nullptr;
    }
    return CFDataCreate(nullptr, found->second.data(), static_cast<CFIndex>(found->second.size()));
}

// Looks the bookmark up by its bytes; options, base URL and property list are ignored. A hit gives
// a URL marked as a file, not a directory. An unknown bookmark gives null with a null error, and
// `isStale` is always false.
CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef, CFDataRef bookmark, CFOptionFlags,
                                            CFURLRef, CFArrayRef, Boolean* isStale,
                                            CFErrorRef* error) {
    if (isStale != nullptr) {
        *isStale = false;
    }
    if (error != nullptr) {
        *error = nullptr;
    }
    if (asData(bookmark) == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(cfControlMutex);
    const auto found = bookmarkTargets.find(bytesOf(bookmark));
    return found == bookmarkTargets.end() ? nullptr : makeFileURL(found->second, false);
}

}  // extern "C"

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

// True forces the direct pointer even for text that is not ASCII, false withholds it so that
// callers must convert, and nullopt restores the ASCII rule.
void setCFStringDirectAccess(std::optional<bool> available) {
    std::lock_guard lock(cfControlMutex);
    directAccess = available;
}

// Setting a record again replaces its bookmark, and nullopt removes it. A present but empty
// bookmark is a hit and yields empty data, not null.
void setAliasBookmark(const std::vector<std::uint8_t>& aliasRecord,
                      std::optional<std::vector<std::uint8_t>> bookmark) {
    std::lock_guard lock(cfControlMutex);
    if (bookmark) {
        aliasBookmarks[aliasRecord] = std::move(*bookmark);
    } else {
        aliasBookmarks.erase(aliasRecord);
    }
}

// The path is neither checked nor normalised; CFURLCreateByResolvingBookmarkData returns it as
// given.
void setBookmarkTarget(const std::vector<std::uint8_t>& bookmark, std::optional<std::string> path) {
    std::lock_guard lock(cfControlMutex);
    if (path) {
        bookmarkTargets[bookmark] = std::move(*path);
    } else {
        bookmarkTargets.erase(bookmark);
    }
}

// Empties both bookmark maps but leaves the direct-access override as it is; that one is reset
// with setCFStringDirectAccess.
void clearBookmarks() {
    std::lock_guard lock(cfControlMutex);
    aliasBookmarks.clear();
    bookmarkTargets.clear();
}

}  // namespace platform_control
#endif

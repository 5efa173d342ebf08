#pragma once
// The part of CoreFoundation's C interface that the agent and the event-collection library
// call: immutable strings, data, dictionaries and file URLs with reference counting, their
// descriptions, property lists read from data, and URL bookmark resolution; mutable
// dictionaries, arrays and booleans for the queries of the keychain.
//
// Strings keep their text as Unicode scalar values; lengths and ranges count UTF-16
// units as on macOS. Only the UTF-8 and UTF-32 (host byte order) encodings exist. A
// string offers its UTF-8 storage directly (CFStringGetCStringPtr) only when it is pure
// ASCII, unless a test decides otherwise (CoreFoundation_control.h). Objects may be
// used from any thread; the reference count is atomic.
//
// Property lists are read from XML (version 1.0) and binary ("bplist00") data; the values
// they hold are strings, data, dictionaries, arrays, booleans, numbers and dates (only the
// first three have accessors here). The stand-in makes no error objects.
//
// This machine has no alias records or bookmarks: converting and resolving them fails
// unless a test supplies the answers (CoreFoundation_control.h).

#include <cstdint>

extern "C" {

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFError* CFErrorRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef struct __CFArray* CFMutableArrayRef;
typedef const struct __CFSet* CFSetRef;
typedef struct __CFSet* CFMutableSetRef;
typedef struct __CFData* CFMutableDataRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFDate* CFDateRef;
typedef const struct __CFNull* CFNullRef;
typedef struct __CFDateFormatter* CFDateFormatterRef;
typedef const struct __CFLocale* CFLocaleRef;
typedef CFStringRef CFErrorDomain;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef CFTypeRef CFPropertyListRef;
typedef long CFIndex;
typedef CFIndex CFNumberType;
typedef CFIndex CFDateFormatterStyle;
typedef CFIndex CFURLPathStyle;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef std::uint32_t CFStringEncoding;
typedef unsigned char Boolean;
typedef std::uint8_t UInt8;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

enum : CFStringEncoding {
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingUTF32 = 0x0c000100,
};

typedef CFIndex CFPropertyListFormat;
enum : CFPropertyListFormat {
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
};
enum : CFOptionFlags {
    kCFPropertyListImmutable = 0,
};
enum : CFOptionFlags {
    kCFURLBookmarkResolutionWithoutUIMask = 1UL << 8,
    kCFURLBookmarkResolutionWithoutMountingMask = 1UL << 9,
};

extern const CFAllocatorRef kCFAllocatorDefault;

// Containers always retain what they hold (the CFType call-backs); the call-back tables exist
// so that calls read as they do on macOS.
typedef struct {
    CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
} CFDictionaryValueCallBacks;
typedef struct {
    CFIndex version;
} CFArrayCallBacks;
typedef struct {
    CFIndex version;
} CFSetCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFSetCallBacks kCFTypeSetCallBacks;
extern const CFSetCallBacks kCFCopyStringSetCallBacks;

enum : CFNumberType {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
    kCFNumberNSIntegerType = 15,
    kCFNumberCGFloatType = 16,
};

enum : CFDateFormatterStyle {
    kCFDateFormatterNoStyle = 0,
    kCFDateFormatterShortStyle = 1,
    kCFDateFormatterMediumStyle = 2,
    kCFDateFormatterLongStyle = 3,
    kCFDateFormatterFullStyle = 4,
};
enum : CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

// Seconds between 1970-01-01 and 2001-01-01, the origin of CFAbsoluteTime.
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1970;

// Process-wide constants; retaining and releasing them is balanced as for any object.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFNullRef kCFNull;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
// The description text, or null for an object without one. The caller owns the result.
CFStringRef CFCopyDescription(CFTypeRef object);
// 0 for null.
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFURLGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFSetGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFDateGetTypeID(void);
CFTypeID CFNullGetTypeID(void);
CFTypeID CFErrorGetTypeID(void);

Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Null when the bytes are not valid in `encoding` or the encoding is not supported.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef string);
// The strings of the array joined by the separator; null when an element is no string.
CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef allocator, CFArrayRef array,
                                             CFStringRef separatorString);
// The text's storage as a zero-terminated C string, or null when it cannot be handed out
// directly in `encoding`.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Converts the UTF-16 range into `buffer` (or only counts when it is null); unpaired
// surrogates become `lossByte` (or stop the conversion when it is 0). Returns the
// number of UTF-16 units converted and sets `*usedBufLen` to the bytes produced.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8* buffer,
                         CFIndex maxBufLen, CFIndex* usedBufLen);
// A mutable copy of the text (`maxLength` 0: no bound; only a hint here); empty for null.
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef allocator, CFIndex maxLength,
                                             CFStringRef string);
void CFStringAppend(CFMutableStringRef string, CFStringRef appendedString);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
// A mutable copy of the bytes (`capacity` 0: no bound; only a hint here); empty for null.
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                         CFDataRef data);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// The value under `key` (not retained), or null. String keys match by their text.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);

// Fills `keys` and `values` (room for CFDictionaryGetCount entries each, or null), not retained,
// in the order the entries were added.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values);
// An empty dictionary; `capacity` is only a hint.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// Puts `value` under `key`, replacing (and releasing) an earlier value of an equal key.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// An empty array; `capacity` is only a hint.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                           CFArrayRef array);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
// The element (not retained), or null outside the array.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Sets: members are retained; equal strings count once.
CFSetRef CFSetCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                     const CFSetCallBacks* callBacks);
CFIndex CFSetGetCount(CFSetRef set);
// Fills `values` (room for CFSetGetCount entries) with the members, not retained.
void CFSetGetValues(CFSetRef set, const void** values);
// The member equal to `value` (not retained), or null.
const void* CFSetGetValue(CFSetRef set, const void* value);
// A mutable copy of the members (`capacity` only a hint here); empty for null.
CFMutableSetRef CFSetCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity, CFSetRef set);
// Adds `value` unless an equal member is there.
void CFSetAddValue(CFMutableSetRef set, const void* value);

// Numbers keep the type they were made with; reading converts, and gives false when the
// value does not fit the asked type exactly.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// Date formatters write English texts in UTC whatever the locale (null is the current one):
// dates "Thursday, December 17, 2026" (full), "December 17, 2026" (long), "Dec 17, 2026"
// (medium), "12/17/26" (short); times "6:05:09 AM Coordinated Universal Time" (full),
// "6:05:09 AM UTC" (long), "6:05:09 AM" (medium), "6:05 AM" (short); a full or long date
// joins its time with " at ", the others with ", ".
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef allocator, CFLocaleRef locale,
                                         CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle);
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef allocator,
                                                CFDateFormatterRef formatter, CFDateRef date);
CFTypeID CFDateFormatterGetTypeID(void);

// Errors carry a domain and a code; the user information is not kept.
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code,
                         CFDictionaryRef userInfo);
CFIndex CFErrorGetCode(CFErrorRef error);

// The property list in `data` (XML or binary; the format is stored in `*format` when that
// is not null), or null when the data is neither. `*error` is set to null when given.
// A repeated dictionary key keeps the place of its first entry and the value of its last.
//
// Bounds. The event-collection library reads property lists that any local user writes
// (`launchctl load <own file>`) on its event thread under the engine lock, so the work per
// list is bounded, and a list beyond a bound is refused (null) as a malformed one is:
// - at most 1 MiB (1,048,576 bytes) of data: the same limit as the library's file reading
//   (`load_file`), which no launchd job or system version list comes near;
// - at most 262,144 (2^18) dictionary entries and array elements in the whole list, counted
//   as read, repeated keys included: more than an XML list within 1 MiB can hold (about
//   150,000 of the shortest element); it bites on binary lists, where one-byte references
//   to a shared object let 1 MiB describe a million entries.
// Repeated keys are found by sorting, in O(n log n) comparisons.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFErrorRef* error);

// A file URL of the path's bytes (null for bytes that are not UTF-8 or for an empty path).
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
// Writes the URL's path, NUL-terminated, into `buffer`; false when it does not fit or the
// object is no URL.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);
// A file URL of the path text (POSIX style); null for an empty or non-string path.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
// The bookmark data an alias or bookmark file holds: here, the file's bytes (null when it
// cannot be read or is empty).
CFDataRef CFURLCreateBookmarkDataFromFile(CFAllocatorRef allocator, CFURLRef fileURL,
                                          CFErrorRef* errorRef);
// Bookmark data for an alias record, or null.
CFDataRef CFURLCreateBookmarkDataFromAliasRecord(CFAllocatorRef allocator, CFDataRef aliasRecord);
// The URL that bookmark data points at, or null.
CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef allocator, CFDataRef bookmark,
                                            CFOptionFlags options, CFURLRef relativeToURL,
                                            CFArrayRef resourcePropertiesToInclude,
                                            Boolean* isStale, CFErrorRef* error);

}  // extern "C"

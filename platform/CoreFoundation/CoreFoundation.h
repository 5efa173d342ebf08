#pragma once
// The part of CoreFoundation's C interface that the agent calls: immutable strings and
// data objects with reference counting, and their descriptions.
//
// Strings keep their text as Unicode scalar values; lengths and ranges count UTF-16
// units as on macOS. Only the UTF-8 and UTF-32 (host byte order) encodings exist. A
// string offers its UTF-8 storage directly (CFStringGetCStringPtr) only when it is pure
// ASCII, unless a test decides otherwise (CoreFoundation_control.h). Objects may be
// used from any thread; the reference count is atomic.

#include <cstdint>

extern "C" {

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef long CFIndex;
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

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
// The description text, or null for an object without one. The caller owns the result.
CFStringRef CFCopyDescription(CFTypeRef object);

// Null when the bytes are not valid in `encoding` or the encoding is not supported.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef string);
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

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

}  // extern "C"

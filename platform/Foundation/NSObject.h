#pragma once
// The part of Foundation's object model and the Objective-C runtime's reference counting that
// the agent uses: NSString made from bytes, autorelease, and NSAutoreleasePool.
//
// Objects start with one reference, owned by whoever made them (alloc). objc_autorelease
// hands one reference to the innermost pool of the calling thread; releasing a pool (which
// is what objc_release does to a pool, whatever its count) releases every reference handed
// to it and to any pool made after it on that thread that is still open, newest first. A
// reference autoreleased with no pool open is released when the thread ends. A pool
// belongs to the thread that made it and must be released there (anything else ends the
// process, as it would corrupt another thread's pool stack).
//
// Methods keep the selectors' names: [[NSString alloc] initWithBytes:b length:n
// encoding:e] is NSString::alloc()->initWithBytes(b, n, e). Reference counts are atomic;
// a string's text never changes, so any thread may read it.

#include <atomic>
#include <string>

typedef unsigned long NSUInteger;
typedef NSUInteger NSStringEncoding;

enum : NSStringEncoding {
    NSUTF8StringEncoding = 4,
    NSUTF32LittleEndianStringEncoding = 0x9c000100,
};

class NSObject {
public:
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    NSObject* retain();
    virtual void release();
    NSObject* autorelease();
    NSUInteger retainCount() const;

protected:
    NSObject() = default;
    virtual ~NSObject() = default;

private:
    std::atomic<NSUInteger> references_{1};
};

typedef NSObject* id;

class NSString final : public NSObject {
public:
    static NSString* alloc();
    // The receiver with the text of `length` bytes in `encoding` (UTF-8, or UTF-32
    // little-endian in whole units); null, with the receiver released, when the bytes are
    // not valid text in that encoding or the encoding is another.
    NSString* initWithBytes(const void* bytes, NSUInteger length, NSStringEncoding encoding);
    NSString* autorelease() { return static_cast<NSString*>(NSObject::autorelease()); }

    // The text as a NUL-terminated UTF-8 string, valid while the string lives.
    const char* UTF8String() const { return utf8_.c_str(); }
    // In UTF-16 units, as Foundation counts.
    NSUInteger length() const { return length_; }

private:
    NSString() = default;
    std::string utf8_;
    NSUInteger length_ = 0;
};

class NSAutoreleasePool final : public NSObject {
public:
    static NSAutoreleasePool* alloc();
    // Opens the pool on the calling thread: it becomes the innermost one.
    NSAutoreleasePool* init();
    // Releases what was autoreleased into it: see the top of this file.
    void release() override;

private:
    NSAutoreleasePool() = default;
};

extern "C" {
id objc_retain(id object);
void objc_release(id object);
id objc_autorelease(id object);
}

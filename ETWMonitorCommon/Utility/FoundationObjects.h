#pragma once
// Foundation strings from standard text, and the guard of an autorelease pool.
//
// The strings are autoreleased: they live until the innermost pool of the calling thread is
// released (or, with none open, until the thread ends); retain one to keep it longer. A
// guard and its pool belong to the thread that made them: neither may be moved to or
// released on another thread.

#include <cstddef>

#include "platform/Foundation/NSObject.h"

namespace utils {

// Holds one open NSAutoreleasePool and releases it, draining it, when the guard goes.
class AutoreleasePoolGuard {
public:
    AutoreleasePoolGuard() = default;  // empty
    explicit AutoreleasePoolGuard(NSAutoreleasePool* pool) : pool_(pool) {}
    ~AutoreleasePoolGuard();
    AutoreleasePoolGuard(AutoreleasePoolGuard&& other) noexcept;
    AutoreleasePoolGuard& operator=(AutoreleasePoolGuard&& other) noexcept;
    AutoreleasePoolGuard(const AutoreleasePoolGuard&) = delete;
    AutoreleasePoolGuard& operator=(const AutoreleasePoolGuard&) = delete;

    NSAutoreleasePool* get() const { return pool_; }

private:
    friend void releaseObjcObject(AutoreleasePoolGuard& guard);
    NSAutoreleasePool* pool_ = nullptr;
};

// A guard over a pool opened now on the calling thread.
AutoreleasePoolGuard makeAutoreleasePool();
// Releases the held pool (the guard's destruction action) and leaves the guard empty.
void releaseObjcObject(AutoreleasePoolGuard& guard);
// Releases the held pool and opens a new one in its place, so that a long loop can drop
// what it autoreleased so far.
void recycleAutoreleasePool(AutoreleasePoolGuard& guard);

// An autoreleased string of `length` UTF-8 bytes; null when they are not valid UTF-8.
NSString* makeNSString(const char* bytes, std::size_t length);
// An autoreleased string of `count` wide characters, read as UTF-32 little-endian; null
// when one is not a Unicode scalar value.
NSString* makeNSStringFromWide(const wchar_t* text, std::size_t count);

}  // namespace utils

#include "ETWMonitorCommon/Utility/FoundationObjects.h"

#include <bit>
#include <utility>

namespace utils {

AutoreleasePoolGuard::~AutoreleasePoolGuard() {
    releaseObjcObject(*this);
}

AutoreleasePoolGuard::AutoreleasePoolGuard(AutoreleasePoolGuard&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)) {}

AutoreleasePoolGuard& AutoreleasePoolGuard::operator=(AutoreleasePoolGuard&& other) noexcept {
    if (this != &other) {
        releaseObjcObject(*this);
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

AutoreleasePoolGuard makeAutoreleasePool() {
    return AutoreleasePoolGuard(NSAutoreleasePool::alloc()->init());
}

void releaseObjcObject(AutoreleasePoolGuard& guard) {
    objc_release(std::exchange(guard.pool_, nullptr));
}

void recycleAutoreleasePool(AutoreleasePoolGuard& guard) {
    releaseObjcObject(guard);
    guard = makeAutoreleasePool();
}

NSString* makeNSString(const char* bytes, std::size_t length) {
    NSString* string = NSString::alloc()->initWithBytes(bytes, length, NSUTF8StringEncoding);
    return string == nullptr ? nullptr : string->autorelease();
}

NSString* makeNSStringFromWide(const wchar_t* text, std::size_t count) {
    // The characters' own bytes are the UTF-32LE text.
    static_assert(sizeof(wchar_t) == 4 && std::endian::native == std::endian::little);
    NSString* string =
        NSString::alloc()->initWithBytes(text, count * 4, NSUTF32LittleEndianStringEncoding);
    return string == nullptr ? nullptr : string->autorelease();
}

}  // namespace utils

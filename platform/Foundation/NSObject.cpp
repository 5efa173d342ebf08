#include "platform/Foundation/NSObject.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/CoreFoundation/CFObjects.h"

namespace {

// The calling thread's pools and the references handed to them, oldest first. Each pool
// remembers how many references were there when it opened; releasing it releases the ones
// after that mark.
struct PoolStack {
    std::vector<NSObject*> references;
    std::vector<std::pair<NSAutoreleasePool*, std::size_t>> pools;

    ~PoolStack() {
        releaseFrom(0);
        for (auto& [pool, mark] : pools) {
            delete pool;
        }
    }

    // A release may autorelease again (into what is now the innermost pool), so the list is
    // read afresh each time round.
    void releaseFrom(std::size_t mark) {
        while (references.size() > mark) {
            NSObject* object = references.back();
            references.pop_back();
            object->release();
        }
    }
};

thread_local PoolStack poolStack;

}  // namespace

NSObject* NSObject::retain() {
    references_.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void NSObject::release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

NSObject* NSObject::autorelease() {
    poolStack.references.push_back(this);
    return this;
}

NSUInteger NSObject::retainCount() const {
    return references_.load(std::memory_order_relaxed);
}

NSString* NSString::alloc() {
    return new NSString;
}

NSString* NSString::initWithBytes(const void* bytes, NSUInteger length, NSStringEncoding encoding) {
    using namespace platform_detail::cf;
    const bool readable = bytes != nullptr || length == 0;
    CFStringRef string = nullptr;
    if (readable && encoding == NSUTF8StringEncoding) {
        string = makeStringFromUtf8(std::string_view(static_cast<const char*>(bytes), length));
    } else if (readable && encoding == NSUTF32LittleEndianStringEncoding && length % 4 == 0) {
        std::u32string scalars(length / 4, U'\0');
        const auto* in = static_cast<const unsigned char*>(bytes);
        bool valid = true;
        for (std::size_t i = 0; i < scalars.size(); ++i, in += 4) {
            const char32_t c = char32_t(in[0]) | char32_t(in[1]) << 8 | char32_t(in[2]) << 16 |
                               char32_t(in[3]) << 24;
            valid = valid && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
            scalars[i] = c;
        }
        string = valid ? makeString(std::move(scalars)) : nullptr;
    }
    if (string == nullptr) {
        release();
        return nullptr;
    }
    const auto* text = static_cast<const StringObject*>(asObject(string));
    utf8_ = text->utf8;
    length_ = text->utf16.size();
    CFRelease(string);
    return this;
}

NSAutoreleasePool* NSAutoreleasePool::alloc() {
    return new NSAutoreleasePool;
}

NSAutoreleasePool* NSAutoreleasePool::init() {
    poolStack.pools.emplace_back(this, poolStack.references.size());
    return this;
}

void NSAutoreleasePool::release() {
    auto& pools = poolStack.pools;
    std::size_t at = pools.size();
    while (at > 0 && pools[at - 1].first != this) {
        --at;
    }
    if (at == 0) {
        std::abort();  // not open on this thread
    }
    // Pools opened after this one close with it, their references first.
    const std::size_t mark = pools[at - 1].second;
    std::vector<NSAutoreleasePool*> closing;
    for (std::size_t i = at - 1; i < pools.size(); ++i) {
        closing.push_back(pools[i].first);
    }
    pools.resize(at - 1);
    poolStack.releaseFrom(mark);
    for (NSAutoreleasePool* pool : closing) {
        delete pool;
    }
}

id objc_retain(id object) {
    return object == nullptr ? nullptr : object->retain();
}

void objc_release(id object) {
    if (object != nullptr) {
        object->release();
    }
}

id objc_autorelease(id object) {
    return object == nullptr ? nullptr : object->autorelease();
}

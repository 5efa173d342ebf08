/*
 * Checks when autorelease pools give up the references handed to them, by reading retain counts
 * after a pool is released or a thread ends.
 */
#include "platform/Foundation/NSObject.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

NSString* retainedString(const char* text) {
    NSString* string = NSString::alloc()->initWithBytes(text, std::char_traits<char>::length(text),
                                                        NSUTF8StringEncoding);
    // The pool takes over the reference from alloc and the extra retain is the caller's, so the
    // count is 2 until the pool goes and 1 afterwards.
    objc_retain(string->autorelease());
    return string;
}

TEST(NSAutoreleasePool, ReleasingAPoolReleasesItsObjectsAndThePoolsOpenedAfterIt) {
    NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
    NSString* a = retainedString("a");
    NSAutoreleasePool* inner = NSAutoreleasePool::alloc()->init();
    NSString* b = retainedString("b");
    objc_release(inner);
    // Only b was autoreleased while the inner pool was open, so a keeps its 2.
    EXPECT_EQ(b->retainCount(), 1u);
    EXPECT_EQ(a->retainCount(), 2u);

    NSAutoreleasePool::alloc()->init();  // left open: closes with the outer pool
    NSString* c = retainedString("c");
    objc_release(outer);
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_EQ(c->retainCount(), 1u);
    for (NSString* s : {a, b, c}) {
        objc_release(s);
    }
}

TEST(NSAutoreleasePool, WithoutAPoolTheThreadsEndReleases) {
    NSString* string = nullptr;
    std::thread([&] { string = retainedString("no pool"); }).join();
    EXPECT_EQ(string->retainCount(), 1u);
    objc_release(string);
}

}  // namespace

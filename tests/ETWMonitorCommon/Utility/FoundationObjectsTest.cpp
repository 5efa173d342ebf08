#include "ETWMonitorCommon/Utility/FoundationObjects.h"

#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

TEST(FoundationObjects, TextsRoundTripFromUtf8AndWide) {
    const auto pool = utils::makeAutoreleasePool();
    const std::string texts[] = {
        "",
        "plain",
        "caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "a\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF",  // outside the BMP: two UTF-16 units each
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const NSString* narrow = utils::makeNSString(text.data(), text.size());
        ASSERT_NE(narrow, nullptr);
        EXPECT_EQ(narrow->UTF8String(), text);
        EXPECT_EQ(narrow->length(), utils::utf8ToUtf16(text).size());

        const std::wstring wide = utils::utf8ToWide(text);
        const NSString* fromWide = utils::makeNSStringFromWide(wide.data(), wide.size());
        ASSERT_NE(fromWide, nullptr);
        EXPECT_EQ(fromWide->UTF8String(), text);
        EXPECT_EQ(fromWide->length(), narrow->length());
    }
}

TEST(FoundationObjects, InvalidTextGivesNoString) {
    const auto pool = utils::makeAutoreleasePool();
    for (const std::string bytes : {"\xFF", "a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8"}) {
        EXPECT_EQ(utils::makeNSString(bytes.data(), bytes.size()), nullptr) << bytes.size();
    }
    for (const wchar_t unit : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
        const std::wstring wide = {L'a', unit};
        EXPECT_EQ(utils::makeNSStringFromWide(wide.data(), wide.size()), nullptr)
            << static_cast<unsigned>(unit);
    }
}

TEST(FoundationObjects, PoolGuardReleasesWhatWasAutoreleasedInIt) {
    NSString* first = nullptr;
    NSString* second = nullptr;
    {
        auto pool = utils::makeAutoreleasePool();
        first = utils::makeNSString("first", 5);
        objc_retain(first);  // outlives the pool: its count shows the pool's release
        EXPECT_EQ(first->retainCount(), 2u);

        utils::recycleAutoreleasePool(pool);
        EXPECT_EQ(first->retainCount(), 1u);
        ASSERT_NE(pool.get(), nullptr);
        const std::wstring wide = L"second \U0001F600";
        second = utils::makeNSStringFromWide(wide.data(), wide.size());
        objc_retain(second);
        EXPECT_EQ(second->retainCount(), 2u);
    }
    EXPECT_EQ(second->retainCount(), 1u);
    EXPECT_STREQ(second->UTF8String(), "second \xF0\x9F\x98\x80");
    objc_release(first);
    objc_release(second);

    auto pool = utils::makeAutoreleasePool();
    utils::releaseObjcObject(pool);
    EXPECT_EQ(pool.get(), nullptr);
    utils::releaseObjcObject(pool);  // an empty guard has nothing to release
}

}  // namespace

/*
 * Checks the conversions between CoreFoundation objects and C++ strings, including null
 * references, invalid UTF-8 and the release of owned references.
 */
#include "ETWMonitorCommon/Utility/CoreFoundationText.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/CoreFoundation/CoreFoundation_control.h"

namespace {

using utils::makeCFString;

TEST(CoreFoundationText, StringToUtf8OnBothPaths) {
    const std::string texts[] = {"\xC3\xA9", "plain", "a\xF0\x9F\x98\x80z", ""};
    for (const bool direct : {true, false}) {
        // Decides whether CFStringGetCStringPtr hands out a pointer or null, so the conversion has
        // to work both from the direct pointer and by copying.
        platform_control::setCFStringDirectAccess(direct);
        for (const std::string& text : texts) {
            const auto string = makeCFString(text.data(), text.size());
            ASSERT_TRUE(string) << text;
            EXPECT_EQ((CFStringGetCStringPtr(string.get(), kCFStringEncodingUTF8) != nullptr),
                      direct);
            EXPECT_EQ(utils::cfStringToString(string.get()), text) << direct;
        }
    }
    // Clears the forced setting so it does not carry over into other tests.
    platform_control::setCFStringDirectAccess(std::nullopt);
    EXPECT_EQ(utils::cfStringToString(nullptr), "");
}

TEST(CoreFoundationText, StringToWide) {
    const std::string text = "\xC3\xA9x\xF0\x9F\x98\x80";
    const auto string = makeCFString(text.data(), text.size());
    // The accented letter and "x" take one unit each and the emoji a surrogate pair, which makes
    // four.
    EXPECT_EQ(CFStringGetLength(string.get()), 4);  // UTF-16 units
    EXPECT_EQ(utils::cfStringToWString(string.get()), L"\u00e9x\U0001F600");
    EXPECT_EQ(utils::cfStringToWString(nullptr), L"");
}

TEST(CoreFoundationText, InvalidUtf8GivesNoString) {
    // In order: a byte that never occurs in UTF-8, an overlong NUL, a sequence cut short, an
    // encoded surrogate and a stray continuation byte.
    for (const std::string bytes : {"\xFF", "\xC0\x80", "\xE2\x82", "\xED\xA0\x80", "a\x80"}) {
        EXPECT_FALSE(makeCFString(bytes.data(), bytes.size())) << bytes.size();
    }
}

TEST(CoreFoundationText, DataDescriptionsAndSecurityTexts) {
    // The explicit length carries the NUL and the invalid byte into the data, which is not treated
    // as text.
    const std::string bytes("a\0\xFF", 3);
    const auto data = utils::makeCFData(bytes.data(), bytes.size());
    EXPECT_EQ(utils::cfDataToString(data.get()), bytes);
    EXPECT_EQ(utils::cfDescription(data.get()), "<CFData>{length = 3, bytes = 0x6100ff}");
    const auto string = makeCFString("d\xC3\xA9", 3);
    EXPECT_EQ(utils::cfDescription(string.get()), "d\xC3\xA9");
    EXPECT_EQ(utils::cfDescription(nullptr), "");

    EXPECT_EQ(utils::securityErrorText(errSecItemNotFound),
              "The specified item could not be found in the keychain.");
    EXPECT_EQ(utils::securityErrorText(12345), "");
}

TEST(CoreFoundationText, OwningReferenceReleasesOnce) {
    auto first = makeCFString("x", 1);
    CFRetain(first.get());  // a second owner, so the object outlives `first`
    const CFStringRef raw = first.get();
    auto second = std::move(first);
    EXPECT_FALSE(first);
    // Drops the one reference handed over by the move. If `first` released as well, the count
    // would reach zero and `raw` would dangle.
    second.reset();
    EXPECT_EQ(utils::cfStringToString(raw), "x");
    CFRelease(raw);
}

}  // namespace

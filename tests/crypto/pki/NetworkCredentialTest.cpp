// Protected strings, credentials and proxy settings of the issuer HTTP client, and the
// user-agent providers' texts.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/NetworkCredential.h"
#include "crypto/pki/UserAgentProvider.h"
#include "legacy/ModuleRecordScrambler.h"

namespace {

std::string storedBytes(const ProtectedString& string) {
    return std::string(reinterpret_cast<const char*>(string.Bytes()), string.Length());
}

bool allZero(const ProtectedString& string) {
    for (size_t i = 0; i < string.Capacity(); ++i) {
        if (string.Bytes()[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(ProtectedString, ScrambledNarrowAndWideTextsComeBackPlain) {
    const std::string text = "pass word";
    ProtectedString scrambled;
    ASSERT_TRUE(scrambled.Set(text.c_str(), text.size(), kProtectedScrambled));
    EXPECT_EQ(scrambled.Kind(), kProtectedScrambled);
    EXPECT_EQ(scrambled.Length(), text.size() + 1);
    EXPECT_EQ(scrambled.CharCount(), text.size() + 1);
    // Stored as the scrambler's form of the text and its terminator, from position 0.
    std::string expected = text + '\0';
    descrambleModuleRecord(expected.data(), 0, expected.size());
    EXPECT_EQ(storedBytes(scrambled), expected);
    EXPECT_NE(storedBytes(scrambled).substr(0, text.size()), text);

    ProtectedString plain;
    ASSERT_TRUE(scrambled.GetPlainCopy(plain));
    EXPECT_EQ(plain.Kind(), kProtectedPlain);
    EXPECT_STREQ(plain.PlainText(), text.c_str());
    // The copy's own terminator behind the stored one is a zero byte too.
    EXPECT_EQ(plain.Length(), text.size() + 2);
    EXPECT_EQ(plain.Bytes()[text.size() + 1], 0);

    const std::wstring wide = L"wide \u00e9\u20ac";
    ProtectedString wideScrambled;
    ASSERT_TRUE(wideScrambled.Set(wide.c_str(), wide.size(), kProtectedScrambled));
    EXPECT_EQ(wideScrambled.WidthClass(), kProtectedWidthWide);
    EXPECT_EQ(wideScrambled.CharCount(), wide.size() + 1);
    ProtectedString widePlain;
    ASSERT_TRUE(wideScrambled.GetPlainCopy(widePlain));
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(widePlain.Bytes())), wide);
}

TEST(ProtectedString, RefusedKindsAndEmptySources) {
    ProtectedString string;
    ASSERT_TRUE(string.Set("abc", 3, kProtectedPlain));
    // Kind 0 changes nothing; an unknown kind or width leaves the string empty.
    EXPECT_FALSE(string.Set("xyz", 3, kProtectedEmpty));
    EXPECT_STREQ(string.PlainText(), "abc");
    EXPECT_FALSE(string.Set("xyz", 3, 7));
    EXPECT_FALSE(string.IsSet());
    EXPECT_TRUE(allZero(string));
    EXPECT_FALSE(string.Set("xyz", 3, 3, kProtectedPlain));
    EXPECT_FALSE(string.Set(static_cast<const char*>(nullptr), 2, kProtectedPlain));

    ProtectedString target;
    EXPECT_FALSE(string.GetPlainCopy(target));
    ProtectedString empty;
    EXPECT_TRUE(empty.Assign(target));
    EXPECT_FALSE(target.IsSet());
    EXPECT_FALSE(empty.Reserve(0));
}

TEST(ProtectedString, WipingZeroesTheWholeCapacity) {
    ProtectedString string;
    ASSERT_TRUE(string.Set("a much longer secret text", 25, kProtectedPlain));
    const size_t capacity = string.Capacity();
    const unsigned char* buffer = string.Bytes();
    // A shorter text reuses the buffer: the old tail is zeroed, not left behind.
    ASSERT_TRUE(string.Set("short", 5, kProtectedPlain));
    EXPECT_EQ(string.Bytes(), buffer);
    EXPECT_EQ(string.Capacity(), capacity);
    for (size_t i = 6; i < capacity; ++i) {
        EXPECT_EQ(string.Bytes()[i], 0) << i;
    }
    string.Clear();
    EXPECT_EQ(string.Bytes(), buffer);
    EXPECT_FALSE(string.IsSet());
    EXPECT_TRUE(allZero(string));

    ASSERT_TRUE(string.Reserve(64));
    EXPECT_EQ(string.Capacity(), 64u);
    EXPECT_EQ(string.Length(), 0u);
    EXPECT_TRUE(allZero(string));
    wipeAndFreeBuffer(string);
    EXPECT_EQ(string.Bytes(), nullptr);
    EXPECT_EQ(string.Capacity(), 0u);
    EXPECT_EQ(string.Kind(), kProtectedEmpty);
}

TEST(ProtectedString, AssignCopiesKindAndExactLength) {
    ProtectedString source;
    ASSERT_TRUE(source.Set("secret", 6, kProtectedScrambled));
    ProtectedString target;
    ASSERT_TRUE(target.Set("some earlier longer value", 25, kProtectedPlain));
    ASSERT_TRUE(source.Assign(target));
    EXPECT_EQ(target.Kind(), kProtectedScrambled);
    EXPECT_EQ(target.Capacity(), source.Length());
    EXPECT_EQ(storedBytes(target), storedBytes(source));
    EXPECT_TRUE(source.Assign(source));
    EXPECT_EQ(storedBytes(source), storedBytes(target));
}

TEST(NetworkCredential, UserPlainPasswordScrambledEmptyPasswordIsATerminator) {
    NetworkCredential credential;
    EXPECT_FALSE(credential.Set(nullptr, "p"));
    EXPECT_FALSE(credential.Set("u", nullptr));
    ASSERT_TRUE(credential.Set("user", ""));
    EXPECT_EQ(credential.GetUserName().Kind(), kProtectedPlain);
    EXPECT_STREQ(credential.GetUserName().PlainText(), "user");
    const ProtectedString& password = credential.GetPassword();
    EXPECT_EQ(password.Kind(), kProtectedScrambled);
    EXPECT_TRUE(password.IsSet());
    ASSERT_EQ(password.Length(), 1u);
    unsigned char terminator = 0;
    descrambleModuleRecord(&terminator, 0, 1);
    EXPECT_EQ(password.Bytes()[0], terminator);
    ProtectedString plain;
    ASSERT_TRUE(password.GetPlainCopy(plain));
    EXPECT_STREQ(plain.PlainText(), "");

    NetworkCredential copy;
    ASSERT_TRUE(credential.Assign(copy));
    EXPECT_STREQ(copy.GetUserName().PlainText(), "user");
    EXPECT_EQ(storedBytes(copy.GetPassword()), storedBytes(password));
}

TEST(HttpProxySettings, HostPortCredentialAndFlags) {
    HttpProxySettings proxy;
    EXPECT_FALSE(proxy.Set(nullptr, 1));
    ASSERT_TRUE(proxy.Set("proxy.example", 8080));
    std::string host = "other.example";
    ASSERT_TRUE(proxy.Set(host.c_str(), 3128));
    host[0] = 'X';
    EXPECT_STREQ(proxy.GetHost(), "other.example");
    EXPECT_EQ(proxy.GetPort(), 3128);
    EXPECT_FALSE(proxy.SetCredentials(nullptr));
    NetworkCredential credential;
    EXPECT_TRUE(proxy.SetCredentials(&credential));
    EXPECT_EQ(proxy.GetCredentials(), &credential);
    proxy.SetFlags(0x201);
    EXPECT_EQ(proxy.GetFlags(), 0x201u);
}

TEST(UserAgentProvider, TextsByKind) {
    Authenticode::StaticUserAgentProvider named("Norvs", "2.1.7", false);
    Authenticode::StaticUserAgentProvider noVersion("Norvs", "", true);
    Authenticode::ForwardingUserAgentProvider forwarding("Ready/1");
    struct Case {
        Authenticode::UserAgentProvider* provider;
        UserAgentKind kind;
        size_t size;
        bool result;
        std::string text;
    };
    const Case cases[] = {
        {&named, kUserAgentNone, 200, true, "untouched"},
        {&named, kUserAgentShort, 200, true, "Norvs zIdoduv/2.1.7"},
        {&named, kUserAgentLong, 200, true,
         "Norvs zIdoduv (MacOS; A; 64bit; APP Norvs; BPC 2.1.7)"},
        {&named, kUserAgentShort, 6, true, "Norvs"},
        {&named, static_cast<UserAgentKind>(3), 200, false, "untouched"},
        {&noVersion, kUserAgentShort, 200, false, "untouched"},
        {&forwarding, kUserAgentLong, 200, true, "Ready/1"},
        {&forwarding, kUserAgentShort, 200, true, "untouched"},
    };
    for (const Case& c : cases) {
        char buffer[200] = "untouched";
        EXPECT_EQ(c.provider->GetUserAgent(buffer, c.size, c.kind), c.result) << c.kind;
        EXPECT_EQ(std::string(buffer), c.text) << c.kind;
    }
}

}  // namespace

/*
 * Checks the SHA-1 and SHA-256 functions against published digests and checks the life cycle of a
 * context. The wrappers for each hash pass their three functions to one template, which runs init,
 * updates and final in that order and returns lowercase hex. Each call is expected to return 1,
 * and 0 once a context has been finished.
 */
#include "platform/CommonCrypto/CommonDigest.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Taking the array by reference deduces its length, so a digest can't be read with the wrong size.
// "%02x" keeps leading zeros: 0x0a gives "0a", and the third char holds the terminator.
template <std::size_t N>
std::string hex(const unsigned char (&digest)[N]) {
    std::string text;
    char byte[3];
    for (unsigned char b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

// The digest of the message fed in pieces of at most `piece` bytes.
template <typename Context, std::size_t Length>
std::string digestOf(int (*init)(Context*), int (*update)(Context*, const void*, CC_LONG),
                     int (*final)(unsigned char*, Context*), const std::string& message,
                     std::size_t piece) {
    Context context;
    EXPECT_EQ(init(&context), 1);
    // An empty message skips the loop, so its digest comes from init and final alone. `piece` must
    // not be zero, or the loop would never advance.
    for (std::size_t at = 0; at < message.size(); at += piece) {
        const std::string part = message.substr(at, piece);
        EXPECT_EQ(update(&context, part.data(), static_cast<CC_LONG>(part.size())), 1);
    }
    unsigned char digest[Length];
    EXPECT_EQ(final(digest, &context), 1);
    return hex(digest);
}

std::string sha1Of(const std::string& message, std::size_t piece) {
    return digestOf<CC_SHA1_CTX, CC_SHA1_DIGEST_LENGTH>(CC_SHA1_Init, CC_SHA1_Update, CC_SHA1_Final,
                                                        message, piece);
}

std::string sha256Of(const std::string& message, std::size_t piece) {
    return digestOf<CC_SHA256_CTX, CC_SHA256_DIGEST_LENGTH>(CC_SHA256_Init, CC_SHA256_Update,
                                                            CC_SHA256_Final, message, piece);
}

// The FIPS 180 example messages, fed whole and in uneven pieces.
TEST(CommonDigest, Fips180ExampleMessages) {
    struct Case {
        std::string message;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Cut short so that a failure doesn't print a million characters.
        SCOPED_TRACE(c.message.substr(0, 10));
        // The first size feeds every message whole. Seven does not divide the 64-byte block, so
        // pieces cross block borders: the tenth covers bytes 63 to 69.
        for (const std::size_t piece : {std::size_t{1000000}, std::size_t{7}}) {
            EXPECT_EQ(sha1Of(c.message, piece), c.sha1);
            EXPECT_EQ(sha256Of(c.message, piece), c.sha256);
        }
    }
}

TEST(CommonDigest, FinalEndsTheContext) {
    CC_SHA256_CTX context;
    ASSERT_EQ(CC_SHA256_Init(&context), 1);
    unsigned char digest[CC_SHA256_DIGEST_LENGTH];
    ASSERT_EQ(CC_SHA256_Final(digest, &context), 1);
    EXPECT_EQ(CC_SHA256_Update(&context, "x", 1), 0);
    EXPECT_EQ(CC_SHA256_Final(digest, &context), 0);
    // Init starts it again.
    ASSERT_EQ(CC_SHA256_Init(&context), 1);
    ASSERT_EQ(CC_SHA256_Final(digest, &context), 1);
    // The digest of the empty message again, so neither the finished run nor the refused "x" left
    // a trace.
    EXPECT_EQ(hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace

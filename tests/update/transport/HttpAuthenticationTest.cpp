#include "update/transport/HttpAuthentication.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "update/transport/UpdateTransportTestSupport.h"

namespace {

using update_transport_test::pythonDigestResponse;

// RFC 7616 section 3.9.1.
constexpr const char* kRfcRequest = "GET /dir/index.html HTTP/1.1\r\nHost: example.org\r\n";
constexpr const char* kRfcNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kRfcOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kRfcClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(UpdateHttpDigest, AnswersTheRfcExamples) {
    struct Case {
        const char* algorithm;
        const char* response;
    };
    const Case cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
    for (const Case& c : cases) {
        const std::string challenge = std::string(
                                          "realm=\"http-auth@example.org\", qop=\"auth, "
                                          "auth-int\", algorithm=") +
                                      c.algorithm + ", nonce=\"" + kRfcNonce + "\", opaque=\"" +
                                      kRfcOpaque + "\"";
        std::string line;
        ASSERT_TRUE(BuildDigestLine("Authorization", kRfcRequest, challenge, "Mufasa",
                                    "Circle of Life", kRfcClientNonce, line));
        EXPECT_EQ(line, std::string("Authorization: Digest username=\"Mufasa\", "
                                    "realm=\"http-auth@example.org\", nonce=\"") +
                            kRfcNonce + "\", uri=\"/dir/index.html\", algorithm=" + c.algorithm +
                            ", response=\"" + c.response + "\", qop=auth, nc=00000001, cnonce=\"" +
                            kRfcClientNonce + "\", opaque=\"" + kRfcOpaque + "\"\r\n");
    }
}

TEST(UpdateHttpDigest, AgreesWithHashlibOnEveryForm) {
    struct Case {
        const char* challenge;
        const char* algorithm;
        const char* realm;
        const char* qop;
        const char* request;
        const char* uri;
        std::size_t digits;
    };
    const Case cases[] = {
        {"realm=\"r\", nonce=\"n1\", algorithm=SHA-512-256, qop=\"auth\"", "SHA-512-256", "r",
         "auth", "GET /u/upd.ver HTTP/1.1\r\n", "/u/upd.ver", 64},
        {"realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"", "MD5-sess", "r", "auth",
         "GET /u/upd.ver HTTP/1.1\r\n", "/u/upd.ver", 32},
        {"realm=\"r\", nonce=\"n1\", algorithm=sha-256-SESS, qop=\"auth-int\"", "sha-256-SESS", "r",
         "auth-int", "GET /u/upd.ver HTTP/1.1\r\n", "/u/upd.ver", 64},
        {"nonce=\"n2\", realm=\"Updates, main = site\", qop=\"auth-int, auth\"", "MD5",
         "Updates, main = site", "auth", "GET /a HTTP/1.1\r\n", "/a", 32},
        {"realm=\"r\", nonce=\"n3\"", "MD5", "r", "", "GET /a HTTP/1.1\r\n", "/a", 32},
        // Through a proxy the whole absolute target is signed.
        {"realm=\"r\", nonce=\"n4\", qop=auth-int", "MD5", "r", "auth-int",
         "GET http://update.test:8080/u/x HTTP/1.1\r\n", "http://update.test:8080/u/x", 32},
    };
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(BuildDigestLine("Authorization", c.request, c.challenge, "EAV-1", "pa ss",
                                    "0123abcd", line))
            << c.challenge;
        const std::string response = update_transport_test::digestField(line, "response");
        EXPECT_EQ(response.size(), c.digits) << c.challenge;
        EXPECT_EQ(response,
                  pythonDigestResponse(c.algorithm, "EAV-1", c.realm, "pa ss", "GET", c.uri,
                                       update_transport_test::digestField(line, "nonce"),
                                       "0123abcd", c.qop))
            << line;
        EXPECT_EQ(update_transport_test::digestField(line, "realm"), c.realm);
        EXPECT_EQ(update_transport_test::digestField(line, "uri"), c.uri);
        EXPECT_EQ(line.find("qop=") == std::string::npos, *c.qop == '\0') << line;
    }
}

TEST(UpdateHttpDigest, HashesTheUserNameOnlyWhenAsked) {
    std::string line;
    ASSERT_TRUE(BuildDigestLine("Authorization", kRfcRequest,
                                "realm=\"r\", nonce=\"n\", userhash=TRUE, algorithm=SHA-256",
                                "Mufasa", "pw", "c", line));
    // sha256("Mufasa:r")
    EXPECT_EQ(update_transport_test::digestField(line, "username").size(), 64U);
    EXPECT_NE(line.find(", userhash=\"true\"\r\n"), std::string::npos) << line;
    ASSERT_TRUE(BuildDigestLine("Authorization", kRfcRequest,
                                "realm=\"r\", nonce=\"n\", userhash=false", "Mufasa", "pw", "c",
                                line));
    EXPECT_EQ(update_transport_test::digestField(line, "username"), "Mufasa");
    EXPECT_NE(line.find(", userhash=\"false\"\r\n"), std::string::npos) << line;
}

TEST(UpdateHttpDigest, RefusesAChallengeWithoutRealmOrNonce) {
    std::string line = "untouched";
    EXPECT_FALSE(BuildDigestLine("Authorization", kRfcRequest, "nonce=\"n\"", "u", "p", "c", line));
    EXPECT_FALSE(BuildDigestLine("Authorization", kRfcRequest, "realm=\"r\"", "u", "p", "c", line));
    EXPECT_EQ(line, "untouched");
}

// The answer copies these fields into its own line: one holding a control byte, or a quote
// inside its quoted string, would end that line, or the field, early. Such a challenge is not
// answered, as one without a realm is not.
TEST(UpdateHttpDigest, RefusesAChallengeWhoseCopiedFieldsWouldChangeItsLine) {
    const char* const refused[] = {
        "realm=\"r\rX-Injected: yes\", nonce=\"n\"",
        "realm=\"r\", nonce=\"n\nX-Injected: yes\"",
        "realm=\"r\", nonce=\"n\", opaque=\"o\r\nX-Injected: yes\"",
        "realm=\"r\", nonce=\"n\", qop=\"auth-x\ry\"",
        "realm=\"r\", nonce=\"n\", algorithm=MD5\x01",
        "realm=\"r\", nonce=n\x7f",
        "realm=\"a\"b\"c\", nonce=\"n\"",
        "realm=\"r\", nonce=\"n\", opaque=o\"x\"",
        "realm=\"r\", nonce=\"a\\\"b\\\"c\"",
    };
    for (const char* challenge : refused) {
        std::string line = "untouched";
        EXPECT_FALSE(BuildDigestLine("Authorization", kRfcRequest, challenge, "u", "p", "c", line))
            << challenge;
        EXPECT_EQ(line, "untouched");
    }
    // A tab may stand in a quoted string, and fields the answer does not copy are not its
    // concern.
    for (const char* challenge :
         {"realm=\"a\tb\", nonce=\"n\"", "realm=\"r\", nonce=\"n\", domain=\"/\r\x01\""}) {
        std::string line;
        EXPECT_TRUE(BuildDigestLine("Authorization", kRfcRequest, challenge, "u", "p", "c", line))
            << challenge;
        EXPECT_EQ(line.find_first_of("\r\n\x01"), line.size() - 2) << line;
    }
}

TEST(UpdateHttpDigest, ReplacesOnlyItsOwnCredentialsLine) {
    std::string request =
        "GET /a HTTP/1.1\r\nProxy-Authorization: Basic cA==\r\nHost: h\r\n"
        "authorization: Basic b2xk\r\n";
    ReplaceCredentialsLine(request, "Authorization", "Authorization: Basic bmV3\r\n", 4096);
    EXPECT_EQ(request,
              "GET /a HTTP/1.1\r\nProxy-Authorization: Basic cA==\r\nHost: h\r\n"
              "Authorization: Basic bmV3\r\n");
    ReplaceCredentialsLine(request, "Proxy-Authorization", "Proxy-Authorization: X\r\n", 4096);
    EXPECT_EQ(request,
              "GET /a HTTP/1.1\r\nHost: h\r\nAuthorization: Basic bmV3\r\n"
              "Proxy-Authorization: X\r\n");
    ReplaceCredentialsLine(request, "Authorization", std::string(5000, 'x'), 4096);
    EXPECT_EQ(request.size(), 4095U);
}

TEST(UpdateHttpDigest, ClientNoncesAreFreshHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        char nonce[65];
        MakeClientNonce(nonce, sizeof nonce);
        const std::string text(nonce);
        EXPECT_EQ(text.size(), 64U);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 3U);
    char shortNonce[10];
    MakeClientNonce(shortNonce, sizeof shortNonce);
    EXPECT_EQ(std::string(shortNonce).size(), 9U);
}

}  // namespace

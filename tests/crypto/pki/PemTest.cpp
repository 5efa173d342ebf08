// PEM bodies: openssl's PEM files against their DER forms, CR LF line ends, and the blocks that
// are refused (footer first, missing lines, another label, no body, foreign characters).

#include "crypto/pki/Pem.h"

#include <string>

#include <gtest/gtest.h>

#include "crypto/core/Asn1TestSupport.h"

namespace {

using asn1_test::bytesOf;

std::string withCrLf(const std::string& text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
}

bool decodesTo(const char* label, const std::string& text, const std::string& expected) {
    ByteArray out;
    return DecodePem(label, bytesOf(text), out) && out.equals(bytesOf(expected));
}

TEST(Pem, OpensslFilesDecodeToTheirDer) {
    for (const char* name : {"ca", "leaf"}) {
        SCOPED_TRACE(name);
        const std::string pem = asn1_test::fixtureBytes(std::string(name) + ".pem");
        const std::string der = asn1_test::fixtureBytes(std::string("asn1/") + name + ".der");
        EXPECT_TRUE(decodesTo("CERTIFICATE", pem, der));
        EXPECT_TRUE(decodesTo("CERTIFICATE", withCrLf(pem), der));
        // Text around the block is passed over.
        EXPECT_TRUE(decodesTo("CERTIFICATE", "Bag Attributes\n  x: y\n" + pem + "trailer\n", der));
        EXPECT_FALSE(decodesTo("X509 CRL", pem, der));
    }
}

TEST(Pem, RefusedBlocks) {
    const std::string body = "SGVsbG8sIFBFTSE=\n";  // "Hello, PEM!"
    const std::string header = "-----BEGIN DATA-----\n";
    const std::string footer = "-----END DATA-----\n";
    ByteArray out;
    EXPECT_TRUE(DecodePem("DATA", bytesOf(header + body + footer), out));
    EXPECT_TRUE(out.equals(bytesOf("Hello, PEM!")));
    // The body may wrap at any place.
    EXPECT_TRUE(decodesTo("DATA", header + "SGVsbG8s\r\n IFBFTSE=\n" + footer, "Hello, PEM!"));

    const std::string refused[] = {
        footer + header + body,           // the footer first
        footer + header + body + footer,  // the first footer before the header
        header + body,                    // no footer
        body + footer,                    // no header
        header + footer,                  // no body
        header + "\n" + footer,           // a body of one line break
        header + "SGVs*bG8s\n" + footer,  // a foreign character
        "-----BEGIN DATA-----" + footer,  // the footer right after the header
        "-----BEGIN OTHER-----\n" + body + "-----END OTHER-----\n",
        "",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(DecodePem("DATA", bytesOf(text), out)) << text;
    }
    EXPECT_FALSE(DecodePem(nullptr, bytesOf(header + body + footer), out));
}

}  // namespace

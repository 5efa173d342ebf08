#pragma once
// Numbers, points, keys and signatures for the elliptic-curve tests: hex text of numbers, DER
// signatures built from r and s, the point of a SubjectPublicKeyInfo, and ready keys.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/Ecdsa.h"
#include "crypto/pubkey/MpInt.h"
#include "crypto/pubkey/MpIntTestSupport.h"

namespace ecdsa_test {

// Lower-case hex without leading zeros ("0" for zero), as the oracle writes numbers.
inline std::string hexOf(const MpInt* x) {
    const std::string token = mpint_test::tokenOf(x);
    return token.substr(token.find(':') + 1);
}

// Big-endian bytes of hex digits of any count ("1ab" is 01 AB).
inline std::string bytesOfHex(const std::string& hex) {
    return asn1_test::hexBytes(hex.size() % 2 != 0 ? "0" + hex : hex);
}

// `bytes` as exactly `length` bytes, zeros prepended.
inline std::string leftPadded(const std::string& bytes, size_t length) {
    return bytes.size() >= length ? bytes : std::string(length - bytes.size(), '\0') + bytes;
}

// A non-negative INTEGER of the unsigned big-endian bytes: leading zeros dropped, a zero byte
// put back before a high bit.
inline std::string derInteger(const std::string& unsignedBytes) {
    size_t first = 0;
    while (first + 1 < unsignedBytes.size() && unsignedBytes[first] == '\0') {
        ++first;
    }
    std::string content = unsignedBytes.substr(first);
    if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80) != 0) {
        content.insert(content.begin(), '\0');
    }
    return asn1_test::derElement(0x02, content);
}

// SEQUENCE { INTEGER r, INTEGER s } of unsigned big-endian r and s.
inline std::string derSignature(const std::string& r, const std::string& s) {
    return asn1_test::derElement(0x30, derInteger(r) + derInteger(s));
}

// The point of a DER SubjectPublicKeyInfo: its BIT STRING without the unused-bits octet.
inline std::string pointOfSpki(const std::string& spki) {
    CountedPtr<ASN1> root = ASN1::decode(asn1_test::bytesOf(spki), true);
    if (!root || root->childCount() != 2 || root->child(1).tag() != 0x03) {
        ADD_FAILURE() << "not a SubjectPublicKeyInfo";
        return {};
    }
    const ByteArray& bits = root->child(1).getValue();
    return std::string(reinterpret_cast<const char*>(bits.data()) + 1,
                       static_cast<size_t>(bits.length() - 1));
}

// A key on the curve with the point imported; a failed import fails the test.
inline CountedPtr<ECCDSA> ecdsaKey(int32_t curveId, const std::string& point) {
    CountedPtr<ECCDSA> key = RefCountObj<ECCDSA>::create(curveId);
    EXPECT_TRUE(key && key->ImportPublicKey(asn1_test::bytesOf(point))) << curveId;
    return key;
}

}  // namespace ecdsa_test

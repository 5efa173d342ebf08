#pragma once
// RSA keys and bytes for the RSA tests: keys built the way certificate code builds them (the
// modulus's byte length sets the key size; DER sign bytes are dropped), from raw numbers or
// from a SubjectPublicKeyInfo read with the library's own ASN.1 reader.

#include <string>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/RsaKey.h"

namespace rsa_test {

inline ByteArray rsaBytes(const std::string& bytes) {
    return asn1_test::bytesOf(bytes);
}

inline std::string withoutLeadingZeroBytes(const std::string& bytes) {
    const size_t first = bytes.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : bytes.substr(first);
}

// A ready key of 8 × the modulus's byte length bits; empty when it does not import.
inline CountedPtr<RSAImpl> rsaKeyOf(const std::string& modulus, const std::string& exponent) {
    const std::string n = withoutLeadingZeroBytes(modulus);
    const std::string e = withoutLeadingZeroBytes(exponent);
    CountedPtr<RSAImpl> key = CreateRsaKey();
    if (!key || !key->InitializeKey(static_cast<int32_t>(8 * n.size())) ||
        !key->ImportParameters(rsaBytes(n), rsaBytes(e))) {
        return {};
    }
    return key;
}

inline std::string contentOf(ASN1& node) {
    const ByteArray& value = node.getValue();
    return std::string(reinterpret_cast<const char*>(value.data()),
                       static_cast<size_t>(value.length()));
}

// The modulus and exponent of a DER SubjectPublicKeyInfo: SEQUENCE { algorithm, BIT STRING
// holding RSAPublicKey SEQUENCE { n, e } }.
inline bool rsaNumbersOf(const std::string& spki, std::string& modulus, std::string& exponent) {
    CountedPtr<ASN1> root = ASN1::decode(rsaBytes(spki), true);
    if (!root || root->childCount() != 2 || root->child(1).tag() != 0x03) {
        return false;
    }
    const std::string bits = contentOf(root->child(1));
    CountedPtr<ASN1> key =
        bits.size() > 1 ? ASN1::decode(rsaBytes(bits.substr(1)), true) : CountedPtr<ASN1>();
    if (!key || key->childCount() != 2) {
        return false;
    }
    modulus = contentOf(key->child(0));
    exponent = contentOf(key->child(1));
    return true;
}

inline CountedPtr<RSAImpl> rsaKeyOfSpki(const std::string& spki) {
    std::string modulus;
    std::string exponent;
    EXPECT_TRUE(rsaNumbersOf(spki, modulus, exponent));
    return rsaKeyOf(modulus, exponent);
}

// The digest of `message` by the algorithm of `hashId`.
inline ByteArray digestOf(uint32_t hashId, const std::string& message) {
    CountedPtr<HashAlgorithm> hash = createHashAlgorithm(hashId);
    EXPECT_TRUE(hash) << hashId;
    ByteArray digest;
    if (hash) {
        const unsigned char* bytes = computeHash(
            hash.get(), reinterpret_cast<const unsigned char*>(message.data()), 0, message.size());
        EXPECT_TRUE(digest.assignBytes(hash->GetHashSize(), bytes));
    }
    return digest;
}

}  // namespace rsa_test

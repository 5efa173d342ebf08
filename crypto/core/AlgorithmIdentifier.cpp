#include "crypto/core/AlgorithmIdentifier.h"

#include <string_view>

#include "crypto/core/ASN1.h"

namespace {

constexpr uint8_t kAlgorithmSequenceTag = 0x30;
constexpr uint8_t kAlgorithmOidTag = 0x06;

struct DigestOid {
    std::string_view oid;
    uint32_t hashId;
};

// Tested in this order; the first equal text wins.
constexpr DigestOid kDigestOids[] = {
    {"1.2.840.113549.1.1.2", 1},
    {"1.2.840.113549.2.2", 1},
    {"1.3.14.7.2.3.1", 1},
    {"1.2.840.113549.1.1.4", 2},
    {"1.2.840.113549.2.5", 2},
    {"1.3.14.3.2.3", 2},
    {"1.2.840.113549.1.1.5", 3},
    {"1.3.14.3.2.29", 3},
    {"1.2.840.10040.4.3", 3},
    {"1.3.14.3.2.26", 3},
    {"1.3.14.3.2.15", 3},
    {"1.3.14.3.2.13", 3},
    {"1.3.14.3.2.27", 3},
    {"2.16.840.1.101.2.1.1.19", 3},
    {"1.2.840.10045.4.1", 3},
    {"2.16.840.1.101.3.4.2.1", 5},
    {"1.2.840.113549.1.1.11", 5},
    {"1.2.840.10045.4.3.2", 5},
    {"2.16.840.1.101.3.4.2.2", 6},
    {"1.2.840.113549.1.1.12", 6},
    {"1.2.840.10045.4.3.3", 6},
    {"2.16.840.1.101.3.4.2.3", 7},
    {"1.2.840.113549.1.1.13", 7},
    {"1.2.840.10045.4.3.4", 7},
    {"1.3.101.112", 7},  // Ed25519 hashes with SHA-512
    {"1.2.840.113549.1.1.14", 4},
    {"2.16.840.1.101.3.4.2.8", 10},
    {"2.16.840.1.101.3.4.3.10", 10},
    {"2.16.840.1.101.3.4.3.14", 10},
    {"2.16.840.1.101.3.4.2.9", 11},
    {"2.16.840.1.101.3.4.3.11", 11},
    {"2.16.840.1.101.3.4.3.15", 11},
    {"2.16.840.1.101.3.4.2.10", 12},
    {"2.16.840.1.101.3.4.3.12", 12},
    {"2.16.840.1.101.3.4.3.16", 12},
    {"2.16.840.1.101.3.4.2.7", 9},
    {"2.16.840.1.101.3.4.3.9", 9},
    {"2.16.840.1.101.3.4.3.13", 9},
    {"1.3.101.113", 0},  // Ed448 hashes internally
};

// Content octets of 1.2.840.113549.1.1.10 (id-RSASSA-PSS) and 1.2.840.113549.1.1.8 (id-mgf1).
constexpr unsigned char kRsaPssOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr unsigned char kMgf1Oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};

// The hash id of an OBJECT IDENTIFIER node that the table knows.
bool mapDigestNode(ASN1& node, uint32_t& hashId) {
    StringBuffer text;
    return node.tag() == kAlgorithmOidTag && node.getOidString(text) &&
           MapDigestOid(text.text(), hashId);
}

// The only child of a [n] parameter, when it has exactly one.
ASN1* onlyPssParameterChild(ASN1& parameter) {
    return parameter.childCount() == 1 ? &parameter.child(0) : nullptr;
}

// hashAlgorithm [0]: a digest AlgorithmIdentifier whose OID the table knows.
bool readPssHash(ASN1& parameter, uint32_t& hashId) {
    ASN1* identifier = onlyPssParameterChild(parameter);
    return identifier != nullptr && identifier->tag() == kAlgorithmSequenceTag &&
           identifier->childCount() >= 1 && mapDigestNode(identifier->child(0), hashId);
}

// maskGenAlgorithm [1]: MGF1 with a digest AlgorithmIdentifier as its parameter. A digest the
// table does not know is refused as the hash of [0] is: no verifier could use it.
bool readPssMaskGeneration(ASN1& parameter, RsaPssParams& params) {
    ASN1* identifier = onlyPssParameterChild(parameter);
    if (identifier == nullptr || identifier->tag() != kAlgorithmSequenceTag ||
        identifier->childCount() < 2) {
        return false;
    }
    ASN1& oid = identifier->child(0);
    ASN1& digest = identifier->child(1);
    if (oid.tag() != kAlgorithmOidTag || !oid.valueEqualsBytes(sizeof(kMgf1Oid), kMgf1Oid) ||
        digest.childCount() < 1) {
        return false;
    }
    params.maskGenAlgorithm = 1;
    return mapDigestNode(digest.child(0), params.maskGenHashId);
}

}  // namespace

bool MapDigestOid(const char* oidText, uint32_t& hashId) noexcept {
    hashId = 0;
    if (oidText == nullptr) {
        return false;
    }
    const std::string_view text(oidText);
    for (const DigestOid& entry : kDigestOids) {
        if (entry.oid == text) {
            hashId = entry.hashId;
            return true;
        }
    }
    return false;
}

bool AlgorithmIdentifier::read(ASN1& element) noexcept {
    const int64_t count = element.childCount();
    if (element.tag() != kAlgorithmSequenceTag || count < 1 || count > 2) {
        return false;
    }
    ASN1& oid = element.child(0);
    if (oid.tag() != kAlgorithmOidTag || !oid.getOidString(algorithm)) {
        return false;
    }
    if (!oid.valueEqualsBytes(sizeof(kRsaPssOid), kRsaPssOid)) {
        return MapDigestOid(algorithm.text(), hashId);
    }

    pssParams = RefCountObj<RsaPssParams>::create();
    if (!pssParams) {
        return false;
    }
    hashId = 3;
    if (count == 1) {
        return true;
    }
    ASN1& parameters = element.child(1);
    for (int64_t i = 0; i < parameters.childCount(); ++i) {
        ASN1& parameter = parameters.child(i);
        switch (parameter.tag()) {
            case 0xA0:
                if (!readPssHash(parameter, hashId)) {
                    return false;
                }
                break;
            case 0xA1:
                if (!readPssMaskGeneration(parameter, *pssParams)) {
                    return false;
                }
                break;
            case 0xA2: {
                ASN1* salt = onlyPssParameterChild(parameter);
                if (salt == nullptr || !salt->getInt32(pssParams->saltLength)) {
                    return false;
                }
                break;
            }
            default:
                // trailerField [3] and anything newer: nothing a verifier needs.
                break;
        }
    }
    return true;
}

CountedPtr<AlgorithmIdentifier> CreateAlgorithmIdentifier(ASN1& element) noexcept {
    CountedPtr<AlgorithmIdentifier> identifier = RefCountObj<AlgorithmIdentifier>::create();
    if (!identifier || !identifier->read(element)) {
        return {};
    }
    return identifier;
}

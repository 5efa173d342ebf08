#pragma once
// RSA signature verification: RSASSA-PKCS1-v1_5 (RFC 8017, 8.2) and RSASSA-PSS with MGF1
// (RFC 8017, 8.1 and 9.1), and the deformatter that chooses between them.
//
// Where this verifier is more lenient than RFC 8017, on purpose (signers it must accept do
// this):
// - leading zero bytes of a signature are dropped, and a signature value not below n is
//   reduced rather than refused;
// - PKCS#1 v1.5 accepts three encodings of the digest: DigestInfo with a NULL parameter,
//   DigestInfo without parameters, and the bare digest; SHA-512/256 (id 8) only in the bare
//   form;
// - the exponent is checked (`HasValidExponent`) only by `VerifyRsaSignature`, not by the
//   deformatter.
// And stricter: PSS only over SHA-1, SHA-256, SHA-384 and SHA-512, with MGF1 over the
// signature's own hash.
//
// Everything answers false for any failure and never throws or logs. The functions work on
// their arguments only; the hash object passed in is re-initialised by the PSS functions.

#include <cstdint>

#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/RsaKey.h"

class RSAPKCS1SignatureDeformatter final : public AsymmetricSignatureDeformatter {
public:
    RSAPKCS1SignatureDeformatter() noexcept = default;
    explicit RSAPKCS1SignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept;

    void SetHashAlgorithm(uint32_t hashId) noexcept override { hashId_ = hashId; }
    // Empty parameters select PKCS#1 v1.5 again.
    void SetPssParameters(const CountedPtr<RsaPssParams>& params) noexcept override {
        pssParams_ = params;
    }
    // Takes a non-empty RSA key; anything else leaves the held key in place.
    void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept override;
    // PSS when parameters are held (their MGF1 hash must be the hash id, and `PssVerify` must
    // take it), else PKCS#1 v1.5. False without a key or hash id, or for
    // an empty digest or signature.
    bool VerifySignature(const ByteArray& hash, const ByteArray& signature) noexcept override;
    using AsymmetricSignatureDeformatter::VerifySignature;

private:
    CountedPtr<AsymmetricAlgorithm> key_;
    // The same object as `key_`, as the RSA class it was checked to be.
    RSACryptoServiceProvider* rsaKey_ = nullptr;
    uint32_t hashId_ = 0;
    CountedPtr<RsaPssParams> pssParams_;
};

// PKCS#1 v1.5 with the key's exponent checked first; hash id 0 means SHA-1.
bool VerifyRsaSignature(const RSACryptoServiceProvider* key, const ByteArray& digest,
                        uint32_t hashId, const ByteArray& signature) noexcept;

// PKCS#1 v1.5: the signature's value, as k = key size / 8 bytes, must equal one of the three
// encoded blocks of the digest (see above). `hash` gives the algorithm and digest size.
bool Pkcs1v15Verify(const RSACryptoServiceProvider* key, HashAlgorithm* hash,
                    const ByteArray& digest, const ByteArray& signature) noexcept;

// RSASSA-PSS with MGF1 over `hash`, for a salt of `saltLength` bytes. False unless `hash` is
// SHA-1, SHA-256, SHA-384 or SHA-512.
bool PssVerify(const RSACryptoServiceProvider* key, HashAlgorithm* hash, const ByteArray& digest,
               const ByteArray& signature, int32_t saltLength) noexcept;

// The DigestInfo algorithm OID text of a hash id (MD2 to SHA3-512); null for SHA-512/256 (8),
// which is only ever encoded bare, and for ids outside 1 to 12.
const char* DigestInfoOid(uint32_t hashId) noexcept;

// The PKCS#1 v1.5 block 00 01 PS 00 T of k bytes (longer when the padding PS would be below
// 8 bytes). T is the DER DigestInfo (with or without a NULL parameter) when asked for and the
// hash has a DigestInfo OID, else the digest. False when the digest's length is not the
// hash's size or the DigestInfo cannot be built.
bool BuildPkcs1v15Block(HashAlgorithm* hash, const ByteArray& digest, int64_t k,
                        bool withDigestInfo, bool withNull, ByteArray& block) noexcept;

// EMSA-PSS-VERIFY (RFC 8017, 9.1.2) of an encoded message of ceil(emBits / 8) bytes, with hLen
// the digest's length.
bool EmsaPssVerify(HashAlgorithm* hash, const ByteArray& digest, const ByteArray& encoded,
                   int64_t emBits, int32_t saltLength) noexcept;

// MGF1 (RFC 8017, B.2.1): `length` bytes of mask from `seed`.
bool Mgf1(const ByteArray& seed, int64_t length, HashAlgorithm* hash, ByteArray& mask) noexcept;

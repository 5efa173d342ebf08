#pragma once
// The public-key verification interface of the cryptography library: `AsymmetricAlgorithm`,
// a public key of one algorithm family, and `AsymmetricSignatureDeformatter`, a verifier that
// is given a key, the id of the hash algorithm that made the digest (the ids of
// HashAlgorithm.h) and, for RSASSA-PSS, the scheme's parameters, and then answers whether a
// signature matches. The library only verifies: there is no signing path.
//
// Keys, deformatters and parameters live in `RefCountObj` holders and travel as
// `CountedPtr`; a deformatter holds one reference to its key and one to its parameters, and
// replacing either releases the previous one. Every operation reports through its result only
// (false, or no change for a setter): a missing or foreign key, an empty input, an unknown
// hash id, memory running out and a signature that does not match all look the same.
// Nothing throws or logs.
//
// Threads: a ready key is only read by verification and may serve several threads; a
// deformatter belongs to one thread at a time (the hash-object form of `VerifySignature`
// records its hash id), and no setter may run during a verification.

#include <cstdint>

#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/HashAlgorithm.h"

// Algorithm families, as `GetAlgorithmType` answers them; certificate code picks its key
// class by the same numbers.
enum AsymmetricAlgorithmType : int32_t {
    kAlgorithmTypeRsa = 1,      // bit sizes, multiples of 8 from 384 to 16384
    kAlgorithmTypeEcdsa = 2,    // NIST prime curves: 256, 384, 521
    kAlgorithmTypeEd25519 = 3,  // a byte length: 32
    kAlgorithmTypeEd448 = 4,    // a byte length: 57
};

class AsymmetricAlgorithm {
public:
    AsymmetricAlgorithm() noexcept = default;
    AsymmetricAlgorithm(const AsymmetricAlgorithm&) = delete;
    AsymmetricAlgorithm& operator=(const AsymmetricAlgorithm&) = delete;
    virtual ~AsymmetricAlgorithm() = default;

    // 0 until a size is set.
    virtual int32_t GetKeySize() const noexcept { return keySize_; }
    // Stores the size when `IsValidKeySize` accepts it; answers that verdict.
    virtual bool SetKeySize(int32_t size) noexcept;
    virtual bool IsValidKeySize(int32_t size) const noexcept = 0;
    virtual int32_t GetAlgorithmType() const noexcept = 0;

private:
    int32_t keySize_ = 0;
};

class AsymmetricSignatureDeformatter {
public:
    AsymmetricSignatureDeformatter() noexcept = default;
    AsymmetricSignatureDeformatter(const AsymmetricSignatureDeformatter&) = delete;
    AsymmetricSignatureDeformatter& operator=(const AsymmetricSignatureDeformatter&) = delete;
    virtual ~AsymmetricSignatureDeformatter() = default;

    // The id of the hash that made the digest, for families that use one.
    virtual void SetHashAlgorithm(uint32_t hashId) noexcept = 0;
    // Signature-scheme parameters; only RSA keeps them.
    virtual void SetPssParameters(const CountedPtr<RsaPssParams>& params) noexcept = 0;
    // Takes the key when it is of the deformatter's family; otherwise changes nothing.
    virtual void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept = 0;
    // Whether `signature` matches `hash`: the digest for RSA and ECDSA, the signed message
    // itself for Ed25519 and Ed448.
    virtual bool VerifySignature(const ByteArray& hash, const ByteArray& signature) noexcept = 0;
    // The same for a hash object that has absorbed the signed data and finished: its id
    // replaces the recorded one, and its digest is checked. False for a null object or one
    // without a digest.
    bool VerifySignature(HashAlgorithm* hash, const ByteArray& signature) noexcept;
};

#pragma once
// ECDSA verification on the NIST prime curves (FIPS 186-4, 6.4; SEC 1, 4.1.4): `ECCDSA`, a
// public key on P-256, P-384 or P-521, and `ECCSignatureDeformatter`, the verifier interface
// over it. Only verification exists.
//
// Where this verifier is more lenient than the standards, on purpose (signers and stored
// certificates it must accept do this):
// - the signature's DER tags are not examined: any element with exactly two children gives r
//   and s as its children's contents (a SET of two INTEGERs reads like a SEQUENCE), BER
//   lengths are read, bytes after the element are ignored, and r and s may carry leading
//   zero bytes (as many as fit the curve's limbs);
// - a public key is not tested against the curve equation;
// - the digest is used as its first L bytes (L the curve's byte length), which is FIPS 186's
//   cut to the order's bit length for digests of up to 64 bytes; the hash id plays no part,
//   so a shorter digest is the integer its bytes spell.
// Compressed and hybrid point encodings are refused.
//
// Results of the key's operations (the deformatter folds them into true for 1, else false):
// 1 valid; 2 a number could not be loaded (an empty string, memory); 3 malformed input (point
// encoding, element count, a value of zero or out of range); 4 invalid (key not ready,
// arithmetic failure, a sum at infinity, or x mod n other than r). Nothing throws or logs.
//
// Threads: verification only reads a ready key and works on its own numbers and curve object,
// so several threads may verify with one key; an import must not run at the same time. The
// key's second verification makes Q's tables (FixedWidthCurve.h) and publishes them for every
// later one: a certificate's key verifies the certificates it issued, and a key that verifies
// one signature only never pays for them.

#include <atomic>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/MpInt.h"

enum EcdsaResult : int32_t {
    kEcdsaValid = 1,
    kEcdsaLoadFailed = 2,
    kEcdsaMalformed = 3,
    kEcdsaInvalid = 4,
};

struct FixedKeyTables;

class ECCDSA final : public AsymmetricAlgorithm {
public:
    // The key is ready when the curve id is one of the three (kCurveP256 ...) and its
    // parameters loaded. The key size is independent of the curve: 0 until set.
    explicit ECCDSA(int32_t curveId) noexcept;
    ~ECCDSA() override;

    // 256, 384 and 521.
    bool IsValidKeySize(int32_t size) const noexcept override;
    int32_t GetAlgorithmType() const noexcept override { return kAlgorithmTypeEcdsa; }

    // An uncompressed point 04 || X || Y of 2L + 1 bytes with X and Y in [1, p). Any failure
    // makes the key unusable for good (a later import answers false too); a successful import
    // replaces Q.
    bool ImportPublicKey(const ByteArray& point) noexcept;
    // The signature, DER (see above), against the digest: an `EcdsaResult`.
    int32_t VerifyDer(const ByteArray& digest, const ByteArray& signature) const noexcept;

    bool IsReady() const noexcept { return ready_; }
    const CurveParameters& GetCurveParameters() const noexcept { return params_; }

private:
    int32_t ImportPoint(const ByteArray& point) noexcept;
    // A big-endian number in [1, bound) at the curve's limb count.
    int32_t LoadScalar(MpInt* target, const unsigned char* bytes, int64_t length,
                       const MpInt* bound) const noexcept;
    // s may be replaced by its inverse. The three curves' point work runs on fixed-width
    // field elements (FixedWidthCurve.h); `WeierstrassJacobian` is the fallback for any other
    // parameters.
    int32_t EcdsaVerifyCore(const ByteArray& digest, const MpInt* r, MpInt* s) const noexcept;

    // The tables of the current Q, or null; replaced only by an import.
    const FixedKeyTables* KeyTables() const noexcept;
    void DropKeyTables() noexcept;

    CurveParameters params_;
    JacobianPoint q_;
    bool ready_ = false;
    // Made by the one verification that counts the second use of this Q (null while none or
    // when they could not be made) and then only read.
    mutable std::atomic<FixedKeyTables*> keyTables_{nullptr};
    mutable std::atomic<uint32_t> verifications_{0};
};

class ECCSignatureDeformatter final : public AsymmetricSignatureDeformatter {
public:
    ECCSignatureDeformatter() noexcept = default;
    // Takes the key as it is, ready or not.
    explicit ECCSignatureDeformatter(const CountedPtr<ECCDSA>& key) noexcept;

    // Recorded and never read: the digest's length decides.
    void SetHashAlgorithm(uint32_t hashId) noexcept override { hashId_ = hashId; }
    void SetPssParameters(const CountedPtr<RsaPssParams>&) noexcept override {}
    // Takes an ECDSA key; anything else leaves the held key in place.
    void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept override;
    // False without a key; otherwise whether `VerifyDer` answers 1.
    bool VerifySignature(const ByteArray& hash, const ByteArray& signature) noexcept override;
    using AsymmetricSignatureDeformatter::VerifySignature;

private:
    CountedPtr<AsymmetricAlgorithm> key_;
    // The same object as `key_`, as the ECDSA class it was checked to be.
    const ECCDSA* eccKey_ = nullptr;
    uint32_t hashId_ = 0;
};

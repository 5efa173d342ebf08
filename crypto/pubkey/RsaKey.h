#pragma once
// The RSA public key: `CRSA` and the abstract `RSACryptoServiceProvider` declare it,
// `RSAImpl` holds the modulus n and the public exponent e as `MpInt` numbers and applies
// them (x^e mod n). Only the public operation exists: no private key, no signing, no key
// generation.
//
// Building a key: `CreateRsaKey`, then `InitializeKey` with 8 × the modulus's byte length
// (without a DER sign byte), then `ImportParameters` with the modulus and exponent as
// unsigned big-endian bytes. Both numbers get ceil(bits / 64) limbs; a longer string grows
// its number, and the key then fails in `ApplyPublicKey`, whose exponentiation requires one
// limb count, so a caller strips leading zero bytes (a DER sign byte) first.
//
// A key whose exponentiation multiplies in Montgomery form (`mpModExpUsesMontgomery`) keeps
// the modulus's Montgomery constants (-n0^-1 mod 2^64 and R² mod n) from `ImportParameters`
// on, as long as it holds that modulus: a certificate's key verifies many signatures, and
// setting the context up (a long division for R²) cost a tenth of each verification.
//
// Threads: `ApplyPublicKey` reads the key and its constants and works on local numbers and
// scratch, so one ready key may serve several threads; `InitializeKey` and
// `ImportParameters` must not run while it is used.

#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/MpInt.h"

class CRSA : public AsymmetricAlgorithm {};

class RSACryptoServiceProvider : public CRSA {
public:
    // Multiples of 8 from 384 to 16384 bits.
    bool IsValidKeySize(int32_t bits) const noexcept override;
    int32_t GetAlgorithmType() const noexcept override { return kAlgorithmTypeRsa; }

    // output = input^e mod n, as big-endian bytes of the key's whole limb width.
    virtual bool ApplyPublicKey(const ByteArray& input, ByteArray& output) const noexcept = 0;
    virtual bool ImportParameters(const ByteArray& modulus, const ByteArray& exponent) noexcept = 0;
    // e from 2 to 64 bits long.
    virtual bool HasValidExponent() const noexcept = 0;
    // The bit length of n; 0 for none.
    virtual int32_t GetModulusBits() const noexcept = 0;
    // What one `ApplyPublicKey` costs, in products of two 64-bit limbs: each squaring and
    // multiplication of the exponentiation and the entry to and exit from Montgomery form (as
    // many as the bit length and the weight of e together) take about the square of the limb
    // count; three times that when the exponentiation reduces by division (an even modulus,
    // or an exponent `mpModExpUsesMontgomery` refuses), which measured 2.3 to 2.6 times as
    // long at 2048 and 16384 bits. 0 for a key that is not ready. So 2048 bits with e = 65537
    // is 32 * 32 * 19 = 19,456, and 16384 bits with e = 2^64 - 1 is 256 * 256 * 128 = 2^23.
    virtual uint64_t GetPublicOperationWork() const noexcept = 0;
    // Sets the key size; false for a size `IsValidKeySize` refuses.
    virtual bool InitializeKey(int32_t bits) noexcept { return SetKeySize(bits); }
};

class RSAImpl final : public RSACryptoServiceProvider {
public:
    RSAImpl() noexcept = default;
    RSAImpl(const RSAImpl&) = delete;
    RSAImpl& operator=(const RSAImpl&) = delete;
    ~RSAImpl() override;

    // Not ready until parameters are imported. input^e mod n for an input of up to the key's
    // limb width in bytes; a larger input than n is reduced. The copy of the input is wiped.
    bool ApplyPublicKey(const ByteArray& input, ByteArray& output) const noexcept override;
    // Re-initialises at the current key size (so a key whose size was never set cannot
    // import), then loads e and n; false for an empty string.
    bool ImportParameters(const ByteArray& modulus, const ByteArray& exponent) noexcept override;
    bool HasValidExponent() const noexcept override;
    int32_t GetModulusBits() const noexcept override;
    uint64_t GetPublicOperationWork() const noexcept override;
    // Clears readiness and, for a valid size, makes room for ceil(bits / 64) limbs in n and e,
    // dropping their values.
    bool InitializeKey(int32_t bits) noexcept override;

private:
    bool ready_ = false;
    MpInt modulus_;
    MpInt exponent_;
    // Made for `modulus_` by `ImportParameters`; empty (no block) when the exponentiation
    // divides instead or the set-up failed, and then `ApplyPublicKey` sets up per call.
    MontgomeryContext montgomery_;
};

// A new, empty key (reference count 1); empty when memory runs out.
CountedPtr<RSAImpl> CreateRsaKey() noexcept;

// What a key built from these numbers would answer, read without building it: building sets
// up the Montgomery constants, whose division for R^2 mod n took about 75 us at 16384 bits
// (bench preset), the time of six RSA-2048 verifications, so weighing a key that is too dear
// to use must not build it.
struct RsaKeyFigures {
    uint64_t publicOperationWork = 0;  // `GetPublicOperationWork`
    bool validExponent = false;        // `HasValidExponent`
};
// The figures of the key that `InitializeKey` at 8 x the modulus's byte length and
// `ImportParameters` make of `modulus` and `exponent`; false where they would fail.
bool ReadRsaKeyFigures(const ByteArray& modulus, const ByteArray& exponent,
                       RsaKeyFigures& out) noexcept;

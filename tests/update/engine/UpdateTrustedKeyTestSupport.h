#pragma once
// The update engine's trusted key for tests: the OpenPGP fixtures' certifier, whose
// certification every test signer carries, read from gpg's export with gpg's own key ID.

#include <string>

#include <gtest/gtest.h>

#include "crypto/openpgp/PgpTestSupport.h"
#include "update/engine/UpdaterSignature.h"

// The certifier's public numbers and gpg's key ID for it.
inline UpdateTrustedKey certifierKey() {
    const auto owned = pgp_test::readFirstPgpKey(pgp_test::pgpFixture("certifier.pub.gpg"));
    const PgpKeyMaterial& material = owned->key.material;
    UpdateTrustedKey key;
    key.modulus.assign(material.numbers[0].bytes,
                       material.numbers[0].bytes + (material.numbers[0].bits + 7) / 8);
    key.exponent.assign(material.numbers[1].bytes,
                        material.numbers[1].bytes + (material.numbers[1].bits + 7) / 8);
    const std::string keyId = pgp_test::gpgListedKey("certifier@test.invalid").keyId;
    EXPECT_EQ(keyId.size(), 16u);
    for (std::size_t i = 0; i < 8 && keyId.size() == 16; ++i) {
        key.keyId[i] = static_cast<unsigned char>(std::stoul(keyId.substr(i * 2, 2), nullptr, 16));
    }
    return key;
}

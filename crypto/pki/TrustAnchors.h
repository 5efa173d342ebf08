#pragma once
// The trust anchors that `CreateTrustStore` (PeerVerification.h) puts into new stores, and the
// subject that `VerifySignedDataForMaker` expects: deployment data, kept in one table that the
// program may replace.
//
// Roles: the maker's two roots (A the older, B the newer generation) verify the maker's own
// chains and are marked as the maker's; the eight public code-signing roots are trusted
// beside root B under flag 2. The built-in table holds placeholder roots whose private keys
// were thrown away (make_builtin_trust_anchors.sh) and a placeholder subject, so that no
// real trust is compiled in: the program installs its table before it creates stores.
//
// Threads: install the table before stores are created; the pointer is read atomically, and
// the table and everything it points to must stay unchanged and alive while it is installed.

#include <cstddef>

#include "crypto/pki/NameText.h"
#include "crypto/pki/TrustStore.h"

inline constexpr size_t kPublicCodeSigningRootCount = 8;

struct TrustAnchorTable {
    DerBlob makerRootA;
    DerBlob makerRootB;
    DerBlob publicCodeSigningRoots[kPublicCodeSigningRootCount];
    // Three attributes: common name, organisation, country.
    NameAttributeList makerSubjectName;
};

// The installed table, or the built-in one.
const TrustAnchorTable& GetTrustAnchorTable() noexcept;
// Installs `table`; null restores the built-in one.
void SetTrustAnchorTable(const TrustAnchorTable* table) noexcept;

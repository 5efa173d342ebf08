#pragma once
// `CertificateTrustList`: the content of a signed trust list, the certificate identifiers it
// names and the hash that made them, and the rule that a trust list's certificates must all
// be named by it.
//
// The list is the DER SEQUENCE
//   version INTEGER OPTIONAL, subjectUsage SEQUENCE, listIdentifier OCTET STRING OPTIONAL,
//   sequenceNumber INTEGER OPTIONAL, thisUpdate Time, nextUpdate Time OPTIONAL,
//   subjectAlgorithm SEQUENCE { OBJECT IDENTIFIER, ... },
//   trustedSubjects SEQUENCE OF SEQUENCE { OCTET STRING, ... } OPTIONAL,
//   extensions [0] OPTIONAL
// (Time: UTCTime or GeneralizedTime). Only the subject algorithm and the identifiers are
// kept; the other elements are checked for their place and tag and otherwise ignored. Neither
// time meets a clock: a list stays usable after its nextUpdate, since what it names is
// checked on its own (every certificate's chain and dates are judged when it is used).
//
// Where this reader is stricter than the format: the subject algorithm must be a digest the
// library computes (an algorithm known without a digest, Ed448, is refused too), every
// identifier must be exactly as long as that digest, and the list's encoding must fill the
// bytes it is read from.
//
// Shared through `CountedPtr`; one thread at a time. Nothing throws or logs.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"

class X509CertificateCollection;

class CertificateTrustList {
public:
    CertificateTrustList() noexcept = default;
    CertificateTrustList(const CertificateTrustList&) = delete;
    CertificateTrustList& operator=(const CertificateTrustList&) = delete;

    // The identifiers in file order, views on the bytes the list was read from.
    CArrayNoThrow<ByteArray> subjectIdentifiers;
    // Hash id (HashAlgorithm.h) of the identifiers.
    uint32_t subjectHashId = 0;
};

// The list whose DER is `bytes`; empty when it does not read as above or memory runs out.
CountedPtr<CertificateTrustList> ParseCertificateTrustList(const ByteArray& bytes) noexcept;

// Every certificate's thumbprint (by the list's hash) is one of the identifiers, and there are
// as many certificates as identifiers. False for a missing list or collection, a missing
// certificate or a thumbprint that cannot be made.
bool MatchTrustListCertificates(const CertificateTrustList* list,
                                const X509CertificateCollection* certificates) noexcept;

// The cache and download name of a SHA-1 thumbprint: its 20 bytes as 40 lower-case hex digits
// and ".stl", written terminated into `out` (at least 45 bytes). False, with nothing written,
// for another length, no bytes or a smaller buffer.
bool ThumbprintFileName(size_t length, const unsigned char* bytes, char* out, size_t size) noexcept;
inline constexpr size_t kThumbprintFileNameSize = 45;

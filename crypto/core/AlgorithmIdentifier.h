#pragma once
// Algorithm identifiers: an ASN.1 AlgorithmIdentifier (a SEQUENCE of an OBJECT IDENTIFIER and
// optional parameters) read into the OID text, the hash id that the algorithm implies (the ids
// of HashAlgorithm.h) and, for RSASSA-PSS, its parameters; and the table from digest and
// signature-algorithm OIDs to hash ids.
//
// Records are made by `CreateAlgorithmIdentifier` and shared through `CountedPtr`; a record
// is not changed after it was read. Nothing throws or logs: a malformed identifier, an
// algorithm the table does not know, and memory running out all give an empty pointer.

#include <cstdint>

#include "crypto/core/CountedPtr.h"
#include "crypto/core/StringBuffer.h"

class ASN1;

// RSASSA-PSS parameters; an identifier without them has these defaults (RFC 4055): MGF1 over
// SHA-1 and 20 bytes of salt.
struct RsaPssParams {
    uint32_t maskGenAlgorithm = 1;  // 1 = MGF1, the only mask generation there is
    uint32_t maskGenHashId = 3;
    int32_t saltLength = 20;
};

class AlgorithmIdentifier {
public:
    // Reads `element` into this (new) record; false for anything but a SEQUENCE of one or two
    // elements that starts with a known algorithm's OID and, for RSASSA-PSS, well-formed
    // parameters. A trailerField and other unknown parameters are ignored.
    bool read(ASN1& element) noexcept;

    // Dotted OID text of the algorithm.
    StringBuffer algorithm;
    // Hash id the algorithm implies; 0 for none (Ed448, which hashes internally).
    uint32_t hashId = 0;
    // Set for RSASSA-PSS only.
    CountedPtr<RsaPssParams> pssParams;
};

// The hash id of a digest or signature-algorithm OID, first match of the table; false and 0
// for text it does not hold. Ed448 (1.3.101.113) is known with id 0; the bare SHA-224 digest
// OID is not in the table, and no OID gives SHA-512/256.
bool MapDigestOid(const char* oidText, uint32_t& hashId) noexcept;

// A new record read from `element`; empty on failure.
CountedPtr<AlgorithmIdentifier> CreateAlgorithmIdentifier(ASN1& element) noexcept;

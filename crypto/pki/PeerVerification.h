#pragma once
// The library's entry points for the certificate chain a server presents in a TLS handshake:
// `CreateTrustStore` makes a store anchored on the built-in roots that the flags choose
// (TrustAnchors.h), optionally backed by a certificate source and carrying the HTTP client of
// its downloads; `VerifySignedData` builds and judges the chain of the leaf of a certificate
// blob on such a store, and checks the leaf's subject and host name.
//
// Certificate blob: records back to back, each a 32-bit length in host byte order (non-zero)
// and that many bytes of one certificate (DER, or PEM when it begins with "-"); the first is
// the leaf, the rest the certificates the peer sent. The whole blob is 1 to 2^24 - 1 bytes.
//
// Usage policy: a leaf that restricts its extended key usage must allow TLS server
// authentication. These checks serve a client verifying its server, and a certificate issued
// only for client authentication must not identify a server.
//
// Host names are matched case-sensitively (a mismatch fails closed): against the
// subjectAltName's names when the leaf has that extension, otherwise against the common name.
// A common name holding a zero character matches nothing, so "good.example\0.evil.example"
// never passes for "good.example".
//
// Stores may be shared by concurrent verifications (TrustStore.h); a trust-list source needs
// its users' serialisation (CTLCertStoreImpl.h). Nothing throws or logs.

#include <cstddef>
#include <cstdint>

class AuthenticodeHttpClientInterface;
class CertStoreInterface;
class TrustStore;
struct SubjectCheck;

// `CreateTrustStore` flags; bits above bit 2 are ignored, and exactly one of the three is set.
inline constexpr uint32_t kTrustStoreNoBuiltinRoots = 0x1;
inline constexpr uint32_t kTrustStorePublicRoots = 0x2;
inline constexpr uint32_t kTrustStoreMakerRoots = 0x4;

// Results of `VerifySignedData` (besides the chain's, X509Chain.h, and a trust-list source's,
// CTLCertStoreImpl.h).
inline constexpr int kPeerAccepted = 0;
inline constexpr int kPeerNoMemory = 12;
inline constexpr int kPeerSubjectMismatch = 13;
inline constexpr int kPeerNullArgument = 18;
inline constexpr int kPeerInvalidArgument = 21;
inline constexpr int kPeerMalformedBlob = 22;
inline constexpr int kPeerUnreadableAltName = 24;
inline constexpr int kPeerHostMismatch = 53;

inline constexpr size_t kPeerBlobLimit = size_t{1} << 24;

// A new store, or null for flags without exactly one of the low three bits, for a null source
// with `requireSource`, or on failure. Flag 4: the maker's two roots are trusted (kind 1) and
// marked as the maker's (kind 2); flag 2: the public roots and maker root B are trusted, both
// maker roots marked; flag 1: nothing built in is trusted. The store points to `source` and
// `httpClient` without owning them.
TrustStore* CreateTrustStore(CertStoreInterface* source, int requireSource, uint32_t flags,
                             AuthenticodeHttpClientInterface* httpClient) noexcept;
// Null is ignored.
void FreeTrustStore(TrustStore* store) noexcept;

// 0 when the leaf's chain on `store` is trusted under the `X509Chain::Build` flags at `time`
// (seconds since 1970), its subject passes `subjectCheck` (when given) and `hostName` (when
// given) names it. `status` receives the chain's status bits whatever the result.
int VerifySignedData(TrustStore* store, const unsigned char* blob, size_t length, int64_t time,
                     uint32_t flags, const SubjectCheck* subjectCheck, uint32_t* status,
                     const char* hostName) noexcept;
// With flag 4 added, the maker's subject (at least its attributes) expected, no host name.
int VerifySignedDataForMaker(TrustStore* store, const unsigned char* blob, size_t length,
                             int64_t time, uint32_t flags, uint32_t* status) noexcept;
// No subject check and no host name.
int VerifySignedDataAnyHost(TrustStore* store, const unsigned char* blob, size_t length,
                            int64_t time, uint32_t flags, uint32_t* status) noexcept;

#pragma once
// `X509Chain`: the best chain of issuers from one leaf certificate up to a trusted root of a
// `TrustStore`, and its verdict.
//
// The caller gives the chain any extra (intermediate) certificates it has, then calls `Build`
// once. The search is exhaustive and depth first: every potential parent of every certificate
// is explored, each branch in a candidate of its own, within fixed limits (13 certificates per
// path, 50 parents per certificate, 100 candidates). Each candidate is judged (validity,
// revocation, usage and CA constraints) and scored; the best one becomes the chain's path,
// anchor, status and listed flag, and its status is turned into one result code (0: trusted).
//
// The search meets one certificate on many paths: a build looks for each certificate's
// parents once and keeps them, so it checks each (certificate, issuer) signature once, and
// the checks of parents, failed ones too, may cost at most `kChainMaxSignatureWork`. The
// extra certificates come from whoever sent the chain, and any of them may name an issuer's
// key identifier on a key that signed nothing, so the bound is shared out:
// - a check by an extra certificate whose key costs more than `kSignatureCheckMaximumWork`
//   (no real issuer's does) is not made; it costs what weighing its key cost
//   (`kSignatureCheckMinimumWork`), and the search goes on;
// - the checks that fail in the search for one certificate's parents may cost at most half of
//   what is left of the bound when the search starts, so that whatever sits beside one
//   certificate's issuers, the issuers it verified keep at least half for their own. A check
//   that verifies counts against the bound alone: it is a real issuer or a copy of one, and
//   more than 50 of those end the build. Decoys of ordinary keys deny a chain only by the
//   hundred (RSA-2048 with e = 65537: 215 ahead of the leaf's issuer).
// A search that meets its share checks no more parents of that certificate; the build goes
// on with the issuers it has verified, and a certificate left unchecked is no parent. Each of
// the two refusals logs one warning per build. A trusted root's own signature is checked once
// per build (a root keeps a verdict of true itself), counted apart from the bound: only paths
// of counted checks reach a root.
//
// The store's certificate source may offer two callbacks: kind 3 fetches the issuers of a
// leaf before the search (its result ends the build when not 0), kind 2 decides whether a
// certificate met on the way is trusted. With flag 0x400 a missing issuer is downloaded from
// the certificate's caIssuers address through the store's HTTP client.
//
// A chain belongs to one thread at a time; the store and its collections may be shared. The
// chain does not own the store, which must outlive it. Nothing throws; those two warnings are
// the only messages.

#include <cstdint>

#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pki/CertStoreInterface.h"
#include "crypto/pki/X509Certificate.h"
#include "crypto/pki/X509CertificateCollection.h"
#include "crypto/pki/X509Extension.h"

class TrustStore;

// `ChainStatus` bits, ORed together per candidate.
inline constexpr uint32_t kChainStatusTimeInvalid = 0x1;
inline constexpr uint32_t kChainStatusRevoked = 0x4;
inline constexpr uint32_t kChainStatusNoPath = 0x8;
inline constexpr uint32_t kChainStatusUntrustedRoot = 0x20;
inline constexpr uint32_t kChainStatusLoop = 0x80;
inline constexpr uint32_t kChainStatusInvalidExtension = 0x100;
inline constexpr uint32_t kChainStatusUsage = 0x200;
inline constexpr uint32_t kChainStatusCaConstraint = 0x400;
inline constexpr uint32_t kChainStatusNoAnchor = 0x10000;

// `Build` flags.
inline constexpr uint32_t kChainCheckTime = 0x1;
inline constexpr uint32_t kChainCheckRevocation = 0x2;
inline constexpr uint32_t kChainKind1Roots = 0x4;
inline constexpr uint32_t kChainAcceptExpiredParents = 0x20;
inline constexpr uint32_t kChainNoTrustCallback = 0x40;
inline constexpr uint32_t kChainSkipPreCheck = 0x80;
inline constexpr uint32_t kChainFetchIssuers = 0x400;
inline constexpr uint32_t kChainRecordListed = 0x800;

// Results of `Build` (the rest: a callback's or the HTTP client's code).
inline constexpr int kChainTrusted = 0;
inline constexpr int kChainUntrustedRoot = 6;
inline constexpr int kChainTimeInvalid = 8;
inline constexpr int kChainInternalFailure = 12;
inline constexpr int kChainNullArgument = 18;
inline constexpr int kChainAlreadyBuilt = 24;
inline constexpr int kChainSelfIssuedLeaf = 38;
inline constexpr int kChainNotTrusted = 41;
inline constexpr int kChainNoChain = 42;
inline constexpr int kChainConstraintViolated = 55;
inline constexpr int kChainTooManyParents = 60;
inline constexpr int kChainTooManyCandidates = 61;

// The signature checks of parents in one build may cost this much together, in the units of
// `X509Certificate::GetSignatureCheckWork`: 431 checks by RSA-2048 keys with e = 65537, 52 by
// P-256 keys, the cost of one by a 16384-bit RSA key with a 64-bit exponent (which is refused,
// see above). The chain tests' three-certificate chain spends 2 % of it; a build that spends
// it took 5.5 ms, 88 times that chain's whole build (bench preset, bench/X509ChainBench.cpp).
inline constexpr uint64_t kChainMaxSignatureWork = uint64_t{1} << 23;

// Policy kinds of `ChainPolicy`; any other kind checks no usage.
inline constexpr int32_t kChainPolicyCodeSigning = 1;
inline constexpr int32_t kChainPolicyTlsPeer = 3;
inline constexpr int32_t kChainPolicyTimeStamping = 4;

// Mode of `TlsPolicyParameters` under which the usage list must be satisfied.
inline constexpr int32_t kTlsPolicyRequireUsage = 3;

struct TlsPolicyParameters {
    int32_t mode;
    const EkuPolicy* ekuPolicy;
    // Goes into the issuer-fetch request only: callers match the host name themselves.
    const char* hostName;
};

// For kind 3, `parameters` points to `TlsPolicyParameters` and must be set.
struct ChainPolicy {
    int32_t kind;
    const void* parameters;
};

// The argument of a kind-2 trust callback; the callback sets `verdict` to 0 to trust the
// certificate of that SHA-1 thumbprint.
struct TrustCallbackRequest {
    uint32_t size;
    uint32_t thumbprintLength;
    const unsigned char* thumbprint;
    int32_t verdict;
};

// One path explored by `Build`.
struct ChainCandidate {
    CountedPtr<X509CertificateCollection> path;  // leaf first
    CountedPtr<X509Certificate> anchor;
    uint32_t status = 0;
    // With flag 0x800: the certificate last added is in the store's kind-2 collection.
    uint8_t listed = 0;
};

// A certificate whose issuers are still to be looked for, in the candidate that reached it;
// `slot` is where the build keeps what it found of them (`X509Chain::PotentialParent`).
struct ChainSearchNode {
    CountedPtr<ChainCandidate> candidate;
    CountedPtr<X509Certificate> certificate;
    int64_t slot = 0;
};

template <>
struct IsBytewiseMovable<ChainSearchNode> : std::true_type {};

class X509Chain {
public:
    struct PotentialParent {
        CountedPtr<X509Certificate> certificate;
        // The upper word of the issuer relation (0 for every accepted parent).
        uint32_t flags = 0;
        // Where the build keeps the certificate's own parents: 1 + its index among the
        // trusted roots, or 1 + the roots' count + its index among the extra certificates;
        // 0 for a leaf that is in neither.
        int64_t slot = 0;
    };

    // `store` may be null (no roots: every chain ends without an anchor).
    explicit X509Chain(TrustStore* store) noexcept;
    X509Chain(const X509Chain&) = delete;
    X509Chain& operator=(const X509Chain&) = delete;

    // Empties the extra certificates and adds every certificate of `extra` (no uniqueness).
    bool SetExtraCertificates(const CountedPtr<X509CertificateCollection>& extra) noexcept;
    // 18 for a null leaf, a null policy or a kind-3 policy without parameters.
    int Build(const CountedPtr<X509Certificate>& leaf, uint32_t flags, int64_t time,
              const ChainPolicy* policy) noexcept;

    uint32_t GetStatus() const noexcept { return status_; }
    const CountedPtr<X509Certificate>& GetAnchor() const noexcept { return anchor_; }
    // The chosen path, leaf first; null until a build chose a candidate.
    const CountedPtr<X509CertificateCollection>& GetCertificates() const noexcept {
        return certificates_;
    }
    const CountedPtr<X509CertificateCollection>& GetExtraCertificates() const noexcept {
        return extra_;
    }
    bool IsAnchorListed() const noexcept { return listed_ != 0; }
    bool UsesKind1Roots() const noexcept {
        return (flags_ & (kChainSkipPreCheck | kChainKind1Roots)) ==
               (kChainSkipPreCheck | kChainKind1Roots);
    }
    uint32_t GetFlags() const noexcept { return flags_; }
    int64_t GetTime() const noexcept { return time_; }
    // The signature checks the last build's search made and what they cost together: at most
    // `kChainMaxSignatureWork` for parents (keys refused unchecked included), and the trusted
    // roots' own signatures on top. A parent taken again from what the build kept is no check.
    int64_t GetSignatureChecks() const noexcept { return signatureChecks_; }
    uint64_t GetSignatureWork() const noexcept { return parentWork_ + anchorWork_; }

    // The per-certificate usage tests of the policy check: 0 or `kChainStatusUsage`.
    static uint32_t CheckCodeSigningUsage(const X509Certificate* certificate) noexcept;
    static uint32_t CheckTimeStampingUsage(const X509Certificate* certificate) noexcept;
    // Code signing judged on the usages read, whether or not the extension decoded whole.
    static uint32_t CheckCodeSigningUsageNoDecodeTest(const X509Certificate* certificate) noexcept;
    static uint32_t CheckTlsUsage(const X509Certificate* certificate,
                                  const TlsPolicyParameters* parameters) noexcept;

private:
    // What one build keeps of the certificates it met, and of each the parents it found
    // (X509Chain.cpp).
    struct BuildState;
    struct KnownParents;

    int CheckBeforeBuild(X509Certificate* leaf, const ChainPolicy* policy) noexcept;
    bool StartSearch(BuildState& state, X509Certificate* leaf) noexcept;
    // The parents of the certificate of `slot`, found on the first call and kept; a later call
    // tries only the extra certificates added since.
    int FindParents(BuildState& state, int64_t slot, X509Certificate* certificate,
                    const CArrayNoThrow<PotentialParent>*& parents) noexcept;
    bool IsAcceptedParent(BuildState& state, KnownParents& known, X509Certificate* certificate,
                          X509Certificate* parent, bool trustedRoot) noexcept;
    // Counts one check of a signature by `issuer`'s key, of `work`, in the search of `known`,
    // against that search's share and the bound; false when it is not to be made. A trusted
    // root's key is the store's, and only the shares bound it.
    bool TakeSignatureCheck(BuildState& state, KnownParents& known, const X509Certificate* issuer,
                            bool trustedRoot, uint64_t& work) noexcept;
    // The warnings of a build, each said once: a search stopped at its share, a key refused.
    void SayShareReached(BuildState& state) noexcept;
    void SayKeyRefused(BuildState& state, uint64_t work) noexcept;
    bool AnchorVerifies(BuildState& state, X509Certificate* anchor) noexcept;
    int AddLink(BuildState& state, const PotentialParent& parent,
                const CountedPtr<ChainCandidate>& candidate,
                CArrayNoThrow<ChainSearchNode>& stack) noexcept;
    CountedPtr<X509Certificate> FindTrustedAnchor(const X509Certificate* certificate,
                                                  uint8_t* listed) noexcept;
    const CountedPtr<X509CertificateCollection>& RootCollection() noexcept;
    uint32_t CheckChainPolicy(const ChainPolicy* policy, X509CertificateCollection* path,
                              X509Certificate* anchor) noexcept;
    void CheckCertificateStates(ChainCandidate& candidate, X509Certificate* leaf) noexcept;
    uint32_t CertificateState(X509Certificate* certificate) noexcept;

    CountedPtr<X509CertificateCollection> roots_;
    bool rootsFetched_ = false;
    CountedPtr<X509CertificateCollection> extra_;
    CountedPtr<X509Certificate> anchor_;
    CountedPtr<X509CertificateCollection> certificates_;
    uint32_t status_ = 0;
    uint8_t listed_ = 0;
    uint32_t flags_ = 0x80000000u;
    int64_t time_ = -1;
    TrustStore* store_;
    CertStoreCallback trustCallback_ = nullptr;
    int64_t signatureChecks_ = 0;
    // The parents' checks, within the bound, and the trusted roots' own, apart from it.
    uint64_t parentWork_ = 0;
    uint64_t anchorWork_ = 0;
};

template <>
struct IsBytewiseMovable<X509Chain::PotentialParent> : std::true_type {};

// CA constraints of one certificate at `position` of a path (0: the leaf): 0,
// `kChainStatusCaConstraint` and/or `kChainStatusInvalidExtension`.
uint32_t CheckCaConstraints(X509Certificate* certificate, int64_t position, bool codeSigning,
                            bool isAnchor) noexcept;
// The certificate carries the CT poison extension.
bool HasCtPoison(const X509Certificate* certificate) noexcept;
// The result code of a chosen candidate's status under the build flags.
int ResultFromStatus(uint32_t status, uint32_t flags,
                     const X509CertificateCollection* path) noexcept;

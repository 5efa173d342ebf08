/*
 * Builds certificate paths from a leaf towards a trusted root and reports the best one. `Build`
 * runs a depth-first search over an explicit stack: `FindParents` lists a certificate's verified
 * issuers, and `AddLink` extends, anchors or ends a candidate with each. Parent lists live in a
 * per-build table indexed by slot, so paths that meet at one certificate share its signature
 * checks, which are bounded by units of work. After the search each candidate gets its policy,
 * constraint and state bits, the lowest score wins, and `ResultFromStatus` turns its status into
 * the result code.
 */
#include "crypto/pki/X509Chain.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/TrustStore.h"

namespace {

constexpr int64_t kChainMaxPathLength = 13;
constexpr int64_t kChainMaxParents = 50;
constexpr int64_t kChainMaxCandidates = 100;
constexpr uint32_t kThumbprintHashId = 3;  // SHA-1
constexpr int32_t kIssuerFetchTimeoutSeconds = 60;
constexpr uint64_t kIssuerFetchMaximumBytes = 51200;

// The certificate's extension of `oid` read into `Typed`; `present` says whether it exists,
// the answer whether it decoded.
template <typename Typed>
bool decodeChainExtension(const X509Certificate* certificate, const char* oid, Typed& typed,
                          bool& present) noexcept {
    // Cleared first so that the two failures stay apart: false with `present` unset means there is
    // no such extension, false with it set means one that did not decode. The usage tests pass the
    // former and hand the latter to their predicate.
    present = false;
    const CountedPtr<X509ExtensionCollection>& extensions = certificate->GetExtensions();
    if (extensions.isNull()) {
        return false;
    }
    const CountedPtr<X509Extension> generic = extensions->Get(oid);
    if (generic.isNull()) {
        return false;
    }
    present = true;
    typed = *generic;
    return typed.Decode();
}

// 0x200 when the certificate has an extended key usage and `accepts`(extension, decoded) is
// false; 0 without the extension.
template <typename Accepts>
uint32_t chainUsageStatus(const X509Certificate* certificate, Accepts accepts) noexcept {
    ExtendedKeyUsageExtension eku;
    bool present = false;
    // A null certificate leaves `present` false and so yields 0; callers may pass a missing anchor
    // without a test of their own.
    const bool decoded = certificate != nullptr &&
                         decodeChainExtension(certificate, kExtendedKeyUsageOid, eku, present);
    return (!present || accepts(eku, decoded)) ? 0 : kChainStatusUsage;
}

// The extension must decode (unless `ignoreDecode`) and list `usage`.
uint32_t chainUsageBits(const X509Certificate* certificate, int32_t usage,
                        bool ignoreDecode) noexcept {
    return chainUsageStatus(certificate, [&](const ExtendedKeyUsageExtension& eku, bool decoded) {
        return (decoded || ignoreDecode) && eku.HasUsage(usage);
    });
}

bool appendToPath(ChainCandidate& candidate, const CountedPtr<X509Certificate>& certificate) {
    int64_t index = 0;
    return candidate.path->AddCertificate(certificate, &index, false);
}

// The clone gets a path collection of its own, because `AddLink` appends to a candidate's path in
// place; a shared collection would mix the branches. The certificates themselves are shared.
CountedPtr<ChainCandidate> cloneCandidate(const ChainCandidate& source) noexcept {
    CountedPtr<ChainCandidate> clone = RefCountObj<ChainCandidate>::create();
    if (clone.isNull()) {
        return {};
    }
    clone->path = RefCountObj<X509CertificateCollection>::create();
    if (clone->path.isNull() || !clone->path->AddRange(source.path.get(), false)) {
        return {};
    }
    clone->anchor = source.anchor;
    clone->status = source.status;
    return clone;
}

// The leaf's SHA-1 thumbprint in hexadecimal, which names it without the sender's own text;
// "?" when it cannot be made.
std::string leafThumbprintHex(const X509Certificate* leaf) {
    ByteArray thumbprint;
    return leaf->GetThumbprint(kThumbprintHashId, thumbprint)
               ? utils::toHex(thumbprint.data(), static_cast<size_t>(thumbprint.length()), true, 0)
               : std::string("?");
}

// Lower is better. An anchored path scores at most 3 (time bit 1, any status above it 2) and one
// without an anchor at least 4, so an anchored path wins whatever else is wrong with it. An
// anchored path whose status is just the time bit scores 1.
int candidateScore(const ChainCandidate& candidate) noexcept {
    return ((candidate.status & kChainStatusTimeInvalid) != 0 ? 1 : 0) +
           (candidate.status > kChainStatusTimeInvalid ? 2 : 0) +
           (candidate.anchor.isNull() ? 4 : 0);
}

}  // namespace

// The parents of one certificate as far as the build has looked for them.
struct X509Chain::KnownParents {
    CArrayNoThrow<PotentialParent> parents;
    bool rootsTried = false;
    // The extra certificates tried: the list grows when an issuer is downloaded.
    int64_t extrasTried = 0;
    bool fetched = false;
    // This search's share of the bound, set when it starts, what its checks that did not
    // verify spent of it, and whether a check did not fit (then it checks no more).
    uint64_t share = 0;
    // Grows with each check before it is made and shrinks again when the check verifies, so it
    // ends up holding the cost of the failures.
    uint64_t failedWork = 0;
    bool shareReached = false;
};

// The search meets one certificate on every path through it, and a branching set of
// cross-signed certificates has many: each certificate's parents are looked for once, by slot
// (`PotentialParent::slot`), instead of once per path, so that no signature is checked twice.
struct X509Chain::BuildState {
    X509Certificate* leaf = nullptr;
    int64_t leafSlot = 0;
    int64_t rootCount = 0;
    CArrayNoThrow<CountedPtr<KnownParents>> known;
    // Trusted roots whose own signature failed in this build, in address order: a verdict of
    // true the root keeps itself.
    CArrayNoThrow<const X509Certificate*> failedAnchors;
    bool shareReachedSaid = false;
    bool keyRefusedSaid = false;

    // Slot 0 is the leaf, 1 to `rootCount` are the roots, and the extra certificates follow. With
    // 3 roots, extra certificate 0 has slot 4. Extras come last so that a download can be appended
    // without renumbering any slot.
    int64_t extraSlot(int64_t index) const noexcept { return 1 + rootCount + index; }
};

X509Chain::X509Chain(TrustStore* store) noexcept
    : extra_(RefCountObj<X509CertificateCollection>::create()), store_(store) {}

bool X509Chain::SetExtraCertificates(const CountedPtr<X509CertificateCollection>& extra) noexcept {
    if (extra_.isNull()) {
        return false;
    }
    // Replaces the earlier list rather than adding to it. The elements are copied into the chain's
    // own collection, since `FindParents` appends downloaded issuers there and the caller's list
    // must not grow. A null list just empties it.
    extra_->Clear();
    return extra.isNull() || extra_->AddRange(extra.get(), false);
}

int X509Chain::Build(const CountedPtr<X509Certificate>& leaf, uint32_t flags, int64_t time,
                     const ChainPolicy* policy) noexcept {
    // A missing policy, or TLS parameters missing, would leave the usage test undecidable.
    if (leaf.isNull() || policy == nullptr ||
        (policy->kind == kChainPolicyTlsPeer && policy->parameters == nullptr)) {
        return kChainNullArgument;
    }
    // Stored before the pre-check, which reads its flags from the member.
    flags_ = flags;
    const int preCheck = CheckBeforeBuild(leaf.get(), policy);
    if (preCheck != 0) {
        return preCheck;
    }
    trustCallback_ = nullptr;
    if ((flags & kChainNoTrustCallback) == 0 && store_ != nullptr &&
        store_->GetCertStore() != nullptr) {
        CertStoreCallback callback = nullptr;
        if (store_->GetCertStore()->GetCallback(kCertStoreCallbackTrust, &callback)) {
            trustCallback_ = callback;
        }
    }
    time_ = time;
    // A finished build leaves `certificates_` set, so one object holds one result. A build that
    // returned early with an error leaves it null and may be started again.
    if (!certificates_.isNull()) {
        return kChainAlreadyBuilt;
    }

    signatureChecks_ = 0;
    parentWork_ = 0;
    anchorWork_ = 0;
    BuildState state;
    CArrayNoThrow<CountedPtr<ChainCandidate>> candidates;
    CArrayNoThrow<ChainSearchNode> stack;
    CountedPtr<ChainCandidate> initial = RefCountObj<ChainCandidate>::create();
    if (initial.isNull() || !StartSearch(state, leaf.get())) {
        return kChainInternalFailure;
    }
    initial->path = RefCountObj<X509CertificateCollection>::create();
    if (initial->path.isNull() || !candidates.add(initial)) {
        return kChainInternalFailure;
    }
    PotentialParent start;
    start.certificate = leaf;
    start.slot = state.leafSlot;
    // The leaf goes through the same step as any parent, so a leaf that is itself a trusted root
    // is anchored here and the loop has nothing to do. Only an internal failure ends the build;
    // the other answers are already recorded in the candidate's path, anchor and status.
    if (AddLink(state, start, initial, stack) == kChainInternalFailure) {
        return kChainInternalFailure;
    }

    while (!stack.isEmpty()) {
        // Copied before the pop, which destroys the element; the copy keeps the candidate and
        // certificate alive while the parents are tried.
        const ChainSearchNode node = stack[stack.size() - 1];
        if (!stack.setSize(stack.size() - 1)) {
            return kChainInternalFailure;
        }
        // A path at the limit is not extended but stays among the candidates, without an anchor.
        // Since a root found above the leaf is not appended to the path, a path ending in a
        // trusted root holds at most 12 certificates, with the root beside it as anchor.
        if (node.candidate->path->Count() >= kChainMaxPathLength) {
            continue;
        }
        const CArrayNoThrow<PotentialParent>* found = nullptr;
        const int code = FindParents(state, node.slot, node.certificate.get(), found);
        if (code != 0) {
            return code;
        }
        // Only the next FindParents changes the list.
        const CArrayNoThrow<PotentialParent>& parents = *found;
        if (parents.size() > kChainMaxParents) {
            return kChainTooManyParents;
        }
        // Last to first, so that the first parent, pushed last, is explored first; it keeps
        // the candidate itself, every other parent gets a copy made before it is extended.
        for (int64_t i = parents.size() - 1; i >= 0; --i) {
            CountedPtr<ChainCandidate> candidate = node.candidate;
            if (i > 0) {
                // Counts every candidate of the build, finished ones included. A certificate with
                // 4 parents adds 3, because the first parent reuses the existing one.
                if (candidates.size() >= kChainMaxCandidates) {
                    return kChainTooManyCandidates;
                }
                candidate = cloneCandidate(*node.candidate);
                if (candidate.isNull() || !candidates.add(candidate)) {
                    return kChainInternalFailure;
                }
            }
            if (AddLink(state, parents[i], candidate, stack) == kChainInternalFailure) {
                return kChainInternalFailure;
            }
        }
    }

    ChainCandidate* best = nullptr;
    for (CountedPtr<ChainCandidate>& candidate : candidates) {
        if (candidate->anchor.isNull()) {
            candidate->status |= kChainStatusNoAnchor;
        }
        // The policy bits must come before the certificate states: `CheckCertificateStates` walks
        // the whole path only while the status is still 0.
        candidate->status |=
            CheckChainPolicy(policy, candidate->path.get(), candidate->anchor.get());
        CheckCertificateStates(*candidate, leaf.get());
        // The strict comparison lets the earlier candidate win a tie, and the first of all is the
        // one that followed the first parent at each step. The list holds at least the initial
        // candidate, so `best` is set after the loop.
        if (best == nullptr || candidateScore(*candidate) < candidateScore(*best)) {
            best = candidate.get();
        }
    }
    certificates_ = best->path;
    anchor_ = best->anchor;
    status_ = best->status;
    listed_ = best->listed;
    return ResultFromStatus(status_, flags_, certificates_.get());
}

// Lets the certificate store's issuer callback see the leaf before any search. 0 means go on, also
// when there is no store or no such callback; any other value, including the callback's own
// answer, becomes the result of `Build`.
int X509Chain::CheckBeforeBuild(X509Certificate* leaf, const ChainPolicy* policy) noexcept {
    if ((flags_ & kChainSkipPreCheck) != 0 || store_ == nullptr ||
        store_->GetCertStore() == nullptr) {
        return 0;
    }
    CertStoreInterface* source = store_->GetCertStore();
    CertStoreCallback fetch = nullptr;
    if (!source->GetCallback(kCertStoreCallbackFetchIssuer, &fetch)) {
        return 0;
    }
    if (fetch == nullptr) {
        return kChainNullArgument;
    }
    if (leaf->IsSelfIssued()) {
        return kChainSelfIssuedLeaf;
    }
    ByteArray thumbprint;
    // Without a thumbprint there is nothing to ask the callback with, so the search goes on
    // without it.
    if (!leaf->GetThumbprint(kThumbprintHashId, thumbprint)) {
        return 0;
    }
    // "Origin:<host>\r\n" for a TLS peer with a host name, else nothing.
    ByteArray headers;
    // The cast alone reads nothing. The pointer is followed only for a TLS peer policy, for which
    // `Build` has already refused null parameters.
    const auto* tls = static_cast<const TlsPolicyParameters*>(policy->parameters);
    if (policy->kind == kChainPolicyTlsPeer && tls->hostName != nullptr) {
        static constexpr char kOrigin[] = "Origin:";
        static constexpr char kLineEnd[] = "\r\n";
        // The first piece drops its terminating zero and the last keeps it, so the buffer ends as
        // a C string. For a host name of 3 characters that is 7 + 3 + 3 = 13 bytes.
        if (!headers.appendBytes(sizeof(kOrigin) - 1, kOrigin) ||
            !headers.appendBytes(static_cast<int64_t>(std::strlen(tls->hostName)), tls->hostName) ||
            !headers.appendBytes(sizeof(kLineEnd), kLineEnd)) {
            return kChainInternalFailure;
        }
    }
    // The request points into the local buffers, so its pointers hold only until this function
    // returns.
    IssuerFetchRequest request{
        thumbprint.data(), static_cast<size_t>(thumbprint.length()),
        headers.isEmpty() ? "" : reinterpret_cast<const char*>(headers.data())};
    return fetch(source, &request);
}

const CountedPtr<X509CertificateCollection>& X509Chain::RootCollection() noexcept {
    if (!rootsFetched_ && store_ != nullptr) {
        roots_ = store_->GetCollection(UsesKind1Roots() ? kTrustCollectionRoots
                                                        : kTrustCollectionGeneral);
        // Set even when the store answered null, so the store is asked once. Slots are root
        // positions, so the search needs the same collection throughout the build.
        rootsFetched_ = true;
    }
    return roots_;
}

bool X509Chain::StartSearch(BuildState& state, X509Certificate* leaf) noexcept {
    state.leaf = leaf;
    const X509CertificateCollection* roots = RootCollection().get();
    state.rootCount = roots == nullptr ? 0 : roots->Count();
    const int64_t extras = extra_.isNull() ? 0 : extra_->Count();
    // Entries start null; `FindParents` makes each one when its certificate is first expanded,
    // which is also when its share of the work is fixed.
    if (!state.known.setSize(state.extraSlot(extras))) {
        return false;
    }
    // A leaf that is one of the collections' certificates (a signer among the certificates of
    // its signed data) keeps one list of parents as leaf and as parent.
    for (int64_t i = 0; i < state.rootCount && state.leafSlot == 0; ++i) {
        // Compares objects, not encodings: a leaf that is merely an equal copy of a root keeps
        // slot 0 and a parent list of its own.
        if (roots->GetAt(i).get() == leaf) {
            state.leafSlot = 1 + i;
        }
    }
    for (int64_t j = 0; j < extras && state.leafSlot == 0; ++j) {
        if (extra_->GetAt(j).get() == leaf) {
            state.leafSlot = state.extraSlot(j);
        }
    }
    return true;
}

// Decides whether one signature check may be made, and charges for it in advance. The cost must
// fit both this search's share and the whole build's bound. `work` is the amount the caller takes
// back if the signature verifies, which equals the charge whenever the answer is true.
bool X509Chain::TakeSignatureCheck(BuildState& state, KnownParents& known,
                                   const X509Certificate* issuer, bool trustedRoot,
                                   uint64_t& work) noexcept {
    if (known.shareReached) {
        return false;
    }
    work = issuer->GetSignatureCheckWork();
    // The limit per key does not apply to the store's roots, though their cost still counts
    // against the share and the bound. From elsewhere, a key of 1,245,184 units exceeds the limit
    // of 1,048,576, is charged 4,096 and is not checked.
    const bool refused = !trustedRoot && work > kSignatureCheckMaximumWork;
    // A refused key was still read and weighed.
    const uint64_t counted = refused ? kSignatureCheckMinimumWork : work;
    if (!SignatureWorkFits(known.failedWork, counted, known.share) ||
        !SignatureWorkFits(parentWork_, counted, kChainMaxSignatureWork)) {
        // Final for this certificate: later candidates are turned away at the top, even cheaper
        // ones that would still fit.
        known.shareReached = true;
        SayShareReached(state);
        return false;
    }
    known.failedWork += counted;
    parentWork_ += counted;
    if (refused) {
        SayKeyRefused(state, work);
        return false;
    }
    ++signatureChecks_;
    return true;
}

// Nothing here may throw: without memory for the text the warning is left out.
void X509Chain::SayShareReached(BuildState& state) noexcept {
    // One warning a build, however many searches reach their share; the exchange sets the mark
    // before the text is made, so a failed attempt is not repeated.
    if (std::exchange(state.shareReachedSaid, true)) {
        return;
    }
    try {
        spdlog::warn(
            "X509Chain: the chain of the certificate with SHA-1 thumbprint {} stopped checking "
            "the issuers of one of its certificates after {} checks, at that search's share of "
            "the bound of {} units of work one build may spend; the issuers not checked are not "
            "used",
            leafThumbprintHex(state.leaf), signatureChecks_, kChainMaxSignatureWork);
    } catch (...) {
    }
}

void X509Chain::SayKeyRefused(BuildState& state, uint64_t work) noexcept {
    if (std::exchange(state.keyRefusedSaid, true)) {
        return;
    }
    try {
        spdlog::warn(
            "X509Chain: the chain of the certificate with SHA-1 thumbprint {} met a candidate "
            "issuer whose key would cost {} units of work to check, more than the {} one check "
            "may cost; it was not checked and is not used",
            leafThumbprintHex(state.leaf), work, kSignatureCheckMaximumWork);
    } catch (...) {
    }
}

bool X509Chain::AnchorVerifies(BuildState& state, X509Certificate* anchor) noexcept {
    if (anchor->HasVerifiedOwnSignature()) {
        return true;
    }
    CArrayNoThrow<const X509Certificate*>& failed = state.failedAnchors;
    // `std::less` gives a total order over unrelated pointers, which the built-in `<` does not
    // promise; the search and the insertion below both depend on that order.
    const X509Certificate** place =
        std::lower_bound(failed.begin(), failed.end(), anchor, std::less<const X509Certificate*>());
    if (place != failed.end() && *place == anchor) {
        return false;
    }
    // Apart from the bound: only the leaf and parents whose checks were counted reach a root,
    // and each root is checked once, so these checks are at most one more than the counted
    // ones. Kept apart, they cannot bring the bound's own figure past it.
    anchorWork_ += anchor->GetSignatureCheckWork();
    ++signatureChecks_;
    if (anchor->VerifiesOwnSignature()) {
        return true;
    }
    // Without the room the verdict is not kept, and a later path checks it again.
    const int64_t at = place - failed.begin();
    if (failed.setSize(failed.size() + 1)) {
        std::copy_backward(failed.begin() + at, failed.end() - 1, failed.end());
        failed[at] = anchor;
    }
    return false;
}

bool X509Chain::IsAcceptedParent(BuildState& state, KnownParents& known,
                                 X509Certificate* certificate, X509Certificate* parent,
                                 bool trustedRoot) noexcept {
    // The validity period first: it costs a comparison, the relation a signature check.
    if ((flags_ & kChainAcceptExpiredParents) == 0 && !parent->IsTimeValid(time_)) {
        return false;
    }
    // Names or key identifiers first, then the signature, within the build's bound.
    const uint64_t relation = certificate->GetIssuerRelation(parent, false);
    uint64_t work = 0;
    // The mask drops the upper bits, which say that the signature was not checked: a relation of
    // 0x800000001 still counts as issued here. The order of the three tests matters, since a
    // candidate that is not the issuer must not be charged for a check.
    if ((relation & 0xFF) != kIssuerRelationIssued ||
        !TakeSignatureCheck(state, known, parent, trustedRoot, work) ||
        !certificate->VerifySignedBy(parent)) {
        return false;
    }
    // A parent that verifies is an issuer, or a copy of one, and more than 50 of them end the
    // build: only the bound counts it, and the share holds what decoys cost.
    known.failedWork -= work;
    return true;
}

// Gives the verified parents of the certificate in `slot`, doing only the work that earlier visits
// have not done. A nonzero answer ends the build; finding no parent is 0 with an empty list.
int X509Chain::FindParents(BuildState& state, int64_t slot, X509Certificate* certificate,
                           const CArrayNoThrow<PotentialParent>*& parents) noexcept {
    if (slot < 0 || slot >= state.known.size()) {
        return kChainInternalFailure;
    }
    CountedPtr<KnownParents>& entry = state.known[slot];
    if (entry.isNull()) {
        if ((entry = RefCountObj<KnownParents>::create()).isNull()) {
            return kChainInternalFailure;
        }
        // Half of what is left, so a search full of failing candidates cannot use up the build.
        // The whole bound is 8 times 1,048,576, or 8,388,608: the first search may lose 4,194,304
        // on failures, and if it loses all of that the next may lose 2,097,152.
        entry->share =
            parentWork_ < kChainMaxSignatureWork ? (kChainMaxSignatureWork - parentWork_) / 2 : 0;
    }
    KnownParents& known = *entry;
    parents = &known.parents;
    // True also for a null or rejected candidate; false means only that an accepted parent could
    // not be stored.
    const auto tryParent = [&](const CountedPtr<X509Certificate>& candidate,
                               int64_t candidateSlot) {
        PotentialParent parent;
        parent.certificate = candidate;
        parent.slot = candidateSlot;
        // Candidates have slots from 1 up, so a slot no greater than the number of roots is one of
        // the store's roots.
        const bool trustedRoot = candidateSlot <= state.rootCount;
        return candidate.isNull() ||
               !IsAcceptedParent(state, known, certificate, candidate.get(), trustedRoot) ||
               known.parents.add(parent);
    };
    const X509CertificateCollection* roots = RootCollection().get();
    for (int64_t i = 0; !known.rootsTried && i < state.rootCount; ++i) {
        if (!tryParent(roots->GetAt(i), 1 + i)) {
            return kChainInternalFailure;
        }
    }
    known.rootsTried = true;
    const int64_t extras = extra_.isNull() ? 0 : extra_->Count();
    // Resumes where the last visit stopped. If another certificate's search has since downloaded
    // an issuer, only that new entry is tried here, not the whole list.
    for (; known.extrasTried < extras; ++known.extrasTried) {
        if (!tryParent(extra_->GetAt(known.extrasTried), state.extraSlot(known.extrasTried))) {
            return kChainInternalFailure;
        }
    }
    // A certificate's issuer is downloaded once a build, however many paths reach it.
    if ((flags_ & kChainFetchIssuers) == 0 || !known.parents.isEmpty() || known.fetched ||
        store_ == nullptr || store_->GetHttpClient() == nullptr) {
        return 0;
    }
    // Marked before the attempt, so an extension without an address or a body that is no
    // certificate is not tried again on another path.
    known.fetched = true;
    AuthorityInformationAccessExtension access;
    bool present = false;
    if (!decodeChainExtension(certificate, kAuthorityInformationAccessOid, access, present) ||
        access.GetCaIssuers().GetText() == nullptr) {
        return 0;
    }
    const char* url = access.GetCaIssuers().GetText();
    ByteArray body;
    const int fetched =
        store_->GetHttpClient()->Get(body, url, std::strlen(url), kIssuerFetchTimeoutSeconds,
                                     kIssuerFetchMaximumBytes, nullptr, kUserAgentNone);
    // A failed transfer ends the build with the client's code, whereas a body that does not parse
    // just leaves the certificate without a parent.
    if (fetched != 0) {
        return fetched;
    }
    const CountedPtr<X509Certificate> downloaded = CreateCertificate(body);
    if (downloaded.isNull()) {
        return 0;
    }
    // The download becomes an extra certificate, where other certificates' searches find it
    // too; it was tried here.
    int64_t index = 0;
    // The slot must match the position the download takes in the extra list. With 2 roots and 3
    // extras, slots 0 to 5 are in use, the download gets 6 and the table grows to 7. Growing may
    // move the table, but `known` and `parents` refer to the counted object behind the entry,
    // which stays where it is.
    const int64_t downloadedSlot = state.extraSlot(extras);
    if (extra_.isNull() || !extra_->AddCertificate(downloaded, &index, false) ||
        !state.known.setSize(downloadedSlot + 1)) {
        return kChainInternalFailure;
    }
    known.extrasTried = extras + 1;
    return tryParent(downloaded, downloadedSlot) ? 0 : kChainInternalFailure;
}

CountedPtr<X509Certificate> X509Chain::FindTrustedAnchor(const X509Certificate* certificate,
                                                         uint8_t* listed) noexcept {
    if (certificate == nullptr || store_ == nullptr) {
        return {};
    }
    if (listed != nullptr) {
        *listed = store_->ContainsCertificate(certificate, kTrustCollectionSecond) ? 1 : 0;
    }
    const CountedPtr<X509CertificateCollection>& roots = RootCollection();
    if (roots.isNull()) {
        return {};
    }
    // Returns the store's own object rather than the caller's equal copy, so a self-signature
    // verdict kept on it serves other chains. A certificate in the root list that is not
    // self-issued is no anchor; the search continues above it.
    CountedPtr<X509Certificate> found = roots->FindEqual(certificate);
    if (found.isNull() || !found->IsSelfIssued()) {
        return {};
    }
    return found;
}

// Takes one certificate into a candidate, in one of three ways: a trusted root ends the path with
// an anchor, a certificate issued by another is appended and queued for its parents, and a
// self-issued one outside the roots ends the path as untrusted.
int X509Chain::AddLink(BuildState& state, const PotentialParent& parent,
                       const CountedPtr<ChainCandidate>& candidate,
                       CArrayNoThrow<ChainSearchNode>& stack) noexcept {
    ChainCandidate& c = *candidate;
    const CountedPtr<X509Certificate>& certificate = parent.certificate;
    c.status |= parent.flags;
    CountedPtr<X509Certificate> trusted = FindTrustedAnchor(
        certificate.get(), (flags_ & kChainRecordListed) != 0 ? &c.listed : nullptr);
    if (!trusted.isNull()) {
        // A root whose own signature fails still becomes the anchor, but its status bit makes
        // `ResultFromStatus` answer untrusted root before it looks at anything else.
        if (!AnchorVerifies(state, trusted.get())) {
            c.status |= kChainStatusUntrustedRoot;
        }
        // The root joins the path only when it is the leaf itself. Otherwise the path stops below
        // it, and the policy and state checks take the anchor separately.
        if (c.path->IsEmpty() && !appendToPath(c, certificate)) {
            return kChainInternalFailure;
        }
        c.anchor = trusted;
        return 0;
    }
    if (!certificate->IsSelfIssued()) {
        // Cross-signed certificates can name each other as issuers; without this test the path
        // would circle until it reached the length limit. The candidate stays in the list without
        // an anchor.
        if (c.path->ContainsSerialAndIssuer(certificate.get())) {
            c.status |= kChainStatusLoop;
            return -1;
        }
        if (!appendToPath(c, certificate)) {
            return kChainInternalFailure;
        }
        ByteArray thumbprint;
        // With a trust callback the decision falls at this certificate and nothing is queued: it
        // becomes the anchor or the path ends. If no thumbprint can be made, the ordinary search
        // goes on instead.
        if (trustCallback_ != nullptr &&
            certificate->GetThumbprint(kThumbprintHashId, thumbprint)) {
            TrustCallbackRequest request{sizeof(TrustCallbackRequest),
                                         static_cast<uint32_t>(thumbprint.length()),
                                         thumbprint.data(), -1};
            // Both the return value and the verdict must be 0. The verdict starts at -1, so a
            // callback that succeeds without writing one does not grant trust.
            if (trustCallback_(store_->GetCertStore(), &request) == 0 && request.verdict == 0) {
                c.anchor = certificate;
                return 0;
            }
            return kChainNotTrusted;
        }
        ChainSearchNode node{candidate, certificate, parent.slot};
        return stack.add(node) ? kChainNoChain : kChainInternalFailure;
    }
    if (c.path->IsEmpty() && !appendToPath(c, certificate)) {
        return kChainInternalFailure;
    }
    // Recording an anchor here keeps the candidate's score below that of paths with none, so the
    // result can say untrusted root rather than no chain.
    c.anchor = certificate;
    c.status |= kChainStatusUntrustedRoot;
    return kChainUntrustedRoot;
}

uint32_t X509Chain::CheckCodeSigningUsage(const X509Certificate* certificate) noexcept {
    return chainUsageBits(certificate, kEkuCodeSigning, false);
}

uint32_t X509Chain::CheckTimeStampingUsage(const X509Certificate* certificate) noexcept {
    return chainUsageBits(certificate, kEkuTimeStamping, false);
}

uint32_t X509Chain::CheckCodeSigningUsageNoDecodeTest(const X509Certificate* certificate) noexcept {
    return chainUsageBits(certificate, kEkuCodeSigning, true);
}

uint32_t X509Chain::CheckTlsUsage(const X509Certificate* certificate,
                                  const TlsPolicyParameters* parameters) noexcept {
    return chainUsageStatus(certificate, [&](const ExtendedKeyUsageExtension& eku, bool decoded) {
        // An extension that does not decode fails in either mode; the usage list itself is
        // compared only when the mode requires it. Without the extension this predicate is not
        // called and the status is 0.
        return parameters != nullptr && decoded &&
               (parameters->mode != kTlsPolicyRequireUsage ||
                eku.MatchesUsagePolicy(parameters->ekuPolicy));
    });
}

uint32_t X509Chain::CheckChainPolicy(const ChainPolicy* policy, X509CertificateCollection* path,
                                     X509Certificate* anchor) noexcept {
    if (path == nullptr || path->IsEmpty()) {
        return kChainStatusNoPath;
    }
    uint32_t status = 0;
    const int32_t kind = policy->kind;
    // Code signing and time stamping ask the usage of each path certificate and the anchor, where
    // an extended key usage that omits it restricts everything below. For a TLS peer only the leaf
    // is asked.
    if (kind == kChainPolicyCodeSigning || kind == kChainPolicyTimeStamping) {
        const int32_t usage = kind == kChainPolicyCodeSigning ? kEkuCodeSigning : kEkuTimeStamping;
        for (int64_t i = 0; i < path->Count(); ++i) {
            status |= chainUsageBits(path->GetAt(i).get(), usage, false);
        }
        status |= chainUsageBits(anchor, usage, false);
    } else if (kind == kChainPolicyTlsPeer) {
        status |= CheckTlsUsage(path->GetAt(0).get(),
                                static_cast<const TlsPolicyParameters*>(policy->parameters));
    }
    const bool codeSigning = kind == kChainPolicyCodeSigning;
    for (int64_t i = 0; i < path->Count(); ++i) {
        status |= CheckCaConstraints(path->GetAt(i).get(), i, codeSigning, false);
    }
    if (anchor != nullptr) {
        // The anchor's position is one past the path unless it is also the path's last element.
        // With a leaf, one intermediate and a separate root it is 2; for a self-issued leaf that
        // is its own anchor it drops to 0, and the CA test is skipped because nothing was issued.
        int64_t position = path->Count();
        if (X509Certificate::CompareEncoding(anchor, path->GetAt(position - 1).get()) == 0) {
            --position;
        }
        if (position != 0) {
            status |= CheckCaConstraints(anchor, position, codeSigning, true);
        }
    }
    return status;
}

uint32_t X509Chain::CertificateState(X509Certificate* certificate) noexcept {
    uint32_t status = 0;
    if ((flags_ & kChainCheckTime) != 0 && !certificate->IsTimeValid(time_)) {
        status |= kChainStatusTimeInvalid;
    }
    if ((flags_ & kChainCheckRevocation) != 0 && store_ != nullptr &&
        store_->IsRevoked(certificate, nullptr)) {
        status |= kChainStatusRevoked;
    }
    if (HasCtPoison(certificate)) {
        status |= kChainStatusInvalidExtension;
    }
    return status;
}

// A candidate that already has a status bit skips the walk over its path, including the revocation
// lookups. The leaf and anchor are examined in any case; examining one twice only sets the same
// bits again.
void X509Chain::CheckCertificateStates(ChainCandidate& candidate, X509Certificate* leaf) noexcept {
    if (candidate.status == 0) {
        for (int64_t i = 0; i < candidate.path->Count(); ++i) {
            candidate.status |= CertificateState(candidate.path->GetAt(i).get());
        }
    }
    candidate.status |= CertificateState(leaf);
    if (!candidate.anchor.isNull()) {
        candidate.status |= CertificateState(candidate.anchor.get());
    }
}

// `position` counts from the leaf at 0, so any higher one means the certificate issued the one
// below it and must be entitled to.
uint32_t CheckCaConstraints(X509Certificate* certificate, int64_t position, bool codeSigning,
                            bool isAnchor) noexcept {
    if (certificate == nullptr) {
        return 0;
    }
    // Basic constraints and key usage are read only from version 3 on. An older certificate may
    // therefore stand as leaf or anchor, but not as an intermediate, where nothing would show it
    // to be a CA.
    if (certificate->GetVersion() < 3) {
        return (position != 0 && !isAnchor) ? kChainStatusCaConstraint : 0;
    }
    uint32_t status = 0;
    const CaExtensionFacts facts = certificate->GetCaExtensionFacts();
    if (facts.hasBasicConstraints && !facts.basicConstraintsDecoded) {
        status |= kChainStatusInvalidExtension;
    }
    if (facts.hasKeyUsage && !facts.keyUsageDecoded) {
        status |= kChainStatusInvalidExtension;
    }
    if (position == 0) {
        // The leaf needs no CA rights. For code signing the test is reversed: a leaf whose basic
        // constraints mark it as a CA is a violation.
        return status |
               ((codeSigning && facts.hasBasicConstraints && facts.isCa) ? kChainStatusCaConstraint
                                                                         : 0);
    }
    // Key usage restricts only when it is there: an extension without the certificate signing bit
    // disqualifies an issuer, a missing one does not.
    if (facts.hasKeyUsage && (facts.keyUsage & kKeyUsageKeyCertSign) == 0) {
        return status | kChainStatusCaConstraint;
    }
    if (!facts.hasBasicConstraints) {
        // An intermediate must carry basic constraints; an anchor may lack them, since its trust
        // comes from the store or callback.
        return status | (isAnchor ? 0 : kChainStatusCaConstraint);
    }
    // `position - 1` is the number of intermediates between this certificate and the leaf. A path
    // length of 0 allows position 1 (0 < 0 is false) but not position 2 (0 < 1).
    if (!facts.isCa || (facts.pathLength != BasicConstraintsExtension::kNoPathLength &&
                        facts.pathLength < position - 1)) {
        return status | kChainStatusCaConstraint;
    }
    return status;
}

bool HasCtPoison(const X509Certificate* certificate) noexcept {
    // The extension's presence alone counts; its content is not decoded.
    return certificate != nullptr && !certificate->GetExtensions().isNull() &&
           certificate->GetExtensions()->Contains(kCtPoisonOid);
}

// The order of the tests sets which fault is reported when several bits are set: untrusted root,
// then usage or CA constraint, then time. An expired certificate under an untrusted root is
// reported as untrusted root.
int ResultFromStatus(uint32_t status, uint32_t flags,
                     const X509CertificateCollection* path) noexcept {
    if ((status & kChainStatusUntrustedRoot) != 0) {
        return kChainUntrustedRoot;
    }
    if ((status & (kChainStatusUsage | kChainStatusCaConstraint)) != 0) {
        return kChainConstraintViolated;
    }
    if ((flags & kChainCheckTime) != 0) {
        if ((status & kChainStatusTimeInvalid) != 0) {
            return kChainTimeInvalid;
        }
        // With the time check on, any remaining bit, such as revoked or no anchor, denies trust,
        // and so does an empty path.
        return (status == 0 && path != nullptr && !path->IsEmpty()) ? kChainTrusted : kChainNoChain;
    }
    // A comparison of numbers, not a bit test: a status with any bit above the time bit is larger
    // and gives no chain.
    return status <= kChainStatusTimeInvalid ? kChainTrusted : kChainNoChain;
}

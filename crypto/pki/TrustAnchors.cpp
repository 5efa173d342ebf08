/*
 * Holds the compiled-in anchor table and an atomic pointer that overrides it while it is not null;
 * readers get a reference to whichever applies, never a copy.
 */
#include "crypto/pki/TrustAnchors.h"

#include <atomic>

namespace {

#include "crypto/pki/BuiltinTrustAnchors.inc"

// The attribute count in the table below is written by hand and must change with this array.
constexpr NameAttributePair kBuiltinMakerSubjectPairs[] = {
    {L"CN", L"Norvs Placeholder Update Service"},
    {L"O", L"Norvs"},
    {L"C", L"DE"},
};

// Filled by position, so the order must follow the struct. A public root left out would become an
// empty blob, which `AddCertificates` refuses, and stores with public roots could not be created.
constexpr TrustAnchorTable kBuiltinTrustAnchors = {
    {kBuiltinMakerRootA, sizeof kBuiltinMakerRootA},
    {kBuiltinMakerRootB, sizeof kBuiltinMakerRootB},
    {
        {kBuiltinPublicRoot1, sizeof kBuiltinPublicRoot1},
        {kBuiltinPublicRoot2, sizeof kBuiltinPublicRoot2},
        {kBuiltinPublicRoot3, sizeof kBuiltinPublicRoot3},
        {kBuiltinPublicRoot4, sizeof kBuiltinPublicRoot4},
        {kBuiltinPublicRoot5, sizeof kBuiltinPublicRoot5},
        {kBuiltinPublicRoot6, sizeof kBuiltinPublicRoot6},
        {kBuiltinPublicRoot7, sizeof kBuiltinPublicRoot7},
        {kBuiltinPublicRoot8, sizeof kBuiltinPublicRoot8},
    },
    {3, kBuiltinMakerSubjectPairs},
};

std::atomic<const TrustAnchorTable*> installedTrustAnchors{nullptr};

}  // namespace

const TrustAnchorTable& GetTrustAnchorTable() noexcept {
    // Pairs with the release store in `SetTrustAnchorTable`, so a reader that sees the new pointer
    // also sees the contents written before it was installed.
    const TrustAnchorTable* installed = installedTrustAnchors.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : kBuiltinTrustAnchors;
}

void SetTrustAnchorTable(const TrustAnchorTable* table) noexcept {
    installedTrustAnchors.store(table, std::memory_order_release);
}

/*
 * Keeps shared certificates in one growing array and looks them up by encoding, by serial and
 * issuer, or by position. Appends and resizes set the unsorted flag before they touch the array,
 * and `FindEqual` trusts that flag when it chooses between a scan and a binary search. Adding many
 * certificates with `unique` therefore scans the list once for each of them, while a list that is
 * filled first and then sorted answers later searches by halves.
 */
#include "crypto/pki/X509CertificateCollection.h"

#include <algorithm>

namespace {

// The sorted order, with null elements (left by a resize) before every certificate.
bool encodingBefore(const CountedPtr<X509Certificate>& first,
                    const CountedPtr<X509Certificate>& second) noexcept {
    // Two nulls compare as equal (false both ways), which keeps this the strict ordering that
    // `std::sort` requires.
    if (first.isNull() || second.isNull()) {
        return first.isNull() && !second.isNull();
    }
    return X509Certificate::CompareEncoding(first.get(), second.get()) < 0;
}

}  // namespace

X509CertificateCollection::X509CertificateCollection(
    const X509CertificateCollection& other) noexcept
    : unsorted_(other.unsorted_) {
    // The answer is dropped because a constructor cannot report it; a caller that must know
    // compares the counts.
    AddRange(&other, false);
}

bool X509CertificateCollection::AddCertificate(const CountedPtr<X509Certificate>& certificate,
                                               int64_t* index, bool unique) noexcept {
    if (certificate.isNull()) {
        return false;
    }
    if (unique && FindEqual(certificate.get())) {
        return true;
    }
    // Set even if the append then fails: a scan finds elements in whatever order they stand, a
    // binary search does not.
    unsorted_ = 1;
    const int64_t position = elements_.size();
    if (!elements_.add(certificate)) {
        if (index != nullptr) {
            *index = -1;
        }
        return false;
    }
    if (index != nullptr) {
        *index = position;
    }
    return true;
}

bool X509CertificateCollection::AddRange(const X509CertificateCollection* other,
                                         bool unique) noexcept {
    if (other == nullptr) {
        return false;
    }
    unsorted_ = 1;
    // Counted first: adding a collection to itself appends each old element once.
    const int64_t count = other->Count();
    for (int64_t i = 0; i < count; ++i) {
        // A counted copy, not a reference: when `other` is this collection, the append below may
        // move the array's storage.
        const CountedPtr<X509Certificate> element = other->elements_[i];
        if (element.isNull()) {
            continue;
        }
        if (unique && FindEqual(element.get())) {
            continue;
        }
        if (!elements_.add(element)) {
            return false;
        }
    }
    return true;
}

CountedPtr<X509Certificate> X509CertificateCollection::FindEqual(
    const X509Certificate* certificate) const noexcept {
    if (certificate == nullptr) {
        return {};
    }
    if (unsorted_ != 0) {
        for (const CountedPtr<X509Certificate>& element : elements_) {
            if (!element.isNull() &&
                X509Certificate::CompareEncoding(element.get(), certificate) == 0) {
                return element;
            }
        }
        return {};
    }
    int64_t low = 0;
    int64_t high = elements_.size();
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        const CountedPtr<X509Certificate>& element = elements_[middle];
        // A null counts as smaller than the certificate sought, matching the sort that puts nulls
        // first. With two nulls and three certificates, the first probe is index 2; a null at
        // index 1 would send the search right.
        const int32_t order =
            element.isNull() ? -1 : X509Certificate::CompareEncoding(element.get(), certificate);
        if (order == 0) {
            return element;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return {};
}

bool X509CertificateCollection::ContainsSerialAndIssuer(
    X509Certificate* certificate) const noexcept {
    if (certificate == nullptr) {
        return false;
    }
    for (const CountedPtr<X509Certificate>& element : elements_) {
        if (!element.isNull() && element->HasSameSerialAndIssuer(certificate)) {
            return true;
        }
    }
    return false;
}

CountedPtr<X509Certificate> X509CertificateCollection::GetAt(int64_t index) const noexcept {
    if (index < 0 || index >= elements_.size()) {
        return {};
    }
    return elements_[index];
}

void X509CertificateCollection::Clear() noexcept {
    // An empty array is in order whatever the flag says, so the flag need not change.
    elements_.setSize(0);
}

bool X509CertificateCollection::Resize(int64_t size, int64_t growBy) noexcept {
    unsorted_ = 1;
    return elements_.setSize(size, growBy);
}

void X509CertificateCollection::SortByEncoding() noexcept {
    std::sort(elements_.begin(), elements_.end(), encodingBefore);
    unsorted_ = 0;
}

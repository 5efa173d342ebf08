#pragma once
// `X509CertificateCollection`: an ordered list of shared certificates (the roots and sources of
// a trust store, the extra certificates and path of a chain, the certificates of a signed
// message or trust list).
//
// The collection is either sorted (its elements in `X509Certificate::CompareEncoding` order:
// encoding length, then bytes), when `FindEqual` searches by halves, or unsorted, in the order
// of insertion, when it scans. A new collection is sorted; every append or resize makes it
// unsorted, and only `SortByEncoding` makes it sorted again.
//
// Held in `RefCountObj` holders and shared through `CountedPtr`; the collection itself belongs
// to one thread at a time (a trust store shares its collections read-only once they are made).
// Nothing throws.

#include <cstdint>

#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pki/X509Certificate.h"

class X509CertificateCollection {
public:
    X509CertificateCollection() noexcept = default;
    // The other's sorted state, then its elements appended (which leaves the copy unsorted).
    // The copy holds fewer elements when memory ran out.
    X509CertificateCollection(const X509CertificateCollection& other) noexcept;
    X509CertificateCollection& operator=(const X509CertificateCollection&) = delete;

    // Appends `certificate`; with `unique` an equal certificate already present answers true
    // and adds nothing (`index` untouched). Otherwise `index` gets the new element's position,
    // or -1 when the array cannot grow (false). False for a null certificate.
    bool AddCertificate(const CountedPtr<X509Certificate>& certificate, int64_t* index,
                        bool unique) noexcept;
    // Appends `other`'s elements in order, skipping with `unique` those already present. False
    // for null, or at the first append that fails.
    bool AddRange(const X509CertificateCollection* other, bool unique) noexcept;

    // The element whose encoding equals `certificate`'s, or null.
    CountedPtr<X509Certificate> FindEqual(const X509Certificate* certificate) const noexcept;
    // Some element has `certificate`'s serial bytes and issuer encoding (a loop in a chain).
    bool ContainsSerialAndIssuer(X509Certificate* certificate) const noexcept;

    // A copy of the element at `index`; null outside the collection.
    CountedPtr<X509Certificate> GetAt(int64_t index) const noexcept;
    int64_t Count() const noexcept { return elements_.size(); }
    bool IsEmpty() const noexcept { return elements_.isEmpty(); }
    bool IsSorted() const noexcept { return unsorted_ == 0; }

    // Releases every element and the storage; the sorted state stays.
    void Clear() noexcept;
    // The array's size rule (CArrayNoThrow.h) with `growBy` (-1 keeps the step); new elements
    // are null. Makes the collection unsorted.
    bool Resize(int64_t size, int64_t growBy) noexcept;
    // Sorts by encoding (null elements first) and marks the collection sorted.
    void SortByEncoding() noexcept;

private:
    CArrayNoThrow<CountedPtr<X509Certificate>> elements_;
    uint8_t unsorted_ = 0;
};

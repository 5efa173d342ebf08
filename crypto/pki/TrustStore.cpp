/*
 * Keeps the certificates that chains are anchored on: a trusted collection, a second one for
 * marked roots, and a general one that joins the trusted roots with the certificates of an
 * optional source. The general collection is loaded on first use and cached until it is dropped;
 * the same load gathers the source's revocation lists. `mutex_` guards the general collection and
 * those lists. The other two are read without it, so they must be filled before threads share the
 * store.
 */
#include "crypto/pki/TrustStore.h"

#include "crypto/pki/CertStoreInterface.h"
#include "crypto/pki/X509Certificate.h"
#include "crypto/pki/X509Extension.h"
#include "legacy/platform/OsLocks.h"

namespace {

// The general collection grows in steps of this many elements while it is loaded.
constexpr int64_t kGeneralCollectionGrowth = 200;

// The certificate of `length` DER bytes, read from a private copy of them.
CountedPtr<X509Certificate> certificateOfDer(const unsigned char* der, size_t length) noexcept {
    // The upper bound keeps the cast to a signed length below from turning negative.
    if (der == nullptr || length == 0 || length > static_cast<size_t>(INT64_MAX)) {
        return {};
    }
    ByteArray bytes;
    if (!bytes.assignBytes(static_cast<int64_t>(length), der)) {
        return {};
    }
    return CreateCertificate(bytes);
}

}  // namespace

TrustStore::TrustStore() noexcept : mutex_(OsMutexCreate()) {}

TrustStore::~TrustStore() {
    if (source_ != nullptr) {
        // The callback carries a pointer to this store, so it is removed before the source is
        // closed and the store's memory goes away.
        source_->SetCallback(kCertStoreCallbackChanged, nullptr, nullptr);
        source_->Close();
    }
    OsMutexDestroy(mutex_);
}

// Only swaps the pointer: the former source is neither closed nor unhooked. `CreateTrustStore`
// uses this to let go of the caller's source before it deletes a failed store.
bool TrustStore::SetCertStore(CertStoreInterface* source) noexcept {
    source_ = source;
    return true;
}

bool TrustStore::UsesCertSource(uint32_t flags) const noexcept {
    return (flags & 0x4) != 0 || source_ != nullptr;
}

// Replaces a collection rather than extending it. The new one is built aside and moved in only
// when every blob has been read, so one bad blob leaves the old collection as it was. A count of 0
// resets the collection to null.
bool TrustStore::AddCertificates(const DerBlob* blobs, size_t count, int32_t index) noexcept {
    if (index != 0 && index != 1) {
        return false;
    }
    CountedPtr<X509CertificateCollection>& target = index == 0 ? roots_ : second_;
    if (count == 0) {
        target.reset();
        return true;
    }
    if (blobs == nullptr) {
        return false;
    }
    CountedPtr<X509CertificateCollection> filled = RefCountObj<X509CertificateCollection>::create();
    if (!filled) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const CountedPtr<X509Certificate> certificate =
            certificateOfDer(blobs[i].der, blobs[i].length);
        if (!certificate || !filled->AddCertificate(certificate, nullptr, false)) {
            return false;
        }
    }
    target = std::move(filled);
    return true;
}

// Leaves an empty collection, not a null one as `AddCertificates` does for a count of 0.
bool TrustStore::ClearKind1Collection() noexcept {
    roots_ = RefCountObj<X509CertificateCollection>::create();
    return !roots_.isNull();
}

// Any kind other than the two named ones means the general collection. A failed load leaves the
// cache null, so the next call tries again.
CountedPtr<X509CertificateCollection> TrustStore::GetCollection(int32_t kind) noexcept {
    if (kind == kTrustCollectionSecond) {
        return second_;
    }
    if (kind == kTrustCollectionRoots) {
        return roots_;
    }
    OsMutexLock(mutex_);
    if (general_.isNull()) {
        general_ = LoadGeneralCollection();
    }
    // The reference is taken under the lock: a drop on another thread then releases only the
    // store's own reference, and the caller's collection stays alive.
    CountedPtr<X509CertificateCollection> general = general_;
    OsMutexUnlock(mutex_);
    return general;
}

bool TrustStore::ContainsCertificate(const X509Certificate* certificate, int32_t kind) noexcept {
    return !FindCertificate(certificate, kind).isNull();
}

CountedPtr<X509Certificate> TrustStore::FindCertificate(const X509Certificate* certificate,
                                                        int32_t kind) noexcept {
    if (certificate == nullptr) {
        return {};
    }
    const CountedPtr<X509CertificateCollection> collection = GetCollection(kind);
    if (collection.isNull()) {
        return {};
    }
    return collection->FindEqual(certificate);
}

bool TrustStore::IsRevoked(X509Certificate* certificate, uintptr_t* value) noexcept {
    if (certificate == nullptr) {
        return false;
    }
    // A load on another thread may be growing the lists (and moving their array) meanwhile.
    OsMutexLock(mutex_);
    // The source's lists come with the general collection's load; a chain built on another
    // collection must not search them before they were gathered.
    if (source_ != nullptr && general_.isNull()) {
        general_ = LoadGeneralCollection();
    }
    const bool revoked = FindRevocation(crls_, certificate->GetIssuer().getEncoded(),
                                        certificate->GetSerial(), value);
    OsMutexUnlock(mutex_);
    return revoked;
}

// The next request for the general collection loads it again, revocation lists included;
// collections already handed out are not affected.
void TrustStore::DropGeneralCollection() noexcept {
    OsMutexLock(mutex_);
    general_.reset();
    OsMutexUnlock(mutex_);
}

int TrustStore::DropGeneralCollectionCallback(void* store, void*) noexcept {
    if (store != nullptr) {
        static_cast<TrustStore*>(store)->DropGeneralCollection();
    }
    return 0;
}

// A collection set here counts as loaded, so neither `GetCollection` nor `IsRevoked` goes to the
// source until it is dropped. Null has the effect of a drop.
void TrustStore::SetGeneralCollection(
    const CountedPtr<X509CertificateCollection>& collection) noexcept {
    OsMutexLock(mutex_);
    general_ = collection;
    OsMutexUnlock(mutex_);
}

// The pointer to the source is kept, so a later load may open it again.
bool TrustStore::DetachCertStore() noexcept {
    if (source_ == nullptr) {
        return true;
    }
    source_->SetCallback(kCertStoreCallbackChanged, nullptr, nullptr);
    return source_->Close();
}

void TrustStore::Lock() noexcept {
    OsMutexLock(mutex_);
}

void TrustStore::Unlock() noexcept {
    OsMutexUnlock(mutex_);
}

// Both callers hold `mutex_`, which this method relies on while it rewrites `crls_`. Null means
// failure and must not be taken for an empty collection.
CountedPtr<X509CertificateCollection> TrustStore::LoadGeneralCollection() noexcept {
    CountedPtr<X509CertificateCollection> collection =
        RefCountObj<X509CertificateCollection>::create();
    if (!collection || !collection->Resize(0, kGeneralCollectionGrowth)) {
        return {};
    }
    if (roots_ && !collection->AddRange(roots_.get(), false)) {
        return {};
    }
    // Without a source the general collection is just the sorted trusted roots, and the revocation
    // lists are not touched.
    if (source_ == nullptr) {
        collection->SortByEncoding();
        return collection;
    }

    // A source that already has certificates is used as it is; only one without any is opened.
    if (!source_->HasCertificates() && !source_->Open()) {
        return {};
    }
    // Remembers whether this load set the callback. Only then does the end of the load remove it
    // and close the source; a callback that was there before stays, and the source stays open.
    int registered = 0;
    CertStoreCallback existing = nullptr;
    if (!source_->GetCallback(kCertStoreCallbackChanged, &existing) || existing == nullptr) {
        registered = source_->SetCallback(kCertStoreCallbackChanged,
                                          &TrustStore::DropGeneralCollectionCallback, this);
    }

    // The enumeration runs to its end even after a failure, so that the source frees its
    // last record.
    bool complete = true;
    for (CertificateContext* context = source_->EnumCertificates(nullptr); context != nullptr;
         context = source_->EnumCertificates(context)) {
        CountedPtr<X509Certificate> certificate =
            certificateOfDer(context->der, context->derLength);
        // A record that cannot be read as a certificate is skipped without failing the load,
        // unlike the two failures below, which spoil the whole result.
        if (!certificate) {
            continue;
        }
        // An extension that the source supplies for a record is set as the certificate's extended
        // key usage, before the certificate joins the collection.
        const CountedPtr<X509Extension> extension = source_->GetCertificateExtension(context);
        if (extension && !certificate->SetExtendedKeyUsage(extension)) {
            complete = false;
            continue;
        }
        if (!collection->AddCertificate(certificate, nullptr, false)) {
            complete = false;
        }
    }
    collection->SortByEncoding();

    // The lists are the source's as of this load: a reload replaces them rather than adding
    // every list once more, which grew the store and every search with each change of the
    // source.
    crls_.Empty();
    for (CrlContext* context = source_->EnumCrls(nullptr); context != nullptr;
         context = source_->EnumCrls(context)) {
        AddCrl(crls_, context->source);
    }

    // Done only after both enumerations, which need the source open, and before the check for
    // completeness, so that a failed load cleans up as well.
    if (registered != 0) {
        source_->SetCallback(kCertStoreCallbackChanged, nullptr, nullptr);
        source_->Close();
    }
    // A partial collection is never cached: the caller stores null and the next request repeats
    // the load. The revocation lists gathered above are kept even so.
    if (!complete) {
        return {};
    }
    return collection;
}

#include "certificates/TrustedCertificateStore.h"

#include <openssl/err.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "certificates/DirectoryStoreProvider.h"
#include "certificates/MacOSKeychainCertsProvider.h"

TrustedCertificateStore::TrustedCertificateStore() = default;

TrustedCertificateStore::TrustedCertificateStore(const std::string& caDirectory,
                                                 IReporting* reporting) {
    addProvider(createMacOSKeychainCertsProvider());
    if (!caDirectory.empty()) {
        addProvider(std::make_unique<DirectoryStoreProvider>(caDirectory));
    }
    reload(reporting);
}

TrustedCertificateStore::TrustedCertificateStore(const std::string& caDirectory)
    : TrustedCertificateStore(caDirectory, nullptr) {}

TrustedCertificateStore::~TrustedCertificateStore() {
    store_.reset();
    while (!providers_.empty()) {
        providers_.pop_back();
    }
}

void TrustedCertificateStore::addProvider(std::unique_ptr<ICertsProvider> provider) {
    providers_.push_back(std::move(provider));
}

void TrustedCertificateStore::reload(IReporting* reporting) {
    if (reporting == nullptr) {
        reporting = dummyReporting();
    }
    store_.reset(X509_STORE_new());
    for (const auto& provider : providers_) {
        provider->open(reporting);
        while (certificates::X509Ptr certificate = provider->nextCertificate(reporting)) {
            // A certificate already in the store (the same root from two providers) is no
            // error worth keeping on the thread's queue.
            if (X509_STORE_add_cert(store_.get(), certificate.get()) != 1) {
                ERR_clear_error();
            }
        }
    }
}

X509_STORE* TrustedCertificateStore::nativeStore() const {
    return store_.get();
}

void TrustedCertificateStore::attachTo(SSL_CTX* context) {
    // Without a store (given away before) there is nothing to install; setting none would
    // free the store the context already has.
    if (store_) {
        SSL_CTX_set_cert_store(context, store_.release());
    }
}

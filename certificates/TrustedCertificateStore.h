#pragma once
// The CA certificates one TLS connection (or one chain verification) trusts, gathered from
// certificate providers into one OpenSSL X509 store: the system roots first, then the
// certificate files of a configured folder.
//
// Missing folders, unreadable files and keychain errors only mean fewer trusted roots; the
// providers report them to the sink. Built, used and destroyed by one thread.

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "certificates/ICertsProvider.h"

class TrustedCertificateStore {
public:
    // No providers and no store.
    TrustedCertificateStore();
    // The keychain provider, then (for a non-empty `caDirectory`) that folder's; reloaded.
    TrustedCertificateStore(const std::string& caDirectory, IReporting* reporting);
    explicit TrustedCertificateStore(const std::string& caDirectory);
    // Frees the store (when still held), then the providers, the last added first.
    ~TrustedCertificateStore();
    TrustedCertificateStore(const TrustedCertificateStore&) = delete;
    TrustedCertificateStore& operator=(const TrustedCertificateStore&) = delete;

    // Takes effect at the next reload.
    void addProvider(std::unique_ptr<ICertsProvider> provider);
    // A new store from every provider in order; null for a sink that drops everything.
    void reload(IReporting* reporting = nullptr);
    // The store held, or null; it stays owned by this object.
    X509_STORE* nativeStore() const;
    // Gives the store to the context, which frees the store it had; this object then holds
    // none until the next reload.
    void attachTo(SSL_CTX* context);

private:
    std::vector<std::unique_ptr<ICertsProvider>> providers_;
    certificates::X509StorePtr store_;
};

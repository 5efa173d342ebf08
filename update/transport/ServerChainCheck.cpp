#include "update/transport/ServerChainCheck.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "certificates/MacSslImplementation.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/CTLCertStoreImpl.h"
#include "crypto/pki/NetworkCredential.h"
#include "crypto/pki/PeerVerification.h"
#include "crypto/pki/UserAgentProvider.h"
#include "update/engine/UpdaterSettings.h"
#include "update/transport/CHttpTransport.h"

namespace {

// The settings block holds its texts in fixed fields that need not end in a terminator.
template <std::size_t N>
std::string settingsText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The stores of one check, freed in the order that keeps no pointer dangling: store B points
// to the trust-list store, which points to store A.
struct ServerCheckStores {
    TrustStore* verifying = nullptr;
    std::unique_ptr<CTLCertStoreImpl> trustLists;
    TrustStore* trusted = nullptr;

    ServerCheckStores() = default;
    ServerCheckStores(const ServerCheckStores&) = delete;
    ServerCheckStores& operator=(const ServerCheckStores&) = delete;
    ~ServerCheckStores() {
        FreeTrustStore(trusted);
        trustLists.reset();
        FreeTrustStore(verifying);
    }
};

}  // namespace

std::int32_t UpdaterVerifySignature(CHttpTransport* transport, const void* chain,
                                    std::uint32_t length, std::uint32_t* status) {
    if (transport == nullptr || chain == nullptr || length == 0) {
        return kServerCheckNothingToCheck;
    }
    const CountedPtr<NetworkCredential> serverCredential = RefCountObj<NetworkCredential>::create();
    const CountedPtr<NetworkCredential> proxyCredential = RefCountObj<NetworkCredential>::create();
    const CountedPtr<HttpProxySettings> proxy = RefCountObj<HttpProxySettings>::create();
    if (serverCredential.get() == nullptr || proxyCredential.get() == nullptr ||
        proxy.get() == nullptr) {
        return kServerCheckNoMemory;
    }

    // The trust lists come the way the update files do: through the request's proxy, with
    // its credentials, and straight to the service when the settings allow it.
    const UPDATER_SETTINGS* settings = transport->CurrentSettings();
    if (settings != nullptr && settings->useProxy != 0) {
        const std::string user = settingsText(settings->proxyUserName);
        if (!user.empty() &&
            !proxyCredential->Set(user.c_str(), settingsText(settings->proxyPassword).c_str())) {
            return kServerCheckNoMemory;
        }
        const std::string host = settingsText(settings->proxyHost);
        if (!host.empty() &&
            !proxy->Set(host.c_str(), static_cast<std::int32_t>(settings->proxyPort))) {
            return kServerCheckNoMemory;
        }
    }
    if (!proxy->SetCredentials(proxyCredential.get())) {
        return kServerCheckNoMemory;
    }
    proxy->SetFlags(settings != nullptr && settings->retryWithoutProxy != 0 ? 1 : 0);

    if (transport->CertificateFolder()[0] == '\0') {
        return kServerCheckNothingToCheck;
    }

    Authenticode::ForwardingUserAgentProvider userAgent(transport->UserAgent().c_str());
    Authenticode::HttpClient client(&userAgent);
    client.SetCredentials(serverCredential.get());
    client.SetProxy(proxy.get());

    const std::int64_t now = std::time(nullptr);
    ServerCheckStores stores;
    stores.verifying = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, &client);
    stores.trustLists.reset(new (std::nothrow) CTLCertStoreImpl());
    if (stores.verifying == nullptr || stores.trustLists == nullptr ||
        !stores.trustLists->Init(transport->PkiBaseUrl(), transport->CertificateFolder(),
                                 stores.verifying, now, kServerCheckChainFlags)) {
        return kServerCheckNoMemory;
    }
    stores.trusted = CreateTrustStore(stores.trustLists.get(), 0, kTrustStoreMakerRoots, nullptr);
    if (stores.trusted == nullptr) {
        return kServerCheckNoMemory;
    }
    return VerifySignedData(stores.trusted, static_cast<const unsigned char*>(chain), length, now,
                            kServerCheckChainFlags, nullptr, status, transport->ServerHostName());
}

std::int32_t CHttpTransport::VerifyServerChain(const void* chain, std::uint32_t length,
                                               void* context, std::uint32_t* status) {
    if (chain == nullptr || length == 0 || context == nullptr) {
        return kServerCheckNothingToCheck;
    }
    if (status != nullptr) {
        *status = kServerCheckStatusUnchecked;
    }
    auto* transport = static_cast<CHttpTransport*>(context);
    if (transport->ServerHostName()[0] == '\0') {
        return kServerCheckNothingToCheck;
    }
    if (UpdaterVerifySignature(transport, chain, length, status) == 0) {
        return 0;
    }
    // A chain the trust lists do not vouch for may still be one the system trusts.
    return MacSslImplementation::VerifyCertChainMacImpl(
        chain, length, kServerCheckPlatformFlags, transport->ServerHostName(), status, nullptr);
}

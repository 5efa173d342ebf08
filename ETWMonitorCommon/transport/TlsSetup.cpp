#include "ETWMonitorCommon/transport/TlsSetup.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/transport/SecurityNotificationHandler.h"
#include "certificates/AgentCertificate.h"
#include "certificates/CertificateTexts.h"

namespace utils {

OpenSslProviderHandlerError::OpenSslProviderHandlerError(const std::string& cause)
    : std::runtime_error(fmt::format("OpenSslProviderHandler: {}", cause)) {}

}  // namespace utils

void loadOpenSslConfiguration() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        throw utils::OpenSslProviderHandlerError("Failed to load openssl configuration");
    }
    // A provider that cannot be loaded shows later, when an operation needs it.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
}

namespace {

struct SecurityLevelName {
    const wchar_t* name;
    int value;
};

// "DefaultLevel" is missing on purpose: it keeps the library's default, as an absent setting.
constexpr std::array<SecurityLevelName, 9> kSecurityLevelNames{{
    {L"Level0", 0},
    {L"Level1", 1},
    {L"Level2", 2},
    {L"Level3", 3},
    {L"Level4", 4},
    {L"Level5", 5},
    {L"Level1WithSha1", 1025},
    {L"0.5", 1025},
    {L"Level2WithSha1", 1026},
}};

bool equalsIgnoringAsciiCase(const std::wstring& a, const wchar_t* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        wchar_t x = a[i];
        wchar_t y = b[i];
        x = (x >= L'A' && x <= L'Z') ? x - L'A' + L'a' : x;
        y = (y >= L'A' && y <= L'Z') ? y - L'A' + L'a' : y;
        if (x != y) {
            return false;
        }
    }
    return i == a.size() && b[i] == L'\0';
}

struct Sha1AllowanceEntry {
    int (*previousCallback)(const SSL*, const SSL_CTX*, int, int, int, void*, void*) = nullptr;
    IReporting* reporting = nullptr;
    void* previousData = nullptr;
};

std::mutex& sha1RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Entries are never removed: a context may still call back through its entry while another
// thread registers a new one, and std::map keeps every entry at its address.
std::map<const SSL_CTX*, Sha1AllowanceEntry>& sha1Registry() {
    static auto* registry = new std::map<const SSL_CTX*, Sha1AllowanceEntry>();
    return *registry;
}

bool isSha1SignatureNid(int nid) {
    switch (nid) {
        case NID_sha1:
        case NID_sha1WithRSAEncryption:
        case NID_dsaWithSHA1_2:
        case NID_dsaWithSHA1:
        case NID_sha1WithRSA:
            return true;
        default:
            return false;
    }
}

// The one warning a SHA-1 signature in an accepted chain gives, in the log and to the user.
void reportSha1Signature(IReporting* reporting, X509* certificate) {
    const std::string name = getCertificateCommonName(certificate).value_or("<failed fetch>");
    logFormatted(
        reporting, ReportingLevelInfo,
        "Warning use of of weak Signature Algorithm in Certificate: '{}' with thumbprint {}", name,
        getCertificateFingerprint(certificate).value_or("<failed fetch>"));
    securityNotificationHandler()->onSha1SignatureAlgorithmUsed(name);
}

int sha1SignatureSecurityCallback(const SSL* ssl, const SSL_CTX* context, int operation, int bits,
                                  int nid, void* other, void* data) {
    const auto* entry = static_cast<const Sha1AllowanceEntry*>(data);
    if (entry->previousCallback != nullptr) {
        const int answer =
            entry->previousCallback(ssl, context, operation, bits, nid, other, entry->previousData);
        if (answer != 0) {
            return answer;
        }
    }
    if ((operation & ~SSL_SECOP_PEER) != SSL_SECOP_CA_MD || other == nullptr) {
        return 0;
    }
    auto* certificate = static_cast<X509*>(other);
    if (!isSha1SignatureNid(X509_get_signature_nid(certificate))) {
        return 0;
    }
    reportSha1Signature(entry->reporting, certificate);
    return 1;
}

// The chain verification refuses digests below the security level before any callback is
// asked. With the allowance the chain is verified without that rule, then each signature not
// on a self-signed certificate is held to the level here: SHA-1 passes with its warning, any
// other weak digest is refused as the library would.
int verifyChainWithSha1Allowance(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int level = ssl != nullptr ? SSL_get_security_level(ssl) : 0;
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(store), 0);
    if (X509_verify_cert(store) != 1) {
        return 0;
    }
    static constexpr std::array<int, 5> kMinimumBits{80, 112, 128, 192, 256};
    const int minimum =
        level <= 0 ? 0 : kMinimumBits[static_cast<std::size_t>(std::min(level, 5) - 1)];
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        int bits = -1;
        if ((X509_get_extension_flags(certificate) & EXFLAG_SS) != 0 ||
            (X509_get_signature_info(certificate, nullptr, nullptr, &bits, nullptr) == 1 &&
             bits >= minimum)) {
            continue;
        }
        const auto* entry = static_cast<const Sha1AllowanceEntry*>(
            SSL_CTX_get0_security_ex_data(SSL_get_SSL_CTX(ssl)));
        if (entry == nullptr || !isSha1SignatureNid(X509_get_signature_nid(certificate))) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_CA_MD_TOO_WEAK);
            X509_STORE_CTX_set_current_cert(store, certificate);
            return 0;
        }
        reportSha1Signature(entry->reporting, certificate);
    }
    return 1;
}

}  // namespace

std::optional<int> parseOpenSslSecurityLevel(const std::wstring& text) {
    for (const auto& entry : kSecurityLevelNames) {
        if (equalsIgnoringAsciiCase(text, entry.name)) {
            return entry.value;
        }
    }
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<int>(c - L'0');
    }
    return value;
}

std::optional<int> readOpenSslSecurityLevel(const ConfigurationManager& config) {
    return parseOpenSslSecurityLevel(config.getString(L"Common.OpenSslSecurityLevel", L""));
}

void configureSslSecurityLevel(SSL_CTX* context, const ConfigurationManager& config) {
    if (const auto value = readOpenSslSecurityLevel(config)) {
        applySslSecurityLevel(context, *value, config.getReporting());
    }
}

void applySslSecurityLevel(SSL_CTX* context, int value, IReporting* reporting) {
    SSL_CTX_set_security_level(context, value & kSslSecurityLevelMask);
    if ((value & kSslSha1Allowance) != 0) {
        std::lock_guard lock(sha1RegistryMutex());
        Sha1AllowanceEntry& entry = sha1Registry()[context];
        const auto previous = SSL_CTX_get_security_callback(context);
        // A context configured twice keeps the library's callback underneath, never itself.
        if (previous != &sha1SignatureSecurityCallback) {
            entry.previousCallback = previous;
            entry.previousData = SSL_CTX_get0_security_ex_data(context);
        }
        entry.reporting = reporting != nullptr ? reporting : dummyReporting();
        SSL_CTX_set0_security_ex_data(context, &entry);
        SSL_CTX_set_security_callback(context, &sha1SignatureSecurityCallback);
        SSL_CTX_set_cert_verify_callback(context, &verifyChainWithSha1Allowance, nullptr);
    }
    if (value == 0) {
        securityNotificationHandler()->onSecurityLevelZero();
    }
}

namespace utils {

bool isIpAddressLiteral(const std::string& host) {
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

namespace {

bool hasAlternativeNames(X509* certificate) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        found = found || type == GEN_DNS || type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace

bool certificateMatchesHost(X509* certificate, const std::string& host) {
    if (certificate == nullptr || host.empty()) {
        return false;
    }
    if (isIpAddressLiteral(host)) {
        if (X509_check_ip_asc(certificate, host.c_str(), 0) == 1) {
            return true;
        }
        // Only a certificate without alternative names may name an address as its CN.
        return !hasAlternativeNames(certificate) &&
               getLastCommonName(certificate).value_or(std::string()) == host;
    }
    return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
}

Rfc2818Wrapper::Rfc2818Wrapper(IReporting* reporting, std::string host)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()), host_(std::move(host)) {}

bool Rfc2818Wrapper::operator()(bool preverified, X509_STORE_CTX* context) const {
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (!preverified) {
        logFormatted(reporting_, ReportingLevelError,
                     "Preverification of certificate for \"{}\" with Subject Name \"{}\", at "
                     "position {} from bottom of chain, has failed - {}",
                     host_, getCertificateSubject(certificate).value_or(std::string()),
                     X509_STORE_CTX_get_error_depth(context) + 1,
                     X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context)) {
            if (reporting_->isEnabled(ReportingLevelDebug)) {
                logFormatted(reporting_, ReportingLevelDebug, "Certificate chain ({})\n{}", host_,
                             certificateChainToPem(chain));
            }
        }
        return false;
    }
    if (X509_STORE_CTX_get_error_depth(context) > 0) {
        return true;
    }
    if (certificateMatchesHost(certificate, host_)) {
        return true;
    }
    logFormatted(reporting_, ReportingLevelError,
                 "Provided hostname \"{}\" does not match any of Alternative Names \"{}\" or "
                 "Common Name \"{}\" in certificate",
                 host_, getSubjectAltNames(certificate).value_or(std::string()),
                 getCertificateCommonName(certificate).value_or(std::string()));
    return false;
}

}  // namespace utils

/*
 * Turns PKCS#12 bundles, read from configuration, memory or a file, into OpenSSL objects, PEM
 * text, DER bytes or yes/no answers about them. Bytes are first decoded into a PKCS12 structure,
 * which a password then opens into a private key, a certificate and, on request, the remaining
 * certificates. OpenSSL failures mostly surface as exceptions through throwSslErrorIf, while the
 * checks that answer with a bool clear the thread's error queue, so that an expected negative
 * leaves nothing behind for a later call. Objects obtained from OpenSSL are handed to owning
 * pointers, and the PEM writers collect their output in memory BIOs.
 */
#include "certificates/AgentCertificate.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ErrorUtils.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PathOrInlineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "certificates/CertificateTexts.h"
#include "certificates/ICertsProvider.h"
#include "certificates/QuotedPath.h"
#include "certificates/TrustedCertificateStore.h"

using certificates::BioPtr;
using certificates::EvpPkeyPtr;
using certificates::Pkcs12Ptr;
using certificates::X509Ptr;
using certificates::X509StackPtr;

namespace {

// Bundles exported by older tools protect their parts with RC2 or 3DES, which OpenSSL 3 keeps
// in its legacy provider. Loading it makes those ciphers available besides the default ones
// (loading any provider by hand stops the default one from loading by itself).
void enableLegacyPkcs12Ciphers() {
    // Bundles can be read from several threads, and providers are process-wide, so the loading is
    // done once and other callers wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        // Held for the life of the process, as the ciphers are needed until its end.
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* standard =
            legacy != nullptr ? OSSL_PROVIDER_load(nullptr, "default") : nullptr;
        (void)standard;
        // A provider that cannot be loaded leaves entries in the error queue, which a later,
        // unrelated failure on this thread could otherwise report as its own.
        ERR_clear_error();
    });
}

Pkcs12Ptr readPkcs12(BIO* bio) {
    // Decoding the outer structure needs no password. The ciphers matter to the callers, which
    // open the result with PKCS12_parse or check its MAC afterwards.
    enableLegacyPkcs12Ciphers();
    Pkcs12Ptr pkcs12(d2i_PKCS12_bio(bio, nullptr));
    utils::throwSslErrorIf(!pkcs12);
    return pkcs12;
}

Pkcs12Ptr readPkcs12File(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    utils::throwSslErrorIf(!bio);
    return readPkcs12(bio.get());
}

// Passing null for caCertificates makes PKCS12_parse drop the extra certificates instead of
// returning them. A bundle may lack a key or a certificate and still parse, so callers can receive
// null pointers without an exception.
void parseBundle(PKCS12* pkcs12, const std::string& password, EvpPkeyPtr& privateKey,
                 X509Ptr& certificate, X509StackPtr* caCertificates) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const int parsed = PKCS12_parse(pkcs12, password.c_str(), &key, &cert,
                                    caCertificates != nullptr ? &ca : nullptr);
    // The raw pointers get their owners before the result is checked, so the throw below cannot
    // leak them.
    privateKey.reset(key);
    certificate.reset(cert);
    if (caCertificates != nullptr) {
        caCertificates->reset(ca);
    }
    utils::throwSslErrorIf(parsed != 1);
}

// Passwords stay UTF-8 bytes on the way, so that none is changed by a round trip through wide
// text.
void parsePkcs12Bytes(const std::string& bytes, const std::string& password, EvpPkeyPtr& privateKey,
                      X509Ptr& certificate, X509StackPtr* caCertificates) {
    // The BIO reads straight from the string's memory without copying it, so bytes must stay alive
    // and unchanged until the decoding is done.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    utils::throwSslErrorIf(!bio);
    const Pkcs12Ptr pkcs12 = readPkcs12(bio.get());
    parseBundle(pkcs12.get(), password, privateKey, certificate, caCertificates);
}

// A password that cannot be read becomes an empty one and is not reported here. For a bundle that
// does have a password, this shows up later as a parse failure.
std::string bundlePassword(const ConfigurationManager& config, CredentialKind kind) {
    std::string password;
    const auto store = getCredentialsStore();
    if (!readCredentials(*store, &config, kind, nullptr, &password)) {
        password.clear();
    }
    return password;
}

// The CA files of a chain verification, read last first; a file that cannot be used is
// reported and skipped.
class CustomStoreProvider final : public ICertsProvider {
public:
    explicit CustomStoreProvider(std::vector<std::string> files) : files_(std::move(files)) {}

    bool open(IReporting*) override { return true; }

    // Returns the next usable certificate, or null once the list is used up. With files {a, b} and
    // an unreadable b, the first call logs b and returns a, and the second returns null.
    X509Ptr nextCertificate(IReporting* reporting) override {
        while (!files_.empty()) {
            const boost::filesystem::path path(files_.back());
            // Removed before it is opened, so that a bad file is not tried again and the loop is
            // sure to end.
            files_.pop_back();
            BioPtr bio(BIO_new_file(path.c_str(), "rb"));
            if (!bio) {
                logFormatted(reporting, utils::makeSslError(), ReportingLevelError,
                             "Custom certificate. Failed to open file: {}", quotedPath(path));
                continue;
            }
            // Only DER is decoded here, so a PEM file ends up in the error branch below.
            X509Ptr certificate(d2i_X509_bio(bio.get(), nullptr));
            if (!certificate) {
                logFormatted(reporting, utils::makeSslError(), ReportingLevelError,
                             "Custom certificate. Failed to read file: {}", quotedPath(path));
                continue;
            }
            return certificate;
        }
        return nullptr;
    }

private:
    std::vector<std::string> files_;
};

}  // namespace

void parsePkcs12(const std::string& bytes, const std::wstring& password, EvpPkeyPtr& privateKey,
                 X509Ptr& certificate, X509StackPtr* caCertificates) {
    parsePkcs12Bytes(bytes, utils::wideToUtf8(password), privateKey, certificate, caCertificates);
}

// Returns the subject of the certificate installed in the context, or nullopt when the setting is
// missing or its content is empty, in which case the context is untouched. A bundle that is
// present but cannot be opened or installed throws.
std::optional<std::string> loadAgentCertificate(const ConfigurationManager& config,
                                                SSL_CTX* context) {
    std::optional<PathOrInlineData> source =
        config.readPathOrInlineData(L"Agent.AgentCertificateForServerConnection");
    const std::string bytes = source ? source->content() : std::string();
    const std::string password = bundlePassword(config, credential_kind::kAgentCertificatePassword);
    if (bytes.empty()) {
        return std::nullopt;
    }
    EvpPkeyPtr privateKey;
    X509Ptr certificate;
    X509StackPtr caCertificates;
    parsePkcs12Bytes(bytes, password, privateKey, certificate, &caCertificates);
    // The certificate goes in first, so that OpenSSL checks the private key against it and refuses
    // one that does not match. The context takes its own references, so the local owners may
    // release theirs on return.
    utils::throwSslErrorIf(SSL_CTX_use_certificate(context, certificate.get()) != 1);
    utils::throwSslErrorIf(SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1);
    return getCertificateSubject(certificate.get());
}

Pkcs12Bundle loadPkcs12Bundle(const ConfigurationManager& config, const std::wstring& key,
                              CredentialKind kind) {
    // Unlike loadAgentCertificate, a missing setting does not return early here: a
    // default-constructed source goes through the same parse.
    PathOrInlineData source = config.readPathOrInlineData(key).value_or(PathOrInlineData());
    Pkcs12Bundle bundle;
    bundle.password = bundlePassword(config, kind);
    pkcs12ToPem(source, bundle.password, bundle.privateKeyPem, bundle.certificatePem,
                &bundle.caCertificatesPem);
    return bundle;
}

// Outputs are written only for the parts the bundle holds; for a missing part the caller's string
// keeps its earlier value. A failed parse throws before any of them changes.
void pkcs12ToPem(PathOrInlineData& source, const std::string& password, std::string& privateKeyPem,
                 std::string& certificatePem, std::string* caCertificatesPem) {
    EvpPkeyPtr privateKey;
    X509Ptr certificate;
    X509StackPtr caCertificates;
    parsePkcs12Bytes(source.content(), password, privateKey, certificate, &caCertificates);
    if (privateKey) {
        privateKeyPem = privateKeyToPem(privateKey.get());
    }
    if (certificate) {
        certificatePem = certificateToPem(certificate.get());
    }
    if (caCertificatesPem != nullptr && caCertificates && sk_X509_num(caCertificates.get()) > 0) {
        *caCertificatesPem = certificateChainToPem(caCertificates.get());
    }
}

std::string bioToString(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is not null-terminated, so the text is
    // copied by length while the BIO is still alive.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string privateKeyToPem(EVP_PKEY* privateKey) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    utils::throwSslErrorIf(!bio);
    // With no cipher given, the key is written unencrypted, so whoever holds the returned text can
    // use the key without a password.
    utils::throwSslErrorIf(PEM_write_bio_PrivateKey(bio.get(), privateKey, nullptr, nullptr, 0,
                                                    nullptr, nullptr) != 1);
    return bioToString(bio.get());
}

std::string certificateToPem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    utils::throwSslErrorIf(!bio);
    utils::throwSslErrorIf(PEM_write_bio_X509(bio.get(), certificate) != 1);
    return bioToString(bio.get());
}

// Writes the PEM blocks one after another in stack order; an empty stack gives an empty string.
std::string certificateChainToPem(STACK_OF(X509) * chain) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    utils::throwSslErrorIf(!bio);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        utils::throwSslErrorIf(PEM_write_bio_X509(bio.get(), sk_X509_value(chain, i)) != 1);
    }
    return bioToString(bio.get());
}

// Reports each OpenSSL failure as false with der left empty, where the other readers throw. A
// bundle that opens but holds no certificate also gives false.
bool extractPkcs12CertificateDer(const std::string& pkcs12, const std::string& password,
                                 std::string& der) {
    der.clear();
    enableLegacyPkcs12Ciphers();
    BioPtr bio(BIO_new_mem_buf(pkcs12.data(), static_cast<int>(pkcs12.size())));
    const Pkcs12Ptr bundle(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (!bundle || PKCS12_parse(bundle.get(), password.c_str(), &key, &cert, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    const EvpPkeyPtr privateKey(key);
    const X509Ptr certificate(cert);
    unsigned char* bytes = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it has to be
    // released with OPENSSL_free.
    const int length = certificate ? i2d_X509(certificate.get(), &bytes) : 0;
    if (length <= 0) {
        ERR_clear_error();
        return false;
    }
    der.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return true;
}

// Checks the password against the bundle's MAC without decrypting its contents. A wrong password
// gives false, while a file that cannot be opened or decoded throws.
bool verifyPkcs12Password(const std::string& path, const std::string& password) {
    const Pkcs12Ptr pkcs12 = readPkcs12File(path);
    const bool verified =
        PKCS12_verify_mac(pkcs12.get(), password.c_str(), static_cast<int>(password.size())) == 1;
    ERR_clear_error();
    return verified;
}

// Looks for a name that is exactly "*". An entry such as "*.host" has length 6 and does not count.
// If no DNS alternative name matches, the last common name decides.
bool isWildcardCertificate(X509* certificate) {
    using GeneralNamesPtr =
        std::unique_ptr<GENERAL_NAMES,
                        certificates::OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;
    const GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    utils::throwSslErrorIf(!names);
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        // The type is tested first because d.dNSName is a union member valid only for DNS entries,
        // and the length before the first byte is read.
        if (name->type == GEN_DNS && ASN1_STRING_length(name->d.dNSName) == 1 &&
            ASN1_STRING_get0_data(name->d.dNSName)[0] == '*') {
            return true;
        }
    }
    const std::optional<std::string> commonName = getLastCommonName(certificate);
    return commonName && *commonName == "*";
}

bool isWildcardCertificateFile(const std::string& path, const std::string& password) {
    const Pkcs12Ptr pkcs12 = readPkcs12File(path);
    EvpPkeyPtr privateKey;
    X509Ptr certificate;
    parseBundle(pkcs12.get(), password, privateKey, certificate, nullptr);
    return isWildcardCertificate(certificate.get());
}

// An unusable CA file does not fail the call by itself; its certificate is just not supplied, and
// the chain may then not verify. An unreadable bundle or a wrong password throws.
bool verifyCertificateChain(const std::string& pkcs12Path, const std::string& password,
                            const std::vector<std::string>& caFiles) {
    TrustedCertificateStore store;
    store.addProvider(std::make_unique<CustomStoreProvider>(caFiles));
    store.reload(dummyReporting());

    const Pkcs12Ptr pkcs12 = readPkcs12File(pkcs12Path);
    const certificates::X509StoreCtxPtr context(X509_STORE_CTX_new());
    utils::throwSslErrorIf(!context);
    EvpPkeyPtr privateKey;
    X509Ptr certificate;
    parseBundle(pkcs12.get(), password, privateKey, certificate, nullptr);
    // No untrusted certificates are passed, and the bundle's extra ones were not requested above,
    // so intermediates have to come from the store.
    utils::throwSslErrorIf(
        X509_STORE_CTX_init(context.get(), store.nativeStore(), certificate.get(), nullptr) != 1);
    const bool verified = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    return verified;
}

#pragma once
// The agent's own client certificate, PKCS#12 bundles and the verification of a bundle's
// certificate against given CA files.
//
// A failed OpenSSL call throws the TLS library's error (utils::makeSslError) unless a function
// says otherwise. Passwords are UTF-8; an empty password is an empty string, never none.
// Bundles protected with the older PKCS#12 ciphers (RC2, 3DES) are read as well.

#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "certificates/CredentialsStore.h"
#include "certificates/OpenSslPointers.h"

class ConfigurationManager;
class PathOrInlineData;

struct Pkcs12Bundle {
    std::string privateKeyPem;
    std::string certificatePem;
    std::string caCertificatesPem;
    std::string password;
};

// Installs the certificate and key of the bundle named by
// Agent.AgentCertificateForServerConnection (password: credential kind 10, else empty) into
// `context` and returns the certificate's subject; none, with the context untouched, when the
// setting yields no data. The bundle's CA certificates are not installed.
std::optional<std::string> loadAgentCertificate(const ConfigurationManager& config,
                                                SSL_CTX* context);
// The bundle named by `key` as PEM texts, with its password from credential `kind`.
Pkcs12Bundle loadPkcs12Bundle(const ConfigurationManager& config, const std::wstring& key,
                              CredentialKind kind);

// Fills the outputs asked for (`caCertificates` may be null).
void parsePkcs12(const std::string& bytes, const std::wstring& password,
                 certificates::EvpPkeyPtr& privateKey, certificates::X509Ptr& certificate,
                 certificates::X509StackPtr* caCertificates);
// Reads the source and fills each output whose part the bundle has; the others keep their text.
void pkcs12ToPem(PathOrInlineData& source, const std::string& password, std::string& privateKeyPem,
                 std::string& certificatePem, std::string* caCertificatesPem);

std::string privateKeyToPem(EVP_PKEY* privateKey);  // unencrypted
std::string certificateToPem(X509* certificate);
std::string certificateChainToPem(STACK_OF(X509) * chain);
std::string bioToString(BIO* bio);

// The bundle's certificate as DER; false (never an exception) when anything fails.
bool extractPkcs12CertificateDer(const std::string& pkcs12, const std::string& password,
                                 std::string& der);
// Whether the bundle file's MAC verifies with `password`.
bool verifyPkcs12Password(const std::string& path, const std::string& password);

// A subject-alternative DNS name "*" alone, else a last common name "*". Throws when the
// certificate has no subject-alternative-name extension.
bool isWildcardCertificate(X509* certificate);
bool isWildcardCertificateFile(const std::string& path, const std::string& password);

// Whether the certificate of the PKCS#12 file chains to one of the CA files (DER), with
// OpenSSL's default checks; the system roots take no part. A CA file that cannot be read only
// drops out.
bool verifyCertificateChain(const std::string& pkcs12Path, const std::string& password,
                            const std::vector<std::string>& caFiles);

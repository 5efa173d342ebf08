#pragma once
// Certificates as text for log messages: the subject line, common names, subject alternative
// names, the SHA-1 fingerprint, a name as short-name=value pairs, a description of PEM text,
// and an adaptor handing a peer certificate's texts to a verification callback. Nothing here
// changes the certificate. The optional texts give no value instead of failing.

#include <functional>
#include <optional>
#include <string>

#include <openssl/x509.h>

// X509_NAME_oneline of the subject, at most 255 characters.
std::optional<std::string> getCertificateSubject(const X509* certificate);
// The first commonName, at most 255 bytes; none when empty.
std::optional<std::string> getCertificateCommonName(const X509* certificate);
// The last commonName in full; none when empty.
std::optional<std::string> getLastCommonName(const X509* certificate);
// DNS names and IPv4/IPv6 addresses of the subject-alternative-name extension, in order,
// joined by ", ".
std::optional<std::string> getSubjectAltNames(const X509* certificate);
// 20 lower-case hex pairs joined by ":".
std::optional<std::string> getCertificateFingerprint(const X509* certificate);

// The entries last to first as SN=value (RFC 2253 escaping) joined by ";".
std::string x509NameToString(const X509_NAME* name);
// The subject of the PEM certificate in `text`, else the text's first 100 characters.
std::string describeCertificate(const std::string& text);

// A TLS verification callback over the peer certificate's subject, issuer and fingerprint.
class CertificateInfoVerifier {
public:
    using Callback = std::function<bool(const std::string& subject, const std::string& issuer,
                                        const std::string& fingerprint)>;
    explicit CertificateInfoVerifier(Callback callback) : callback_(std::move(callback)) {}

    // The callback's answer, and never a pass for a chain that OpenSSL already rejected: the
    // callback may add a condition, not lift one. Throws std::bad_function_call without a
    // callback.
    bool operator()(bool preverified, X509_STORE_CTX* context) const;

private:
    Callback callback_;
};

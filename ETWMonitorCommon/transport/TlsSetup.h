#pragma once
// The TLS set-up every server-facing connection shares: the library's one-time preparation,
// the security level of a TLS context (with an optional allowance for certificates signed
// with SHA-1, reported when it is used), and the peer-verification callback that checks the
// server's host name and says in the log why a chain was refused.
//
// Security levels come from Common.OpenSslSecurityLevel, a name of the table in the .cpp
// (any case) or a number: the low ten bits are OpenSSL's level, bit 0x400 asks for the SHA-1
// allowance. A setting that is absent, unknown or "DefaultLevel" leaves OpenSSL's own default
// level in place: level 0 accepts any key and digest, so it is only ever chosen explicitly.
//
// The host-name check follows X509_check_host: a DNS host matches the certificate's DNS
// alternative names (a wildcard only as the whole left-most label, never across a dot) and
// the common name only when there are none; an address literal matches the IP alternative
// names, and the common name only when the certificate has no alternative names at all.
//
// The registry behind the SHA-1 allowance and the notification handler each have a mutex;
// callbacks run on the thread doing the handshake. Contexts are configured by their owners.

#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

class ConfigurationManager;
class IReporting;

namespace utils {

class OpenSslProviderHandlerError : public std::runtime_error {
public:
    explicit OpenSslProviderHandlerError(const std::string& cause);
};

}  // namespace utils

// Prepares the crypto library without the system's OpenSSL configuration file and loads the
// "default" and "legacy" providers, for the life of the process. Call once before any TLS use.
// Throws utils::OpenSslProviderHandlerError when the library cannot be prepared.
void loadOpenSslConfiguration();

// What the start-up keeps for the providers; they stay loaded after it is gone.
class OpenSslProviderHandler {
public:
    OpenSslProviderHandler() { loadOpenSslConfiguration(); }
};

inline constexpr int kSslSecurityLevelMask = 0x3FF;
inline constexpr int kSslSha1Allowance = 0x400;

// The configured value; none keeps OpenSSL's default level.
std::optional<int> readOpenSslSecurityLevel(const ConfigurationManager& config);
// The same for one setting text.
std::optional<int> parseOpenSslSecurityLevel(const std::wstring& text);

// Applies the configured value with the manager's sink; nothing when none is configured.
void configureSslSecurityLevel(SSL_CTX* context, const ConfigurationManager& config);
// Sets the context's level to value & 0x3FF; with bit 0x400 installs the SHA-1 allowance,
// which warns through `reporting` (null: the dummy sink). A whole value of 0 is reported to
// the security notification handler.
void applySslSecurityLevel(SSL_CTX* context, int value, IReporting* reporting);

namespace utils {

// Whether the leaf certificate is good for `host` (rules in the header comment).
bool certificateMatchesHost(X509* certificate, const std::string& host);
bool isIpAddressLiteral(const std::string& host);

// The verify callback of a TLS stream: refuses a chain OpenSSL refused, and a leaf that does
// not match the host, logging why. Copyable; holds the sink borrowed.
class Rfc2818Wrapper {
public:
    Rfc2818Wrapper(IReporting* reporting, std::string host);
    bool operator()(bool preverified, X509_STORE_CTX* context) const;

private:
    IReporting* reporting_;
    std::string host_;
};

}  // namespace utils

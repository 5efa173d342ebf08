#pragma once
// User names and passwords of the process, one keychain item per credential kind, with the
// settings as a fallback for installations that keep them there.
//
// Failures: a kind above 12 throws std::invalid_argument "Invalid credential type"; keychain
// faults throw std::logic_error or std::runtime_error with the keychain's text; anything else
// (a missing item included) is false. Nothing here logs, least of all a value.
//
// Thread safety: getCredentialsStore may be called from any thread. A store has no lock of its
// own: its operations are independent keychain calls.
//
// This header is kept light (no OpenSSL, no CoreFoundation) for its many includers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"

class ConfigurationManager;
class DynamicTestableKeychainApi;

// 0 to 12; each has its own keychain service and settings keys.
using CredentialKind = std::uint32_t;

namespace credential_kind {
inline constexpr CredentialKind kMySql = 0;
inline constexpr CredentialKind kMicrosoftSql = 1;
inline constexpr CredentialKind kZoaServer = 2;
inline constexpr CredentialKind kServerWebCertificate = 3;
inline constexpr CredentialKind kServerAgentsCertificate = 4;
inline constexpr CredentialKind kProxyNorvServices = 5;
inline constexpr CredentialKind kProxyGlobal = 6;
inline constexpr CredentialKind kProxyReplication = 7;
inline constexpr CredentialKind kRemoteConnectorCredentials = 8;
inline constexpr CredentialKind kRemoteConnectorRegistration = 9;
inline constexpr CredentialKind kAgentCertificatePassword = 10;
inline constexpr CredentialKind kServerConnectCertificatePassword = 11;
inline constexpr CredentialKind kAgentPassword = 12;
}  // namespace credential_kind

class CredentialsStore {
public:
    virtual ~CredentialsStore() = default;
    // True with the outputs given filled (an absent user or password as empty text); false
    // when there is no item, the outputs untouched.
    virtual bool getCredentials(CredentialKind kind, std::string* user, std::string* password,
                                ApplicationKind applicationKind) = 0;
    // Replaces the kind's item as a whole; what is not given is not kept from the old item.
    virtual bool storeCredentials(CredentialKind kind, const std::optional<std::string>& user,
                                  const std::optional<std::string>& password,
                                  ApplicationKind applicationKind) = 0;
    // False when there was no item.
    virtual bool removeCredentials(CredentialKind kind) = 0;
};

// The process-wide store over the system keychain: the same object while anyone holds it.
// Throws std::logic_error "Failed to fetch a keychain" (or the keychain's own fault) when there
// is no keychain; the next call tries again.
std::shared_ptr<CredentialsStore> getCredentialsStore();
// A store over the default keychain of `api`, which must outlive it; not remembered.
std::shared_ptr<CredentialsStore> createCredentialsStore(DynamicTestableKeychainApi* api);

// The store's item, else (with a configuration) the kind's settings: the user key, when the
// kind has one, must be non-empty, and the password key must be. Outputs not given are not
// written, though their values are still read and tested.
bool readCredentials(CredentialsStore& store, const ConfigurationManager* config,
                     ApplicationKind applicationKind, CredentialKind kind, std::string* user,
                     std::string* password);
// The same with the configuration's application kind, or Server without a configuration.
bool readCredentials(CredentialsStore& store, const ConfigurationManager* config,
                     CredentialKind kind, std::string* user, std::string* password);
// The credential kind whose user or password a setting path ("Proxy.Password") names, compared
// without regard to ASCII case; none for any other path.
struct CredentialSetting {
    CredentialKind kind;
    bool password;  // false: the user
    bool hasUser;   // the kind keeps a user besides its password
};
std::optional<CredentialSetting> credentialSettingOf(std::wstring_view path);

// storeCredentials on the store; the configuration is not used.
bool writeCredentials(CredentialsStore& store, const ConfigurationManager& config,
                      CredentialKind kind, const std::optional<std::string>& user,
                      const std::optional<std::string>& password, ApplicationKind applicationKind);

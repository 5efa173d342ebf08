#include "certificates/CredentialsStore.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "ETWMonitorCommon/Utility/FoundationObjects.h"
#include "certificates/DynamicTestableKeychainApi.h"

namespace {

struct CredentialKindEntry {
    const char* service;
    const wchar_t* section;
    const wchar_t* userKey;  // null: the kind holds a password only
    const wchar_t* passwordKey;
};

// Indexed by kind. The service names are stored in keychains as they are, misspelling included.
constexpr CredentialKindEntry kCredentialKinds[] = {
    {"norv.halvik.mysql", L"MySql", L"User", L"Password"},
    {"norv.halvik.microsoftsql", L"MicrosoftSql", L"User", L"Password"},
    {"norv.halvik.zoa", L"ZoaServer", L"User", L"Password"},
    {"norv.halvik.certificate.web", L"Server", nullptr, L"CertificatePasswordForWeb"},
    {"norv.halvik.cetificate.agents", L"Server", nullptr, L"CertificatePasswordForAgents"},
    {"norv.halvik.proxy.norvservices", L"Proxy", L"User", L"Password"},
    {"norv.halvik.proxy.global", L"Proxy", L"GlobalUser", L"GlobalPassword"},
    {"norv.halvik.proxy.replication", L"Proxy", L"ReplicationUser", L"ReplicationPassword"},
    {"norv.halvik.remoteconnector.credentials", L"RemoteRozereded", L"FunctionUri", L"FunctionKey"},
    {"norv.halvik.remoteconnector.registration", L"RemoteRozereded", nullptr, L"RelayConfig"},
    {"norv.halvik.cloud.certificate.password", L"Agent", nullptr,
     L"AgentCertificateForServerConnectionPassword"},
    {"norv.halvik.server.certificate.password", L"ServerNorvConnectGrpc", nullptr,
     L"CertificatePassword"},
    {"norv.halvik.agent.password", L"Agent", nullptr, L"Password"},
};

const CredentialKindEntry& credentialKindEntry(CredentialKind kind) {
    if (kind >= std::size(kCredentialKinds)) {
        throw std::invalid_argument("Invalid credential type");
    }
    return kCredentialKinds[kind];
}

// Statuses of keychain faults that callers must not mistake for a missing item.
constexpr OSStatus kKeychainStatusAccessFault = -67694;
constexpr OSStatus kKeychainStatusAccessFaultOther = -67693;

bool checkKeychainStatus(OSStatus status) {
    if (status == errSecSuccess) {
        return true;
    }
    const std::string text = utils::securityErrorText(status);
    switch (status) {
        case kKeychainStatusAccessFault:
        case kKeychainStatusAccessFaultOther:
        case errSecParam:
            throw std::logic_error(text);
        case errSecWrPerm:
            throw std::runtime_error(text);
        default:
            return false;
    }
}

utils::CFRef<SecKeychainRef> requireKeychain(OSStatus status, SecKeychainRef keychain) {
    utils::CFRef<SecKeychainRef> holder(keychain);
    if (status != errSecSuccess || !holder) {
        checkKeychainStatus(status);
        throw std::logic_error("Failed to fetch a keychain");
    }
    return holder;
}

// The system's calls, for the production store.
struct StaticSystemKeychainApi {};

template <typename Api>
class MacCredentialsStore final : public CredentialsStore {
public:
    MacCredentialsStore(utils::CFRef<SecKeychainRef> keychain, Api* api)
        : keychain_(std::move(keychain)), api_(api) {}

    bool getCredentials(CredentialKind kind, std::string* user, std::string* password,
                        ApplicationKind) override {
        const auto pool = utils::makeAutoreleasePool();
        const auto query = itemQuery(kind);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
        CFDictionarySetValue(query.get(), kSecReturnAttributes, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        CFTypeRef result = nullptr;
        const OSStatus status = copyMatching(query.get(), &result);
        const utils::CFRef<CFTypeRef> resultHolder(result);
        if (!checkKeychainStatus(status) || CFGetTypeID(result) != CFDictionaryGetTypeID()) {
            return false;
        }
        const auto attributes = static_cast<CFDictionaryRef>(result);
        if (password != nullptr) {
            *password = utils::cfDataToString(
                static_cast<CFDataRef>(CFDictionaryGetValue(attributes, kSecValueData)));
        }
        if (user != nullptr) {
            *user = utils::cfStringToString(
                static_cast<CFStringRef>(CFDictionaryGetValue(attributes, kSecAttrAccount)));
        }
        return true;
    }

    bool storeCredentials(CredentialKind kind, const std::optional<std::string>& user,
                          const std::optional<std::string>& password, ApplicationKind) override {
        const auto pool = utils::makeAutoreleasePool();
        const auto query = itemQuery(kind);
        deleteItems(query.get());  // a missing item is the usual case, and any fault shows below
        utils::CFRef<CFDataRef> data;
        utils::CFRef<CFStringRef> account;
        if (password) {
            data = utils::makeCFData(password->data(), password->size());
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
        }
        if (user) {
            account = utils::makeCFString(user->data(), user->size());
            if (!account) {
                throw std::invalid_argument("Invalid credential user name");
            }
            CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
        }
        return checkKeychainStatus(add(query.get()));
    }

    bool removeCredentials(CredentialKind kind) override {
        const auto pool = utils::makeAutoreleasePool();
        const auto query = itemQuery(kind);
        return checkKeychainStatus(deleteItems(query.get()));
    }

private:
    utils::CFRef<CFMutableDictionaryRef> itemQuery(CredentialKind kind) const {
        utils::CFRef<CFMutableDictionaryRef> query(
            CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(query.get(), kSecUseKeychain, keychain_.get());
        CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(query.get(), kSecAttrSynchronizable, kCFBooleanFalse);
        const std::string service = credentialKindEntry(kind).service;
        const auto serviceText = utils::makeCFString(service.data(), service.size());
        CFDictionarySetValue(query.get(), kSecAttrService, serviceText.get());
        return query;
    }

    OSStatus copyMatching(CFDictionaryRef query, CFTypeRef* result) {
        if constexpr (std::is_same_v<Api, StaticSystemKeychainApi>) {
            return SecItemCopyMatching(query, result);
        } else {
            return api_->itemCopyMatching(query, result);
        }
    }
    OSStatus add(CFDictionaryRef attributes) {
        if constexpr (std::is_same_v<Api, StaticSystemKeychainApi>) {
            return SecItemAdd(attributes, nullptr);
        } else {
            return api_->itemAdd(attributes, nullptr);
        }
    }
    OSStatus deleteItems(CFDictionaryRef query) {
        if constexpr (std::is_same_v<Api, StaticSystemKeychainApi>) {
            return SecItemDelete(query);
        } else {
            return api_->itemDelete(query);
        }
    }

    const utils::CFRef<SecKeychainRef> keychain_;
    Api* const api_;
};

std::mutex& credentialsStoreMutex() {
    static auto* mutex = new std::mutex;  // outlives every static destructor that may call
    return *mutex;
}

}  // namespace

std::shared_ptr<CredentialsStore> getCredentialsStore() {
    static std::weak_ptr<CredentialsStore> current;
    std::lock_guard lock(credentialsStoreMutex());
    if (auto store = current.lock()) {
        return store;
    }
    const auto pool = utils::makeAutoreleasePool();
    SecKeychainRef keychain = nullptr;
    const OSStatus status = SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &keychain);
    auto store = std::make_shared<MacCredentialsStore<StaticSystemKeychainApi>>(
        requireKeychain(status, keychain), nullptr);
    current = store;
    return store;
}

std::shared_ptr<CredentialsStore> createCredentialsStore(DynamicTestableKeychainApi* api) {
    const auto pool = utils::makeAutoreleasePool();
    SecKeychainRef keychain = nullptr;
    const OSStatus status = api->copyDefaultKeychain(&keychain);
    return std::make_shared<MacCredentialsStore<DynamicTestableKeychainApi>>(
        requireKeychain(status, keychain), api);
}

bool readCredentials(CredentialsStore& store, const ConfigurationManager* config,
                     ApplicationKind applicationKind, CredentialKind kind, std::string* user,
                     std::string* password) {
    if (store.getCredentials(kind, user, password, applicationKind)) {
        return true;
    }
    if (config == nullptr) {
        return false;
    }
    const CredentialKindEntry& entry = credentialKindEntry(kind);
    if (entry.userKey != nullptr) {
        const std::string value = config->findProperty(entry.section, entry.userKey).value_or("");
        if (user != nullptr) {
            *user = value;
        }
        if (value.empty()) {
            return false;
        }
    }
    const std::string value = config->findProperty(entry.section, entry.passwordKey).value_or("");
    if (password != nullptr) {
        *password = value;
    }
    return !value.empty();
}

bool readCredentials(CredentialsStore& store, const ConfigurationManager* config,
                     CredentialKind kind, std::string* user, std::string* password) {
    const ApplicationKind applicationKind =
        config != nullptr ? config->getApplicationKind() : ApplicationKind::Server;
    return readCredentials(store, config, applicationKind, kind, user, password);
}

std::optional<CredentialSetting> credentialSettingOf(std::wstring_view path) {
    const auto equalNoCase = [](std::wstring_view a, std::wstring_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                   const auto lower = [](wchar_t c) {
                       return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
                   };
                   return lower(x) == lower(y);
               });
    };
    const std::size_t dot = path.find(L'.');
    if (dot == std::wstring_view::npos) {
        return std::nullopt;
    }
    const std::wstring_view section = path.substr(0, dot);
    const std::wstring_view key = path.substr(dot + 1);
    for (CredentialKind kind = 0; kind < std::size(kCredentialKinds); ++kind) {
        const CredentialKindEntry& entry = kCredentialKinds[kind];
        if (!equalNoCase(section, entry.section)) {
            continue;
        }
        const bool hasUser = entry.userKey != nullptr;
        if (equalNoCase(key, entry.passwordKey)) {
            return CredentialSetting{kind, true, hasUser};
        }
        if (hasUser && equalNoCase(key, entry.userKey)) {
            return CredentialSetting{kind, false, hasUser};
        }
    }
    return std::nullopt;
}

bool writeCredentials(CredentialsStore& store, const ConfigurationManager&, CredentialKind kind,
                      const std::optional<std::string>& user,
                      const std::optional<std::string>& password, ApplicationKind applicationKind) {
    return store.storeCredentials(kind, user, password, applicationKind);
}

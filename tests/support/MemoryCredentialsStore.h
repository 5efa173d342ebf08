#pragma once
// The keychain as a map for tests: one item per credential kind, replaced as a whole, with the
// items open to the test for checking and seeding.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "certificates/CredentialsStore.h"

class MemoryCredentialsStore final : public CredentialsStore {
public:
    // The user, then the password.
    using Item = std::pair<std::optional<std::string>, std::optional<std::string>>;

    bool getCredentials(CredentialKind kind, std::string* user, std::string* password,
                        ApplicationKind) override {
        const auto found = items.find(kind);
        if (found == items.end()) {
            return false;
        }
        if (user != nullptr) {
            *user = found->second.first.value_or("");
        }
        if (password != nullptr) {
            *password = found->second.second.value_or("");
        }
        return true;
    }
    bool storeCredentials(CredentialKind kind, const std::optional<std::string>& user,
                          const std::optional<std::string>& password, ApplicationKind) override {
        items[kind] = {user, password};
        return true;
    }
    bool removeCredentials(CredentialKind kind) override { return items.erase(kind) != 0; }

    std::map<CredentialKind, Item> items;
};

#include "certificates/CredentialsStore.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "certificates/CertificateTestSupport.h"
#include "certificates/DynamicTestableKeychainApi.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;
using certificate_tests::TestSettings;

// The stand-in keychain's calls on a store in memory; a test may make the next call of one
// kind answer a status of its choosing instead.
class FaultingKeychainApi : public DynamicTestableKeychainApi {
public:
    FaultingKeychainApi() : keychain_(platform_control::createMemoryKeychain()) {}
    ~FaultingKeychainApi() override { CFRelease(keychain_); }

    OSStatus itemAdd(CFDictionaryRef attributes, CFTypeRef* result) override {
        return answer(addStatus, [&] { return SecItemAdd(attributes, result); });
    }
    OSStatus itemDelete(CFDictionaryRef query) override {
        return answer(deleteStatus, [&] { return SecItemDelete(query); });
    }
    OSStatus itemCopyMatching(CFDictionaryRef query, CFTypeRef* result) override {
        return answer(copyStatus, [&] { return SecItemCopyMatching(query, result); });
    }
    OSStatus copyDefaultKeychain(SecKeychainRef* keychain) override {
        if (defaultStatus != errSecSuccess) {
            return defaultStatus;
        }
        *keychain = static_cast<SecKeychainRef>(CFRetain(keychain_));
        return errSecSuccess;
    }

    OSStatus addStatus = errSecSuccess, deleteStatus = errSecSuccess, copyStatus = errSecSuccess,
             defaultStatus = errSecSuccess;

private:
    template <typename Call>
    static OSStatus answer(OSStatus injected, Call call) {
        return injected != errSecSuccess ? injected : call();
    }
    SecKeychainRef keychain_;
};

TEST(CredentialsStore, StoreReplacesTheItemWholeAndRemoveReportsAMissingOne) {
    FaultingKeychainApi api;
    auto store = createCredentialsStore(&api);
    std::string user = "unset", password = "unset";
    EXPECT_FALSE(store->getCredentials(6, &user, &password, ApplicationKind::Agent));
    EXPECT_EQ(user, "unset");

    ASSERT_TRUE(
        store->storeCredentials(6, "alice", std::string("p\0w", 3), ApplicationKind::Agent));
    ASSERT_TRUE(store->getCredentials(6, &user, &password, ApplicationKind::Agent));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, std::string("p\0w", 3));

    ASSERT_TRUE(store->storeCredentials(6, std::nullopt, "second", ApplicationKind::Agent));
    ASSERT_TRUE(store->getCredentials(6, &user, &password, ApplicationKind::Agent));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "second");
    EXPECT_FALSE(store->getCredentials(5, &user, &password, ApplicationKind::Agent));

    EXPECT_TRUE(store->removeCredentials(6));
    EXPECT_FALSE(store->removeCredentials(6));
    EXPECT_FALSE(store->getCredentials(6, nullptr, nullptr, ApplicationKind::Agent));
}

TEST(CredentialsStore, KindsAndKeychainFaultsThrowAndOtherStatusesAreFalse) {
    FaultingKeychainApi api;
    auto store = createCredentialsStore(&api);
    std::string value;
    for (CredentialKind kind : {13u, 100u}) {
        EXPECT_THROW(
            try {
                store->getCredentials(kind, &value, &value, ApplicationKind::Agent);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid credential type");
                throw;
            },
            std::invalid_argument);
        EXPECT_THROW(store->storeCredentials(kind, "u", "p", ApplicationKind::Agent),
                     std::invalid_argument);
        EXPECT_THROW(store->removeCredentials(kind), std::invalid_argument);
    }

    struct Case {
        OSStatus status;
        int thrown;  // 0 none, 1 logic_error, 2 runtime_error
    };
    const Case cases[] = {{-67694, 1},
                          {-67693, 1},
                          {errSecParam, 1},
                          {errSecWrPerm, 2},
                          {errSecItemNotFound, 0},
                          {errSecAuthFailed, 0}};
    for (const Case& c : cases) {
        api.copyStatus = c.status;
        int thrown = 0;
        std::string text;
        try {
            EXPECT_FALSE(store->getCredentials(0, &value, &value, ApplicationKind::Server));
        } catch (const std::runtime_error& e) {
            thrown = 2;
            text = e.what();
        } catch (const std::logic_error& e) {
            thrown = 1;
            text = e.what();
        }
        EXPECT_EQ(thrown, c.thrown) << c.status;
        if (c.status == errSecWrPerm) {
            EXPECT_EQ(text, "Write permissions error.");
        }
    }
    api.copyStatus = errSecSuccess;

    api.defaultStatus = errSecNoDefaultKeychain;
    try {
        createCredentialsStore(&api);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failed to fetch a keychain");
    }
    api.defaultStatus = errSecParam;
    EXPECT_THROW(createCredentialsStore(&api), std::logic_error);
}

TEST(CredentialsStore, ReadFallsBackToTheSettingsOfTheKind) {
    FaultingKeychainApi api;
    auto store = createCredentialsStore(&api);
    TestSettings settings(
        "[Agent]\nAgentCertificateForServerConnectionPassword=from-ini\n"
        "[Proxy]\nUser=\nPassword=proxy-pass\nGlobalUser=gu\nGlobalPassword=gp\n");
    std::string user, password;

    EXPECT_TRUE(readCredentials(*store, settings.get(), 10, nullptr, &password));
    EXPECT_EQ(password, "from-ini");
    // The user key is required for a kind that has one.
    EXPECT_FALSE(readCredentials(*store, settings.get(), 5, &user, &password));
    EXPECT_TRUE(readCredentials(*store, settings.get(), 6, &user, &password));
    EXPECT_EQ(user, "gu");
    EXPECT_EQ(password, "gp");
    EXPECT_FALSE(readCredentials(*store, nullptr, 6, &user, &password));
    EXPECT_FALSE(readCredentials(*store, settings.get(), 7, &user, &password));

    // A keychain item wins over the settings.
    ASSERT_TRUE(
        writeCredentials(*store, *settings, 6, "kc-user", "kc-pass", ApplicationKind::Agent));
    EXPECT_TRUE(readCredentials(*store, settings.get(), 6, &user, &password));
    EXPECT_EQ(user, "kc-user");
    EXPECT_EQ(password, "kc-pass");

    TestSettings empty("[Agent]\nAgentCertificateForServerConnectionPassword=\n");
    EXPECT_FALSE(readCredentials(*store, empty.get(), 10, nullptr, &password));
}

TEST(CredentialsStore, ProcessStoreIsSharedWhileHeld) {
    certificate_tests::MemoryKeychainGuard keychain;
    auto first = getCredentialsStore();
    std::shared_ptr<CredentialsStore> fromThread;
    std::thread([&] { fromThread = getCredentialsStore(); }).join();
    EXPECT_EQ(first, fromThread);
    ASSERT_TRUE(first->storeCredentials(12, std::nullopt, "agent", ApplicationKind::Agent));
    std::string password;
    EXPECT_TRUE(readCredentials(*getCredentialsStore(), nullptr, 12, nullptr, &password));
    EXPECT_EQ(password, "agent");
    first.reset();
    fromThread.reset();

    platform_control::setDefaultKeychainStatus(errSecNoDefaultKeychain);
    EXPECT_THROW(getCredentialsStore(), std::logic_error);
    platform_control::setDefaultKeychainStatus(errSecSuccess);
    EXPECT_NE(getCredentialsStore(), nullptr);
}

// The system keychain of a run here: a file of the agent's data folder that only its owner
// may read, whose items outlive the store that wrote them.
TEST(CredentialsStore, SystemKeychainFileIsPrivateAndPersistent) {
    test_support::TempRoot root;
    const sfs::path file = root.agentDataDir() / "System.keychain";
    {
        auto store = getCredentialsStore();
        ASSERT_TRUE(
            store->storeCredentials(5, "proxy-user", "proxy-secret", ApplicationKind::Agent));
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string user, password;
    EXPECT_TRUE(getCredentialsStore()->getCredentials(5, &user, &password, ApplicationKind::Agent));
    EXPECT_EQ(user, "proxy-user");
    EXPECT_EQ(password, "proxy-secret");

    // A loosened file is written back private at the next change.
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(getCredentialsStore()->storeCredentials(7, "r", "s", ApplicationKind::Agent));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(getCredentialsStore()->getCredentials(5, nullptr, nullptr, ApplicationKind::Agent));

    // A damaged file is no keychain: nothing is found and nothing thrown.
    test_support::writeFile(file, "garbage\n");
    EXPECT_FALSE(
        getCredentialsStore()->getCredentials(5, &user, &password, ApplicationKind::Agent));
}

}  // namespace

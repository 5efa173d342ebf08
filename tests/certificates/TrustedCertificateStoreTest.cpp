#include "certificates/TrustedCertificateStore.h"

#include <filesystem>

#include <openssl/err.h>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "certificates/CertificateTestSupport.h"
#include "certificates/CertificateTexts.h"
#include "certificates/DirectoryStoreProvider.h"
#include "certificates/MacOSKeychainCertsProvider.h"
#include "support/MockReporting.h"

namespace {

namespace sfs = std::filesystem;
using certificate_tests::fixture;
using certificate_tests::fixtureText;

// A folder of the test's own stands for the system root keychain while this lives.
class RootsFolder {
public:
    RootsFolder() { platform_control::setSystemRootCertificatesFolder(dir_.path().string()); }
    ~RootsFolder() { platform_control::setSystemRootCertificatesFolder(std::nullopt); }
    void put(const std::string& name, const std::string& content) {
        test_support::writeFile(dir_.path() / name, content);
    }

private:
    test_support::TempDir dir_;
};

std::vector<std::string> storeSubjects(X509_STORE* store) {
    std::vector<std::string> subjects;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            subjects.push_back(getLastCommonName(certificate).value_or("?"));
        }
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
}

TEST(MacOSKeychainCertsProvider, GivesTheRootsAndSkipsItemsThatAreNoCertificate) {
    certificate_tests::MemoryKeychainGuard keychain;
    RootsFolder roots;
    // A bundle and a single file holding the same root count once, as the system's folder
    // holds each root twice (its file and its hash link) and in the bundle.
    roots.put("bundle.crt", fixtureText("ca.pem") + fixtureText("other-ca.pem"));
    roots.put("ca.pem", fixtureText("ca.pem"));
    roots.put("broken.cer", "not DER");
    roots.put("README", "ignored");
    RecordingReporting reporting;
    auto provider = createMacOSKeychainCertsProvider();
    EXPECT_EQ(provider->nextCertificate(&reporting), nullptr);
    ASSERT_TRUE(provider->open(&reporting));
    std::vector<std::string> names;
    while (auto certificate = provider->nextCertificate(&reporting)) {
        names.push_back(getLastCommonName(certificate.get()).value_or("?"));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Norvs Test CA", "Other CA"}));
    ASSERT_EQ(reporting.lines.size(), 1u);
    EXPECT_TRUE(
        reporting.lines[0].second.starts_with("Faled to convert SecCertificate into X509 . "))
        << reporting.lines[0].second;
}

TEST(MacOSKeychainCertsProvider, OpenFailuresAreReportedWithTheKeychainText) {
    certificate_tests::MemoryKeychainGuard keychain;
    RootsFolder roots;
    RecordingReporting reporting;
    auto provider = createMacOSKeychainCertsProvider();
    EXPECT_FALSE(provider->open(&reporting));
    EXPECT_EQ(reporting.messages(),
              std::vector<std::string>{"Failed to copy items from keychain: The specified item "
                                       "could not be found in the keychain. (-25300)"});
    EXPECT_EQ(provider->nextCertificate(&reporting), nullptr);

    platform_control::setDefaultKeychainStatus(errSecNoDefaultKeychain);
    EXPECT_FALSE(provider->open(&reporting));
    EXPECT_EQ(reporting.messages().back(),
              "Failed to copy default keychain: A default keychain could not be found. (-25307)");
}

TEST(TrustedCertificateStore, GathersKeychainRootsThenTheFolderOnce) {
    certificate_tests::MemoryKeychainGuard keychain;
    RootsFolder roots;
    roots.put("ca.pem", fixtureText("ca.pem"));
    test_support::TempDir folder;
    sfs::copy_file(fixture("ca.der"), folder.path() / "same-root.der");
    sfs::copy_file(fixture("other-ca.der"), folder.path() / "other.der");

    TrustedCertificateStore systemOnly("");
    EXPECT_EQ(storeSubjects(systemOnly.nativeStore()), std::vector<std::string>{"Norvs Test CA"});
    TrustedCertificateStore both(folder.path().string());
    EXPECT_EQ(storeSubjects(both.nativeStore()),
              (std::vector<std::string>{"Norvs Test CA", "Other CA"}));
    EXPECT_EQ(ERR_peek_error(), 0u);

    TrustedCertificateStore empty;
    EXPECT_EQ(empty.nativeStore(), nullptr);
    empty.reload();
    ASSERT_NE(empty.nativeStore(), nullptr);
    EXPECT_TRUE(storeSubjects(empty.nativeStore()).empty());
    empty.addProvider(std::make_unique<DirectoryStoreProvider>(folder.path().string()));
    EXPECT_TRUE(storeSubjects(empty.nativeStore()).empty());
    empty.reload();
    EXPECT_EQ(storeSubjects(empty.nativeStore()).size(), 2u);
}

TEST(TrustedCertificateStore, AttachedStoreBelongsToTheContext) {
    certificate_tests::MemoryKeychainGuard keychain;
    RootsFolder roots;
    roots.put("ca.pem", fixtureText("ca.pem"));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    {
        TrustedCertificateStore store("");
        X509_STORE* native = store.nativeStore();
        store.attachTo(context);
        EXPECT_EQ(store.nativeStore(), nullptr);
        EXPECT_EQ(SSL_CTX_get_cert_store(context), native);
        store.attachTo(context);  // nothing left to give: the context keeps its store
        EXPECT_EQ(SSL_CTX_get_cert_store(context), native);
        store.reload();
        EXPECT_NE(store.nativeStore(), nullptr);
        EXPECT_NE(store.nativeStore(), native);
    }
    EXPECT_EQ(storeSubjects(SSL_CTX_get_cert_store(context)),
              std::vector<std::string>{"Norvs Test CA"});
    SSL_CTX_free(context);
}

}  // namespace

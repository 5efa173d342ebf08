/*
 * Runs a folder-backed certificate provider against real files in a temporary directory. The tests
 * lay out fixture files, call open(), then take certificates out singly or as a list and compare
 * subjects, names and bytes with the fixtures. Both ways of reading share one position, which
 * open() sets back to the start. A bad certificate file does not end a listing but shows up as a
 * line in the recording object. The last test turns to how store paths are resolved from settings.
 */
#include "certificates/DirectoryStoreProvider.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "certificates/CaStorePaths.h"
#include "certificates/CertificateTestSupport.h"
#include "certificates/CertificateTexts.h"
#include "support/MockReporting.h"

namespace {

namespace sfs = std::filesystem;
using certificate_tests::fixture;
using certificate_tests::fixtureText;
using test_support::writeFile;

// The subjects of every certificate the provider hands out, in the order given.
std::vector<std::string> drainSubjects(ICertsProvider& provider, IReporting* reporting) {
    std::vector<std::string> subjects;
    // A null certificate ends the listing. The provider is then used up, so a second drain needs
    // another open() first.
    while (auto certificate = provider.nextCertificate(reporting)) {
        // A subject without a common name still counts, as "?", so an unexpected certificate
        // cannot drop out of the comparison.
        subjects.push_back(getLastCommonName(certificate.get()).value_or("?"));
    }
    // Directory iteration has no fixed order, so expected lists are written sorted: "Norvs Test
    // CA" before "Other CA".
    std::sort(subjects.begin(), subjects.end());
    return subjects;
}

class DirectoryStoreProviderTest : public ::testing::Test {
protected:
    // The relative name may contain a subfolder, which is created on the way. copy_file throws
    // when the target exists, so a name can be put only once unless the test removes it.
    void put(const std::string& relative, const std::string& fixtureName) {
        sfs::create_directories((store / relative).parent_path());
        sfs::copy_file(fixture(fixtureName), store / relative);
    }
    // Must stay declared before store, whose initializer calls dir.path(); members are initialized
    // in declaration order.
    test_support::TempDir dir;
    sfs::path store = dir.path() / "certs";
    RecordingReporting reporting;
};

TEST_F(DirectoryStoreProviderTest, PolicyCertificatesReplaceTheFolderOwnOnes) {
    put("b.der", "ca.der");
    put("c.der", "other-ca.der");
    put("policy/a.der", "leaf.der");
    DirectoryStoreProvider provider(store.string());
    ASSERT_TRUE(provider.open(&reporting));
    EXPECT_EQ(drainSubjects(provider, &reporting), std::vector<std::string>{"leaf.example"});

    // A policy folder without a certificate file leaves the folder's own in use.
    sfs::remove(store / "policy/a.der");
    writeFile(store / "policy/x.pem", fixtureText("leaf.pem"));
    // Opening again looks at the policy folder afresh, so the same provider object can switch
    // between the two sources.
    ASSERT_TRUE(provider.open(&reporting));
    EXPECT_EQ(drainSubjects(provider, &reporting),
              (std::vector<std::string>{"Norvs Test CA", "Other CA"}));
    EXPECT_TRUE(reporting.lines.empty());
}

TEST_F(DirectoryStoreProviderTest, OnlyDerFilesAreReadAndBadOnesAreSkippedWithAMessage) {
    // The extension is matched without regard to case, and only the last one counts: "CA.DER" is
    // read, "ca.der.old" is not.
    put("CA.DER", "ca.der");
    put("ca.pem", "ca.pem");
    put("ca.der.old", "ca.der");
    put("noext", "ca.der");
    // PEM text under a .der name passes the name filter and fails only on conversion, which makes
    // it the one file that is reported.
    writeFile(store / "pem-inside.der", fixtureText("other-ca.pem"));
    DirectoryStoreProvider provider(store.string());
    ASSERT_TRUE(provider.open(&reporting));
    EXPECT_EQ(drainSubjects(provider, &reporting), std::vector<std::string>{"Norvs Test CA"});
    ASSERT_EQ(reporting.lines.size(), 1u);
    EXPECT_EQ(reporting.lines[0].first, ReportingLevelError);
    EXPECT_TRUE(
        reporting.lines[0].second.starts_with("Failed read or convert data from cert file: \"" +
                                              (store / "pem-inside.der").string() + "\". "))
        << reporting.lines[0].second;
}

TEST_F(DirectoryStoreProviderTest, MissingFolderIsCreatedAndUnopenedProviderYieldsNothing) {
    DirectoryStoreProvider unopened(store.string());
    EXPECT_EQ(unopened.nextCertificate(&reporting), nullptr);
    EXPECT_TRUE(unopened.readCertificates(&reporting).empty());

    // The test has created neither "certs" nor "deeper", so open() has to make both levels.
    DirectoryStoreProvider provider((store / "deeper").string());
    ASSERT_TRUE(provider.open(&reporting));
    EXPECT_TRUE(sfs::is_directory(store / "deeper"));
    EXPECT_EQ(provider.nextCertificate(&reporting), nullptr);

    // A regular file where the folder should be cannot be listed.
    writeFile(dir.path() / "file", "x");
    DirectoryStoreProvider onFile((dir.path() / "file").string());
    EXPECT_FALSE(onFile.open(&reporting));
    // Has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(reporting.lines.empty());
    EXPECT_TRUE(reporting.lines.back().second.starts_with(
        "Failed to initialize iteration in directory: \""));
    EXPECT_EQ(onFile.nextCertificate(&reporting), nullptr);
}

TEST_F(DirectoryStoreProviderTest, StoreCertificateWritesOneFileNameComponentOnly) {
    // The store itself must exist beforehand, since storing creates just the policy folder inside
    // it.
    sfs::create_directories(store);
    DirectoryStoreProvider provider(store.string());
    const std::string data = fixtureText("leaf.der");
    // The first 12 upper-case hex digits of the data's SHA-1, from openssl.
    std::string digest = fixtureText("leaf.fingerprint");
    // Keeps what follows the '=' and drops the colons, so a fingerprint ending in
    // "=AB:CD:EF:01:23:45:67" would give "ABCDEF012345.der".
    digest = digest.substr(digest.find('=') + 1);
    std::erase(digest, ':');
    const std::string hashName = digest.substr(0, 12) + ".der";

    // A name that is not one file-name component is refused and writes nothing.
    const std::string refused;
    // An empty file field marks a name that must be refused; otherwise it is the name expected in
    // the policy folder.
    struct Case {
        std::string name;
        std::string file;
    };
    // An extension in the given name is replaced, not extended: "root.pem" becomes "root.der". The
    // name with a zero byte needs the explicit length 3, or the string would end at "a" and be a
    // valid name.
    const Case cases[] = {
        {"", hashName},           {"root.pem", "root.der"}, {"plain", "plain.der"},
        {"..", refused},          {"../escape", refused},   {"a/b", refused},
        {"/etc/passwd", refused}, {".", refused},           {std::string("a\0b", 3), refused},
    };
    for (const Case& c : cases) {
        // Clearing the folder lets each case see only its own file, and makes storeCertificate
        // create the folder again.
        sfs::remove_all(store / "policy");
        const std::error_code error = provider.storeCertificate(c.name, data);
        std::vector<std::string> files;
        // directory_iterator throws on a missing folder, and a refused name need not have created
        // one.
        if (sfs::exists(store / "policy")) {
            for (const auto& entry : sfs::directory_iterator(store / "policy")) {
                files.push_back(entry.path().filename().string());
            }
        }
        if (c.file.empty()) {
            EXPECT_EQ(error, std::errc::invalid_argument) << c.name;
            EXPECT_TRUE(files.empty()) << c.name;
            continue;
        }
        EXPECT_FALSE(error) << c.name;
        EXPECT_EQ(files, std::vector<std::string>{c.file}) << c.name;
        EXPECT_EQ(test_support::readFile(store / "policy" / c.file), data) << c.name;
    }
    EXPECT_FALSE(sfs::exists(dir.path() / "escape.der"));

    // Writing a name again replaces the file.
    EXPECT_FALSE(provider.storeCertificate("plain", "new"));
    EXPECT_EQ(test_support::readFile(store / "policy/plain.der"), "new");

    EXPECT_TRUE(provider.removePolicyCertificates());
    EXPECT_FALSE(sfs::exists(store / "policy"));
    // Removing a folder that is already gone counts as success.
    EXPECT_TRUE(provider.removePolicyCertificates());

    // The policy folder is made one level only.
    DirectoryStoreProvider missing((dir.path() / "none/certs").string());
    // A true error_code means failure: "none" does not exist, so "none/certs/policy" cannot be
    // made in one step.
    EXPECT_TRUE(missing.storeCertificate("x", data));
}

TEST_F(DirectoryStoreProviderTest, ReadCertificatesListsFromThePositionOnce) {
    put("policy/one.der", "ca.der");
    put("policy/two.DER", "leaf.der");
    put("policy/skip.pem", "ca.pem");
    DirectoryStoreProvider provider(store.string());
    ASSERT_TRUE(provider.open(&reporting));
    auto listed = provider.readCertificates(&reporting);
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "one");
    EXPECT_EQ(listed[1].name, "two");
    const std::string der = fixtureText("ca.der");
    // The listed data is the whole file in base64, while the name above is the file name without
    // its extension, whatever its case.
    EXPECT_EQ(listed[0].data, base64::encode(der.data(), der.size(), true));
    // The list has consumed the shared position, so neither way of reading finds anything more.
    EXPECT_TRUE(provider.readCertificates(&reporting).empty());
    EXPECT_EQ(provider.nextCertificate(&reporting), nullptr);
}

TEST_F(DirectoryStoreProviderTest, CaStorePathIsResolvedAndCreatedOnRequest) {
    certificate_tests::TestSettings settings("[Agent]\nCaStorePath=mine\n");
    // Without the create flag a missing folder gives no path; the next call creates it and returns
    // it, relative to the settings file's folder.
    EXPECT_FALSE(getAgentCaStorePath(*settings, false));
    const auto created = getAgentCaStorePath(*settings, true);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->string(), (settings.folder() / "mine").string());
    EXPECT_TRUE(sfs::is_directory(created->string()));

    // The default is relative to the settings file; a file standing there is the answer too.
    sfs::create_directories(settings.folder() / "certs");
    writeFile(settings.folder() / "certs/ca", "not a folder");
    const auto server = getServerCaStorePath(*settings, false);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->string(), (settings.folder() / "certs/ca").string());
}

}  // namespace

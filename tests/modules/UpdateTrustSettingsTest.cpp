#include "modules/UpdateTrustSettings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "crypto/pki/TrustAnchors.h"
#include "legacy/BinaryInputStream.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"
#include "support/TestPaths.h"
#include "update/app/CRepositoryClient.h"
#include "update/engine/UpdaterSettings.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/CTcpProtocol.h"

namespace {

std::string inlineKey(const std::string& bytes) {
    return "base64:" + base64::encode(bytes.data(), bytes.size(), true);
}

// The settings come through the environment overrides ("HV_<section>_<key>").
class UpdateTrustSettingsTest : public ::testing::Test {
protected:
    void TearDown() override {
        ClearSignedContainerTrust();
        SetRepositoryHosts("", "");
        CHttpTransport::SetDefaultPkiBaseUrl("");
        SetTrustAnchorTable(nullptr);
    }

    void apply(RecordingReporting& reporting) {
        ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt,
                                           std::nullopt, &environment);
        applyUpdateTrustSettings(&reporting, configuration);
    }

    void setAll() {
        environment.values["HV_Updater_TrustedKey"] =
            test_support::signedContainerFixturesDir() + "/pgp/certifier.pub.gpg";
        environment.values["HV_Updater_UpdateSignerUserId"] =
            signed_container_test::kTestSignerUserId;
        environment.values["HV_Updater_ModuleSignerUserId"] =
            signed_container_test::kTestSignerUserId;
        environment.values["HV_Updater_RepositorySignerUserId"] = "Repository Signer";
        environment.values["HV_Updater_RepositoryHost"] = "repo.test:8080";
        environment.values["HV_Updater_RepositoryCdnHost"] = "cdn.repo.test";
        environment.values["HV_Updater_PkiBaseUrl"] = "http://pki.test/";
        environment.values["HV_Updater_TrustListRootA"] =
            test_support::tlsFixturesDir() + "/ca.pem";
        environment.values["HV_Updater_TrustListRootB"] = inlineKey(caDer());
    }

    // openssl's own DER of the TLS fixtures' CA.
    static std::string caDer() {
        return test_support::readFile(test_support::tlsFixturesDir() + "/ca/ca.der");
    }
    static std::string blobText(const DerBlob& blob) {
        return std::string(reinterpret_cast<const char*>(blob.der), blob.length);
    }

    // The check of the fixtures' signed module container as the loader runs it.
    static int verifyModule(SignedContainerKind kind) {
        const std::string file = signed_container_test::fixture("pgp/signer-rsa.cert") +
                                 signed_container_test::fixture("pgp/signed/clang-module.dat.gpg");
        MemoryInputStream memory;
        EXPECT_EQ(memory.SetBuffer(file.data(), file.size(), false), 0);
        BinaryInputStream stream(&memory);
        return VerifySignedContainerStream(&stream, kind, nullptr, nullptr, nullptr, nullptr);
    }

    static std::string autoSelectBase(bool cdn) {
        UPDATER_SETTINGS settings{};
        std::snprintf(settings.server, sizeof settings.server, "AUTOSELECT");
        settings.cdn = cdn ? 1 : 0;
        return RepositoryBaseUrl(&settings);
    }

    static std::string newTransportPkiBaseUrl() {
        CTcpProtocol connection;
        CHttpTransport transport(&connection, true);
        return transport.PkiBaseUrl();
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
};

TEST_F(UpdateTrustSettingsTest, EmptySettingsAreNamedAndEveryCheckFailsClosed) {
    // What an earlier application installed does not survive a settings file without values.
    setAll();
    RecordingReporting first;
    apply(first);
    ASSERT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 0);

    environment.values.clear();
    RecordingReporting reporting;
    apply(reporting);
    const std::vector<std::string> expected = {
        "UpdateTrustSettings: Updater.TrustedKey is empty; every signature check fails",
        "UpdateTrustSettings: Updater.UpdateSignerUserId is empty; the checks that need it fail",
        "UpdateTrustSettings: Updater.ModuleSignerUserId is empty; the checks that need it fail",
        "UpdateTrustSettings: Updater.RepositorySignerUserId is empty; the checks that need it "
        "fail",
        "UpdateTrustSettings: Updater.RepositoryHost is empty; the checks that need it fail",
        "UpdateTrustSettings: Updater.RepositoryCdnHost is empty; the checks that need it fail",
        "UpdateTrustSettings: Updater.PkiBaseUrl is empty; the checks that need it fail",
        "UpdateTrustSettings: Updater.TrustListRootA is empty; no trust list is trusted through "
        "it",
        "UpdateTrustSettings: Updater.TrustListRootB is empty; no trust list is trusted through "
        "it",
    };
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError), expected);
    EXPECT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 11);
    EXPECT_EQ(verifyModule(SignedContainerKind::kAnySigner), 11);
    EXPECT_EQ(autoSelectBase(false), "");
    EXPECT_EQ(autoSelectBase(true), "");
    EXPECT_EQ(newTransportPkiBaseUrl(), "");
    // The placeholder roots stay, which no key signs for.
    SetTrustAnchorTable(nullptr);
    const std::string placeholderA = blobText(GetTrustAnchorTable().makerRootA);
    apply(reporting);
    EXPECT_EQ(blobText(GetTrustAnchorTable().makerRootA), placeholderA);
}

TEST_F(UpdateTrustSettingsTest, SetValuesReachEveryCheck) {
    setAll();
    RecordingReporting reporting;
    apply(reporting);
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
    // The key from gpg's export certifies the fixtures' signer; each kind has its own signer.
    EXPECT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 0);
    EXPECT_EQ(verifyModule(SignedContainerKind::kUpdateFile), 0);
    EXPECT_EQ(verifyModule(SignedContainerKind::kAnySigner), 0);
    EXPECT_EQ(verifyModule(SignedContainerKind::kRepositoryFile), 20);
    EXPECT_EQ(autoSelectBase(false), "http://repo.test:8080/v1/");
    EXPECT_EQ(autoSelectBase(true), "http://cdn.repo.test/v1/");
    EXPECT_EQ(newTransportPkiBaseUrl(), "http://pki.test/");
    // PEM from a file and DER inline: both the certificate openssl wrote.
    EXPECT_EQ(blobText(GetTrustAnchorTable().makerRootA), caDer());
    EXPECT_EQ(blobText(GetTrustAnchorTable().makerRootB), caDer());

    // One signer left empty fails its own kind only.
    environment.values["HV_Updater_ModuleSignerUserId"] = "";
    RecordingReporting partial;
    apply(partial);
    EXPECT_EQ(partial.messagesAt(ReportingLevelError),
              std::vector<std::string>{"UpdateTrustSettings: Updater.ModuleSignerUserId is "
                                       "empty; the checks that need it fail"});
    EXPECT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 11);
    EXPECT_EQ(verifyModule(SignedContainerKind::kUpdateFile), 0);
}

TEST_F(UpdateTrustSettingsTest, UnusableKeysAreRefusedWithTheirReason) {
    const std::string signerKey = signed_container_test::fixture("pgp/certifier.pub.gpg");
    const std::string missing = root.path().string() + "/missing.gpg";
    const struct {
        std::string value;
        std::string message;
    } cases[] = {
        {missing, "UpdateTrustSettings: Updater.TrustedKey names " + missing +
                      ", which cannot be read; every signature check fails"},
        {inlineKey("not a key"),
         "UpdateTrustSettings: Updater.TrustedKey holds no readable OpenPGP RSA key (14); every "
         "signature check fails"},
        // Cut inside the key's numbers.
        {inlineKey(signerKey.substr(0, 40)),
         "UpdateTrustSettings: Updater.TrustedKey holds no readable OpenPGP RSA key (15); every "
         "signature check fails"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        setAll();
        environment.values["HV_Updater_TrustedKey"] = c.value;
        RecordingReporting reporting;
        apply(reporting);
        EXPECT_EQ(reporting.messagesAt(ReportingLevelError), std::vector<std::string>{c.message});
        EXPECT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 11);
    }

    // Inline, the same key as the file.
    setAll();
    environment.values["HV_Updater_TrustedKey"] = inlineKey(signerKey);
    RecordingReporting reporting;
    apply(reporting);
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
    EXPECT_EQ(verifyModule(SignedContainerKind::kModuleContainer), 0);
}

}  // namespace

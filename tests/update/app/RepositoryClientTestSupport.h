#pragma once
// The application-update tests' peer: the loopback server serving the package repository
// fixture (tests/data/update/make_repository.py: "metadata3" signed by gpg and checked against
// the OpenPGP fixtures' certifier), an engine instance whose update-files folder and
// temporary folder lie in the test's own folder, and Debian's sha1sum as the package oracle.

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/UpdateTrustedKeyTestSupport.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"

namespace update_app_test {

namespace fs = std::filesystem;

// The file's SHA-1 as Debian's sha1sum prints it.
inline std::string sha1sumOf(const std::string& path) {
    return test_support::runPython(
        "import subprocess,sys\n"
        "print(subprocess.run(['sha1sum', sys.stdin.read().strip()], check=True,"
        " capture_output=True, text=True).stdout.split()[0])\n",
        path)[0];
}

class RepositoryClientSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        update_download_test::DownloadServerSuite::SetUp();
        ASSERT_TRUE(SetUpdateTrustedKey(certifierKey()));
        setRepositorySigner(kFixtureSignerUserId);
        fs::create_directories(temporaries_);
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      url("http", "/app/").c_str());
        std::snprintf(settings_.productIdentifier, sizeof settings_.productIdentifier,
                      "com.norv.test.agent");
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (fs::path(root_.path()) / "state.ini").c_str());
        std::snprintf(instance_.updateFilesFolder, sizeof instance_.updateFilesFolder, "%s/",
                      updateFiles_.c_str());
        instance_.settings = &settings_;
    }
    void TearDown() override {
        ClearUpdateTrustedKey();
        update_download_test::DownloadServerSuite::TearDown();
    }

    // The repository's expected signer, the trust's key kept.
    static void setRepositorySigner(const std::string& userId) {
        SignedContainerTrust trust = *CurrentSignedContainerTrust();
        trust.repositorySignerUserId = userId;
        ASSERT_TRUE(SetSignedContainerTrust(trust));
    }
    static constexpr char kFixtureSignerUserId[] = "Test RSA Signer <rsa-signer@test.invalid>";

    std::string cachePathOf(const std::string& relative) const {
        char local[1024];
        EXPECT_TRUE(LocalPathForAddress(instance_.updateFilesFolder,
                                        url("http", "/app/" + relative).c_str(), nullptr, local,
                                        sizeof local));
        return local;
    }
    std::size_t temporariesLeft() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(temporaries_), fs::directory_iterator()));
    }
    std::string sha1sum(const std::string& path) const { return sha1sumOf(path); }

    std::string temporaries_ = (fs::path(root_.path()) / "tmp").string();
    test_support::ScopedEnvironment environment_{{{"TMPDIR", temporaries_}}};
    std::string updateFiles_ = (fs::path(root_.path()) / "updfiles").string();
    UPDATER_INSTANCE instance_;
};

}  // namespace update_app_test

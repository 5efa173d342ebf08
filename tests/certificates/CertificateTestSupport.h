#pragma once
// Shared pieces of the certificate tests: the build-time fixtures, settings files of a test's
// own, and a default keychain in memory for the duration of a test.

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "certificates/OpenSslPointers.h"
#include "platform/Security/Security_control.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace certificate_tests {

inline std::string fixture(const std::string& name) {
    return test_support::certificateFixturesDir() + "/" + name;
}

inline std::string fixtureText(const std::string& name) {
    return test_support::readFile(fixture(name));
}

inline certificates::X509Ptr loadPem(const std::string& name) {
    certificates::BioPtr bio(BIO_new_file(fixture(name).c_str(), "r"));
    return certificates::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The default keychains are one empty store in memory while this lives.
class MemoryKeychainGuard {
public:
    MemoryKeychainGuard() { platform_control::useMemorySystemKeychain(true); }
    ~MemoryKeychainGuard() {
        platform_control::useMemorySystemKeychain(false);
        platform_control::setDefaultKeychainStatus(errSecSuccess);
    }
};

// A main settings file of the test's own (in a scratch folder, with the policy file beside it)
// and the manager reading it, with an empty environment.
class TestSettings {
public:
    explicit TestSettings(const std::string& mainText,
                          ApplicationKind kind = ApplicationKind::Agent) {
        test_support::writeFile(mainFile(), mainText);
        manager_ = std::make_unique<ConfigurationManager>(nullptr, kind, mainFile().string(),
                                                          (dir_.path() / "policy.ini").string(),
                                                          &environment_);
    }
    const ConfigurationManager& operator*() const { return *manager_; }
    const ConfigurationManager* get() const { return manager_.get(); }
    std::filesystem::path folder() const { return dir_.path(); }
    std::filesystem::path mainFile() const { return dir_.path() / "settings.ini"; }

private:
    test_support::TempDir dir_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> manager_;
};

}  // namespace certificate_tests

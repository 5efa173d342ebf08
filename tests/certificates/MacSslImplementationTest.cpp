#include "certificates/MacSslImplementation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certificates/CertificateTestSupport.h"
#include "certificates/SecLib.h"

namespace {

using namespace certificate_tests;
namespace ssl = MacSslImplementation;

std::vector<std::uint8_t> derOfFixture(const std::string& name) {
    certificates::X509Ptr x = loadPem(name);
    unsigned char* der = nullptr;
    const int length = i2d_X509(x.get(), &der);
    std::vector<std::uint8_t> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

// A root certificate of Debian's ca-certificates, as OpenSSL reads its PEM file.
std::vector<std::uint8_t> derOfPackagedRoot(const std::string& name) {
    const std::string path = "/usr/share/ca-certificates/mozilla/" + name + ".crt";
    certificates::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    certificates::X509Ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    unsigned char* der = nullptr;
    const int length = x ? i2d_X509(x.get(), &der) : 0;
    std::vector<std::uint8_t> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

std::vector<std::uint8_t> chainBuffer(const std::vector<std::vector<std::uint8_t>>& entries) {
    std::vector<std::uint8_t> buffer;
    for (const auto& der : entries) {
        const auto length = static_cast<std::uint32_t>(der.size());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
        buffer.insert(buffer.end(), bytes, bytes + 4);
        buffer.insert(buffer.end(), der.begin(), der.end());
    }
    return buffer;
}

std::vector<std::vector<std::uint8_t>> splitChain(const std::uint8_t* bytes, std::size_t length) {
    std::vector<std::vector<std::uint8_t>> entries;
    std::size_t at = 0;
    while (at + 4 <= length) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes + at, 4);
        entries.emplace_back(bytes + at + 4, bytes + at + 4 + size);
        at += 4 + size;
    }
    return entries;
}

// `openssl s_server` on a free loopback port for one connection, answering each line with the
// line reversed; stopped when this goes.
class OpenSslServer {
public:
    explicit OpenSslServer(const std::string& name, bool sendChain = true) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            const std::string cert = fixture(name + ".pem");
            const std::string key = fixture(name + ".key");
            const std::string chain = fixture("ca.pem");
            std::vector<const char*> args{"openssl", "s_server",   "-accept", "127.0.0.1:0",
                                          "-cert",   cert.c_str(), "-key",    key.c_str(),
                                          "-rev",    "-naccept",   "1"};
            if (sendChain) {
                args.insert(args.end(), {"-cert_chain", chain.c_str()});
            }
            args.push_back(nullptr);
            execvp("openssl", const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(out[1]);
        output_ = fdopen(out[0], "r");
        char line[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline &&
               std::fgets(line, sizeof line, output_) != nullptr) {
            if (const char* accept = std::strstr(line, "ACCEPT 127.0.0.1:")) {
                port_ = std::atoi(accept + std::strlen("ACCEPT 127.0.0.1:"));
            }
        }
        if (port_ == 0) {
            throw std::runtime_error("openssl s_server did not start");
        }
    }
    ~OpenSslServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }

    // A connected socket, the caller closes it.
    int connectClient() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        // Nothing waits forever: a stuck handshake fails the receive.
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

private:
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
    int port_ = 0;
};

// What the update transport's certificate callback sees and answers.
struct CallbackRecord {
    std::optional<std::int32_t> answer;  // none: ask the platform chain verification
    const char* host = "localhost";
    std::vector<std::vector<std::uint8_t>> chain;
    std::uint32_t status = 0;
    int verification = -1;
    int calls = 0;
};

std::int32_t recordingCallback(const void* chain, std::uint32_t length, void* userData,
                               std::uint32_t* status) {
    auto* record = static_cast<CallbackRecord*>(userData);
    ++record->calls;
    record->chain = splitChain(static_cast<const std::uint8_t*>(chain), length);
    if (record->answer) {
        return *record->answer;
    }
    record->verification =
        ssl::VerifyCertChainMacImpl(chain, length, 251, record->host, status, nullptr);
    record->status = *status;
    return record->verification;
}

class MacSslImplementationTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform_control::setSystemRootCertificatesFolder(fixture("tls-roots"));
    }
    void TearDown() override {
        platform_control::setSystemRootCertificatesFolder(std::nullopt);
        for (const auto& name : {"ca", "tls-good"}) {
            const auto der = derOfFixture(std::string(name) + ".pem");
            if (auto certificate = SecLib::Certificate::FromDer(der.data(), der.size())) {
                certificate->RemoveTrustSettings(SecLib::Trust::Domain::Admin);
            }
        }
    }

    // The transport's calling order: create, attach, prepare, handshake. The handshake's code.
    int connectAndHandshake(const OpenSslServer& server, const char* host, CallbackRecord* record) {
        fd_ = server.connectClient();
        EXPECT_GE(fd_, 0);
        std::uint32_t status = 99;
        EXPECT_EQ(ssl::CreateContext(host, nullptr, 0, 0, 0,
                                     record != nullptr ? recordingCallback : nullptr, record,
                                     &context_, &status),
                  0);
        EXPECT_EQ(status, 0U);
        ssl::SetSocket(context_, fd_);
        ssl::PrepareContext(context_, 0);
        return ssl::Handshake(context_, 0, 0);
    }

    // Sends a line and reads the server's answer.
    std::string exchange(const std::string& line) {
        EXPECT_EQ(ssl::Write(context_, line.data(), line.size()), 0);
        std::string answer;
        while (answer.find('\n') == std::string::npos) {
            char buffer[256];
            std::size_t length = sizeof buffer;
            if (ssl::Read(context_, buffer, &length) != 0 || length == 0) {
                break;
            }
            answer.append(buffer, length);
        }
        return answer;
    }

    void TearDownConnection() {
        ssl::FreeContext(context_);
        context_ = nullptr;
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~MacSslImplementationTest() override { TearDownConnection(); }

    ssl::Context* context_ = nullptr;
    int fd_ = -1;
};

TEST_F(MacSslImplementationTest, TrustedServerCompletesAndMovesDataBothWays) {
    OpenSslServer server("tls-good");
    CallbackRecord record;
    ASSERT_EQ(connectAndHandshake(server, "localhost", &record), 0);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.verification, 0);
    EXPECT_EQ(record.status, 0U);
    // The chain as the server sent it, its own certificate first, each entry whole DER.
    ASSERT_EQ(record.chain.size(), 2U);
    EXPECT_EQ(record.chain[0], derOfFixture("tls-good.pem"));
    EXPECT_EQ(record.chain[1], derOfFixture("ca.pem"));

    EXPECT_EQ(exchange("hello\n"), "olleh\n");
    EXPECT_TRUE(ssl::HasInputData(context_));
    EXPECT_FALSE(ssl::HasOutputData(context_));
    EXPECT_FALSE(ssl::IsHandshakePending(context_));
}

// Crafted chains against the platform verification, as the update transport asks it: every
// refusal surfaces from the handshake as 203 and the session is not completed.
TEST_F(MacSslImplementationTest, RefusedChainsGiveTheirVerificationCodes) {
    struct Case {
        const char* server;
        bool sendChain;
        const char* host;
        bool trustedRoots;
        int verification;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"tls-expired", true, "localhost", true, 45, 0x1},
        {"tls-wronghost", true, "localhost", true, 46, 0x20},
        {"tls-good", true, "other.example", true, 46, 0x20},
        {"tls-good", true, "localhost", false, 6, 0x20},      // the CA is nobody's root
        {"tls-good", false, "localhost", false, 9, 0x10000},  // its issuer is nowhere
        {"tls-selfsigned", false, "localhost", true, 42, 0x20},
    };
    test_support::TempDir emptyRoots;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " for " + c.host);
        platform_control::setSystemRootCertificatesFolder(
            c.trustedRoots ? fixture("tls-roots") : emptyRoots.path().string());
        OpenSslServer server(c.server, c.sendChain);
        CallbackRecord record;
        record.host = c.host;
        EXPECT_EQ(connectAndHandshake(server, c.host, &record), 203);
        EXPECT_EQ(record.verification, c.verification);
        EXPECT_EQ(record.status, c.status);
        TearDownConnection();
    }
}

// The system roots are read once per state of their folder: a root added later must count
// at the next handshake, not after a restart.
TEST_F(MacSslImplementationTest, RootAddedToTheFolderCountsAtTheNextHandshake) {
    test_support::TempDir roots;
    platform_control::setSystemRootCertificatesFolder(roots.path().string());
    for (const bool added : {false, true}) {
        SCOPED_TRACE(added ? "with the root" : "without the root");
        if (added) {
            std::filesystem::copy_file(fixture("ca.pem"), roots.path() / "ca.pem");
        }
        OpenSslServer server("tls-good");
        EXPECT_EQ(connectAndHandshake(server, "localhost", nullptr), added ? 0 : 200);
        TearDownConnection();
    }
}

TEST_F(MacSslImplementationTest, WithoutCallbackTheSystemRootsAndHostNameDecide) {
    {
        OpenSslServer server("tls-good");
        ASSERT_EQ(connectAndHandshake(server, "localhost", nullptr), 0);
        EXPECT_EQ(exchange("abc\n"), "cba\n");
        TearDownConnection();
    }
    {
        OpenSslServer server("tls-wronghost");
        EXPECT_EQ(connectAndHandshake(server, "localhost", nullptr), 200);
        TearDownConnection();
    }
    {
        OpenSslServer server("tls-selfsigned", false);
        EXPECT_EQ(connectAndHandshake(server, "localhost", nullptr), 200);
        TearDownConnection();
    }
}

TEST_F(MacSslImplementationTest, CallbackResultsAreTranslated) {
    struct Case {
        std::int32_t result;
        int code;
    };
    const Case table[] = {{-1, 200}, {24, 200},   {51, 200}, {3, 202},  {21, 202},
                          {52, 202}, {5, 201},    {36, 201}, {12, 204}, {43, 211},
                          {22, 203}, {0x2A, 203}, {61, 203}, {62, 202}, {-2, 202}};
    for (const Case& c : table) {
        EXPECT_EQ(ssl::TranslateVerifyResult(c.result), c.code) << c.result;
    }
    // And through a real handshake: the callback's 43 refuses the chain with 211.
    OpenSslServer server("tls-good");
    CallbackRecord record;
    record.answer = 43;
    EXPECT_EQ(connectAndHandshake(server, "localhost", &record), 211);
    EXPECT_EQ(record.calls, 1);
}

TEST_F(MacSslImplementationTest, InertAndInvalidCallsGiveTheirCodes) {
    EXPECT_TRUE(ssl::IsInitialized());
    EXPECT_EQ(ssl::Initialize(), 0);
    EXPECT_EQ(ssl::SetTimeout(86400000), 201);
    EXPECT_EQ(ssl::Handshake(nullptr, 0, 0), 202);
    std::size_t length = 4;
    char buffer[4];
    EXPECT_EQ(ssl::Read(nullptr, buffer, &length), 202);
    EXPECT_EQ(ssl::Write(nullptr, "x", 1), 202);
    EXPECT_EQ(ssl::GetOutputData(nullptr, buffer, &length), 202);
    std::uint32_t status = 7;
    EXPECT_EQ(ssl::CreateContext("localhost", nullptr, 0, 0, 0, nullptr, nullptr, nullptr, &status),
              202);
    EXPECT_EQ(status, 0U);
    ssl::SetSocket(nullptr, 0);
    ssl::FreeContext(nullptr);
    EXPECT_EQ(ssl::ErrorText(209),
              "The received message is incomplete and requires more data to be decrypted");
    EXPECT_EQ(ssl::ErrorText(0), "");
    EXPECT_EQ(ssl::ErrorText(212), "Unknown error code");
}

class VerifyCertChainTest : public MacSslImplementationTest {};

TEST_F(VerifyCertChainTest, MalformedBuffersAreRefused) {
    const auto good = derOfFixture("tls-good.pem");
    std::uint32_t status = 0;
    EXPECT_EQ(ssl::VerifyCertChainMacImpl(nullptr, 10, 251, "localhost", &status, nullptr), 21);
    EXPECT_EQ(status, 0x20U);
    auto buffer = chainBuffer({good});
    EXPECT_EQ(ssl::VerifyCertChainMacImpl(buffer.data(), 0, 251, "localhost", &status, nullptr),
              21);

    const std::vector<std::vector<std::uint8_t>> malformed = {
        [&] {
            auto b = chainBuffer({good});
            b.push_back(0);
            return b;
        }(),
        [&] {
            auto b = chainBuffer({good});
            b.insert(b.end(), {1, 2, 3});
            return b;
        }(),
        chainBuffer({good, {}}),
        chainBuffer({{0x30, 0x03, 0x02, 0x01, 0x01}}),
        [&] {
            auto b = chainBuffer({good});
            b.pop_back();
            return b;
        }(),
    };
    for (const auto& bytes : malformed) {
        EXPECT_EQ(ssl::VerifyCertChainMacImpl(bytes.data(), bytes.size(), 251, "localhost", &status,
                                              nullptr),
                  22);
        EXPECT_EQ(status, 0x20U);
    }
}

TEST_F(VerifyCertChainTest, AdminTrustSettingsDecideForTheirPolicy) {
    const auto ca = derOfFixture("ca.pem");
    const auto chain = chainBuffer({derOfFixture("tls-good.pem"), ca});
    auto caCertificate = SecLib::Certificate::FromDer(ca.data(), ca.size());
    ASSERT_TRUE(caCertificate);
    test_support::TempDir emptyRoots;
    platform_control::setSystemRootCertificatesFolder(emptyRoots.path().string());
    // The administrator's settings are written as an administrator would.
    ScopedAuthorizationRight adminRight = SecLib::makeTrustSettingsAdminRight({});

    auto setting = [&](int result, const char* policyName) {
        const std::int32_t value = result;
        const utils::CFRef<CFNumberRef> number(
            CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
        const utils::CFRef<CFStringRef> name =
            utils::makeCFString(policyName, std::strlen(policyName));
        const utils::CFRef<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(entry.get(), kSecTrustSettingsResult, number.get());
        CFDictionarySetValue(entry.get(), SecLib::trustSettingsPolicyNameKey(), name.get());
        ASSERT_EQ(SecTrustSettingsSetTrustSettings(caCertificate->ref(),
                                                   kSecTrustSettingsDomainAdmin, entry.get()),
                  errSecSuccess);
    };
    auto verify = [&] {
        return ssl::VerifyCertChainMacImpl(chain.data(), chain.size(), 251, "localhost", nullptr,
                                           nullptr);
    };
    // Nobody's root at first.
    EXPECT_EQ(verify(), 6);
    // Trusted as a root by the administrator: the server is then evaluated against it.
    setting(2, "basicX509");
    EXPECT_EQ(verify(), 0);
    // A setting for another policy does not decide for a CA; the evaluation refuses it.
    setting(1, "sslServer");
    EXPECT_EQ(verify(), 6);
    // Denied, even with the CA among the system roots.
    platform_control::setSystemRootCertificatesFolder(fixture("tls-roots"));
    EXPECT_EQ(verify(), 0);
    setting(3, "basicX509");
    EXPECT_EQ(verify(), 6);
}

TEST_F(VerifyCertChainTest, VerifyTimeAndAnchorOverrides) {
    const auto ca = derOfFixture("ca.pem");
    const auto expired = chainBuffer({derOfFixture("tls-expired.pem"), ca});
    std::uint32_t status = 0;
    EXPECT_EQ(ssl::VerifyCertChainMacImpl(expired.data(), expired.size(), 251, "localhost", &status,
                                          nullptr),
              45);
    // The good chain is judged as of the given time: twenty years on, its CA has expired.
    const auto goodChain = chainBuffer({derOfFixture("tls-good.pem"), ca});
    EXPECT_EQ(ssl::VerifyCertChainMacImpl(goodChain.data(), goodChain.size(), 251, "localhost",
                                          &status, nullptr),
              0);
    EXPECT_EQ(status, 0U);
    ssl::VerifyCertChainMacOverrides later;
    later.verifyTime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       20LL * 365 * 86400;
    EXPECT_EQ(ssl::VerifyCertChainMacImpl(goodChain.data(), goodChain.size(), 251, "localhost",
                                          &status, &later),
              45);
    EXPECT_EQ(status, 0x1U);

    // Anchors only: the given anchors, and the system roots no more.
    test_support::TempDir emptyRoots;
    platform_control::setSystemRootCertificatesFolder(emptyRoots.path().string());
    const auto good = chainBuffer({derOfFixture("tls-good.pem")});
    ssl::VerifyCertChainMacOverrides anchors;
    anchors.anchors = std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, ca};
    EXPECT_EQ(
        ssl::VerifyCertChainMacImpl(good.data(), good.size(), 4, "localhost", &status, &anchors),
        0);
    anchors.anchors = std::vector<std::vector<std::uint8_t>>{derOfFixture("other-ca.pem")};
    EXPECT_EQ(
        ssl::VerifyCertChainMacImpl(good.data(), good.size(), 4, "localhost", &status, &anchors),
        9);
    // Without an anchor list the built-in anchors take their place: not the test CA.
    EXPECT_EQ(
        ssl::VerifyCertChainMacImpl(good.data(), good.size(), 4, "localhost", &status, nullptr), 9);
}

// The built-in anchors in the order they are loaded: where each comes from (a file of the
// ca-certificates package, or one of certificates/anchors), the name its subject gives it and its
// size.
struct BuiltInAnchorCase {
    const char* packaged;  // a root of the package, by file name
    const char* copied;    // or a DER file of certificates/anchors
    const char* name;      // the subject's CN, or its last OU when it has no CN
    std::size_t size;
    // Whether its key usage admits a TLS server (none given, or digital signature among them):
    // as the server's own certificate the root meets the SSL server policy only then.
    bool servesTls;
};
const BuiltInAnchorCase kBuiltInAnchorCases[] = {
    {nullptr, "verisign-class3-ppca-1996.der", "Class 3 Public Primary Certification Authority",
     576, true},
    {nullptr, "thawte-timestamping-ca.der", "Thawte Timestamping CA", 677, true},
    {nullptr, "geotrust-global-ca.der", "GeoTrust Global CA", 856, true},
    {nullptr, "verisign-class3-ppca-g5.der",
     "VeriSign Class 3 Public Primary Certification Authority - G5", 1239, false},
    {nullptr, "verisign-universal-root.der", "VeriSign Universal Root Certification Authority",
     1213, false},
    {"DigiCert_High_Assurance_EV_Root_CA", nullptr, "DigiCert High Assurance EV Root CA", 969,
     true},
    {"DigiCert_Assured_ID_Root_CA", nullptr, "DigiCert Assured ID Root CA", 955, true},
};

std::vector<std::uint8_t> derOfAnchorCase(const BuiltInAnchorCase& c) {
    if (c.packaged != nullptr) {
        return derOfPackagedRoot(c.packaged);
    }
    const std::string bytes = test_support::readFile(
        test_support::sourcePath(std::string("certificates/anchors/") + c.copied));
    return {bytes.begin(), bytes.end()};
}

certificates::X509Ptr x509Of(const std::vector<std::uint8_t>& der) {
    const unsigned char* at = der.data();
    return certificates::X509Ptr(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
}

std::string subjectNameOf(const std::vector<std::uint8_t>& der) {
    const certificates::X509Ptr x = x509Of(der);
    if (!x) {
        return "(no certificate)";
    }
    const X509_NAME* subject = X509_get_subject_name(x.get());
    for (const int nid : {NID_commonName, NID_organizationalUnitName}) {
        int last = -1;
        for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(subject, nid, i)) {
            last = i;
        }
        if (last >= 0) {
            const ASN1_STRING* text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
            return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                    static_cast<std::size_t>(ASN1_STRING_length(text))};
        }
    }
    return "(no name)";
}

// The last second of the certificate's validity, as OpenSSL reads it.
std::int64_t notAfterOf(const std::vector<std::uint8_t>& der) {
    const certificates::X509Ptr x = x509Of(der);
    std::tm broken{};
    if (!x || ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &broken) != 1) {
        return -1;
    }
    return static_cast<std::int64_t>(timegm(&broken));
}

// The built-in anchors are those roots, byte for byte and in that order. With the system roots
// empty, in the anchors-only mode each is trusted as a chain of its own, as far as the SSL
// server policy of a server's certificate lets it (two roots' key usage is certificate and CRL
// signing only), and as the CA of a chain in every case; without that mode none is. Some have
// expired: judged as of 2020 they still anchor, judged after their last day they do not.
TEST_F(VerifyCertChainTest, TheBuiltInAnchorsAreTheListsPublicRootsInOrder) {
    const auto& builtIn = ssl::BuiltInAnchors();
    ASSERT_EQ(builtIn.size(), std::size(kBuiltInAnchorCases));
    test_support::TempDir emptyRoots;
    platform_control::setSystemRootCertificatesFolder(emptyRoots.path().string());
    ssl::VerifyCertChainMacOverrides at2020;  // no anchor list: the built-in ones
    at2020.verifyTime = 1577836800;           // 2020-01-01, within every root's validity
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        const BuiltInAnchorCase& c = kBuiltInAnchorCases[i];
        SCOPED_TRACE(c.name);
        const auto der = derOfAnchorCase(c);
        EXPECT_EQ(der.size(), c.size);
        EXPECT_EQ(builtIn[i], der);
        EXPECT_EQ(subjectNameOf(builtIn[i]), c.name);
        const int alone = c.servesTls ? 0 : 42;
        const auto chain = chainBuffer({der});
        std::uint32_t status = 7;
        EXPECT_EQ(
            ssl::VerifyCertChainMacImpl(chain.data(), chain.size(), 4, nullptr, &status, &at2020),
            alone);
        EXPECT_EQ(status, c.servesTls ? 0U : 0x20U);
        EXPECT_EQ(
            ssl::VerifyCertChainMacImpl(chain.data(), chain.size(), 251, nullptr, &status, &at2020),
            42);
        // The root as the CA of the chain, its server certificate the root again: accepted as
        // an anchor (a CA that is not trusted gives 6), the server certificate as above.
        const auto asCa = chainBuffer({der, der});
        EXPECT_EQ(
            ssl::VerifyCertChainMacImpl(asCa.data(), asCa.size(), 4, nullptr, &status, &at2020),
            alone);
        EXPECT_EQ(
            ssl::VerifyCertChainMacImpl(asCa.data(), asCa.size(), 251, nullptr, &status, &at2020),
            6);
        ssl::VerifyCertChainMacOverrides pastItsEnd;
        pastItsEnd.verifyTime = notAfterOf(der) + 1;
        ASSERT_GT(*pastItsEnd.verifyTime, *at2020.verifyTime);
        EXPECT_EQ(
            ssl::VerifyCertChainMacImpl(asCa.data(), asCa.size(), 4, nullptr, &status, &pastItsEnd),
            45);
        EXPECT_EQ(status, 0x1U);
    }
}

}  // namespace

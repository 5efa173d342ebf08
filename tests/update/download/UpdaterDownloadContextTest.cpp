#include "update/download/UpdaterDownloadContext.h"

#include <string>

#include <gtest/gtest.h>

#include "libwardhook/tutils/CBuffer.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/UpdateTrustedKeyTestSupport.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

using update_download_test::DownloadServerSuite;
using update_download_test::RecordingReporting;
using update_download_test::repositoryFile;
using update_download_test::servePlan;
namespace fs = std::filesystem;

std::string bufferText(const CBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

TEST(UpdaterDownloadUrls, SplitsAddressesByScheme) {
    struct Case {
        const char* url;
        std::int32_t kind;
        const char* host;
        const char* path;
        const char* file;
    };
    const Case cases[] = {
        {"\\\\fileserver\\share\\mods\\upd.ver", kSchemeFile, "", "//fileserver/share/mods/",
         "upd.ver"},
        {"HTTPS://UPD.EXAMPLE:8443/Mirror/V5/update.ver.signed", kSchemeHttps, "UPD.EXAMPLE:8443",
         "/Mirror/V5/", "update.ver.signed"},
        {"http://upd.example", kSchemeHttp, "upd.example", "", ""},
        {"C:\\updates\\upd.ver", kSchemeFile, "", "C:/updates/", "upd.ver"},
        {"ftp://mirror.example/a/upd.ver", kSchemeFtp, "mirror.example", "/a/", "upd.ver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UPDATER_DOWNLOAD_CONTEXT context;
        ASSERT_TRUE(ParseUpdateUrl(context, c.url));
        EXPECT_EQ(context.kind, c.kind);
        EXPECT_STREQ(context.host, c.host);
        EXPECT_STREQ(context.path, c.path);
        EXPECT_STREQ(context.file, c.file);
    }
    // What the engine takes for a network address, to decide what a text of that origin may
    // name, is what the transfer fetches over HTTP or HTTPS.
    for (const char* url :
         {"http://h/x", "HTTPS://h/x", "hTtP:\\\\h\\x", "https:/h/x", " http://h/x", "file:///x",
          "//h/share/x", "\\\\h\\share", "C://x", "ftp://h/x", "FILE:http://h/x", "xhttp://h/x"}) {
        UPDATER_DOWNLOAD_CONTEXT context;
        const bool network = ParseUpdateUrl(context, url) &&
                             (context.kind == kSchemeHttp || context.kind == kSchemeHttps);
        EXPECT_EQ(IsNetworkAddress(url), network) << url;
    }
    // An unknown scheme leaves the last parse as it was.
    UPDATER_DOWNLOAD_CONTEXT context;
    ASSERT_TRUE(ParseUpdateUrl(context, "http://upd.example/v/upd.ver"));
    EXPECT_FALSE(ParseUpdateUrl(context, "gopher://other.example/x"));
    EXPECT_EQ(context.kind, kSchemeHttp);
    EXPECT_STREQ(context.host, "upd.example");

    // No transport serves FTP or an unknown scheme.
    CreateDownloadContext(context, "");
    UrlTransfer transfer;
    for (const char* url : {"ftp://127.0.0.1/a/upd.ver", "gopher://127.0.0.1/x"}) {
        transfer.url = url;
        EXPECT_EQ(TransferUrl(context, transfer), updater_result::kUnsupportedAddress) << url;
    }
}

class UpdaterDownloadTransfer : public DownloadServerSuite {
protected:
    std::uint32_t fetch(const std::string& address, CBuffer* buffer, bool conditional = false,
                        const char* destination = nullptr) {
        UrlTransfer transfer;
        transfer.url = address.c_str();
        transfer.buffer = buffer;
        transfer.destination = destination;
        transfer.settings = &settings_;
        transfer.conditional = conditional;
        transfer.localRoot = localRoot_.c_str();
        transfer.secondOption = true;
        transfer.localCopy = localCopy_;
        transfer.localCopySize = sizeof localCopy_;
        return TransferUrl(context_, transfer);
    }

    std::string localRoot_ = (fs::path(root_.path()) / "updfiles").string();
    char localCopy_[1024] = {};
};

TEST_F(UpdaterDownloadTransfer, FollowsRedirectionsAcrossTransportsUpToTheLimit) {
    const std::string target = url("https", "/v1/upd.ver");
    // The TLS side answers with the file and closes: a kept TLS connection would hold the
    // transport's read after the body until the layer's time-out.
    server_->plan(
        servePlan(", \"routes\": [{\"prefix\": \"/moved\", \"raw\": \"HTTP/1.1 302 "
                  "Found\\r\\nLocation: " +
                  target +
                  "\\r\\nContent-Length: 0\\r\\n\\r\\n\"}, {\"prefix\": "
                  "\"/v1/upd.ver\", \"body_file\": \"" +
                  test_support::updateRepositoryFixturesDir() + "/repository/v1/upd.ver\"}]"));
    CBuffer body;
    ASSERT_EQ(fetch(url("http", "/moved/upd.ver"), &body), updater_result::kSuccess);
    EXPECT_EQ(bufferText(body), repositoryFile("v1/upd.ver"));
    const std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first came in plain HTTP (numbered connection), the second over TLS.
    EXPECT_NE(requests[0].find("\"connection\""), std::string::npos);
    EXPECT_EQ(requests[1].find("\"connection\""), std::string::npos);
    EXPECT_EQ(context_.kind, kSchemeHttps);
    EXPECT_EQ(std::string(localCopy_),
              localRoot_ + "/127.0.0.1_" + std::to_string(server_->port()) + "/v1/upd.ver");

    // A location that keeps redirecting: the first request and ten redirections, then 0x2106.
    RecordingReporting log;
    context_.reporting = &log;
    server_->plan(
        servePlan(", \"raw\": \"HTTP/1.1 302 Found\\r\\nLocation: /again\\r\\n"
                  "Content-Length: 0\\r\\n\\r\\n\""));
    EXPECT_EQ(fetch(url("http", "/start"), &body), updater_result::kRedirect);
    EXPECT_EQ(server_->requests().size(), 11u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_NE(log.messages[0].find("Warning"), std::string::npos);
    EXPECT_NE(log.messages[0].find("/again"), std::string::npos);
    context_.reporting = dummyReporting();
}

TEST_F(UpdaterDownloadTransfer, RefusesAddressesThatClimbOutOfTheLocalRoot) {
    server_->plan(
        servePlan(", \"raw\": \"HTTP/1.1 302 Found\\r\\nLocation: "
                  "../../../../../etc/upd.ver\\r\\nContent-Length: 0\\r\\n\\r\\n\""));
    const std::string outside = (fs::path(root_.path()) / "escaped.ver").string();
    const std::string destination = (fs::path(localRoot_) / "upd.ver").string();
    EXPECT_EQ(fetch(url("http", "/v1/upd.ver"), nullptr, false, destination.c_str()),
              updater_result::kUnsupportedAddress);
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_STREQ(localCopy_, "");
    // Percent-encoded dots are refused before any request.
    server_->plan(servePlan());
    EXPECT_EQ(fetch(url("http", "/v1/%2e%2E/escaped.ver"), nullptr, false, destination.c_str()),
              updater_result::kUnsupportedAddress);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(UpdaterDownloadTransfer, AsksTheHostOncePerAddressUntilCleared) {
    CBuffer body;
    ASSERT_EQ(fetch(url("http", "/v1/upd.ver"), &body), updater_result::kSuccess);
    ASSERT_EQ(fetch(url("http", "/v1/modules/beta.nup"), &body), updater_result::kSuccess);
    EXPECT_EQ(questions_.asked, 1);
    EXPECT_EQ(questions_.server, url("http", "/v1/upd.ver"));
    EXPECT_GE(questions_.addressCount, 1u);
    EXPECT_EQ(questions_.firstFamily, 2);
    EXPECT_EQ(questions_.firstAddress, (std::vector<std::uint8_t>{127, 0, 0, 1}));

    // After clearing the host is asked again; its refusal stops the transfer before a request.
    ClearDownloadState(context_, false);
    questions_.answer = 1;
    server_->plan(servePlan());
    EXPECT_EQ(fetch(url("http", "/v1/upd.ver"), &body), updater_result::kServerBlocked);
    EXPECT_EQ(questions_.asked, 2);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(fetch(url("http", "/v1/upd.ver"), &body), updater_result::kServerBlocked);
    EXPECT_EQ(questions_.asked, 2);
}

TEST_F(UpdaterDownloadTransfer, SendsStoredValidatorsOnlyWithALocalCopy) {
    const std::string store = (fs::path(root_.path()) / "state.ini").string();
    test_support::writeFile(store, "[Settings]\n");
    std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation, "file://%s",
                  store.c_str());
    const std::string address = url("http", "/v1/upd.ver");
    char local[1024];
    ASSERT_TRUE(
        LocalPathForAddress(localRoot_.c_str(), address.c_str(), nullptr, local, sizeof local));

    // No local copy yet: no validator goes out; the reply's ETag is stored.
    ASSERT_EQ(fetch(address, nullptr, true, local), updater_result::kSuccess);
    EXPECT_EQ(test_support::readFile(local), repositoryFile("v1/upd.ver"));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].find("If-None-Match"), std::string::npos);
    const std::vector<std::string> stored = update_download_test::iniSections(store);
    ASSERT_EQ(stored.size(), 1u);
    const auto tag = stored[0].find("VerFileETAG_127.0.0.1:" + std::to_string(server_->port()) +
                                    "/v1/upd.ver=\"");
    ASSERT_NE(tag, std::string::npos) << stored[0];

    // With the copy the stored ETag goes out and the server's 304 stands.
    server_->plan(servePlan());
    EXPECT_EQ(fetch(address, nullptr, true, local), updater_result::kNotModified);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_NE(server_->requests()[0].find("If-None-Match"), std::string::npos);

    // Without it nothing is sent, even though the values are stored.
    fs::remove(local);
    server_->plan(servePlan());
    EXPECT_EQ(fetch(address, nullptr, true, local), updater_result::kSuccess);
    EXPECT_EQ(server_->requests()[0].find("If-None-Match"), std::string::npos);
}

TEST_F(UpdaterDownloadTransfer, ReadsFileAddressesWithoutAskingOrContactingTheServer) {
    // "//" and an absolute path: a network-share form that names a local folder here.
    const std::string folder = test_support::updateRepositoryFixturesDir() + "/repository/v1/";
    CBuffer body;
    ASSERT_EQ(fetch("/" + folder + "upd.ver", &body), updater_result::kSuccess);
    EXPECT_EQ(bufferText(body), repositoryFile("v1/upd.ver"));
    EXPECT_EQ(context_.kind, kSchemeFile);
    EXPECT_EQ(std::string(context_.host), "/" + folder);
    EXPECT_EQ(std::string(localCopy_), localRoot_ + folder + "upd.ver");
    EXPECT_EQ(questions_.asked, 0);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdaterDownloadTransfer, AbortEndsTransfersUntilTheStateIsCleared) {
    CBuffer body;
    EXPECT_FALSE(AbortDownloads(context_));
    EXPECT_TRUE(DownloadsAborted());
    EXPECT_EQ(fetch(url("http", "/v1/upd.ver"), &body), updater_result::kCancelled);
    EXPECT_TRUE(AbortDownloads(context_));
    ClearDownloadState(context_, false);
    EXPECT_FALSE(DownloadsAborted());
    EXPECT_EQ(fetch(url("http", "/v1/upd.ver"), &body), updater_result::kSuccess);
    EXPECT_EQ(bufferText(body), repositoryFile("v1/upd.ver"));
}

TEST_F(UpdaterDownloadTransfer, FetchesTheSignedVersionFileOverHttps) {
    const std::string signedFile =
        test_support::updateRepositoryFixturesDir() + "/repository/v1/update.ver.signed";
    server_->plan(servePlan(", \"body_file\": \"" + signedFile + "\""));
    CBuffer body;
    ASSERT_EQ(fetch(url("https", "/v1/update.ver.signed"), &body), updater_result::kSuccess);
    EXPECT_EQ(context_.kind, kSchemeHttps);
    ASSERT_EQ(bufferText(body), test_support::readFile(signedFile));
    // gpg's signature, checked against the certifier set as the engine's trusted key.
    ASSERT_TRUE(SetUpdateTrustedKey(certifierKey()));
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    EXPECT_TRUE(VerifySignedBuffer(body.GetData(), body.GetLength(), &offset, &length));
    ClearUpdateTrustedKey();
    EXPECT_EQ(bufferText(body).substr(offset, length), repositoryFile("v1/upd.ver"));
}

TEST_F(UpdaterDownloadTransfer, InflatesAGzipBodySplitOverManyBlocks) {
    // python's gzip encodes the served file; 700-byte chunks split it over many reads.
    server_->plan(servePlan(", \"gzip\": true, \"chunked\": 700"));
    CBuffer body;
    ASSERT_EQ(fetch(url("http", "/v1/modules/alpha.nup"), &body), updater_result::kSuccess);
    EXPECT_EQ(bufferText(body), repositoryFile("v1/modules/alpha.nup"));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_NE(server_->requests()[0].find("gzip"), std::string::npos);
}

}  // namespace

// The version-file retrieval against the loopback server serving the repository fixture
// (tests/data/update/make_repository.py: files signed by gpg, checked against the OpenPGP
// fixtures' certifier as the trusted key), with scripted server choices and failures; the
// state store and the last version file read back by python3's configparser.

#include "update/download/VersionFileRetrieval.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/HeapInUse.h"
#include "support/LoopbackChild.h"
#include "update/download/DownloadTestSupport.h"
#include "update/download/UpdateEngineServerSteps.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/UpdateTrustedKeyTestSupport.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/ScriptedHttpPeer.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

using update_download_test::DownloadServerSuite;
using update_download_test::iniSections;
using update_download_test::RecordingReporting;
using update_download_test::repositoryFile;
using update_download_test::servePlan;
namespace fs = std::filesystem;

// Every draw answers 0 unless scripted: the first server with weight left is chosen, so the
// default servers are tried in their stored order.
struct ScriptedChoice {
    std::vector<std::int64_t> draws;
    std::vector<std::int64_t> totals;
};

std::int64_t scriptedChoice(std::int64_t total, void* context) {
    auto* choice = static_cast<ScriptedChoice*>(context);
    const std::size_t at = choice->totals.size();
    choice->totals.push_back(total);
    return at < choice->draws.size() ? choice->draws[at] % total : 0;
}

// The host of these tests answers the custom-server question (code 25) as told.
struct RetrievalHost {
    std::int64_t customServerAnswer = 0;
    int customServerAsked = 0;
};

std::int64_t answerRetrievalHost(std::uint32_t code, void*, std::uintptr_t context) {
    auto* host = reinterpret_cast<RetrievalHost*>(context);
    if (code == updater_callback::kCustomServerCheck) {
        ++host->customServerAsked;
        return host->customServerAnswer;
    }
    return 0;
}

class VersionFileRetrievalSuite : public DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        ASSERT_TRUE(SetUpdateTrustedKey(certifierKey()));
        settings_.stateCallback = &answerRetrievalHost;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        settings_.lcid = 1033;
        std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", store_.c_str());
        useUpdateFiles(updateFiles_);
        instance_.settings = &settings_;
        context_.reporting = &log_;
        retrieval_.choose = &scriptedChoice;
        retrieval_.chooseContext = &choice_;
    }
    void TearDown() override {
        context_.reporting = nullptr;
        ClearUpdateTrustedKey();
        DownloadServerSuite::TearDown();
    }

    void useUpdateFiles(const std::string& folder) {
        std::snprintf(instance_.updateFilesFolder, sizeof instance_.updateFilesFolder, "%s/",
                      folder.c_str());
        std::snprintf(instance_.mainVersionFilePath, sizeof instance_.mainVersionFilePath,
                      "%s/upd.ver", folder.c_str());
        std::snprintf(instance_.previousVersionFilePath, sizeof instance_.previousVersionFilePath,
                      "%s/lastupd.ver", folder.c_str());
    }
    // Default servers of the state store by folder of the loopback server, weight 1 each
    // unless given as "weight@folder".
    void storeDefaultServers(const std::vector<std::string>& servers) {
        std::string text =
            "[Settings]\nDefaultServerCount=" + std::to_string(servers.size()) + "\n";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            std::string folder = servers[i];
            std::string weight = "1";
            if (const auto at = folder.find('@'); at != std::string::npos) {
                weight = folder.substr(0, at);
                folder = folder.substr(at + 1);
            }
            text += "DefaultServer" + std::to_string(i) + "=" + url("http", folder) + "\n" +
                    "DefaultServerWeight" + std::to_string(i) + "=" + weight + "\n";
        }
        test_support::writeFile(store_, text);
    }
    std::uint32_t fetchMain(bool useDefaultServers = true, int attempts = 3) {
        return fetchVersionFileMain(outcome_, retrieval_, useDefaultServers, attempts);
    }
    std::string mainFile() const { return test_support::readFile(instance_.mainVersionFilePath); }
    std::string lastFile() const {
        return fs::exists(instance_.previousVersionFilePath)
                   ? test_support::readFile(instance_.previousVersionFilePath)
                   : "<none>";
    }
    std::string localCopyOf(const std::string& address) const {
        char local[1024];
        EXPECT_TRUE(LocalPathForAddress(instance_.updateFilesFolder, address.c_str(), nullptr,
                                        local, sizeof local));
        return local;
    }
    // The targets asked for in order; the transports' HEAD before a GET of the same target
    // counts with it.
    std::vector<std::string> gets() const {
        std::vector<std::string> out;
        bool afterHead = false;
        for (const std::string& line : targets()) {
            const std::string target = line.substr(line.find(' ') + 1);
            const bool head = line.rfind("HEAD ", 0) == 0;
            if (!(afterHead && !head && !out.empty() && out.back() == target))
                out.push_back(target);
            afterHead = head;
        }
        return out;
    }
    // The stored default servers and fail-safe server, "key=value" per line, as configparser
    // reads the state file.
    std::string storedServers() const {
        std::string out;
        for (const std::string& line : test_support::runPython(
                 "import configparser,sys\n"
                 "p=configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
                 "p.optionxform=str\n"
                 "p.read(sys.stdin.read().strip())\n"
                 "for k,v in p['Settings'].items():\n"
                 "    if k.startswith('DefaultServer') or k=='FailSafeServer': print(k+'='+v)\n",
                 store_))
            out += line + "\n";
        return out;
    }
    // The plain HTTP transport over a connection that counts what its receives took.
    const update_transport_test::CountingTcp* countPlainConnection() {
        auto counting = std::make_unique<update_transport_test::CountingTcp>();
        const update_transport_test::CountingTcp* connection = counting.get();
        context_.http.reset();
        context_.tcp = std::move(counting);
        context_.http = std::make_unique<CHttpTransport>(context_.tcp.get(), false);
        return connection;
    }
    // A folder of the test that the loopback server serves, holding 16 MiB of zeros as
    // "update.ver".
    std::string servedZeros() const {
        const fs::path served = fs::path(root_.path()) / "served";
        fs::create_directories(served);
        test_support::writeFile(served / "update.ver", std::string(16 << 20, '\0'));
        return served.string();
    }
    bool logged(const std::string& text) const {
        return std::any_of(log_.messages.begin(), log_.messages.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }

    std::string store_ = (fs::path(root_.path()) / "state.ini").string();
    std::string updateFiles_ = (fs::path(root_.path()) / "updfiles").string();
    RetrievalHost host_;
    RecordingReporting log_;
    ScriptedChoice choice_;
    UPDATER_INSTANCE instance_;
    ZIdoduvList lists_;
    VersionRetrieval retrieval_{instance_, context_, lists_};
    VersionFetchOutcome outcome_;
};

TEST_F(VersionFileRetrievalSuite, SignedFileFromADefaultServerThenNotModifiedOverBothSchemes) {
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const std::string server = url(scheme, "/v1/");
        test_support::writeFile(
            store_, "[Settings]\nDefaultServerCount=1\nDefaultServer0=" + server + "\n");
        // The TLS side answers with the file and closes: a kept TLS connection would hold
        // the transport's read after the body until the layer's time-out.
        server_->plan(scheme == "http"
                          ? servePlan()
                          : servePlan(", \"routes\": [{\"prefix\": \"/v1/update.ver.signed\", "
                                      "\"body_file\": \"" +
                                      test_support::updateRepositoryFixturesDir() +
                                      "/repository/v1/update.ver.signed\"}]"));
        ASSERT_EQ(fetchMain(), updater_result::kSuccess);
        EXPECT_EQ(mainFile(), repositoryFile("v1/upd.ver"));
        EXPECT_EQ(lastFile(), repositoryFile("v1/upd.ver"));
        EXPECT_EQ(std::string(instance_.baseUrl), server);
        EXPECT_EQ(outcome_.changed, 1);
        EXPECT_EQ(outcome_.notModified, 0);
        EXPECT_TRUE(retrieval_.versionFileSigned);
        EXPECT_EQ(gets(), std::vector<std::string>{"/v1/update.ver.signed"});
        // The local copy keeps the signed form, for the next conditional request.
        EXPECT_EQ(test_support::readFile(localCopyOf(server + "update.ver.signed")),
                  repositoryFile("v1/update.ver.signed"));
        EXPECT_EQ(instance_.lastVersionFileResult, 0u);
        // No group list in the file: the stored servers stay as they were.
        const std::string stored = storedServers();
        EXPECT_NE(stored.find("DefaultServerCount=1\n"), std::string::npos) << stored;
        EXPECT_EQ(stored.find("DefaultServer1"), std::string::npos) << stored;

        if (scheme != "http")
            continue;
        // Through the run steps: the server's 304 keeps the local copy as the version file.
        fs::remove(instance_.mainVersionFilePath);
        server_->plan(servePlan());
        UpdateEngineServerSteps steps((fs::path(root_.path()) / "cache").c_str());
        steps.SetRandomSources(&scriptedChoice, &choice_, nullptr, nullptr);
        instance_.lastVersionFileResult = 0xFFFF;
        ASSERT_EQ(steps.FetchVersionFiles(instance_, true, 3), updater_result::kSuccess);
        EXPECT_EQ(instance_.versionFetch.notModified, 1);
        EXPECT_EQ(instance_.versionFetch.changed, 0);
        EXPECT_EQ(instance_.lastVersionFileResult, 0u);
        EXPECT_EQ(mainFile(), repositoryFile("v1/upd.ver"));
        ASSERT_EQ(server_->requests().size(), 1u);
        EXPECT_NE(server_->requests()[0].find("If-None-Match"), std::string::npos);
        IniFileCacheClear();
        fs::remove_all(updateFiles_);
        retrieval_.versionFileSigned = false;
    }
}

TEST_F(VersionFileRetrievalSuite, TheGroupOfASignedFileBecomesTheDefaultServers) {
    storeDefaultServers({"/groups/"});
    // Second attempt: running sums 2, 3, 6; a draw of 2 is the second server.
    choice_.draws = {0, 2};
    ASSERT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(gets(),
              (std::vector<std::string>{"/groups/update.ver.signed", "/g2/update.ver.signed"}));
    EXPECT_EQ(choice_.totals, (std::vector<std::int64_t>{1, 6}));
    EXPECT_EQ(std::string(instance_.baseUrl), url("http", "/g2/"));
    const std::string stored = storedServers();
    EXPECT_NE(stored.find("DefaultServerCount=3"), std::string::npos) << stored;
    EXPECT_NE(stored.find("DefaultServer0=" + url("http", "/g1/")), std::string::npos);
    EXPECT_NE(stored.find("DefaultServerWeight0=2"), std::string::npos);
    EXPECT_NE(stored.find("DefaultServer1=" + url("http", "/g2/")), std::string::npos);
    EXPECT_NE(stored.find("DefaultServerWeight2=3"), std::string::npos);
    EXPECT_NE(mainFile().find("Other=2@/g1/"), std::string::npos);
    EXPECT_EQ(lastFile(), mainFile());

    // One attempt: the group is stored, but no second server is asked.
    IniFileCacheClear();
    storeDefaultServers({"/groups/"});
    server_->plan(servePlan());
    ASSERT_EQ(fetchMain(true, 1), updater_result::kSuccess);
    EXPECT_EQ(gets(), std::vector<std::string>{"/groups/update.ver.signed"});
    EXPECT_NE(storedServers().find("DefaultServerCount=3"), std::string::npos);
}

TEST_F(VersionFileRetrievalSuite, FailingServersGiveWayToTheNextAndTheFailSafe) {
    // 503, a reply cut off mid-body, a signed file that fails its check, then the fail-safe.
    server_->plan(
        servePlan(", \"routes\": [{\"prefix\": \"/busy/\", \"body\": \"x\", "
                  "\"status\": 503}, {\"prefix\": \"/g1/\", \"drop_after\": 300}]"));
    storeDefaultServers({"/busy/", "/g1/", "2@/badsig/"});
    std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "%s",
                  url("http", "/v1/").c_str());
    const std::string badCopy = localCopyOf(url("http", "/badsig/update.ver.signed"));
    test_support::writeFile(badCopy, "an earlier copy");
    ASSERT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(gets(),
              (std::vector<std::string>{"/busy/update.ver.signed", "/g1/update.ver.signed",
                                        "/badsig/update.ver.signed", "/v1/update.ver.signed"}));
    // Weights 1, 1, 2: each failure takes its own weight out of the draw.
    EXPECT_EQ(choice_.totals, (std::vector<std::int64_t>{4, 3, 2}));
    EXPECT_FALSE(fs::exists(badCopy));
    EXPECT_EQ(mainFile(), repositoryFile("v1/upd.ver"));
    EXPECT_EQ(std::string(instance_.baseUrl), url("http", "/v1/"));
    EXPECT_TRUE(logged("failed its check"));

    // Nothing stored and no default update URL: the fail-safe is empty and its result stands.
    IniFileCacheClear();
    test_support::writeFile(store_, "[Settings]\n");
    settings_.defaultServer[0] = '\0';
    server_->plan(servePlan());
    EXPECT_EQ(fetchMain(), updater_result::kUnsupportedAddress);
    EXPECT_EQ(instance_.lastVersionFileResult, updater_result::kUnsupportedAddress);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(VersionFileRetrievalSuite, LocalFailuresAndTheProxyShapeTheServerLoop) {
    storeDefaultServers({"/v1/", "/g1/"});
    // The update-files folder cannot be made: a file stands in its way.
    const std::string blocker = (fs::path(root_.path()) / "blocker").string();
    test_support::writeFile(blocker, "not a folder");
    useUpdateFiles(blocker + "/updfiles");
    const std::uint32_t automatic = fetchMain();
    EXPECT_TRUE(isLocalFailure(automatic)) << std::hex << automatic;
    EXPECT_EQ(choice_.totals.size(), 1u);
    std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", "/target/").c_str());
    server_->plan(servePlan());
    EXPECT_EQ(fetchMain(), updater_result::kNoTemporaryFile);
    EXPECT_TRUE(server_->requests().empty());

    // A proxy that cannot be reached, without fall-through: the first failure is the answer.
    useUpdateFiles(updateFiles_);
    std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");
    settings_.useProxy = 1;
    std::snprintf(settings_.proxyHost, sizeof settings_.proxyHost, "127.0.0.1");
    settings_.proxyPort = transport_test::closedLoopbackPort();
    choice_.totals.clear();
    const std::uint32_t proxied = fetchMain();
    EXPECT_TRUE(proxied == updater_result::kConnectionFailed ||
                proxied == updater_result::kServerBlocked)
        << std::hex << proxied;
    EXPECT_EQ(choice_.totals.size(), 1u);
    // Through a working proxy, a server whose first answer was a failure is asked again once
    // another has answered, and its file is the one kept.
    settings_.proxyPort = server_->port();
    storeDefaultServers({"/g1/", "/v1/"});
    server_->plan(servePlan(", \"replies\": [{\"body\": \"x\", \"status\": 503}, {}]"));
    EXPECT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(std::string(instance_.baseUrl), url("http", "/g1/"));
    EXPECT_EQ(mainFile().find("[HOSTS]") != std::string::npos, true) << mainFile();
    EXPECT_EQ(gets(), (std::vector<std::string>{url("http", "/g1/update.ver.signed"),
                                                url("http", "/v1/update.ver.signed"),
                                                url("http", "/g1/update.ver.signed")}));
    settings_.proxyPort = transport_test::closedLoopbackPort();
    storeDefaultServers({"/v1/", "/g1/"});

    // With fall-through the transport goes direct and the first server answers.
    settings_.retryWithoutProxy = 1;
    EXPECT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(std::string(instance_.baseUrl), url("http", "/v1/"));
}

TEST_F(VersionFileRetrievalSuite, APlainFileServesTheRunButNeverDecidesServersOrRedirections) {
    struct Case {
        const char* name;
        bool fixed;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"server without the signed form",
         false,
         {"/plain/update.ver.signed", "/plain/update.ver"}},
        {"fixed server", true, {"/plain/update.ver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniFileCacheClear();
        log_.messages.clear();
        storeDefaultServers({"/plain/"});
        const std::string before = storedServers();
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      c.fixed ? url("http", "/plain/").c_str() : "AUTOSELECT");
        server_->plan(servePlan());
        ASSERT_EQ(fetchMain(), updater_result::kSuccess);
        EXPECT_EQ(gets(), c.requests);
        EXPECT_FALSE(retrieval_.versionFileSigned);
        EXPECT_EQ(mainFile(), repositoryFile("plain/update.ver"));
        EXPECT_EQ(lastFile(), repositoryFile("plain/update.ver"));
        // Its group list names /g1/ and others, its "VER" /target/: neither is taken.
        EXPECT_EQ(storedServers(), before);
        EXPECT_TRUE(logged("Warning: the version file from")) << c.name;
        EXPECT_TRUE(logged("not following the redirection to /target/"));
    }
}

// A version file may be as long as its bound, signed or plain, from a fixed server (a share
// too) or the fail-safe one, and is taken as before; one byte longer, and the fetch fails as a
// malformed file (0x1101) with no version file, local copy or temporary file left. A signed
// file past the bound gives way to the plain one, as one that fails its check does.
TEST_F(VersionFileRetrievalSuite, AVersionFileLongerThanItsBoundIsRefused) {
    const std::uint64_t plain = repositoryFile("plain/update.ver").size();
    const std::uint64_t signedSize = repositoryFile("v1/update.ver.signed").size();
    // The signed file's server serves it under the plain file's name as well.
    const std::string plainTooLong = servePlan(
        ", \"routes\": [{\"prefix\": \"/v1/update.ver\", \"body_file\": \"" +
        test_support::updateRepositoryFixturesDir() + "/repository/v1/update.ver.signed\"}]");
    const std::string share =
        "FILE:" + test_support::updateRepositoryFixturesDir() + "/repository/plain/";
    const std::string fixed = url("http", "/plain/");
    const std::vector<std::string> fixedAsked{"/plain/update.ver"};
    const std::vector<std::string> failSafeAsked{"/plain/update.ver.signed", "/plain/update.ver"};
    struct Case {
        const char* name;
        std::string server;  // empty: the fail-safe server
        const char* failSafe;
        std::string plan;
        std::uint64_t bound;
        std::uint32_t result;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"plain, fixed", fixed, "", servePlan(), plain, 0, fixedAsked},
        {"plain, fixed, a byte past", fixed, "", servePlan(), plain - 1, 0x1101, fixedAsked},
        {"plain, a share", share, "", servePlan(), plain, 0, {}},
        {"plain, a share, a byte past", share, "", servePlan(), plain - 1, 0x1101, {}},
        {"plain, fail-safe", "", "/plain/", servePlan(), plain, 0, failSafeAsked},
        {"plain, fail-safe, a byte past", "", "/plain/", servePlan(), plain - 1, 0x1101,
         failSafeAsked},
        {"signed, fail-safe", "", "/v1/", plainTooLong, signedSize, 0, {"/v1/update.ver.signed"}},
        {"signed, fail-safe, a byte past",
         "",
         "/v1/",
         plainTooLong,
         signedSize - 1,
         0x1101,
         {"/v1/update.ver.signed", "/v1/update.ver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniFileCacheClear();
        fs::remove_all(updateFiles_);
        test_support::writeFile(store_, "[Settings]\n");
        std::snprintf(settings_.server, sizeof settings_.server, "%s",
                      c.server.empty() ? "AUTOSELECT" : c.server.c_str());
        std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "%s",
                      url("http", c.failSafe).c_str());
        server_->plan(c.plan);
        const update_transport_test::ScopedTransferLimits limits(
            {c.bound, kTransferTimeLimit, kUpdateRunTimeLimit});
        EXPECT_EQ(fetchMain(), c.result);
        EXPECT_EQ(gets(), c.requests);
        if (c.result == 0) {
            EXPECT_FALSE(mainFile().empty());
            EXPECT_EQ(retrieval_.versionFileSigned, c.bound == signedSize);
            continue;
        }
        EXPECT_EQ(instance_.lastVersionFileResult, c.result);
        EXPECT_EQ(lastFile(), "<none>");
        EXPECT_FALSE(fs::exists(instance_.mainVersionFilePath));
        if (fs::exists(updateFiles_)) {
            for (const auto& entry : fs::recursive_directory_iterator(updateFiles_))
                EXPECT_TRUE(entry.is_directory()) << entry.path();
        }
    }
}

// 16 MiB for a bound of 1 MiB: the fixed server's file goes to a temporary file, the
// fail-safe's gzip body is inflated into memory, and neither takes more than the bound: the
// connection carries little more of the plain file, and the heap holds little more than the
// gzip body's bound.
TEST_F(VersionFileRetrievalSuite, AVersionFileFarPastItsBoundHoldsNoMoreThanTheBound) {
    constexpr std::uint64_t kBound = 1 << 20;
    const std::string served = servedZeros();
    const update_transport_test::CountingTcp* connection = countPlainConnection();
    const update_transport_test::ScopedTransferLimits limits(
        {kBound, kTransferTimeLimit, kUpdateRunTimeLimit});
    test_support::writeFile(store_, "[Settings]\n");

    std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", "/").c_str());
    server_->plan("{\"folder\": \"" + served + "\"}");
    EXPECT_EQ(fetchMain(), updater_result::kModuleFileRefused);
    EXPECT_LT(connection->bytes, kBound + 64 * 1024);

    std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");
    std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "%s",
                  url("http", "/").c_str());
    server_->plan("{\"folder\": \"" + served + "\", \"gzip\": true}");
    test_support::HeapPeakSampler heap;
    EXPECT_EQ(fetchMain(), updater_result::kModuleFileRefused);
    const std::size_t peak = heap.stop();
    EXPECT_EQ(gets(), (std::vector<std::string>{"/update.ver.signed", "/update.ver"}));
    EXPECT_GT(peak, kBound / 2);
    EXPECT_LT(peak, 3 * kBound) << peak;
    EXPECT_FALSE(fs::exists(instance_.mainVersionFilePath));
}

TEST_F(VersionFileRetrievalSuite, RedirectionsAreFollowedOnceOrOverTheWholeGroup) {
    // A folder of the same server: its plain file replaces the first; its own "VER" is not
    // followed.
    storeDefaultServers({"/redirect/"});
    ASSERT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(gets(),
              (std::vector<std::string>{"/redirect/update.ver.signed", "/target/update.ver"}));
    EXPECT_EQ(mainFile(), repositoryFile("target/update.ver"));
    EXPECT_EQ(lastFile(), repositoryFile("target/update.ver"));
    EXPECT_EQ(std::string(instance_.baseUrl), url("http", "/target/"));

    // "auto" over /a1/, /a2/ and /a3/, none of which serves: each is asked once, then 0x1204.
    IniFileCacheClear();
    fs::remove(instance_.previousVersionFilePath);
    storeDefaultServers({"/autover/"});
    server_->plan(servePlan());
    struct Draws {
        std::vector<std::int32_t> values{2000000000, 0, 1000000000, 5};
        std::size_t next = 0;
    } draws;
    retrieval_.roulette = [](void* context) {
        auto* d = static_cast<Draws*>(context);
        return d->values[d->next++ % d->values.size()];
    };
    retrieval_.rouletteContext = &draws;
    EXPECT_EQ(fetchMain(true, 1), updater_result::kUnexpectedReply);
    EXPECT_EQ(instance_.lastVersionFileResult, updater_result::kUnexpectedReply);
    std::vector<std::string> asked = gets();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], "/autover/update.ver.signed");
    EXPECT_EQ(std::set<std::string>(asked.begin() + 1, asked.end()),
              (std::set<std::string>{"/a1/update.ver", "/a2/update.ver", "/a3/update.ver"}));
    // The largest draw took the heaviest server first.
    EXPECT_EQ(asked[1], "/a3/update.ver");
    EXPECT_EQ(lastFile(), "<none>");

    // A server that names a ".." segment is refused before any request.
    server_->plan(servePlan());
    VersionFetchOutcome outcome;
    EXPECT_EQ(downloadVersionFile(outcome, retrieval_, instance_.mainVersionFilePath, "", "engine",
                                  false, url("http", "/x/../v1/").c_str()),
              updater_result::kUnsupportedAddress);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(VersionFileRetrievalSuite, TheFileMustOfferTheWantedCategoryOrCarryLB) {
    storeDefaultServers({"/dllonly/"});
    EXPECT_EQ(fetchMain(), updater_result::kNoOfferedCategory);
    EXPECT_FALSE(fs::exists(localCopyOf(url("http", "/dllonly/update.ver.signed"))));
    EXPECT_EQ(lastFile(), "<none>");
    storeDefaultServers({"/lbonly/"});
    server_->plan(servePlan());
    EXPECT_EQ(fetchMain(), updater_result::kSuccess);
    // The same offer is what the "dll" kind asks for, below its own suffix and files.
    std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", "").c_str());
    server_->plan(servePlan());
    VersionFetchOutcome outcome;
    EXPECT_EQ(fetchVersionFileDll(outcome, retrieval_, false, 3), updater_result::kSuccess);
    EXPECT_EQ(gets(), std::vector<std::string>{"/dll/update.ver"});
    EXPECT_EQ(test_support::readFile(updateFiles_ + "/lastupd_dll.ver"),
              repositoryFile("dll/update.ver"));
    EXPECT_EQ(test_support::readFile(updateFiles_ + "/upd_dll.ver"),
              repositoryFile("dll/update.ver"));

    struct Case {
        const char* text;  // null: no file
        const char* category;
        bool offered;
    };
    const Case cases[] = {
        {nullptr, "engine", true},
        {"", "engine", false},
        {"[A]\ncategory=component\n[B]\ncategory=dylib\n", "dylib", true},
        {"[A]\ncategory=Engine\n", "engine", true},
        {"[A]\ncategory=nonsense\n[B]\n", "engine", false},
        {"[A]\ncategory=dll\n[lb]\n", "engine", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path =
            (fs::path(root_.path()) / ("offer" + std::to_string(++n))).string();
        if (c.text != nullptr)
            test_support::writeFile(path, c.text);
        EXPECT_EQ(offersCategory(path.c_str(), c.category), c.offered) << n;
        IniFileCacheRemove(path.c_str());
    }
}

TEST_F(VersionFileRetrievalSuite, ACustomServerIsVetoedOnlyWhenTheHostSaysSo) {
    std::snprintf(settings_.server, sizeof settings_.server, "%s", url("http", "/target/").c_str());
    host_.customServerAnswer = 1;
    EXPECT_EQ(fetchMain(), updater_result::kCustomServerNotAllowed);
    EXPECT_EQ(host_.customServerAsked, 1);
    EXPECT_EQ(lastFile(), "<none>");
    settings_.develChannel = 1;
    server_->plan(servePlan());
    EXPECT_EQ(fetchMain(), updater_result::kSuccess);
    EXPECT_EQ(lastFile(), repositoryFile("target/update.ver"));
    // A stored default server is not a custom one.
    settings_.develChannel = 0;
    storeDefaultServers({"/target/"});
    server_->plan(servePlan());
    EXPECT_EQ(fetchMain(), updater_result::kSuccess);
}

TEST_F(VersionFileRetrievalSuite, ReferencedVersionFilesResolveTheirEntriesAndAppendToTheLast) {
    const std::string sub = url("http", "/refs/sub.ver");
    const auto reference = [&](const char* name, const std::string& file) {
        _COMPONENT_INFO entry{};
        entry.flags = kComponentNamesVersionFile | kComponentResolved;
        std::snprintf(entry.name, sizeof entry.name, "%s", name);
        std::snprintf(entry.file, sizeof entry.file, "%s", file.c_str());
        return entry;
    };
    lists_.push_back(reference("GAMMA", sub));
    // Named by the reference but not described by the file it names.
    lists_.push_back(reference("DELTA", sub));
    lists_.continuous.push_back(reference("CONTINUOUS_GAMMA", sub));
    fs::create_directories(updateFiles_);
    test_support::writeFile(instance_.previousVersionFilePath, "[OLD]\r\nkept=1");

    ASSERT_FALSE(instance_.mainVersionFileFromNetwork);
    ASSERT_EQ(fetchReferencedVersionFiles(retrieval_), updater_result::kSuccess);
    EXPECT_EQ(gets(), std::vector<std::string>{"/refs/sub.ver"});
    EXPECT_EQ(mainFile(), repositoryFile("refs/sub.ver"));
    // What the file names now came from an HTTP server, whatever server the run began with.
    EXPECT_TRUE(instance_.mainVersionFileFromNetwork);
    EXPECT_EQ(lists_[0].build, 9u);
    EXPECT_EQ(std::string(lists_[0].file), url("http", "/refs/modules/gamma.nup"));
    EXPECT_EQ(lists_[0].flags & kComponentNamesVersionFile, 0u);
    EXPECT_EQ(lists_[1].flags & (kComponentNamesVersionFile | kComponentWithdrawn),
              kComponentWithdrawn);
    EXPECT_EQ(lists_.continuous[0].build, 10u);
    EXPECT_EQ(std::string(lists_.continuous[0].file), url("http", "/abs/gamma10.nup"));
    const std::vector<std::string> sections = iniSections(instance_.previousVersionFilePath);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0], "OLD: kept=1");
    EXPECT_EQ(sections[1].rfind("GAMMA: ", 0), 0u);
    EXPECT_EQ(sections[2].rfind("CONTINUOUS_GAMMA: ", 0), 0u);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(updateFiles_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "upd.ver" || name == "lastupd.ver" || entry.is_directory()) << name;
    }

    // A reference that cannot be fetched ends the walk without failing the run.
    lists_.push_back(reference("EPSILON", url("http", "/refs/missing.ver")));
    server_->plan(servePlan());
    EXPECT_EQ(fetchReferencedVersionFiles(retrieval_), updater_result::kSuccess);
    EXPECT_NE(lists_.back().flags & kComponentNamesVersionFile, 0u);
}

// A further version file is a version file: one past the bound ends the walk as one that
// cannot be fetched does, with no more of it taken than the bound, and so does one that
// would take the last version file, which gathers them all and is read whole, past the bound.
// Neither file changes then.
TEST_F(VersionFileRetrievalSuite, AFurtherVersionFileStaysWithinTheBound) {
    const std::string previous = "[OLD]\r\nkept=1";
    const std::string main = "[MAIN]\r\nkept=1";
    const std::uint64_t fetched = repositoryFile("refs/sub.ver").size();
    const std::uint64_t gathered = previous.size() + 2 + fetched;
    const auto reference = [&](const std::string& address) {
        lists_.clear();
        _COMPONENT_INFO entry{};
        entry.flags = kComponentNamesVersionFile | kComponentResolved;
        std::snprintf(entry.name, sizeof entry.name, "GAMMA");
        std::snprintf(entry.file, sizeof entry.file, "%s", address.c_str());
        lists_.push_back(entry);
    };
    for (const std::uint64_t bound : {gathered, gathered - 1}) {
        SCOPED_TRACE(bound);
        reference(url("http", "/refs/sub.ver"));
        fs::create_directories(updateFiles_);
        test_support::writeFile(instance_.previousVersionFilePath, previous);
        test_support::writeFile(instance_.mainVersionFilePath, main);
        IniFileCacheClear();
        server_->plan(servePlan());
        const update_transport_test::ScopedTransferLimits limits(
            {bound, kTransferTimeLimit, kUpdateRunTimeLimit});
        EXPECT_EQ(fetchReferencedVersionFiles(retrieval_), updater_result::kSuccess);
        EXPECT_EQ(gets(), std::vector<std::string>{"/refs/sub.ver"});
        const bool taken = bound == gathered;
        EXPECT_EQ(mainFile(), taken ? repositoryFile("refs/sub.ver") : main);
        EXPECT_EQ(lastFile().size(), taken ? gathered : previous.size());
        EXPECT_EQ(lists_[0].flags & kComponentNamesVersionFile,
                  taken ? 0u : kComponentNamesVersionFile);
        for (const auto& file : fs::directory_iterator(updateFiles_)) {
            const std::string name = file.path().filename().string();
            EXPECT_TRUE(name == "upd.ver" || name == "lastupd.ver" || file.is_directory()) << name;
        }
    }

    SCOPED_TRACE("16 MiB for a bound of 1 MiB");
    const std::string served = servedZeros();
    const update_transport_test::CountingTcp* connection = countPlainConnection();
    reference(url("http", "/update.ver"));
    IniFileCacheClear();
    server_->plan("{\"folder\": \"" + served + "\"}");
    const update_transport_test::ScopedTransferLimits limits(
        {1 << 20, kTransferTimeLimit, kUpdateRunTimeLimit});
    EXPECT_EQ(fetchReferencedVersionFiles(retrieval_), updater_result::kSuccess);
    EXPECT_LT(connection->bytes, (1 << 20) + 64 * 1024);
    EXPECT_EQ(mainFile(), main);
    EXPECT_EQ(lastFile(), previous);
}

// A "ver=" reference is taken from the version file as a module's file is: from a network
// server's file it leads to the network only, and a local version file is never read; a
// folder's file keeps every kind.
TEST_F(VersionFileRetrievalSuite, AReferenceOfANetworkVersionFileLeadsToTheNetworkOnly) {
    const fs::path local = fs::path(root_.path()) / "local.ver";
    const std::string localText =
        "[GAMMA]\ncategory=engine\ntype=gamma64\nplatform=x64\nbuild=9\nfile=gamma.nup\n"
        "note=a file of this host\n";
    test_support::writeFile(local, localText);
    fs::create_directories(updateFiles_);
    for (const std::string& source :
         {url("http", "/refs/"), url("https", "/refs/"), "file://" + root_.path().string() + "/"}) {
        SCOPED_TRACE(source);
        const bool network = source.rfind("file:", 0) != 0;
        fs::remove(instance_.mainVersionFilePath);
        IniFileCacheClear();
        log_.messages.clear();
        lists_.ClearAll();
        _COMPONENT_INFO reference{};
        reference.flags = kComponentNamesVersionFile;
        std::snprintf(reference.name, sizeof reference.name, "GAMMA");
        std::snprintf(reference.file, sizeof reference.file, "file://%s", local.c_str());
        lists_.push_back(reference);
        ResolvePaths(lists_, source.c_str());
        server_->plan(servePlan());

        EXPECT_EQ(fetchReferencedVersionFiles(retrieval_), updater_result::kSuccess);
        EXPECT_TRUE(targets().empty());
        EXPECT_EQ(fs::exists(instance_.mainVersionFilePath), !network);
        if (network) {
            EXPECT_NE(lists_[0].flags & kComponentNamesVersionFile, 0u);
            EXPECT_TRUE(logged("it is not an HTTP or HTTPS address"));
        } else {
            EXPECT_EQ(mainFile(), localText);
            EXPECT_EQ(lists_[0].build, 9u);
        }
    }
}

TEST_F(VersionFileRetrievalSuite, RepositoryUrlsAndPinnedServerAddresses) {
    std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "http://upd.test/base");
    settings_.https = 1;
    EXPECT_EQ(repositoryUrl(instance_, "repo/x"), "https://upd.test/base/repo/x/");
    settings_.https = 0;
    EXPECT_EQ(repositoryUrl(instance_, "repo/x"), "http://upd.test/base/repo/x/");
    std::snprintf(settings_.server, sizeof settings_.server, "HTTP://Fixed.test/r/");
    EXPECT_EQ(repositoryUrl(instance_, "/repo"), "HTTP://Fixed.test/r/repo/");
    std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");

    // IPv4: after a transfer the base URL names the connection's address and port.
    storeDefaultServers({"/v1/"});
    server_->plan(servePlan(", \"keep_alive\": true"));
    ASSERT_EQ(fetchMain(), updater_result::kSuccess);
    std::snprintf(instance_.baseUrl, sizeof instance_.baseUrl, "http://upd.test/v1/");
    settings_.useProxy = 1;
    std::snprintf(settings_.proxyHost, sizeof settings_.proxyHost, "proxy.test");
    pinServerAddress(instance_, context_);
    EXPECT_STREQ(instance_.baseUrl, "http://upd.test/v1/");
    settings_.useProxy = 0;
    pinServerAddress(instance_, context_);
    EXPECT_EQ(std::string(instance_.baseUrl),
              "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/");

    // IPv6: a server on ::1 that answers every request and keeps its connections open.
    test_support::LoopbackChild six(
        {test_support::kPython, "-c",
         "import socket,threading\n"
         "s=socket.socket(socket.AF_INET6)\n"
         "s.bind(('::1',0)); s.listen(4)\n"
         "print(s.getsockname()[1], flush=True)\n"
         "def serve(c):\n"
         "    while True:\n"
         "        r=c.recv(65536)\n"
         "        if not r: return\n"
         "        head=b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n'"
         "b'Connection: Keep-Alive\\r\\n\\r\\n'\n"
         "        c.sendall(head if r.startswith(b'HEAD') else head+b'ok')\n"
         "while True:\n"
         "    c,_=s.accept()\n"
         "    threading.Thread(target=serve,args=(c,),daemon=True).start()\n"});
    const std::string port = six.readLine();
    ASSERT_FALSE(port.empty());
    UrlTransfer transfer;
    const std::string address = "http://[::1]:" + port + "/v6/file";
    const std::string target = (fs::path(root_.path()) / "six").string();
    transfer.url = address.c_str();
    transfer.destination = target.c_str();
    transfer.settings = &settings_;
    transfer.localRoot = instance_.updateFilesFolder;
    ASSERT_EQ(TransferUrl(context_, transfer), updater_result::kSuccess);
    std::snprintf(instance_.baseUrl, sizeof instance_.baseUrl, "http://six.test:81/v6/");
    pinServerAddress(instance_, context_);
    EXPECT_EQ(std::string(instance_.baseUrl), "http://[::1]:" + port + "/v6/");
    // Without "://" nothing changes.
    std::snprintf(instance_.baseUrl, sizeof instance_.baseUrl, "six.test/v6/");
    pinServerAddress(instance_, context_);
    EXPECT_STREQ(instance_.baseUrl, "six.test/v6/");
}

TEST_F(VersionFileRetrievalSuite, TheProcessChoiceDrawsByWeight) {
    // Servers without a scheme fail at once, so many draws cost no transfer; the first one
    // reported failing is the one drawn first.
    test_support::writeFile(
        store_,
        "[Settings]\nDefaultServerCount=2\nDefaultServer0=light/\n"
        "DefaultServerWeight0=1\nDefaultServer1=heavy/\nDefaultServerWeight1=2\n");
    retrieval_.choose = nullptr;
    constexpr int kDraws = 3000;
    int heavyFirst = 0;
    for (int i = 0; i < kDraws; ++i) {
        log_.messages.clear();
        ASSERT_EQ(fetchMain(true, 1), updater_result::kUnsupportedAddress);
        const auto first = std::find_if(
            log_.messages.begin(), log_.messages.end(),
            [](const std::string& m) { return m.find("answered") != std::string::npos; });
        ASSERT_NE(first, log_.messages.end());
        heavyFirst += first->find("heavy/") != std::string::npos ? 1 : 0;
    }
    // 2,000 expected; the bounds lie about six standard deviations (25.8) away.
    EXPECT_GT(heavyFirst, 1845);
    EXPECT_LT(heavyFirst, 2155);
    EXPECT_TRUE(server_->requests().empty());
}

TEST(VersionFileResults, TransferSuccessAndLocalFailures) {
    for (const std::uint32_t code : {0x0u, 0x2108u})
        EXPECT_TRUE(isTransferSuccess(code)) << std::hex << code;
    for (const std::uint32_t code : {0x2103u, 0x1101u, 0x2107u})
        EXPECT_FALSE(isTransferSuccess(code)) << std::hex << code;
    for (const std::uint32_t code : {0x1002u, 0x1015u, 0x1016u, 0x1017u, 0x1018u, 0x101Au, 0x1020u})
        EXPECT_TRUE(isLocalFailure(code)) << std::hex << code;
    for (const std::uint32_t code : {0x0u, 0x1011u, 0x1013u, 0x2103u, 0x3103u, 0x2101u})
        EXPECT_FALSE(isLocalFailure(code)) << std::hex << code;
}

}  // namespace

// A stream update over the engine's side: pico files served by the loopback server, the
// loader handed out by the host's state callback (codes 28 and 29) and its function 3042
// reading "PICO <id> <number>" files.
#include "update/pico/EnginePicoStreamSource.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/download/DownloadTestSupport.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/UpdaterInstance.h"
#include "update/pico/PicoTestLoader.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;

struct LoaderHost {
    int acquired = 0;
    int released = 0;
};

std::int64_t answerLoaderHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<LoaderHost*>(context);
    if (code == updater_callback::kAcquireLoader) {
        ++host->acquired;
        *static_cast<LoadedModule*>(payload) = LoadedModule{nullptr, &pico_test::picoLoaderEntry};
        return 0;
    }
    if (code == updater_callback::kReleaseLoader)
        ++host->released;
    return 0;
}

class EnginePicoSourceSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_.stateCallback = &answerLoaderHost;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        server_->plan("{\"folder\": \"served\"}");
        const fs::path versionFile = root_.path() / "mod.ver";
        test_support::writeFile(versionFile,
                                "[PICO_17]\ncategory=pico\nid=17\nbase=3\ntype=em002_\n"
                                "file=pico/17\n"
                                "[PICO_18]\ncategory=pico\nid=18\nbase=1\ntype=em002_\n"
                                "file=/rooted/18\n");
        _INSTALLED_COMPONENT_INFO module{};
        std::snprintf(module.type, sizeof module.type, "em002_64");
        installed_.push_back(module);
        manager_.Scan(versionFile.c_str(), nullptr, installed_);
        IniFileCacheRemove(versionFile.c_str());
    }
    void serve(std::uint32_t number) {
        server_->serveFile("pico/17/" + std::to_string(number) + ".pic",
                           pico_test::picoContent(17, number));
    }
    std::vector<std::string> streamFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_.path() / "pico" / "17"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    LoaderHost host_;
    UPDATER_INSTANCE instance_;
    CInstalledList installed_;
    PicoManager manager_{(root_.path() / "pico").string()};
};

TEST_F(EnginePicoSourceSuite, FetchesServedFilesUntilTheServerHasNone) {
    for (std::uint32_t n : {3, 4, 5})
        serve(n);
    EnginePicoStreamSource source(instance_, &settings_, context_, url("http", "/"),
                                  (root_.path() / "updfiles").string());
    EXPECT_EQ(manager_.UpdateStream(17, source), 0u);
    EXPECT_THAT(streamFiles(), ElementsAre("3.pic", "4.pic", "5.pic"));
    EXPECT_THAT(targets(), ElementsAre("GET /pico/17/3.pic", "GET /pico/17/4.pic",
                                       "GET /pico/17/5.pic", "GET /pico/17/6.pic"));
    EXPECT_EQ(host_.acquired, host_.released);

    // Nothing new the second time.
    server_->plan("{\"folder\": \"served\"}");
    EXPECT_EQ(manager_.UpdateStream(17, source), updater_result::kNothingInstalled);
    EXPECT_THAT(targets(), ElementsAre("GET /pico/17/6.pic"));
    EXPECT_EQ((context_.flags & kDownloadVersionFile), 0u);
}

TEST_F(EnginePicoSourceSuite, APathFromTheRootIgnoresTheServerFolder) {
    server_->serveFile("rooted/18/1.pic", pico_test::picoContent(18, 1));
    server_->serveFile("pico/17/3.pic", pico_test::picoContent(17, 3));
    EnginePicoStreamSource source(instance_, &settings_, context_, url("http", "/mirror/v2/"),
                                  (root_.path() / "updfiles").string());
    EXPECT_EQ(manager_.UpdateStream(18, source), 0u);
    EXPECT_THAT(targets(), ElementsAre("GET /rooted/18/1.pic", "GET /rooted/18/2.pic"));
    // A relative path stays below the folder.
    server_->plan("{\"folder\": \"served\"}");
    EXPECT_EQ(manager_.UpdateStream(17, source), updater_result::kNothingInstalled);
    EXPECT_THAT(targets(), ElementsAre("GET /mirror/v2/pico/17/3.pic"));
}

// A file whose transfer breaks off waits in the cache under its download name, and the next
// stream update continues it from there instead of fetching it whole again.
TEST_F(EnginePicoSourceSuite, ABrokenOffFileIsKeptUnderItsNameAndContinuedLater) {
    const std::string fourth = pico_test::picoContent(17, 4) + "\n" + std::string(40000, 'x');
    serve(3);
    server_->serveFile("pico/17/4.pic", fourth);
    serve(5);
    // File 3 comes whole; file 4 breaks off, and its repetition gets no reply at all.
    server_->plan(
        "{\"folder\": \"served\", \"replies\": [{}, {\"drop_after\": 15000}, {\"drop\": true}]}");
    EnginePicoStreamSource source(instance_, &settings_, context_, url("http", "/"),
                                  (root_.path() / "updfiles").string());
    EXPECT_EQ(manager_.UpdateStream(17, source), updater_result::kConnectionLost);
    EXPECT_THAT(streamFiles(), ElementsAre("3.pic"));
    const std::string index = (root_.path() / "cache" / "index.ini").string();
    const std::vector<std::string> sections = update_download_test::iniSections(index);
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_TRUE(sections[0].starts_with("pico-17-4: file=")) << sections[0];
    const std::string part = sections[0].substr(
        sections[0].find("file=") + 5, sections[0].find(", date=") - sections[0].find("file=") - 5);
    const std::uintmax_t kept = fs::file_size(part);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, fourth.size());
    EXPECT_EQ(test_support::readFile(part), fourth.substr(0, kept));
    // The repetition already asked for the rest only (the transport's own retries included).
    const std::string rest = "GET /pico/17/4.pic bytes=" + std::to_string(kept) + "-";
    const std::vector<std::string> first = targets();
    ASSERT_GE(first.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(first.begin(), first.begin() + 2),
                ElementsAre("GET /pico/17/3.pic", "GET /pico/17/4.pic"));
    EXPECT_THAT(std::vector<std::string>(first.begin() + 2, first.end()), Each(rest));

    server_->plan("{\"folder\": \"served\"}");
    EXPECT_EQ(manager_.UpdateStream(17, source), 0u);
    EXPECT_THAT(targets(), ElementsAre(rest, "GET /pico/17/5.pic", "GET /pico/17/6.pic"));
    EXPECT_EQ(test_support::readFile(root_.path() / "pico" / "17" / "4.pic"), fourth);
    EXPECT_THAT(streamFiles(), ElementsAre("3.pic", "4.pic", "5.pic"));
    EXPECT_TRUE(update_download_test::iniSections(index).empty());
    EXPECT_FALSE(fs::exists(part));
}

// A stream's path comes from the version file of its server: below a network server it leads
// to the network only, below a folder it keeps every kind.
TEST_F(EnginePicoSourceSuite, AStreamOfANetworkServerIsFetchedOverTheNetworkOnly) {
    const fs::path secret = root_.path() / "secret.txt";
    test_support::writeFile(secret, "a file of this host");
    serve(3);
    const std::string target = (root_.path() / "3_new.pic").string();
    struct Row {
        std::string server;
        std::string path;
        std::uint32_t result;
        std::string held;  // empty: the target was not written
        std::vector<std::string> requests;
    };
    const Row rows[] = {
        {url("http", "/"),
         "file://" + secret.string(),
         updater_result::kUnsupportedAddress,
         "",
         {}},
        {url("https", "/"),
         "file://" + secret.string(),
         updater_result::kUnsupportedAddress,
         "",
         {}},
        {url("http", "/"),
         "pico/17/3.pic",
         0,
         pico_test::picoContent(17, 3),
         {"GET /pico/17/3.pic"}},
        {"file://" + root_.path().string() + "/",
         "file://" + secret.string(),
         0,
         "a file of this host",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server + " " + row.path);
        fs::remove(target);
        server_->plan("{\"folder\": \"served\", \"cert\": \"ip-san\"}");
        EnginePicoStreamSource source(instance_, &settings_, context_, row.server,
                                      (root_.path() / "updfiles").string());
        EXPECT_EQ(source.Download(row.path, "pico-17-3", target), row.result);
        EXPECT_EQ(fs::exists(target) ? test_support::readFile(target) : "", row.held);
        EXPECT_EQ(targets(), row.requests);
    }
}

TEST_F(EnginePicoSourceSuite, CancelledDuringTheLocalCheck) {
    serve(3);
    EnginePicoStreamSource source(instance_, &settings_, context_, url("http", "/"),
                                  (root_.path() / "updfiles").string());
    EXPECT_EQ(manager_.UpdateStream(17, source), 0u);
    instance_.cancelled.store(true);
    EXPECT_EQ(manager_.UpdateStream(17, source), updater_result::kUpdateAborted);
    EXPECT_EQ(host_.acquired, host_.released);
}

}  // namespace

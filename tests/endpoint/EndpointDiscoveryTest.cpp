#include "endpoint/EndpointDiscovery.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/framework/PluginIds.h"
#include "support/MockReporting.h"
#include "support/TempRoot.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kOtherUser = 501;

// A machine root with the code-signing anchor of the fixtures, on which tests install
// applications with daemons signed by the fixtures' signers.
class EndpointDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "/Library/Security/CodeSigningAnchors");
        fs::copy_file(fixtures / "anchors/anchor.pem",
                      root / "/Library/Security/CodeSigningAnchors/anchor.pem");
        fs::create_directories(root / "/Applications");
    }

    fs::path application(const std::string& name) { return root / "/Applications" / name; }

    // Installs the fixture daemon as `daemon` of the application, with the signature of
    // `signer` beside it (none when empty), owned by `owner`.
    std::string installDaemon(const std::string& app, const std::string& daemon,
                              const std::string& signer, uid_t owner = 0) {
        const fs::path folder = application(app) / "Contents/MacOS";
        fs::create_directories(folder);
        const fs::path path = folder / daemon;
        fs::copy_file(fixtures / "daemon", path);
        if (!signer.empty()) {
            fs::copy_file(fixtures / ("daemon." + signer + ".cms"), path.string() + ".cms");
        }
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path.string();
    }

    // The folder names of /Applications in the order the listing gives them.
    std::vector<std::string> listedApplications() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "/Applications")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test_support::TempRoot root;
    const fs::path fixtures = test_support::codeSigningFixturesDir();
    RecordingReporting reporting;
};

TEST_F(EndpointDiscovery, AnUnsignedConnectorFallsThroughToTheMainDaemonOfTheSameApplication) {
    const std::string connector = installDaemon("Product.app", "nconnd", "");
    const std::string mainDaemon = installDaemon("Product.app", "norvs_daemon", "maker");

    const EndpointDaemonLocation found = findEndpointDaemon(&reporting);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, mainDaemon);
    EXPECT_TRUE(found.legacy);
    EXPECT_THAT(reporting.messagesAt(ReportingLevelDebug),
                ElementsAre("ValidateClient " + connector +
                            " has failed with error: The code object is not signed."));
}

TEST_F(EndpointDiscovery, TheConnectorIsPreferredInsideOneApplication) {
    const std::string connector = installDaemon("Product.app", "nconnd", "maker");
    installDaemon("Product.app", "norvs_daemon", "maker");

    const EndpointDaemonLocation found = findEndpointDaemon(&reporting);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, connector);
    EXPECT_FALSE(found.legacy);
    EXPECT_THAT(reporting.lines, IsEmpty());
}

TEST_F(EndpointDiscovery, ADaemonOfAnotherOwnerIsSkippedSilently) {
    installDaemon("Product.app", "nconnd", "maker", kOtherUser);
    installDaemon("Product.app", "norvs_daemon", "maker", kOtherUser);

    EXPECT_FALSE(findEndpointDaemon(&reporting).found);
    EXPECT_THAT(reporting.lines, IsEmpty());
}

TEST_F(EndpointDiscovery, TheFirstListedApplicationWinsEvenWithOnlyItsMainDaemon) {
    fs::create_directories(application("One.app"));
    fs::create_directories(application("Two.app"));
    const std::vector<std::string> order = listedApplications();
    ASSERT_EQ(order.size(), 2u);
    const std::string mainDaemon = installDaemon(order[0], "norvs_daemon", "maker");
    installDaemon(order[1], "nconnd", "maker");

    const EndpointDaemonLocation found = findEndpointDaemon(&reporting);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, mainDaemon);
    EXPECT_TRUE(found.legacy);
}

TEST_F(EndpointDiscovery, ASymlinkedApplicationIsNotSearched) {
    const fs::path elsewhere = root / "/Library/Product.app";
    fs::create_directories(elsewhere / "Contents/MacOS");
    fs::copy_file(fixtures / "daemon", elsewhere / "Contents/MacOS/nconnd");
    fs::copy_file(fixtures / "daemon.maker.cms", elsewhere / "Contents/MacOS/nconnd.cms");
    fs::create_directory_symlink(elsewhere, application("Product.app"));

    EXPECT_FALSE(findEndpointDaemon(&reporting).found);
}

TEST_F(EndpointDiscovery, NoApplicationsFolderMeansNotFound) {
    fs::remove_all(root / "/Applications");
    EXPECT_FALSE(findEndpointDaemon(&reporting).found);
    std::ofstream(root / "/Applications") << "a file, not a folder";
    EXPECT_FALSE(findEndpointDaemon(&reporting).found);
}

TEST_F(EndpointDiscovery, SignaturesOfAnotherTeamOrOverOtherBytesOrOutsideTheAnchorsAreRefused) {
    struct Case {
        const char* signer;
        bool changeBytes;
        const char* error;
    };
    const Case cases[] = {
        {"other-team", false, "The code does not satisfy the code requirement."},
        {"maker", true, "The code's signature is invalid or does not match the code."},
        {"stranger", false, "The code's signer is not trusted for code signing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signer);
        fs::remove_all(application("Product.app"));
        reporting.lines.clear();
        const std::string connector = installDaemon("Product.app", "nconnd", c.signer);
        if (c.changeBytes) {
            std::ofstream(connector, std::ios::app) << "patched\n";
        }
        EXPECT_FALSE(findEndpointDaemon(&reporting).found);
        EXPECT_THAT(
            reporting.messagesAt(ReportingLevelDebug),
            ElementsAre("ValidateClient " + connector + " has failed with error: " + c.error));
    }
}

TEST_F(EndpointDiscovery, ASocketAtTheDaemonsPathIsNoRegularFile) {
    const fs::path folder = application("Product.app") / "Contents/MacOS";
    fs::create_directories(folder);
    const std::string socketPath = (folder / "nconnd").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::copy_file(fixtures / "daemon.maker.cms", socketPath + ".cms");
    const std::string mainDaemon = installDaemon("Product.app", "norvs_daemon", "maker");

    EXPECT_FALSE(isRootOwnedRegularFile(socketPath));
    const EndpointDaemonLocation found = findEndpointDaemon(&reporting);
    EXPECT_EQ(found.path, mainDaemon);
    // Refused by the file test, before any signature check could log.
    EXPECT_THAT(reporting.lines, IsEmpty());
    ::close(listener);
}

TEST(EndpointCodeRequirement, DemandsTheMakersTeamAsTheLeafUnit) {
    EXPECT_THAT(endpointCodeRequirement(),
                ::testing::MatchesRegex("certificate leaf\\[subject\\.OU\\] = \"[A-Z0-9]{10}\""));
}

// pkgid files written into a root of their own.
class PkgidFileRead : public ::testing::Test {
protected:
    std::string writePkgid(const std::string& content, uid_t owner = 0) {
        const fs::path folder = root / "/Applications/Product.app/Contents/Resources";
        fs::create_directories(folder);
        const fs::path path = folder / "pkgid";
        std::ofstream(path, std::ios::trunc) << content;
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    }
    std::vector<std::string> errors() const { return reporting.messagesAt(ReportingLevelError); }

    test_support::TempRoot root;
    RecordingReporting reporting;
};

const char* const kAgentSocketPkgid = R"({
  "paths": {"varrun_dir": "/var/run/product"},
  "version": [12, 1, 5],
  "daemons": {
    "a_first": {"unix_socks": {"UNKNOWN_PLUGIN": {"path": "x.sock"}}},
    "b_second": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "nconnd.sock"},
                                "PLUGIN_ID_UHV": {"path": "hv.sock"}}}
  }
})";

TEST_F(PkgidFileRead, RunDirectorySocketPathAndVersion) {
    const std::string file = writePkgid(kAgentSocketPkgid);

    const std::optional<PkgidEntry> runDirectory = readPkgidFile(&reporting, file, 0);
    ASSERT_TRUE(runDirectory);
    EXPECT_EQ(runDirectory->path, "/var/run/product");
    EXPECT_EQ(fmt::format("{}", runDirectory->version), "12.1.5.0");

    const std::optional<PkgidEntry> agent = readPkgidFile(&reporting, file, PLUGIN_ID_UHV);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->path, "/var/run/product/hv.sock");
    EXPECT_EQ(readPkgidFile(&reporting, file, PLUGIN_ID_UNCONND)->path,
              "/var/run/product/nconnd.sock");
    EXPECT_EQ(readAgentSocketPath(&reporting, file, PLUGIN_ID_UHV), "/var/run/product/hv.sock");
    EXPECT_THAT(reporting.lines, IsEmpty());
}

TEST_F(PkgidFileRead, PluginZeroNeedsNoDaemons) {
    const std::string file = writePkgid(R"({"paths": {"varrun_dir": "/run/p"}})");
    const std::optional<PkgidEntry> entry = readPkgidFile(&reporting, file, 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, "/run/p");
    EXPECT_EQ(entry->version, utils::NorvProductVersion{});
}

TEST_F(PkgidFileRead, VersionForms) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("12.1.5")", "0.0.0.0"},
        {"[12, 1, 5, 7, 9]", "12.1.5.7"},
        {"[65537, 2.9, -1]", "1.2.65535.0"},
        {R"([1, "2", 3])", "0.0.0.0"},
        {"[]", "0.0.0.0"},
    };
    for (const auto& [version, expected] : cases) {
        const std::string file = writePkgid(
            std::string(R"({"paths": {"varrun_dir": "/r"}, "version": )") + version + "}");
        const std::optional<PkgidEntry> entry = readPkgidFile(&reporting, file, 0);
        ASSERT_TRUE(entry) << version;
        EXPECT_EQ(fmt::format("{}", entry->version), expected) << version;
    }
    EXPECT_THAT(reporting.lines, IsEmpty());
}

TEST_F(PkgidFileRead, FailuresAreLoggedWithThePathAndGiveNothing) {
    struct Case {
        const char* content;
        std::int32_t pluginId;
        const char* message;
    };
    const Case cases[] = {
        {"", 0, "Empty file pkgid at: {}"},
        {"not json", 0, "Failed to parse pkgid file at: {}"},
        {R"({"paths": {}})", 0, "Failed to parse pkgid file at: {}"},
        {R"({"paths": {"varrun_dir": 5}})", 0, "Failed to parse pkgid file at: {}"},
        {R"({"paths": {"varrun_dir": ""}})", 0, "Failed to find deamon from pkgid file at: {}"},
        {R"({"paths": {"varrun_dir": "/r"}})", PLUGIN_ID_UHV, "Failed to parse pkgid file at: {}"},
        // A daemon without sockets, met before the one that lists the plug-in.
        {R"({"paths": {"varrun_dir": "/r"}, "daemons": {"a": {},
             "b": {"unix_socks": {"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})",
         PLUGIN_ID_UHV, "Failed to parse pkgid file at: {}"},
        {R"({"paths": {"varrun_dir": "/r"}, "daemons": {
             "b": {"unix_socks": {"PLUGIN_ID_UNCONND": {"path": "n.sock"}}}}})",
         PLUGIN_ID_UHV, "Failed to find deamon from pkgid file at: {}"},
        {R"({"paths": {"varrun_dir": "/r"}, "daemons": {
             "b": {"unix_socks": {"PLUGIN_ID_UHV": {}}}}})",
         PLUGIN_ID_UHV, "Failed to parse pkgid file at: {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        reporting.lines.clear();
        const std::string file = writePkgid(c.content);
        EXPECT_FALSE(readPkgidFile(&reporting, file, c.pluginId));
        EXPECT_THAT(errors(), ElementsAre(fmt::format(fmt::runtime(c.message), file)));
    }
}

TEST_F(PkgidFileRead, OnlyARootOwnedRegularFileIsRead) {
    const std::string file = writePkgid(kAgentSocketPkgid, kOtherUser);
    EXPECT_FALSE(readPkgidFile(&reporting, file, 0));
    const fs::path missing = root / "/nowhere/pkgid";
    EXPECT_FALSE(readPkgidFile(&reporting, missing.string(), 0));
    const fs::path folder = root / "/folder";
    fs::create_directories(folder);
    EXPECT_FALSE(readPkgidFile(&reporting, folder.string(), 0));
    EXPECT_THAT(errors(),
                ElementsAre("Wrong ownershipd (not root) of pkgid file at: " + file,
                            "Can't find pkgid file at: " + missing.string(),
                            "Wrong ownershipd (not root) of pkgid file at: " + folder.string()));

    // A link is followed: the root-owned target counts.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    const fs::path link = root / "/pkgid-link";
    fs::create_symlink(file, link);
    EXPECT_TRUE(readPkgidFile(&reporting, link.string(), 0));
}

TEST_F(PkgidFileRead, TheInstallationIsFoundFromTheDaemonsPath) {
    writePkgid(kAgentSocketPkgid);
    const fs::path app = root / "/Applications/Product.app";
    const std::optional<EndpointInstallation> installation =
        locateEndpointInstallation(&reporting, (app / "Contents/MacOS/nconnd").string());
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->pkgIdPath, (app / "Contents/Resources").string());
    EXPECT_EQ(installation->varRunPath, "/var/run/product");
    EXPECT_EQ(installation->version, (utils::NorvProductVersion{12, 1, 5, 0}));

    EXPECT_FALSE(locateEndpointInstallation(
        &reporting, (root / "/Applications/Other.app/Contents/MacOS/nconnd").string()));
}

}  // namespace

#pragma once
// A machine with the endpoint product installed for the connector's tests: a signed connector
// daemon whose pkgid names the stand-in peer's socket (connector-daemon role), the agent's
// own pkgid for its listening socket, and a configuration.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IpcConnections.h"
#include "endpoint/PosixNorvIpcRozereded.h"
#include "support/EndpointPeer.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"
#include "support/TestPaths.h"

namespace connector_test {

namespace cfs = std::filesystem;

// A watchdog that hands out its list whenever it is pending, as a real one would.
class ListWatchdog final : public IEssentialServersWatchdog {
public:
    explicit ListWatchdog(std::vector<EssentialServer> servers) : servers_(std::move(servers)) {}
    void onPolicyChanged() override {
        std::lock_guard lock(mutex_);
        pending_ = true;
        ++changes;
    }
    std::vector<EssentialServer> takeEssentialServers() override {
        std::lock_guard lock(mutex_);
        ++takes;
        if (!pending_) {
            return {};
        }
        pending_ = false;
        return servers_;
    }

    int changes = 0;
    int takes = 0;

private:
    std::mutex mutex_;
    bool pending_ = true;
    std::vector<EssentialServer> servers_;
};

struct ProductSetup {
    std::string version = "[12, 0, 0, 0]";
    bool withPaths = true;
    bool withConnectorSocket = true;
    std::string mainIni;
};

class ConnectorMachine {
public:
    // The product's connector daemon is the peer running `script` (its --connector role).
    ConnectorMachine(const std::string& script, const ProductSetup& setup = {})
        : peer(test_support::EndpointPeer::ConnectorRole{}, script) {
        install(setup);
    }
    // The connector daemon is the peer's nconnd role, following `plan`.
    ConnectorMachine(test_support::EndpointPeer::NconndRole role, const std::string& plan,
                     const ProductSetup& setup = {})
        : peer(role, plan) {
        install(setup);
    }

    cfs::path resources() const { return dir.path() / "Contents/Resources"; }

    IpcServerAndConnection create(IEssentialServersWatchdog* watchdog) {
        return createNorvIpcServerAndConnection(&reporting, configuration.get(),
                                                resources().string(), watchdog);
    }

private:
    // The signed daemon, both pkgid files and the configuration.
    void install(const ProductSetup& setup) {
        cfs::create_directories(root / "/Library/Security/CodeSigningAnchors");
        const cfs::path fixtures = test_support::codeSigningFixturesDir();
        cfs::copy_file(fixtures / "anchors/anchor.pem",
                       root / "/Library/Security/CodeSigningAnchors/anchor.pem");
        const cfs::path app = root / "/Applications/Product.app";
        cfs::create_directories(app / "Contents/MacOS");
        cfs::create_directories(app / "Contents/Resources");
        cfs::copy_file(fixtures / "daemon", app / "Contents/MacOS/nconnd");
        cfs::copy_file(fixtures / "daemon.maker.cms", app / "Contents/MacOS/nconnd.cms");
        EXPECT_EQ(::chown((app / "Contents/MacOS/nconnd").c_str(), 0, 0), 0);

        const std::string runDirectory = cfs::path(peer.socketPath()).parent_path().string();
        // Every member the product's pkgid reader requires.
        std::string product = R"({"product_info": "Norv Endpoint Security",
            "product_info_short": "NES", "copyright": "(c) Norv",
            "bug_url": "https://bugs.example/", "help_url": "https://help.example/",
            "ce_product": "nes", "package_format_extension": "pkg",
            "product_name": "Norv Endpoint", "andvar_identification_tag": "NES-MAC",
            "andvar_app_type": "mac", "product_website": "https://www.example/",
            "product_domain": "example", "app_id": "com.example.nes",
            "product_category": "desktop", "product_provider": "Norv",
            "product_vendor": "Norv Inc", "product_extended_codes": [1, 2],
            "product_additional_codes": {"a": 1}, "daemons_group": "root",
            "product_features": {}, "agents": {}, )";
        if (setup.withPaths) {
            product += R"("paths": {"varrun_dir": ")" + runDirectory + R"("}, )";
        }
        product += R"("version": )" + setup.version + R"(, "daemons": {"nconnd": {"unix_socks": {)";
        if (setup.withConnectorSocket) {
            product += R"("PLUGIN_ID_UNCONND": {"path": "peer.sock"})";
        }
        product += "}}}}";
        writePkgid(app / "Contents/Resources", product);

        const cfs::path agentRun = dir.path() / "run";
        writePkgid(resources(),
                   R"({"paths": {"varrun_dir": ")" + agentRun.string() +
                       R"("}, "version": [3, 0, 0, 0], "daemons": {"hvd": {"unix_socks": )"
                       R"({"PLUGIN_ID_UHV": {"path": "hv.sock"}}}}})");
        test_support::writeFile(dir.path() / "main.ini", setup.mainIni);
        configuration = std::make_unique<ConfigurationManager>(
            &reporting, ApplicationKind::Agent, (dir.path() / "main.ini").string(),
            (dir.path() / "policy.ini").string(), &environment);
    }

public:
    // What the peer received, in order: the request member of every frame it read.
    std::vector<std::string> received() const {
        std::vector<std::string> cases;
        for (const std::string& line : peer.records()) {
            if (test_support::EndpointPeer::member(line, "dir") == "in") {
                cases.push_back(test_support::EndpointPeer::member(line, "case"));
            }
        }
        return cases;
    }
    // The text form of the n-th frame the peer received, decoded by protoc.
    std::string receivedText(std::size_t index) const {
        std::size_t seen = 0;
        for (const std::string& line : peer.records()) {
            if (test_support::EndpointPeer::member(line, "dir") != "in") {
                continue;
            }
            if (seen++ == index) {
                return test_support::runProtocOn(
                    "Message.proto", "--decode=Kelda.Message",
                    unhex(test_support::EndpointPeer::member(line, "body_hex")), {"ipc"});
            }
        }
        return {};
    }

    static std::string unhex(const std::string& hex) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    test_support::TempRoot root;
    test_support::TempDir dir;
    RecordingReporting reporting;
    FakeEnvironment environment;
    test_support::EndpointPeer peer;
    std::unique_ptr<ConfigurationManager> configuration;

private:
    static void writePkgid(const cfs::path& folder, const std::string& text) {
        cfs::create_directories(folder);
        const cfs::path file = folder / "pkgid";
        std::ofstream(file, std::ios::trunc) << text;
        cfs::permissions(file, cfs::perms::owner_read | cfs::perms::owner_write);
    }
};

}  // namespace connector_test

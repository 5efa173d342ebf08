#pragma once
// A machine with the endpoint product installed for the connector's tests: a signed connector
// daemon whose pkgid names the stand-in peer's socket (connector-daemon role), the agent's
// own pkgid for its listening socket, and a configuration.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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
#include "support/EndpointProductInstall.h"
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
        test_support::installEndpointProduct(
            root.path(), cfs::path(peer.socketPath()).parent_path().string(),
            {setup.version, setup.withPaths, setup.withConnectorSocket});
        test_support::writeAgentPkgid(resources(), dir.path() / "run");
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
    // What the peer received on each connection, in order (a connection that got nothing
    // is missing).
    std::map<int, std::vector<std::string>> receivedByConnection() const {
        std::map<int, std::vector<std::string>> cases;
        for (const std::string& line : peer.records()) {
            if (test_support::EndpointPeer::member(line, "dir") == "in") {
                cases[std::stoi(test_support::EndpointPeer::member(line, "conn"))].push_back(
                    test_support::EndpointPeer::member(line, "case"));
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
};

}  // namespace connector_test

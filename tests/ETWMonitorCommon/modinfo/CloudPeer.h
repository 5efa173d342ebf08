#pragma once
// tests/data/cloud/cloud_peer.py, the reputation server written from the cloud query
// protocol, started once per suite on 127.0.0.1, with the helpers its tests share.

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace cloud_test {

using CloudPeerRequest = std::map<std::string, std::string>;

class CloudPeer {
public:
    CloudPeer()
        : child_({test_support::kPython, test_support::dataPath("cloud/cloud_peer.py"),
                  dir_.path().string(), test_support::tlsFixturesDir()}) {
        const std::string port = child_.readLine();
        publicKey_ = child_.readLine();
        if (port.empty() || publicKey_.size() != 64) {
            throw std::runtime_error("the cloud peer did not start");
        }
        port_ = static_cast<std::uint16_t>(std::stoi(port));
    }

    std::uint16_t port() const { return port_; }
    std::string publicKey() const { return utils::fromHex(publicKey_.data(), publicKey_.size()); }
    // The plan of the next connections (see the script); forgets earlier requests.
    void plan(const std::string& json) {
        test_support::writeFile(dir_.path() / "plan.json", json);
        test_support::writeFile(dir_.path() / "requests.txt", "");
        test_support::writeFile(dir_.path() / "sent.txt", "");
    }
    // Per finished connection of a "fill" plan, the reply bytes it took before it ended.
    std::vector<std::uint64_t> sentCounts() const {
        return test_support::readCounts(dir_.path() / "sent.txt");
    }
    std::vector<CloudPeerRequest> requests() const {
        std::vector<CloudPeerRequest> out;
        for (const std::string& line :
             test_support::splitLines(test_support::readFile(dir_.path() / "requests.txt"))) {
            CloudPeerRequest fields;
            std::size_t at = 0;
            while (at < line.size()) {
                std::size_t end = line.find(' ', at);
                end = end == std::string::npos ? line.size() : end;
                const std::string pair = line.substr(at, end - at);
                const std::size_t equals = pair.find('=');
                fields[pair.substr(0, equals)] = pair.substr(equals + 1);
                at = end + 1;
            }
            out.push_back(fields);
        }
        return out;
    }

private:
    test_support::TempDir dir_;
    transport_test::LoopbackChild child_;
    std::uint16_t port_ = 0;
    std::string publicKey_;
};

inline constexpr std::uint8_t kCloudTestIdentity[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                                                        0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
inline constexpr const char* kCloudTestIdentityHex = "112233445566778899aabbccddeef00102030405";

inline std::array<std::uint8_t, 32> cloudTestHash(std::uint8_t seed) {
    std::array<std::uint8_t, 32> hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    }
    return hash;
}

inline std::string cloudHex(const std::uint8_t* bytes, std::size_t length) {
    return utils::toHex(bytes, length, true, 0);
}

inline std::string planWithIdentity(const std::string& more = "") {
    return std::string("{\"identity\": \"") + kCloudTestIdentityHex + "\"" +
           (more.empty() ? "" : ", " + more) + "}";
}

// One peer for all tests of a suite.
class CloudPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new CloudPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    inline static CloudPeer* peer_ = nullptr;
};

}  // namespace cloud_test

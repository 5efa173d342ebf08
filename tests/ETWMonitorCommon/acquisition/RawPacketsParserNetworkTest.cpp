// Network packets through the parser: which events leave it for a connection's packets,
// DNS answers, firewall logs, protocol identifications and URL requests.

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/ParserStreamSupport.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "support/MockReporting.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "tcp:<type>:<host>:<port>", "proto:<name>:<inbound>", "http:<url>:<status>",
// "dns:<query>:<code>:<replies>", "firewall:<score>", "blocked:<score>:<url>",
// "traffic:<pid>:<bytes>", "finish".
class NetworkTranscript : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        if (auto* tcp = dynamic_cast<TcpIpEvent*>(event)) {
            lines.push_back("tcp:" + std::to_string(tcp->type) + ":" + narrow(tcp->hostName.str()) +
                            ":" + std::to_string(tcp->endpoint.port));
        } else if (auto* proto = dynamic_cast<TcpIpProtocolIdentifiedEvent*>(event)) {
            lines.push_back("proto:" + narrow(proto->protocol.str()) + ":" +
                            std::to_string(proto->isInbound.value_or(false)));
        } else if (auto* http = dynamic_cast<HttpEvent*>(event)) {
            lines.push_back("http:" + narrow(http->url) + ":" + std::to_string(http->status));
        } else if (auto* dns = dynamic_cast<DnsResolveEvent*>(event)) {
            lines.push_back("dns:" + narrow(dns->query.str()) + ":" +
                            std::to_string(dns->replyCode) + ":" +
                            std::to_string(dns->replies.size()));
            lastDns = dns->replies;
        } else if (auto* firewall = dynamic_cast<FirewallDetectionAlarmEvent*>(event)) {
            lines.push_back("firewall:" + std::to_string(firewall->severityScore));
        } else if (auto* blocked = dynamic_cast<BlockedAddressAlarmEvent*>(event)) {
            lines.push_back("blocked:" + std::to_string(blocked->severityScore) + ":" +
                            narrow(blocked->url));
        } else if (auto* traffic = dynamic_cast<OutboundTrafficEvent*>(event)) {
            lines.push_back("traffic:" + std::to_string(traffic->process->pid) + ":" +
                            std::to_string(traffic->dataSize));
        }
        return true;
    }
    bool finish() override {
        lines.push_back("finish");
        return true;
    }
    static std::string narrow(const std::wstring& text) {
        return std::string(text.begin(), text.end());
    }

    std::vector<std::string> lines;
    std::vector<DnsReply> lastDns;
};

std::vector<std::uint8_t> rawAddress(std::uint16_t family, const std::vector<std::uint8_t>& bytes,
                                     std::uint16_t port) {
    std::vector<std::uint8_t> value(30, 0);
    value[0] = family == 2 ? 14 : 26;
    value[2] = static_cast<std::uint8_t>(family);
    value[4] = static_cast<std::uint8_t>(port >> 8);
    value[5] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(value.data() + (family == 2 ? 6 : 10), bytes.data(), bytes.size());
    return value;
}

std::vector<std::uint8_t> ipv4(std::uint8_t last, std::uint16_t port) {
    return rawAddress(2, {10, 0, 0, last}, port);
}

class NetworkStream : public ::testing::Test {
protected:
    void SetUp() override { makeParser(); }

    void makeParser(RawPacketsParser::Configuration configuration = {}) {
        parser = std::make_unique<RawPacketsParser>(
            &reporting, &transcript, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr,
            std::move(configuration), false, false, true, 4321, nullptr, [this] { return steady; },
            std::make_unique<StandingClockOsEnv>());
    }
    void feed(const CRawPacket& packet) {
        parser->process(CRawPacket(packet.GetData(), packet.GetLength()));
    }
    void create(std::uint32_t pid) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_CREATE_PROCESS);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, 1);
        packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_PATH, u"/usr/bin/curl");
        packet.AddAttributeQword(hv::ATT_TIMESTAMP, 1000);
        feed(packet);
    }
    void connect(std::uint32_t pid, std::uint64_t id, const std::vector<std::uint8_t>& address,
                 bool accept = false, const std::vector<std::uint8_t>* local = nullptr,
                 const char16_t* host = nullptr) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, accept ? hv::EVENT_PROCESS_IP_ACCEPT
                                                            : hv::EVENT_PROCESS_IP_CONNECT);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, pid);
        packet.AddAttributeQword(hv::ATT_PROCESS_CONNECTION_ID, id);
        packet.AddAttribute(hv::ATT_PROCESS_CONNECTION_IP_ADDRESS, address.data(), address.size());
        if (local != nullptr) {
            packet.AddAttribute(hv::ATT_PROCESS_CONNECTION_LOCAL_IP_ADDRESS, local->data(),
                                local->size());
        }
        if (host != nullptr) {
            packet.AddAttributeString(hv::ATT_PROCESS_CONNECTION_DNS_NAME, host);
        }
        feed(packet);
    }
    void connectionPacket(std::uint32_t eventType, std::uint64_t id) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
        packet.AddAttributeQword(hv::ATT_PROCESS_CONNECTION_ID, id);
        feed(packet);
    }
    void sendBytes(std::uint64_t id, std::uint64_t bytes) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_IP_SEND);
        packet.AddAttributeQword(hv::ATT_PROCESS_CONNECTION_ID, id);
        packet.AddAttributeQword(hv::ATT_PROCESS_CONNECTION_SENT_BYTES, bytes);
        feed(packet);
    }
    void protocol(std::uint64_t id, const char16_t* name) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE,
                                 hv::EVENT_PROCESS_FIREWALL_PROTOCOL_IDENTIFIED);
        packet.AddAttributeQword(hv::ATT_PROCESS_CONNECTION_ID, id);
        packet.AddAttributeString(hv::ATT_FW_APPLICATION_PROTOCOL, name);
        feed(packet);
    }
    bool logged(const std::string& text) const {
        for (const std::string& message : reporting.messages()) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    RecordingReporting reporting;
    NetworkTranscript transcript;
    DummyIKnownPathsProvider knownPaths;
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
    std::unique_ptr<RawPacketsParser> parser;
};

TEST_F(NetworkStream, AConnectionIsReportedWhenEstablishedAndItsSendsAreSummed) {
    create(10);
    connect(10, 5, ipv4(1, 443), false, nullptr, u"Example.COM");
    EXPECT_THAT(transcript.lines, IsEmpty());
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 5);
    EXPECT_THAT(transcript.lines, ElementsAre("tcp:12:example.com:443"));

    transcript.lines.clear();
    for (int i = 0; i < 200; ++i) {
        sendBytes(5, 10);
    }
    EXPECT_THAT(transcript.lines, IsEmpty());
    sendBytes(5, 10);  // the 201st send of the window
    EXPECT_THAT(transcript.lines, ElementsAre("traffic:10:2010"));

    connectionPacket(hv::EVENT_PROCESS_IP_CLOSE, 5);
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 0u);
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 5);
    EXPECT_TRUE(
        logged("Unknown connection id received (5) for event EVENT_PROCESS_IP_ESTABLISHED"));

    // A second connection of the process to the same address, any port, is aggregated.
    transcript.lines.clear();
    connect(10, 6, ipv4(1, 8080));
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 6);
    connect(10, 7, ipv4(2, 8080));
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 7);
    EXPECT_THAT(transcript.lines, ElementsAre("tcp:12::8080"));
}

TEST_F(NetworkStream, InboundConnectionsToListedPortsAreNeverAggregated) {
    create(10);
    const std::vector<std::uint8_t> local = ipv4(99, 445);
    for (std::uint64_t id = 1; id <= 2; ++id) {
        connect(10, id, ipv4(1, 50000), true, &local);
        connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, id);
    }
    // Without the local address the remote port stays, and it is aggregated.
    connect(10, 3, ipv4(1, 50000), true);
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 3);
    connect(10, 4, ipv4(1, 50001), true);
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 4);
    EXPECT_THAT(transcript.lines, ElementsAre("tcp:15::445", "tcp:15::445", "tcp:15::50000"));
}

TEST_F(NetworkStream, PacketsOfConnectionsOlderThanTheFirstConnectAreDroppedSilently) {
    create(10);
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 9);  // before any connect
    connect(10, 20, ipv4(1, 443));
    connectionPacket(hv::EVENT_PROCESS_IP_CLOSE, 19);  // below the first id
    EXPECT_FALSE(logged("Unknown connection id"));
    // A port-0 endpoint and a non-IP family give nothing.
    connect(10, 21, ipv4(2, 0));
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 21);
    connect(10, 22, rawAddress(1, {1, 2, 3, 4}, 80));
    EXPECT_TRUE(logged("Non IP(1) connection received"));
    EXPECT_THAT(transcript.lines, IsEmpty());
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 2u);
}

// The library's connection table numbers a run's connections from 0; its packets go to the
// parser as the agent's packet callback would hand them over.
TEST_F(NetworkStream, TheLibrarysFirstConnectionIsReportedAndForgottenAtItsClose) {
    create(10);
    connect(0, 0, ipv4(9, 80));  // the pid-0 placeholder is still ignored
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 0u);

    macOS_hips::HVReporter reporter(
        [](const void* data, std::uint64_t length, void* context) {
            static_cast<RawPacketsParser*>(context)->process(CRawPacket(data, length));
        },
        parser.get());
    macOS_hips::NetworkMonitor monitor;
    const macOS_hips::HighResolutionTimestamp time{1000, 1000 * macOS_hips::kTicksPerSecond};
    const auto handle = [&](macOS_hips::EventVariant event) {
        ASSERT_TRUE(monitor.handle_event(event, reporter));
    };
    handle(macOS_hips::ConnectEvent(10, time, {}, 5,
                                    macOS_hips::Ipv4Addr{{10, 0, 0, 1}, htons(443)}, true));
    EXPECT_THAT(transcript.lines, ElementsAre("tcp:12::443"));
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 1u);
    handle(macOS_hips::CloseEvent(10, time, {}, 5));
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 0u);

    // The second connection (id 1) is matched as before.
    handle(macOS_hips::ConnectEvent(10, time, {}, 6,
                                    macOS_hips::Ipv4Addr{{10, 0, 0, 2}, htons(443)}, true));
    EXPECT_THAT(transcript.lines, ElementsAre("tcp:12::443", "tcp:12::443"));
    EXPECT_FALSE(logged("Unknown connection id"));
}

TEST_F(NetworkStream, ProtocolIdentificationIsReportedUntilItFinishes) {
    create(10);
    connect(10, 5, ipv4(1, 443));
    protocol(5, u"UNKNOWN");
    protocol(5, u"TLS");
    protocol(5, u"tls");  // repetition to the same address
    connectionPacket(hv::EVENT_PROCESS_FIREWALL_PROTOCOL_IDENTIFICATION_FINISHED, 5);
    protocol(5, u"http");
    connectionPacket(hv::EVENT_PROCESS_IP_ESTABLISHED, 5);
    sendBytes(5, 7);  // still counted
    EXPECT_THAT(transcript.lines, ElementsAre("proto:tls:0"));
    EXPECT_EQ(parser->findProcess(10, 0)->sentBytesSumTotal, 7u);
    EXPECT_EQ(parser->connectionsManager().memoryUsage(), 24u);
}

TEST_F(NetworkStream, ADisposedProcessTakesItsConnectionsAlong) {
    create(10);
    connect(10, 5, ipv4(1, 443));
    ASSERT_EQ(parser->connectionsManager().connectionCount(), 1u);
    // A new creation under the same pid disposes of the earlier record.
    create(10);
    EXPECT_EQ(parser->connectionsManager().connectionCount(), 0u);
}

struct DnsCodeCase {
    std::uint32_t value;
    std::uint16_t code;
};

TEST_F(NetworkStream, DnsReplyCodesAreMaskedToKnownCodes) {
    create(10);
    const DnsCodeCase cases[] = {{0x1003, 3}, {0x1A, 10}, {0x10C, 0}, {0x3, 3}, {0x17, 23}};
    int n = 0;
    for (const DnsCodeCase& c : cases) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_FIREWALL_DNS);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
        const std::string query = "host" + std::to_string(n++) + ".example";
        packet.AddAttributeString(hv::ATT_DNS_QUERY_NAME, query.c_str());
        packet.AddAttributeDword(hv::ATT_DNS_REPLY_CODE, c.value);
        feed(packet);
        ASSERT_FALSE(transcript.lines.empty());
        EXPECT_EQ(transcript.lines.back(), "dns:" + query + ":" + std::to_string(c.code) + ":0")
            << c.value;
    }
}

TEST_F(NetworkStream, DnsRepliesFollowTheirTypesAndOverrideTheCode) {
    create(10);
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_FIREWALL_DNS);
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
    packet.AddAttributeString(hv::ATT_DNS_QUERY_NAME, "WWW.Example.org");
    const std::vector<std::uint8_t> a = ipv4(7, 0);
    packet.AddAttribute(hv::ATT_DNS_REPLY_DATA, a.data(), a.size());  // before any type: ignored
    packet.AddAttributeDword(hv::ATT_DNS_REPLY_TYPE, 5);
    packet.AddAttribute(hv::ATT_DNS_REPLY_DATA, "Alias.Example.org", 17);
    packet.AddAttributeDword(hv::ATT_DNS_REPLY_TYPE, 1);
    packet.AddAttribute(hv::ATT_DNS_REPLY_DATA, a.data(), a.size());
    packet.AddAttributeDword(hv::ATT_DNS_REPLY_TYPE, 28);
    packet.AddAttribute(hv::ATT_DNS_REPLY_DATA, a.data(), a.size());  // wrong family
    packet.AddAttributeDword(hv::ATT_DNS_REPLY_CODE, 3);
    feed(packet);
    ASSERT_THAT(transcript.lines, ElementsAre("dns:www.example.org:0:3"));
    EXPECT_EQ(std::get<TxtDnsReply>(transcript.lastDns[0]).name, L"alias.example.org");
    EXPECT_EQ(std::get<IpV4DnsReply>(transcript.lastDns[1]).address.s_addr, htonl(0x0A000007));
    EXPECT_TRUE(logged("Failed to read ATT_DNS_REPLY_DATA for pid 10"));

    // Without replies and without a code the packet is refused.
    transcript.lines.clear();
    CRawPacket bare;
    bare.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_FIREWALL_DNS);
    bare.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
    bare.AddAttributeString(hv::ATT_DNS_QUERY_NAME, "other.example");
    feed(bare);
    EXPECT_THAT(transcript.lines, IsEmpty());
}

struct FirewallCase {
    std::uint32_t severity;
    const char* line;  // null: no alarm
};

TEST_F(NetworkStream, FirewallLogSeveritiesGiveAlarmScores) {
    const FirewallCase cases[] = {{0x80000000U, "firewall:85"},
                                  {0x40000001U, "firewall:55"},
                                  {0x20000000U, "firewall:20"},
                                  {0x1FFFFFFFU, nullptr},
                                  {0xE0000000U, "firewall:85"}};
    for (const FirewallCase& c : cases) {
        transcript.lines.clear();
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_FIREWALL_LOG);
        packet.AddAttributeDword(hv::ATT_FW_LOG_SEVERITY, c.severity);
        packet.AddAttributeDword(hv::ATT_FW_LOG_EVENT_ID, 7);
        const std::vector<std::uint8_t> source = ipv4(1, 1000);
        const std::vector<std::uint8_t> destination = ipv4(2, 80);
        packet.AddAttribute(hv::ATT_FW_LOG_SRC_IP, source.data(), source.size());
        packet.AddAttribute(hv::ATT_FW_LOG_DST_IP, destination.data(), destination.size());
        packet.AddAttributeDword(hv::ATT_FW_LOG_PROTOCOL, 6);
        packet.AddAttributeDword(hv::ATT_FW_LOG_FLAGS, 0);
        feed(packet);
        if (c.line != nullptr) {
            EXPECT_THAT(transcript.lines, ElementsAre(c.line, "finish")) << c.severity;
        } else {
            EXPECT_THAT(transcript.lines, ElementsAre("finish")) << c.severity;
        }
    }
}

struct UrlCase {
    std::uint32_t status;
    std::optional<std::uint32_t> severity;
    std::vector<std::string> lines;
};

// The URL as events keep it: scheme and host in lower case, the path as it came, and neither
// the user nor the password, in the events or in the parser's log.
TEST_F(NetworkStream, UrlRequestsAreAggregatedUnlessBlocked) {
    create(10);
    const UrlCase cases[] = {
        {0, std::nullopt, {"http:http://a.example/X:0"}},
        {0, std::nullopt, {}},  // a repetition within the window
        {257,
         std::nullopt,
         {"http:http://a.example/X:257", "blocked:55:http://a.example/X", "finish"}},
        {300,
         std::nullopt,
         {"http:http://a.example/X:300", "blocked:85:http://a.example/X", "finish"}},
        {300, 4294967295U, {"http:http://a.example/X:300", "finish"}},
        {300,
         0x10000000U,
         {"http:http://a.example/X:300", "blocked:20:http://a.example/X", "finish"}},
        {300, 0x0FFFFFFFU, {"http:http://a.example/X:300", "finish"}},
    };
    for (const UrlCase& c : cases) {
        transcript.lines.clear();
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_URL_CONNECTION);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
        packet.AddAttributeString(hv::ATT_PROCESS_HTTP_URL,
                                  "HTTP://CarolUser:Hunter2Pw@A.example/X");
        packet.AddAttributeString(hv::ATT_PROCESS_HTTP_REFERER,
                                  "http://CarolUser:Hunter2Pw@R.example/");
        const std::vector<std::uint8_t> address = ipv4(1, 80);
        packet.AddAttribute(hv::ATT_PROCESS_CONNECTION_IP_ADDRESS, address.data(), address.size());
        packet.AddAttributeDword(hv::ATT_PROCESS_APP_LEVEL_PROTOCOL, 1);
        packet.AddAttributeDword(hv::ATT_PROCESS_URL_STATUS, c.status);
        if (c.severity) {
            packet.AddAttributeDword(hv::ATT_PROCESS_URL_CONNECTION_LOG_SEVERITY, *c.severity);
        }
        feed(packet);
        EXPECT_EQ(transcript.lines, c.lines) << c.status;
    }
    for (const std::string& line : reporting.messages()) {
        EXPECT_EQ(line.find("CarolUser"), std::string::npos) << line;
        EXPECT_EQ(line.find("Hunter2Pw"), std::string::npos) << line;
    }
}

// A URL is cut to its length only once the user information is gone: cut first, a long user
// name would hide the "@" and leave the password in the host.
TEST_F(NetworkStream, AUrlIsCutAfterItsUserInformationIsGone) {
    create(11);
    CRawPacket packet;
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_URL_CONNECTION);
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 11);
    const std::string url = "http://" + std::string(400, 'u') + ":Hunter2Pw@B.example/Y";
    packet.AddAttributeString(hv::ATT_PROCESS_HTTP_URL, url.c_str());
    const std::vector<std::uint8_t> address = ipv4(2, 80);
    packet.AddAttribute(hv::ATT_PROCESS_CONNECTION_IP_ADDRESS, address.data(), address.size());
    packet.AddAttributeDword(hv::ATT_PROCESS_APP_LEVEL_PROTOCOL, 1);
    packet.AddAttributeDword(hv::ATT_PROCESS_URL_STATUS, 0);
    feed(packet);
    EXPECT_THAT(transcript.lines, ElementsAre("http:http://b.example/Y:0"));
}

}  // namespace

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/EcsTestEndpoint.h"
#include "ecs_management/adapters/EcsTelemetryFrame.h"
#include "support/IpTestSupport.h"
#include "tests/ecs_management/adapters/EcsRevisitingOrder.h"
#include "tests/ecs_management/adapters/EcsTelemetryOutsideReaders.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using Record = ecs::norv::v1::TelemetryEventLog;

std::vector<std::string> networkTextsOf(const google::protobuf::RepeatedPtrField<std::string>& f) {
    return {f.begin(), f.end()};
}

class TelemetryNetworkRecords : public ::testing::Test {
public:
    TelemetryNetworkRecords() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
    }

    template <typename Event>
    std::unique_ptr<Event> sample() {
        return event_samples::makeSample<Event>(process, event_samples::kTime);
    }

    template <typename Event>
    Record recordOf(const Event& event) {
        return norvTelemetryEventLogFrom<Event>(&event, ctx);
    }

    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-02.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xcd}})};
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

TEST_F(TelemetryNetworkRecords, TcpOperationCodes) {
    struct Row {
        std::uint32_t code;
        const char* action;
        std::vector<std::string> types;
        bool destination;
        bool source;
        const char* name;
    };
    const std::vector<Row> rows{
        {9, "", {"connection"}, false, false, ""},
        {10, "tcp-sent", {"connection"}, true, false, "TcpIpSend"},
        {11, "tcp-received", {"connection"}, false, true, "TcpIpReceive"},
        {12, "tcp-connected", {"connection", "start"}, true, false, "TcpIpConnect"},
        {13, "tcp-disconnected", {"connection", "end"}, false, false, "TcpIpDisconnect"},
        {14, "tcp-retransmitted", {"connection"}, true, true, "TcpIpRetransmit"},
        {15, "tcp-accepted", {"connection"}, false, true, "TcpIpAccept"},
        {16, "tcp-connected", {"connection"}, true, true, "TcpIpReconnect"},
        {17, "tcp-failed", {"connection"}, true, true, "TcpIpFail"},
        {18, "tcp-copied", {"connection"}, true, true, "TcpIpCopy"},
    };
    for (const std::size_t index : ecs_test_support::revisitingOrder(rows.size())) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.code);
        auto event = sample<TcpIpEvent>();
        event->type = row.code;
        event->endpoint = ecs_test_support::ecsTestEndpoint("192.0.2.33", 993);
        const Record record = recordOf(*event);
        EXPECT_TRUE(record.event().has_action());
        EXPECT_EQ(record.event().action(), row.action);
        EXPECT_THAT(networkTextsOf(record.event().category()), ElementsAre("network"));
        EXPECT_EQ(networkTextsOf(record.event().type()), row.types);
        EXPECT_EQ(record.has_destination(), row.destination);
        EXPECT_EQ(record.has_source(), row.source);
        EXPECT_TRUE(record.norv().telemetry().has_event());
        EXPECT_EQ(record.norv().telemetry().event(), row.name);
        ecs::norv::v1::Telemetry detail = record.norv().telemetry();
        detail.clear_event();
        EXPECT_EQ(detail.ByteSizeLong(), 0u);
        EXPECT_FALSE(record.has_url() || record.has_dll() || record.has_file() ||
                     record.has_network() || record.has_registry());
        if (row.destination || row.source) {
            EXPECT_EQ(row.destination ? record.destination().ip() : record.source().ip(),
                      "192.0.2.33");
            EXPECT_EQ(row.destination ? record.destination().port() : record.source().port(), 993);
            EXPECT_EQ(std::count(record.related().ip().begin(), record.related().ip().end(),
                                 "192.0.2.33"),
                      1);
        }
        if (row.destination && row.source) {
            EXPECT_EQ(record.destination().SerializeAsString(),
                      record.source().SerializeAsString());
        }
    }
}

TEST_F(TelemetryNetworkRecords, ConnectionWithoutAddressStillTellsItsPort) {
    auto event = sample<TcpIpEvent>();
    event->endpoint = IpEndpoint{};
    event->endpoint.port = 80;
    const Record record = recordOf(*event);
    ASSERT_TRUE(record.has_destination());
    EXPECT_TRUE(record.destination().has_port());
    EXPECT_FALSE(record.destination().has_ip() || record.destination().has_address());
}

TEST_F(TelemetryNetworkRecords, ProtocolIdentifiedByDirection) {
    const std::optional<bool> directions[]{true, false, std::nullopt};
    for (const std::optional<bool>& inbound : directions) {
        SCOPED_TRACE(inbound ? (*inbound ? "inbound" : "outbound") : "unknown");
        auto event = sample<TcpIpProtocolIdentifiedEvent>();
        event->isInbound = inbound;
        event->endpoint = ecs_test_support::ecsTestEndpoint("2001:db8::5", 22);
        const Record record = recordOf(*event);
        EXPECT_EQ(record.event().action(), "tcp-protocol-identified");
        EXPECT_THAT(networkTextsOf(record.event().type()), ElementsAre("start", "protocol"));
        EXPECT_EQ(record.has_source(), inbound.value_or(false));
        EXPECT_EQ(record.has_destination(), !inbound.value_or(false));
        EXPECT_EQ(record.norv().telemetry().event(), "TcpProtocolIdentified");
        EXPECT_THAT(networkTextsOf(record.related().ip()), ElementsAre("2001:db8::5"));
    }
}

TEST_F(TelemetryNetworkRecords, HttpRequestWithBothSidesAndUrl) {
    const std::pair<std::int32_t, const char*> requestTypes[]{
        {0, "TlsRequest"}, {1, "HttpRequest"}, {2, "HttpsRequest"}, {3, ""}};
    for (const auto& [requestType, name] : requestTypes) {
        SCOPED_TRACE(requestType);
        // The user information of the URL never reaches the event, so neither the user nor
        // the password reaches the record.
        HttpEvent event(process, event_samples::kTime,
                        L"HTTPS://CarolUser:Hunter2Pw@Files.TEST/Get/Report.PDF?id=1", requestType,
                        200);
        event.endpoint = ecs_test_support::ecsTestEndpoint("198.51.100.20", 8443);
        const Record record = recordOf(event);
        EXPECT_EQ(record.event().action(), "http-request-sent");
        EXPECT_THAT(networkTextsOf(record.event().category()), ElementsAre("network", "web"));
        EXPECT_THAT(networkTextsOf(record.event().type()), ElementsAre("start", "protocol"));
        EXPECT_EQ(record.norv().telemetry().event(), name);
        EXPECT_EQ(record.destination().ip(), "198.51.100.20");
        EXPECT_EQ(record.destination().SerializeAsString(), record.source().SerializeAsString());
        EXPECT_EQ(record.url().full(), "https://files.test/Get/Report.PDF?id=1");
        EXPECT_EQ(record.url().domain(), "files.test");
        EXPECT_EQ(record.url().extension(), "PDF");
        // The URL names no port; the endpoint's is not taken for it.
        EXPECT_FALSE(record.url().has_port());
        EXPECT_FALSE(record.url().has_username() || record.url().has_password());
        const std::string bytes = utils::toLower(record.SerializeAsString());
        EXPECT_EQ(bytes.find("caroluser"), std::string::npos);
        EXPECT_EQ(bytes.find("hunter2pw"), std::string::npos);
    }

    auto unparsable = sample<HttpEvent>();
    unparsable->url = L"not a url";
    const Record record = recordOf(*unparsable);
    EXPECT_FALSE(record.has_url());
    EXPECT_TRUE(record.has_destination() && record.has_source());
}

TEST_F(TelemetryNetworkRecords, DnsResolutionDetail) {
    auto empty = sample<DnsResolveEvent>();
    empty->query = utils::ciwstring(L"nothing.test");
    const Record none = recordOf(*empty);
    EXPECT_EQ(none.event().action(), "dns-resolved");
    EXPECT_THAT(networkTextsOf(none.event().type()), ElementsAre("start", "protocol"));
    EXPECT_EQ(none.norv().telemetry().event(), "DnsResolve");
    EXPECT_EQ(none.norv().telemetry().dns_resolve().ShortDebugString(),
              "query: \"nothing.test\" reply_code: \"NoError\"");

    auto event = sample<DnsResolveEvent>();
    event->query = utils::ciwstring(L"www.example.test");
    event->replies = {IpV4DnsReply{test_support::ipv4("10.0.0.1")},
                      IpV6DnsReply{test_support::ipv6("2001:db8::1")},
                      TxtDnsReply{5, L"alias.example.test"},
                      TxtDnsReply{10, L"raw"},
                      TxtDnsReply{54, L""},
                      UnsupportedDnsReply{15},
                      UnsupportedDnsReply{300}};
    for (const auto& [code, text] :
         {std::pair<std::uint16_t, const char*>{3, "NXDomain"}, {12, "12"}}) {
        event->replyCode = code;
        const Record record = recordOf(*event);
        EXPECT_EQ(record.norv().telemetry().dns_resolve().ShortDebugString(),
                  std::string("query: \"www.example.test\" reply_code: \"") + text +
                      "\" reply { reply_type: \"A\" ip: \"10.0.0.1\" } "
                      "reply { reply_type: \"AAAA\" ip: \"2001:db8::1\" } "
                      "reply { reply_type: \"CNAME\" reply: \"alias.example.test\" } "
                      "reply { reply_type: \"NULLRR\" reply: \"raw\" } "
                      "reply { reply_type: \"54\" reply: \"\" } "
                      "reply { reply_type: \"MX\" } reply { reply_type: \"300\" }");
        // The answers are not parties to the event.
        EXPECT_THAT(networkTextsOf(record.related().ip()), IsEmpty());
        EXPECT_FALSE(record.has_destination() || record.has_source() || record.has_url());
    }
}

// The activity type decides the event block alike for all four user classes.
TEST_F(TelemetryNetworkRecords, UserActivityTypes) {
    struct Row {
        std::uint32_t type;
        const char* action;
        const char* category;
        std::vector<std::string> types;
        const char* name;
    };
    const std::vector<Row> rows{
        {0, "", "iam", {"user"}, "UserManagement"},
        {1, "user-login", "authentication", {"user", "start"}, "UserManagement (UserLogin)"},
        {2, "user-logout", "authentication", {"user", "end"}, "UserManagement (UserLogout)"},
        {3, "user-activated", "iam", {"user", "change"}, "UserManagement (UserActivated)"},
        {4, "user-disabled", "iam", {"user", "change"}, "UserManagement (UserDisabled)"},
        {5,
         "user-added-to-group",
         "iam",
         {"user", "change", "group"},
         "UserManagement (UserAddedToGroup)"},
        {6,
         "user-removed-from-group",
         "iam",
         {"user", "change", "group"},
         "UserManagement (UserRemovedFromGroup)"},
        {7, "user-created", "iam", {"user", "creation"}, "UserManagement (UserCreated)"},
        {8, "user-deleted", "iam", {"user", "deletion"}, "UserManagement (UserRemoved)"},
        {9, "", "iam", {"user"}, "UserManagement"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        auto management = sample<UserManagementActivityEvent>();
        auto logon = sample<UserLogonActivityEvent>();
        auto remote = sample<UserRemoteLogonActivityEvent>();
        auto group = sample<UserInGroupManagementActivityEvent>();
        management->type = logon->type = remote->type = group->type = row.type;
        const Record records[]{recordOf(*management), recordOf(*logon), recordOf(*remote),
                               recordOf(*group)};
        for (const Record& record : records) {
            EXPECT_TRUE(record.event().has_action());
            EXPECT_EQ(record.event().action(), row.action);
            EXPECT_THAT(networkTextsOf(record.event().category()), ElementsAre(row.category));
            EXPECT_EQ(networkTextsOf(record.event().type()), row.types);
            EXPECT_EQ(record.norv().telemetry().event(), row.name);
            EXPECT_FALSE(record.has_source() || record.has_url() || record.has_destination());
        }
        EXPECT_FALSE(records[0].norv().telemetry().has_user_logon());
        EXPECT_TRUE(records[1].norv().telemetry().has_user_logon());
        EXPECT_TRUE(records[2].norv().telemetry().has_user_logon());
        EXPECT_FALSE(records[3].norv().telemetry().has_user_logon());
    }
}

TEST_F(TelemetryNetworkRecords, LogonTypeTexts) {
    const std::pair<std::uint32_t, const char*> logonTypes[]{
        {2, "Interactive"},
        {6, "6"},
        {13, "LT_Last"},
        {static_cast<std::uint32_t>(-1), "4294967295"}};
    for (const auto& [logonType, text] : logonTypes) {
        SCOPED_TRACE(logonType);
        auto logon = sample<UserLogonActivityEvent>();
        auto remote = sample<UserRemoteLogonActivityEvent>();
        logon->logonType = remote->logonType = logonType;
        EXPECT_EQ(recordOf(*logon).norv().telemetry().user_logon().type(), text);
        EXPECT_EQ(recordOf(*remote).norv().telemetry().user_logon().type(), text);
    }
}

TEST_F(TelemetryNetworkRecords, RemoteLogonDestination) {
    auto remote = sample<UserRemoteLogonActivityEvent>();
    remote->address = ecs_test_support::ecsTestEndpoint("192.0.2.77", 3389);
    remote->hostName = L"WS-77";
    Record record = recordOf(*remote);
    EXPECT_EQ(record.destination().ip(), "192.0.2.77");
    EXPECT_EQ(record.destination().port(), 3389);
    EXPECT_FALSE(record.has_source());

    // Only the workstation's name: a destination that says nothing but that there is one.
    remote->address.reset();
    record = recordOf(*remote);
    ASSERT_TRUE(record.has_destination());
    EXPECT_EQ(record.destination().ByteSizeLong(), 0u);

    remote->hostName.reset();
    EXPECT_FALSE(recordOf(*remote).has_destination());
}

// Every kind through outside readers: protoc decodes the bytes against the schema files, and
// python's jsonschema checks our JSON against the keys these records may carry.
TEST_F(TelemetryNetworkRecords, OutsideReadersAcceptEveryRecord) {
    std::vector<ecs_test_support::NamedTelemetryRecord> records;
    for (std::uint32_t code = 9; code <= 18; ++code) {
        auto event = sample<TcpIpEvent>();
        event->type = code;
        event->endpoint = ecs_test_support::ecsTestEndpoint("192.0.2.1", 443);
        records.emplace_back("tcp " + std::to_string(code), recordOf(*event));
    }
    for (const std::optional<bool> inbound : {std::optional<bool>(true), std::optional<bool>()}) {
        auto event = sample<TcpIpProtocolIdentifiedEvent>();
        event->isInbound = inbound;
        records.emplace_back(inbound ? "inbound protocol" : "protocol", recordOf(*event));
    }
    auto http = sample<HttpEvent>();
    http->url = L"http://u:p@h.test:81/a/b.c?q#f";
    records.emplace_back("http", recordOf(*http));
    auto dns = sample<DnsResolveEvent>();
    dns->replyCode = 12;
    dns->replies = {IpV4DnsReply{test_support::ipv4("10.1.1.1")},
                    IpV6DnsReply{test_support::ipv6("::1")}, TxtDnsReply{16, L"v=spf1"},
                    UnsupportedDnsReply{54}};
    records.emplace_back("dns", recordOf(*dns));
    for (std::uint32_t type = 0; type <= 9; ++type) {
        auto logon = sample<UserRemoteLogonActivityEvent>();
        logon->type = type;
        logon->logonType = type == 0 ? static_cast<std::uint32_t>(-1) : type;
        logon->hostName = L"WS";
        records.emplace_back("remote logon " + std::to_string(type), recordOf(*logon));
    }
    records.emplace_back("UserManagementActivityEvent",
                         recordOf(*sample<UserManagementActivityEvent>()));
    records.emplace_back("UserLogonActivityEvent", recordOf(*sample<UserLogonActivityEvent>()));
    records.emplace_back("UserInGroupManagementActivityEvent",
                         recordOf(*sample<UserInGroupManagementActivityEvent>()));

    EXPECT_EQ(ecs_test_support::telemetryOutsideReadersVerdict(
                  records, "telemetry_network_records.schema.json"),
              "valid\n");
}

}  // namespace

/*
 * Checks the network property provider on two sides: the values it reads out of sample events, and
 * the SQL its translator builds for the same properties. Value tests fill an event, bind it
 * through boundNetwork and compare the resulting "Name: value" lines, whose position in the list
 * equals the property id. Expected address bytes come from a python run that is shared between the
 * tests. SQL tests skip events and ask a translator for joins and conditions per property id and
 * operation, then check which combinations it refuses with a message.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyTypeSql.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTestSupport.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/IpTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

using NetworkLines = std::vector<std::string>;

// The packed bytes of each address, in hexadecimal, as python's ipaddress writes them.
const std::map<std::string, std::string>& networkAddressBytes() {
    static const std::map<std::string, std::string> bytes = [] {
        const std::vector<std::string> texts{"10.1.2.3", "192.0.2.9", "::ffff:192.0.2.7",
                                             "2001:db8::5"};
        std::string script = "import ipaddress\n";
        // One print per address, in the order of texts, because the output is matched back to its
        // address by line position alone.
        for (const std::string& text : texts) {
            script += "print(ipaddress.ip_address('" + text + "').packed.hex())\n";
        }
        const std::vector<std::string> lines =
            test_support::splitLines(test_support::runPython(script));
        std::map<std::string, std::string> packed;
        // Stopping at the shorter of the two lists avoids reading past the end when python prints
        // too little. The missing address then has no entry, and the tests' bytes.at() throws
        // instead of comparing with an empty string.
        for (std::size_t i = 0; i < texts.size() && i < lines.size(); ++i) {
            packed[texts[i]] = lines[i];
        }
        return packed;
    }();
    return bytes;
}

IpEndpoint networkEndpoint(const char* text, std::uint16_t port) {
    IpEndpoint endpoint;
    if (std::string(text).find(':') != std::string::npos) {
        endpoint.address = test_support::ipv6(text);
    } else {
        endpoint.address = test_support::ipv4(text);
    }
    endpoint.port = port;
    return endpoint;
}

// Every property as "Name: value", addresses as their bytes in hexadecimal.
NetworkLines networkLines(IPropertiesProvider& provider) {
    // One line is added per id, starting at 0 and without gaps, so tests can index the result by
    // property id: [6] is the port and [10] is Inbound.
    NetworkLines lines;
    for (std::uint32_t id = 0; id < provider.getPropertiesCount(); ++id) {
        // Stays in place when an address getter returns false, which keeps a property without a
        // value distinct from one that holds an empty string, printed as "".
        std::string value = "absent";
        switch (provider.getPropertyType(id, 3)) {
            case PT_IpAddressV4: {
                std::uint32_t address = 0;
                if (provider.typed<PT_IpAddressV4>().getProperty(id, address)) {
                    // Reads the integer's bytes in memory order, without conversion. The result
                    // equals python's packed form only if the provider hands the address out in
                    // network byte order, with 10 as the first byte of 10.1.2.3.
                    value = utils::toHex(reinterpret_cast<const std::uint8_t*>(&address), 4, true,
                                         '\0');
                }
                break;
            }
            case PT_IpAddressV6: {
                in6_addr address{};
                if (provider.typed<PT_IpAddressV6>().getProperty(id, address)) {
                    value = utils::toHex(address.s6_addr, 16, true, '\0');
                }
                break;
            }
            case PT_Integer:
                value = rules_test::printedProperty<PT_Integer>(provider, id);
                break;
            case PT_Bool:
                value = rules_test::printedProperty<PT_Bool>(provider, id);
                break;
            // Url, Hostname and Protocol end up here. They are printed in quotes, so an empty
            // value shows as "" and not as a blank.
            default:
                value = rules_test::printedProperty<PT_CaseInsensitiveString>(provider, id);
        }
        lines.push_back(utils::wideToUtf8(provider.getPropertyName(id)) + ": " + value);
    }
    return lines;
}

NetworkLines boundNetwork(IPropertiesProvider& provider, const BaseEvent& event) {
    // A bound provider holds on to its first event, so without this reset a second call on the
    // same provider would return the previous event's lines.
    provider.resetContext();
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    if (!provider.setContext(context)) {
        // A refused event gives this single line, which can't be confused with the eleven lines of
        // a bound one.
        return {"not applied"};
    }
    return networkLines(provider);
}

std::shared_ptr<ProcessInfo> networkActor() {
    return test_support::makeProcess(60);
}

TEST(NetworkValues, ConnectionsAndTheirDirection) {
    const auto& bytes = networkAddressBytes();
    const auto provider = createNetworkProvider();
    auto tcp = event_samples::makeSample<TcpIpEvent>(networkActor(), event_samples::kTime);
    tcp->endpoint = networkEndpoint("10.1.2.3", 8443);
    tcp->hostName = utils::ciwstring(L"Mail.Example.TEST");
    // Type 15 is the code expected to read as inbound; the loop below covers two codes that read
    // as outgoing.
    tcp->type = 15;
    EXPECT_EQ(boundNetwork(*provider, *tcp),
              (NetworkLines{"IpAddressV4: " + bytes.at("10.1.2.3"), "IpAddressV6: absent",
                            "DestinationIpAddressV4: " + bytes.at("10.1.2.3"),
                            "DestinationIpAddressV6: absent", "SourceIpAddressV4: absent",
                            "SourceIpAddressV6: absent", "Port: 8443", "Url: \"\"",
                            // Handed out lower-cased, as the patterns it is compared with.
                            "Hostname: \"mail.example.test\"", "Protocol: \"\"", "Inbound: true"}));
    // Connect (12) and send (10) are outgoing.
    for (const std::uint32_t code : {12u, 10u}) {
        // The event is changed in place. The new type is seen because boundNetwork resets and
        // binds again.
        tcp->type = code;
        EXPECT_EQ(boundNetwork(*provider, *tcp).back(), "Inbound: false") << code;
    }

    // A v4-mapped address stays an IPv6 address.
    tcp->endpoint = networkEndpoint("::ffff:192.0.2.7", 443);
    const NetworkLines mapped = boundNetwork(*provider, *tcp);
    // The first four lines are the plain and the destination address, each as a v4 and v6 pair.
    // The mapped address has to fill the v6 half of both and leave the v4 half absent.
    EXPECT_EQ(NetworkLines(mapped.begin(), mapped.begin() + 4),
              (NetworkLines{"IpAddressV4: absent", "IpAddressV6: " + bytes.at("::ffff:192.0.2.7"),
                            "DestinationIpAddressV4: absent",
                            "DestinationIpAddressV6: " + bytes.at("::ffff:192.0.2.7")}));

    auto identified = event_samples::makeSample<TcpIpProtocolIdentifiedEvent>(networkActor(),
                                                                              event_samples::kTime);
    identified->endpoint = networkEndpoint("2001:db8::5", 22);
    // Identified protocols are lower-case by their type too.
    identified->protocol = utils::ciwstring(L"SSH");
    // An unknown direction is expected to read as false, not as absent.
    identified->isInbound = std::nullopt;
    const NetworkLines ssh = boundNetwork(*provider, *identified);
    EXPECT_EQ(ssh[3], "DestinationIpAddressV6: " + bytes.at("2001:db8::5"));
    // Skips the six address lines and compares from Port onwards. The host name isn't set in this
    // test, so "example.com" comes from the sample event.
    EXPECT_EQ(NetworkLines(ssh.begin() + 6, ssh.end()),
              (NetworkLines{"Port: 22", "Url: \"\"", "Hostname: \"example.com\"",
                            "Protocol: \"ssh\"", "Inbound: false"}));
    identified->isInbound = true;
    EXPECT_EQ(boundNetwork(*provider, *identified).back(), "Inbound: true");

    auto http = event_samples::makeSample<HttpEvent>(networkActor(), event_samples::kTime);
    http->endpoint = networkEndpoint("192.0.2.9", 80);
    http->url = L"HTTP://Example.TEST/Setup.EXE";
    const NetworkLines web = boundNetwork(*provider, *http);
    EXPECT_EQ(NetworkLines(web.begin() + 6, web.end()),
              (NetworkLines{"Port: 80", "Url: \"http://example.test/setup.exe\"", "Hostname: \"\"",
                            "Protocol: \"\"", "Inbound: false"}));

    // A URL pattern written with capitals matches the URL an event carried with others.
    std::wstring_view url;
    std::wstring pattern;
    // Property 7 is Url. The provider must still be bound to the http event from the call above,
    // and must stay so until the compare, because a wstring_view doesn't own its characters.
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(7, url));
    ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().parsePattern(
        7, L"http://EXAMPLE.test/setup.exe", pattern, 0));
    // The value comes out in lower case, so this holds only if the pattern's capitals are folded,
    // either while parsing or while comparing.
    EXPECT_TRUE(PropertyType<PT_CaseInsensitiveString>::compare(comparators::is, url, pattern));
}

TEST(NetworkValues, Detections) {
    const auto& bytes = networkAddressBytes();
    const auto provider = createNetworkProvider();
    auto firewall = event_samples::makeSample<FirewallDetectionAlarmEvent>(networkActor(),
                                                                           event_samples::kTime);
    // The two ends differ in address and port, which shows that the plain address and Port follow
    // the destination: 3389 is expected, not 50000.
    firewall->destination = networkEndpoint("10.1.2.3", 3389);
    firewall->source = networkEndpoint("192.0.2.9", 50000);
    // Compared with the 0x2 used further down, only the lowest bit differs, and Inbound changes
    // from true to false with it.
    firewall->flags = 0x3;
    firewall->protocol = 6;
    EXPECT_EQ(boundNetwork(*provider, *firewall),
              (NetworkLines{
                  "IpAddressV4: " + bytes.at("10.1.2.3"), "IpAddressV6: absent",
                  "DestinationIpAddressV4: " + bytes.at("10.1.2.3"),
                  "DestinationIpAddressV6: absent", "SourceIpAddressV4: " + bytes.at("192.0.2.9"),
                  "SourceIpAddressV6: absent", "Port: 3389", "Url: \"\"", "Hostname: \"\"",
                  "Protocol: \"transmission control protocol\"", "Inbound: true"}));

    // Known numbers stand next to unknown neighbours: 142 has a name and 143 has none, 16640 has
    // one and 16641 has none, and 65535 is the largest value the field's type here can carry. An
    // unknown number must give an empty string, not an absent property.
    const std::vector<std::pair<std::uint16_t, std::string>> protocols{
        {0, "ipv6 hop-by-hop option"},
        {17, "user datagram protocol"},
        {142, "robust header compression"},
        {143, ""},
        {16640, "arp"},
        {16641, ""},
        {65535, ""}};
    firewall->flags = 0x2;
    for (const auto& [code, name] : protocols) {
        firewall->protocol = code;
        const NetworkLines lines = boundNetwork(*provider, *firewall);
        EXPECT_EQ(lines[9], "Protocol: \"" + name + "\"") << code;
        EXPECT_EQ(lines[10], "Inbound: false") << code;
    }

    // Without a destination only the source answers.
    firewall->destination = IpEndpoint{};
    firewall->source = networkEndpoint("2001:db8::5", 1);
    // Builds the eleven expected lines from the provider's own names. Only id 5, the v6 source
    // address, carries a value.
    NetworkLines onlySource(11, "");
    for (std::size_t i = 0; i < 11; ++i) {
        onlySource[i] =
            utils::wideToUtf8(provider->getPropertyName(static_cast<std::uint32_t>(i))) + ": " +
            (i == 5 ? bytes.at("2001:db8::5") : "absent");
    }
    EXPECT_EQ(boundNetwork(*provider, *firewall), onlySource);

    auto blocked =
        event_samples::makeSample<BlockedAddressAlarmEvent>(networkActor(), event_samples::kTime);
    // This event has a single address, which is expected under the plain address property; its
    // port and lower-cased URL are reported as well.
    blocked->address = networkEndpoint("192.0.2.9", 443);
    blocked->url = L"https://Bad.Example/";
    const NetworkLines block = boundNetwork(*provider, *blocked);
    EXPECT_EQ(block[0], "IpAddressV4: " + bytes.at("192.0.2.9"));
    EXPECT_EQ(NetworkLines(block.begin() + 6, block.end()),
              (NetworkLines{"Port: 443", "Url: \"https://bad.example/\"", "Hostname: \"\"",
                            "Protocol: \"\"", "Inbound: false"}));
}

TEST(NetworkBinding, ClassesScopeAndTables) {
    const auto provider = createNetworkProvider();
    const auto dns =
        event_samples::makeSample<DnsResolveEvent>(networkActor(), event_samples::kTime);
    // A DNS event is refused when binding, so no property is read from it.
    EXPECT_EQ(boundNetwork(*provider, *dns), NetworkLines{"not applied"});

    auto first = event_samples::makeSample<TcpIpEvent>(networkActor(), event_samples::kTime);
    first->endpoint = networkEndpoint("10.1.2.3", 1);
    auto second = event_samples::makeSample<TcpIpEvent>(networkActor(), event_samples::kTime);
    second->endpoint = networkEndpoint("192.0.2.9", 2);
    rules_test::FakeEvaluationContext context;
    context.event = first.get();
    ASSERT_TRUE(provider->setContext(context));
    // Bound, it keeps the first event's values until reset.
    context.event = second.get();
    // Binding again while bound succeeds but changes nothing: Port stays 1 instead of becoming 2.
    ASSERT_TRUE(provider->setContext(context));
    EXPECT_EQ(networkLines(*provider)[6], "Port: 1");
    // A clone made while bound carries the bound values along, so it prints the same lines without
    // a setContext of its own.
    const auto clone = provider->clone();
    EXPECT_EQ(networkLines(*clone), networkLines(*provider));
    provider->resetContext();
    EXPECT_EQ(networkLines(*provider)[10], "Inbound: absent");
    // The context still points to a TCP event, a kind accepted above, so the process scope is what
    // causes the refusal.
    context.processScope = true;
    EXPECT_FALSE(provider->setContext(context));

    // Starts outside the valid ids 0 to 10, so a lookup that reports success without writing the
    // id would be noticed. The lower-case name also shows that case doesn't matter in the lookup.
    std::uint32_t id = 99;
    EXPECT_TRUE(provider->findProperty(L"inbound", id));
    EXPECT_EQ(id, 10u);
    // Id 11 is one past the last property. Its type falls back to string while its name is null,
    // so callers have to check the name before using it.
    EXPECT_EQ(provider->getPropertyType(11, 3), PT_CaseInsensitiveString);
    EXPECT_EQ(provider->getPropertyName(11), nullptr);
    EXPECT_EQ(provider->supportedOperationNames(),
              (std::vector<std::string>{"TcpIpConnect", "TcpIpAccept", "HttpRequest", "DnsRequest",
                                        "TcpIpProtocolIdentified", "Detection"}));
}

TEST(NetworkSql, JoinsAndStatements) {
    rules_test::FakeSqlTranslationContext context;
    // The provider is a temporary that this test doesn't keep, so the translator has to work
    // without the caller holding on to it.
    const auto translator = createNetworkProvider()->createSQLTranslator(&context);
    const std::string files =
        "LEFT JOIN files AS event_files ON (event_files.fileId = events.fileId)";
    const std::string directories =
        "LEFT JOIN directories AS event_directories ON (event_directories.dirId = events.dirId)";
    const std::string eventsProtocol =
        "LEFT JOIN protocol_events AS event_protocol_events ON (event_protocol_events.eventId = "
        "events.eventId)";
    // This join refers to event_protocol_events, so it must come after the join that introduces
    // that alias. The expected list for property 9 fixes this order.
    const std::string protocolsName =
        "LEFT JOIN protocols AS event_protocols ON (event_protocols.protocolId = "
        "event_protocol_events.protocolId)";
    struct Row {
        std::uint32_t id;
        EOperationType operation;
        std::vector<std::string> joins;
        std::string condition;
    };
    // Addresses are looked up in files.fileName, while Url and Hostname share directories.dirName,
    // with the operation telling which of them a row holds. Port sits in the events row itself and
    // needs no join. Inbound needs a join only for identified protocols; for the other operations
    // listed it follows from the operation, so its condition names no column.
    const std::vector<Row> rows{
        {0, TcpIpConnect, {files}, "[4 event_files.fileName]"},
        {2, Detection, {files}, "[4 event_files.fileName]"},
        {1, TcpIpConnect, {files}, "[5 event_files.fileName]"},
        {3, HttpRequest, {files}, "[5 event_files.fileName]"},
        {6, TcpIpAccept, {}, "[2 events.smallValue]"},
        {7, HttpRequest, {directories}, "[1 event_directories.dirName '']"},
        {8, TcpIpConnect, {directories}, "[1 event_directories.dirName '']"},
        {9,
         TcpIpProtocolIdentified,
         {eventsProtocol, protocolsName},
         "[1 LOWER(event_protocols.name) '']"},
        {10, TcpIpAccept, {}, "[7]"},
        {10, TcpIpConnect, {}, "[8]"},
        {10, HttpRequest, {}, "[8]"},
        {10, TcpIpProtocolIdentified, {eventsProtocol}, "[2 event_protocol_events.inbound]"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(
            rules_test::joinTexts(translator->getPropertyTableJoinStatement(row.id, row.operation)),
            row.joins)
            << row.id << " " << int{row.operation};
        EXPECT_EQ(rules_test::printedCondition(*translator, row.id, row.operation), row.condition)
            << row.id << " " << int{row.operation};
    }

    // Inbound through the real boolean comparator: a constant under accept and connect.
    bool pattern = true;
    // Runs the statement through the comparator used for booleans instead of the printing helper,
    // to show the final SQL. With the pattern true, accept gives "1 = 1", which matches every row,
    // and connect gives "0 = 1", which matches none.
    const auto inboundIs = [&](EOperationType operation) {
        return translator->getPropertyConditionStatement(
            10,
            [&](SQLPropertyAccessStatement s) {
                return PropertyTypeSql<PT_Bool>::toSqlComparator(pattern, comparators::is, s);
            },
            operation);
    };
    EXPECT_EQ(inboundIs(TcpIpAccept), "1 = 1");
    EXPECT_EQ(inboundIs(TcpIpConnect), "0 = 1");
    EXPECT_EQ(inboundIs(TcpIpProtocolIdentified), "event_protocol_events.inbound = 1");
}

TEST(NetworkSql, Refusals) {
    rules_test::FakeSqlTranslationContext context;
    const auto provider = createNetworkProvider();
    using rules_test::refusal;
    context.target = SqlConditionTarget::Process;
    EXPECT_EQ(refusal([&] { (void)provider->createSQLTranslator(&context); }),
              "NetworkProviderSQLTranslator can not provide statements for processes!");
    // A parent process target is accepted, unlike the process target just above, and its
    // translator serves the remaining checks.
    context.target = SqlConditionTarget::ParentProcess;
    const auto translator = provider->createSQLTranslator(&context);
    ASSERT_NE(translator, nullptr);

    const std::string joinOperation =
        "NetworkProviderSQLTranslator::getPropertyTableJoinStatement unsupported operation type";
    const std::string joinProperty =
        "NetworkProviderSQLTranslator::getPropertyTableJoinStatement unsupported property";
    const std::string conditionOperation =
        "NetworkProviderSQLTranslator::getPropertyConditionStatement unsupported operation type";
    const std::string conditionProperty =
        "NetworkProviderSQLTranslator::getPropertyConditionStatement unsupported property";
    const auto join = [&](std::uint32_t id, EOperationType operation) {
        return refusal([&] { (void)translator->getPropertyTableJoinStatement(id, operation); });
    };
    const auto condition = [&](std::uint32_t id, EOperationType operation) {
        return refusal([&] { (void)rules_test::printedCondition(*translator, id, operation); });
    };
    // Inbound is translated for other operations in the test above, so the operation alone is at
    // fault here. Joins and conditions each report it under their own method name.
    for (const EOperationType operation : {Detection, DnsRequest}) {
        EXPECT_EQ(join(10, operation), joinOperation);
        EXPECT_EQ(condition(10, operation), conditionOperation);
    }
    // The reverse case: connect is a supported operation, but the source addresses 4 and 5 have no
    // SQL form, and 11 lies past the last property.
    for (const std::uint32_t id : {4u, 5u, 11u}) {
        EXPECT_EQ(join(id, TcpIpConnect), joinProperty) << id;
        EXPECT_EQ(condition(id, TcpIpConnect), conditionProperty) << id;
    }
    // The translator stays usable after a refusal.
    EXPECT_EQ(join(6, TcpIpConnect), "no refusal");
}

}  // namespace
}  // namespace rules

/*
 * Checks how monitor events become ECS source, destination, url and registry field sets. Apart
 * from the first test, which calls the conversion functions directly, the tests build a sample
 * event, overwrite the fields the case depends on, and pass a visitor to accept. The returned flag
 * is then compared with the visitor's optional result, since an event may fill it, empty it or
 * leave it as it was. Source, destination and url visitors write the addresses and users they meet
 * into a RelatedValues that they share, so its content depends on the calls made before.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ecs_management/EcsTestEndpoint.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "ecs_management/adapters/EcsRegistrySourceUrlVisitors.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::ElementsAre;

template <typename Event>
std::unique_ptr<Event> visitorSample() {
    return event_samples::makeSample<Event>(event_samples::makeProcessRecord(),
                                            event_samples::kTime);
}

TEST(EcsSourceFrom, SameRulesAsTheDestination) {
    RelatedValues related;
    // An empty name counts as no name, so with no endpoint and no hardware address there is
    // nothing to build a set from.
    EXPECT_FALSE(maybeEcsSourceFrom(std::nullopt, std::nullopt, std::wstring_view(), related));
    const auto named = maybeEcsSourceFrom(std::nullopt, std::nullopt, L"host", related);
    ASSERT_TRUE(named);
    // A name alone makes the set present but writes no field into it: a serialized size of 0 means
    // that nothing is set. Presence and content therefore have to be checked separately.
    EXPECT_EQ(named->ByteSizeLong(), 0u);

    const auto full = maybeEcsSourceFrom(ecs_test_support::ecsTestEndpoint("2001:db8::7", 5353),
                                         machine_data::MacAddress{0x0A0B0C0D0E0Full, false},
                                         std::nullopt, related);
    // Takes the same RelatedValues as the source call above, so the address is offered twice; the
    // single entry expected below shows that duplicates are dropped.
    const auto destination = maybeEcsDestinationFrom(
        ecs_test_support::ecsTestEndpoint("2001:db8::7", 5353),
        machine_data::MacAddress{0x0A0B0C0D0E0Full, false}, std::nullopt, related);
    EXPECT_EQ(full->ip(), "2001:db8::7");
    EXPECT_EQ(full->address(), "2001:db8::7");
    EXPECT_EQ(full->port(), 5353);
    // Comparing the bytes also covers the hardware address, which has no check of its own here.
    EXPECT_EQ(full->SerializeAsString(), destination->SerializeAsString());
    EXPECT_THAT(related.ips(), ElementsAre("2001:db8::7"));
}

// Which side each TCP/IP operation fills, as the operations mean it: what leaves this machine
// has a destination, what arrives has a source, and a connection already set up has both.
TEST(EcsEndpointVisitors, TcpOperationCodes) {
    struct Row {
        std::uint32_t code;
        bool destination;
        bool source;
    };
    // Codes 0, 9 and 19 lie outside the run from 10 to 18, and 13 fills neither side although it
    // lies inside it.
    const Row rows[]{
        {9, false, false},  {10, true, false}, {11, false, true}, {12, true, false},
        {13, false, false}, {14, true, true},  {15, false, true}, {16, true, true},
        {17, true, true},   {18, true, true},  {0, false, false}, {19, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        // Must be new for each row: the address stored by code 12 would otherwise still be there
        // for code 13, which expects an empty collection.
        RelatedValues related;
        MaybeEcsDestinationFromVisitor destinations(related);
        MaybeEcsSourceFromVisitor sources(related);
        auto event = visitorSample<TcpIpEvent>();
        event->type = row.code;
        event->endpoint = ecs_test_support::ecsTestEndpoint("192.0.2.9", 443);
        EXPECT_EQ(event->accept(destinations), row.destination);
        EXPECT_EQ(event->accept(sources), row.source);
        EXPECT_EQ(destinations.result.has_value(), row.destination);
        EXPECT_EQ(sources.result.has_value(), row.source);
        if (row.source) {
            EXPECT_EQ(sources.result->address(), "192.0.2.9");
            EXPECT_EQ(sources.result->port(), 443);
        }
        // The event carries one endpoint, so for a code such as 14 both sides describe the same
        // address and port.
        if (row.destination && row.source) {
            EXPECT_EQ(sources.result->SerializeAsString(),
                      destinations.result->SerializeAsString());
        }
        if (row.destination || row.source) {
            EXPECT_THAT(related.ips(), ElementsAre("192.0.2.9"));
        } else {
            EXPECT_TRUE(related.empty());
        }
    }
}

TEST(EcsEndpointVisitors, ProtocolIdentifiedFillsExactlyOneSide) {
    const std::optional<bool> directions[]{true, false, std::nullopt};
    for (const std::optional<bool>& inbound : directions) {
        SCOPED_TRACE(inbound ? (*inbound ? "inbound" : "outbound") : "unknown");
        RelatedValues related;
        MaybeEcsDestinationFromVisitor destinations(related);
        MaybeEcsSourceFromVisitor sources(related);
        auto event = visitorSample<TcpIpProtocolIdentifiedEvent>();
        event->isInbound = inbound;
        // An unknown direction is treated as outbound: nullopt becomes false, so the destination
        // is filled and the source stays empty.
        const bool isInbound = inbound.value_or(false);
        EXPECT_EQ(event->accept(sources), isInbound);
        EXPECT_EQ(event->accept(destinations), !isInbound);
        EXPECT_EQ(sources.result.has_value(), isInbound);
        // The endpoint has no address, yet its port is told.
        const auto& side = isInbound ? sources.result->port() : destinations.result->port();
        EXPECT_EQ(side, 0);
    }
}

TEST(EcsEndpointVisitors, HttpGivesBothSidesAndItsUrl) {
    RelatedValues related;
    MaybeEcsSourceFromVisitor sources(related);
    MaybeEcsUrlFrom urls(related);
    auto event = visitorSample<HttpEvent>();
    event->endpoint = ecs_test_support::ecsTestEndpoint("198.51.100.4", 8080);
    event->url = L"http://carol@portal.test:8080/index.html";
    EXPECT_TRUE(event->accept(sources));
    EXPECT_EQ(sources.result->ip(), "198.51.100.4");
    EXPECT_TRUE(event->accept(urls));
    EXPECT_EQ(urls.result->domain(), "portal.test");
    EXPECT_EQ(urls.result->port(), 8080);
    // The user comes from the part of the url before the @, and reaches the collection through the
    // url visitor.
    EXPECT_THAT(related.users(), ElementsAre("carol"));

    // A request line that is no URI reference gives no url, and empties an earlier one.
    event->url = L"GET /a b";
    EXPECT_FALSE(event->accept(urls));
    EXPECT_FALSE(urls.result);
    // The source is built from the endpoint, so an unusable url does not affect it.
    EXPECT_TRUE(event->accept(sources));
}

TEST(EcsEndpointVisitors, FirewallSourceSideWithItsHardwareAddress) {
    RelatedValues related;
    MaybeEcsSourceFromVisitor sources(related);
    MaybeEcsDestinationFromVisitor destinations(related);
    auto event = visitorSample<FirewallDetectionAlarmEvent>();
    event->source = ecs_test_support::ecsTestEndpoint("203.0.113.5", 51000);
    event->sourceMac = machine_data::MacAddress{0x001122334455ull, false};
    // A null address gives an endpoint with only a port; the destination is still produced, with
    // port 22 and no ip.
    event->destination = ecs_test_support::ecsTestEndpoint(nullptr, 22);
    EXPECT_TRUE(event->accept(sources));
    EXPECT_EQ(sources.result->ip(), "203.0.113.5");
    EXPECT_EQ(sources.result->port(), 51000);
    EXPECT_FALSE(sources.result->mac().empty());
    EXPECT_TRUE(event->accept(destinations));
    EXPECT_FALSE(destinations.result->has_ip());
    EXPECT_EQ(destinations.result->port(), 22);
    EXPECT_FALSE(destinations.result->has_mac());

    // The visitor still holds the address and hardware address from above, so this also shows that
    // a new result replaces the old one instead of merging with it. Port 0 is still written, which
    // has_port tells apart from an unset field.
    event->source = ecs_test_support::ecsTestEndpoint(nullptr, 0);
    event->sourceMac.reset();
    EXPECT_TRUE(event->accept(sources));
    EXPECT_TRUE(sources.result->has_port());
    EXPECT_FALSE(sources.result->has_ip() || sources.result->has_address() ||
                 sources.result->has_mac());
}

TEST(EcsEndpointVisitors, AlarmsOfBlockedAddressesAndMalware) {
    RelatedValues related;
    MaybeEcsSourceFromVisitor sources(related);
    MaybeEcsUrlFrom urls(related);

    auto blocked = visitorSample<BlockedAddressAlarmEvent>();
    blocked->address = ecs_test_support::ecsTestEndpoint("192.0.2.80", 8081);
    // An earlier source goes: a blocked address has none.
    sources.result.emplace();
    EXPECT_FALSE(blocked->accept(sources));
    EXPECT_FALSE(sources.result);
    EXPECT_TRUE(blocked->accept(urls));
    EXPECT_EQ(urls.result->domain(), "blocked.test");
    // The port was set only on the address, so 8081 shows that the url visitor falls back to it.
    EXPECT_EQ(urls.result->port(), 8081);
    blocked->url = L"https://blocked.test:8443/x";
    EXPECT_TRUE(blocked->accept(urls));
    // A port written in the url wins over the one of the address: 8443, not 8081.
    EXPECT_EQ(urls.result->port(), 8443);

    auto malware = visitorSample<MalwareAlarmEvent>();
    malware->uri = L"C:\\Users\\dave\\Downloads\\dropper.exe";
    EXPECT_TRUE(malware->accept(sources));
    // A malware uri yields a source that is present but has no fields.
    EXPECT_EQ(sources.result->ByteSizeLong(), 0u);
    // A Windows path gives no url, while the path with forward slashes below does, with an
    // extension and an empty domain.
    EXPECT_FALSE(malware->accept(urls));
    EXPECT_FALSE(urls.result);

    malware->uri = L"/Users/dave/Downloads/dropper.dmg";
    EXPECT_TRUE(malware->accept(urls));
    EXPECT_EQ(urls.result->extension(), "dmg");
    EXPECT_EQ(urls.result->domain(), "");

    malware->uri.clear();
    EXPECT_FALSE(malware->accept(sources));
    // Without a uri the source is emptied too, so the one left by the earlier call does not
    // survive.
    EXPECT_FALSE(sources.result);
    EXPECT_FALSE(malware->accept(urls));

    auto origin = visitorSample<OriginUrlEvent>();
    EXPECT_TRUE(origin->accept(sources));
    EXPECT_EQ(sources.result->ByteSizeLong(), 0u);
    EXPECT_TRUE(origin->accept(urls));
    EXPECT_EQ(urls.result->extension(), "pkg");
    // The blocked address lent its port to the url but was not recorded as a related ip.
    EXPECT_TRUE(related.ips().empty());
}

TEST(EcsRegistryVisitor, NoEventGivesARegistrySet) {
    MaybeEcsRegistryFrom registry;
    // Filled beforehand so that the check below proves accept empties it; an unset result would
    // pass even if accept did nothing.
    registry.result.emplace();
    auto event = visitorSample<RegistryEvent>();
    EXPECT_FALSE(event->accept(registry));
    EXPECT_FALSE(registry.result);

    // Other classes leave the result alone, as with every visitor.
    registry.result.emplace();
    EXPECT_FALSE(visitorSample<TcpIpEvent>()->accept(registry));
    EXPECT_TRUE(registry.result);

    RelatedValues related;
    MaybeEcsSourceFromVisitor sources(related);
    MaybeEcsUrlFrom urls(related);
    sources.result.emplace();
    urls.result.emplace();
    // False can also mean that the event class is not handled, in which case a reused visitor
    // keeps its earlier result. Callers that reuse one need the returned flag as well as the
    // result.
    EXPECT_FALSE(event->accept(sources));
    EXPECT_FALSE(visitorSample<DnsResolveEvent>()->accept(urls));
    EXPECT_TRUE(sources.result && urls.result);
}

}  // namespace

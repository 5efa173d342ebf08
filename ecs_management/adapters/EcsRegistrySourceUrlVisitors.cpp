// The `source` field set, and the registry, source and url visitors over events of any class.

#include <optional>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ecs_management/adapters/EcsEndpointFieldSet.h"
#include "ecs_management/adapters/EcsRegistrySourceUrlVisitors.h"
#include "ecs_management/adapters/EcsTcpIpOperations.h"

namespace ecs_management::adapters {

// Turns an event into the ECS field set it supports, by passing the event's endpoint, MAC, host
// name or URL to shared builders that also receive the caller's `related` values. Each visit ends
// by replacing or emptying `result`, and its return value mirrors that state. The visitors hold
// `related_` by reference, so the caller's object must outlive them.
std::optional<ecs::v8::Source> maybeEcsSourceFrom(
    const std::optional<IpEndpoint>& endpoint, const std::optional<machine_data::MacAddress>& mac,
    const std::optional<std::wstring_view>& name, RelatedValues& related) {
    return maybeEcsEndpointFieldSetFrom<ecs::v8::Source>(endpoint, mac, name, related);
}

// ---- MaybeEcsRegistryFrom ----

bool MaybeEcsRegistryFrom::visitRegistryEvent(const RegistryEvent*) {
    result.reset();
    return false;
}

// ---- MaybeEcsSourceFromVisitor ----

bool MaybeEcsSourceFromVisitor::store(std::optional<ecs::v8::Source>&& value) {
    // Assigning an empty optional also clears what an earlier event left, so a reused visitor
    // cannot report a stale source.
    result = std::move(value);
    return result.has_value();
}

bool MaybeEcsSourceFromVisitor::visitTcpIpEvent(const TcpIpEvent* event) {
    // Code 11 (received) has `source` set and goes on to the endpoint, while code 12 (connected)
    // empties `result`. A code without a row gets the fallback row, whose flag is false, and is
    // emptied too.
    if (!ecsTcpIpOperation(event->type).source) {
        return store(std::nullopt);
    }
    return store(
        maybeEcsSourceFrom(event->endpoint, std::nullopt, event->hostName.view().view(), related_));
}

bool MaybeEcsSourceFromVisitor::visitTcpIpProtocolIdentifiedEvent(
    const TcpIpProtocolIdentifiedEvent* event) {
    // An unknown direction counts as not inbound, so only an explicit true yields a source.
    if (!event->isInbound.value_or(false)) {
        return store(std::nullopt);
    }
    return store(
        maybeEcsSourceFrom(event->endpoint, std::nullopt, event->hostName.view().view(), related_));
}

bool MaybeEcsSourceFromVisitor::visitHttpEvent(const HttpEvent* event) {
    // The whole URL text goes in the name argument, where the TCP/IP visits pass a host name.
    return store(
        maybeEcsSourceFrom(event->endpoint, std::nullopt, std::wstring_view(event->url), related_));
}

bool MaybeEcsSourceFromVisitor::visitMalwareAlarmEvent(const MalwareAlarmEvent* event) {
    return store(
        maybeEcsSourceFrom(std::nullopt, std::nullopt, std::wstring_view(event->uri), related_));
}

bool MaybeEcsSourceFromVisitor::visitFirewallDetectionAlarmEvent(
    const FirewallDetectionAlarmEvent* event) {
    // The only visit that has a MAC address to give; it passes no name.
    return store(maybeEcsSourceFrom(event->source, event->sourceMac, std::nullopt, related_));
}

bool MaybeEcsSourceFromVisitor::visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent*) {
    // Overridden so that this class empties `result`; an unhandled class would leave the earlier
    // value in place.
    return store(std::nullopt);
}

bool MaybeEcsSourceFromVisitor::visitOriginUrlEvent(const OriginUrlEvent* event) {
    return store(
        maybeEcsSourceFrom(std::nullopt, std::nullopt, std::wstring_view(event->url), related_));
}

// ---- MaybeEcsUrlFrom ----

bool MaybeEcsUrlFrom::store(std::wstring_view text, std::optional<std::uint16_t> fallbackPort) {
    result = ecsUrlFromText(text, fallbackPort, related_);
    return result.has_value();
}

bool MaybeEcsUrlFrom::visitHttpEvent(const HttpEvent* event) {
    return store(event->url, std::nullopt);
}

bool MaybeEcsUrlFrom::visitMalwareAlarmEvent(const MalwareAlarmEvent* event) {
    return store(event->uri, std::nullopt);
}

bool MaybeEcsUrlFrom::visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) {
    // The endpoint's port goes along as the fallback; the other visits have none to offer.
    return store(event->url, event->address.port);
}

bool MaybeEcsUrlFrom::visitOriginUrlEvent(const OriginUrlEvent* event) {
    return store(event->url, std::nullopt);
}

}  // namespace ecs_management::adapters

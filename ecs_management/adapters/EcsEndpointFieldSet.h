#pragma once
// The one way `destination` and `source` are filled from an endpoint, a hardware address and
// a name: the two ECS field sets have the same fields, and a record that carries both from
// one endpoint must show them alike.
//
// Included by source files only: FieldSet is a generated field set.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace ecs_management::adapters {

// Whether maybeEcsEndpointFieldSetFrom gives a field set: when an endpoint or a hardware
// address is given, or the name is not empty.
inline bool hasEcsEndpointFieldSet(const std::optional<IpEndpoint>& endpoint,
                                   const std::optional<machine_data::MacAddress>& mac,
                                   const std::optional<std::wstring_view>& name) {
    return endpoint || mac || (name && !name->empty());
}

// The endpoint's address as text, as ipEndpointToString writes it without the port; none
// without an address.
std::optional<std::string> ecsEndpointAddressText(const IpEndpoint& endpoint);

// That field set written into an empty message of the caller's; the name only decides
// presence and is written nowhere. The address text also reaches the related IP addresses.
template <typename FieldSet>
void fillEcsEndpointFieldSet(const std::optional<IpEndpoint>& endpoint,
                             const std::optional<machine_data::MacAddress>& mac,
                             RelatedValues& related, FieldSet& fieldSet) {
    if (endpoint) {
        if (std::optional<std::string> text = ecsEndpointAddressText(*endpoint)) {
            fieldSet.set_address(*text);
            fieldSet.set_ip(*text);
            related.addIp(std::move(*text));
        }
        // An endpoint without an address still tells the port.
        fieldSet.set_port(endpoint->port);
    }
    if (mac) {
        fieldSet.set_mac(machine_data::formatMacAddress(*mac));
    }
}

template <typename FieldSet>
std::optional<FieldSet> maybeEcsEndpointFieldSetFrom(
    const std::optional<IpEndpoint>& endpoint, const std::optional<machine_data::MacAddress>& mac,
    const std::optional<std::wstring_view>& name, RelatedValues& related) {
    if (!hasEcsEndpointFieldSet(endpoint, mac, name)) {
        return std::nullopt;
    }
    FieldSet fieldSet;
    fillEcsEndpointFieldSet(endpoint, mac, related, fieldSet);
    return fieldSet;
}

}  // namespace ecs_management::adapters

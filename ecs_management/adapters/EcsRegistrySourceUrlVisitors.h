#pragma once
// The registry, source and url field-set visitors, with the same contract as those of
// EcsFieldSetVisitors.h: a handled class stores its field set in `result` (replacing an
// earlier one, or emptying it when the event gives none) and its visit returns true exactly
// when `result` then holds one; any other class returns false and leaves `result` alone.
//
// Included by source files only: it pulls in the generated field sets it holds.

#include <optional>

#include "ETWMonitorCommon/events/Visitor.h"
#include "ecs/v8/registry.pb.h"
#include "ecs/v8/source.pb.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace ecs_management::adapters {

// No record carries a `registry` field set: a registry event empties `result`.
class MaybeEcsRegistryFrom : public ConstVisitor {
public:
    bool visitRegistryEvent(const RegistryEvent* event) override;

    std::optional<ecs::v8::Registry> result;
};

// The side a connection came from: the remote endpoint of an inbound operation, of an HTTP
// request and of a firewall detection's source. A blocked address never has one.
class MaybeEcsSourceFromVisitor : public ConstVisitor {
public:
    explicit MaybeEcsSourceFromVisitor(RelatedValues& related) : related_(related) {}

    bool visitTcpIpEvent(const TcpIpEvent* event) override;
    bool visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent* event) override;
    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitMalwareAlarmEvent(const MalwareAlarmEvent* event) override;
    bool visitFirewallDetectionAlarmEvent(const FirewallDetectionAlarmEvent* event) override;
    bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override;
    bool visitOriginUrlEvent(const OriginUrlEvent* event) override;

private:
    bool store(std::optional<ecs::v8::Source>&& value);

    RelatedValues& related_;

public:
    std::optional<ecs::v8::Source> result;
};

// The URL an event names; a blocked address without a port of its own takes its endpoint's.
class MaybeEcsUrlFrom : public ConstVisitor {
public:
    explicit MaybeEcsUrlFrom(RelatedValues& related) : related_(related) {}

    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitMalwareAlarmEvent(const MalwareAlarmEvent* event) override;
    bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override;
    bool visitOriginUrlEvent(const OriginUrlEvent* event) override;

private:
    bool store(std::wstring_view text, std::optional<std::uint16_t> fallbackPort);

    RelatedValues& related_;

public:
    std::optional<ecs::v8::Url> result;
};

}  // namespace ecs_management::adapters

// The telemetry records of network and user events: TCP connection operations, recognised
// application protocols, web requests and DNS resolutions, and user management, logons and
// group changes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ecs/v8/destination.pb.h"
#include "ecs/v8/source.pb.h"
#include "ecs_management/adapters/EcsEndpointFieldSet.h"
#include "ecs_management/adapters/EcsTcpIpOperations.h"
#include "ecs_management/adapters/EcsTelemetryKindParts.h"

namespace ecs_management::adapters {

namespace {

struct TcpIpOperationKind;

// `event.action` of a user activity type (userActivityTypeNames), indexed by the type; any
// type past the table has none. A removed user is "deleted" in ECS's words.
constexpr std::array<std::string_view, 9> kUserActivityActions{
    "",
    "user-login",
    "user-logout",
    "user-activated",
    "user-disabled",
    "user-added-to-group",
    "user-removed-from-group",
    "user-created",
    "user-deleted",
};

TelemetryKindParts userActivityParts(const BaseUserActivityEvent& event,
                                     const EventLogAdapterCtx& ctx) {
    return telemetryKindParts(
        event, ctx,
        event.type < kUserActivityActions.size() ? kUserActivityActions[event.type] : "",
        ecsUserActivityEventTypes(event), userManagementActionName(event));
}

template <typename Event>
void userActivityRecordInto(ecs::norv::v1::TelemetryEventLog& record, const Event& event,
                            const EventLogAdapterCtx& ctx) {
    RelatedValues related;
    TelemetryKindParts parts = userActivityParts(event, ctx);
    if constexpr (std::is_base_of_v<UserLogonActivityEvent, Event>) {
        moveIfPresent(parts.telemetry(), &ecs::norv::v1::Telemetry::mutable_user_logon,
                      userLogonEventFrom(event));
    }
    if constexpr (std::is_same_v<UserRemoteLogonActivityEvent, Event>) {
        std::optional<std::wstring_view> workstation;
        if (event.hostName) {
            workstation = std::wstring_view(*event.hostName);
        }
        parts.destination =
            maybeEcsDestinationFrom(event.address, std::nullopt, workstation, related);
    }
    telemetryRecordInto(record, event, ctx, related, std::move(parts));
}

// The field set fillEcsEndpointFieldSet writes of `endpoint` without a hardware address, as
// protobuf serialises a `destination` or a `source` of it, into `out`, the address added to
// `related`; false, with neither touched, for an address text that is not ASCII (left to
// protobuf and its UTF-8 check).
bool appendEcsEndpointBytes(const std::optional<IpEndpoint>& endpoint, RelatedValues& related,
                            std::string& out) {
    using ecs::v8::Destination;
    using ecs::v8::Source;
    static_assert(int{Destination::kAddressFieldNumber} == int{Source::kAddressFieldNumber} &&
                      int{Destination::kIpFieldNumber} == int{Source::kIpFieldNumber} &&
                      int{Destination::kPortFieldNumber} == int{Source::kPortFieldNumber},
                  "a destination and a source of one endpoint are the same bytes");
    static_assert(Destination::kAddressFieldNumber < Destination::kIpFieldNumber &&
                      Destination::kIpFieldNumber < Destination::kPortFieldNumber,
                  "the field set's values are written in the order of their numbers");
    out.clear();
    if (!endpoint) {
        return true;
    }
    std::optional<std::string> text = ecsEndpointAddressText(*endpoint);
    if (text && !std::all_of(text->begin(), text->end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    // Written into room for its three entries and cut back: appended entry by entry (four
    // appends, each growing the text), the 2,000 connections' records took 5.39 M instructions
    // to fill, 5.04-5.05 M so, their visits 8.25 M to 7.90-7.91 M, the fill's first-level
    // instruction misses 127 k to 119 k with 64 ways (callgrind with its cache model,
    // BM_AgentEventPath/ecs:1, the default stream).
    out.resize(3 * kWireEntryRoom + (text ? 2 * text->size() : 0));
    WireCursor cursor{out.data()};
    if (text) {
        cursor.text(Destination::kAddressFieldNumber, *text);
        cursor.text(Destination::kIpFieldNumber, *text);
    }
    // An endpoint without an address still tells the port.
    cursor.number(Destination::kPortFieldNumber,
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(endpoint->port)));
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
    if (text) {
        related.addIp(std::move(*text));
    }
    return true;
}

ecs::norv::v1::Telemetry_DnsResolveEvent_DnsReply dnsReplyFrom(const DnsReply& reply) {
    ecs::norv::v1::Telemetry_DnsResolveEvent_DnsReply result;
    std::visit(
        [&result](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, IpV4DnsReply>) {
                result.set_reply_type(dnsReplyTypeText(1));
                if (auto text = utils::ipAddressToString(utils::IpAddress(value.address))) {
                    result.set_ip(std::move(*text));
                }
            } else if constexpr (std::is_same_v<Value, IpV6DnsReply>) {
                result.set_reply_type(dnsReplyTypeText(28));
                if (auto text = utils::ipAddressToString(utils::IpAddress(value.address))) {
                    result.set_ip(std::move(*text));
                }
            } else if constexpr (std::is_same_v<Value, TxtDnsReply>) {
                result.set_reply_type(dnsReplyTypeText(value.recordType));
                result.set_reply(utils::wideToUtf8(value.name));
            } else {
                result.set_reply_type(dnsReplyTypeText(value.recordType));
            }
        },
        static_cast<const DnsReply::variant&>(reply));
    return result;
}

}  // namespace

template <>
void fillNorvTelemetryEventLog<TcpIpEvent>(const TcpIpEvent* event, const EventLogAdapterCtx& ctx,
                                           ecs::norv::v1::TelemetryEventLog& record) {
    const EcsTcpIpOperation& operation = ecsTcpIpOperation(event->type);
    const EcsOperationTexts& texts = keptEcsOperationTexts<TcpIpOperationKind>(
        event->type, [event](std::uint32_t code, EcsOperationTexts& made) {
            const EcsTcpIpOperation& row = ecsTcpIpOperation(code);
            made.action = row.action;
            made.categories = ecsEventCategories(*event);
            made.types.emplace_back("connection");
            if (!row.extraType.empty()) {
                made.types.emplace_back(row.extraType);
            }
            made.name = telemetryCodeName(tcpIpOperationNames(), static_cast<std::int32_t>(code));
        });
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(ctx, texts);
    const std::wstring_view dnsName = event->hostName.view().view();
    // Written straight into a record on an arena: built on the heap and moved in, each field
    // set was copied across and freed again (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream: the 400 connections' records 10.90 M to 10.28 M
    // instructions).
    ecs::norv::v1::TelemetryEventLog* const onArena = ctx.telemetryRecord;
    const bool endpointSet = hasEcsEndpointFieldSet(event->endpoint, std::nullopt, dnsName);
    // Written as bytes, once for both field sets, for the converter to write in: made on the
    // arena, each field set's texts were arena texts, each checked for UTF-8 at serialisation
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay stream: the 400
    // connections' records built and stored 4.13 M to 3.90 M instructions).
    if (onArena != nullptr && ctx.lentEndpoint != nullptr && endpointSet &&
        (operation.destination || operation.source) &&
        appendEcsEndpointBytes(event->endpoint, related, ctx.lentEndpoint->bytes)) {
        ctx.lentEndpoint->destination = operation.destination;
        ctx.lentEndpoint->source = operation.source;
        telemetryRecordInto(record, *event, ctx, related, std::move(parts));
        return;
    }
    if (operation.destination) {
        if (onArena == nullptr) {
            parts.destination =
                maybeEcsDestinationFrom(event->endpoint, std::nullopt, dnsName, related);
        } else if (endpointSet) {
            fillEcsEndpointFieldSet(event->endpoint, std::nullopt, related,
                                    *onArena->mutable_destination());
        }
    }
    if (operation.source) {
        if (onArena == nullptr) {
            parts.source = maybeEcsSourceFrom(event->endpoint, std::nullopt, dnsName, related);
        } else if (endpointSet) {
            fillEcsEndpointFieldSet(event->endpoint, std::nullopt, related,
                                    *onArena->mutable_source());
        }
    }
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<TcpIpProtocolIdentifiedEvent>(
    const TcpIpProtocolIdentifiedEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(*event, ctx, "tcp-protocol-identified",
                                                  {"start", "protocol"}, "TcpProtocolIdentified");
    const std::wstring_view dnsName = event->hostName.view().view();
    // A connection of unknown direction counts as outbound.
    if (event->isInbound.value_or(false)) {
        parts.source = maybeEcsSourceFrom(event->endpoint, std::nullopt, dnsName, related);
    } else {
        parts.destination =
            maybeEcsDestinationFrom(event->endpoint, std::nullopt, dnsName, related);
    }
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<HttpEvent>(const HttpEvent* event, const EventLogAdapterCtx& ctx,
                                          ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "http-request-sent", {"start", "protocol"},
                           telemetryCodeName(httpRequestTypeNames(), event->requestType));
    const std::wstring_view url = event->url;
    parts.destination = maybeEcsDestinationFrom(event->endpoint, std::nullopt, url, related);
    parts.source = maybeEcsSourceFrom(event->endpoint, std::nullopt, url, related);
    parts.url = ecsUrlFromText(url, std::nullopt, related);
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<DnsResolveEvent>(const DnsResolveEvent* event,
                                                const EventLogAdapterCtx& ctx,
                                                ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "dns-resolved", {"start", "protocol"}, "DnsResolve");
    // The resolved addresses are the answer, not a party to the event: none reach `related`.
    ecs::norv::v1::Telemetry_DnsResolveEvent* detail = parts.telemetry().mutable_dns_resolve();
    detail->set_query(utils::wideToUtf8(event->query.view().view()));
    detail->set_reply_code(dnsReplyCodeText(event->replyCode));
    detail->mutable_reply()->Reserve(static_cast<int>(event->replies.size()));
    for (const DnsReply& reply : event->replies) {
        *detail->add_reply() = dnsReplyFrom(reply);
    }
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<UserManagementActivityEvent>(
    const UserManagementActivityEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    userActivityRecordInto(record, *event, ctx);
}

template <>
void fillNorvTelemetryEventLog<UserLogonActivityEvent>(const UserLogonActivityEvent* event,
                                                       const EventLogAdapterCtx& ctx,
                                                       ecs::norv::v1::TelemetryEventLog& record) {
    userActivityRecordInto(record, *event, ctx);
}

template <>
void fillNorvTelemetryEventLog<UserRemoteLogonActivityEvent>(
    const UserRemoteLogonActivityEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    userActivityRecordInto(record, *event, ctx);
}

template <>
void fillNorvTelemetryEventLog<UserInGroupManagementActivityEvent>(
    const UserInGroupManagementActivityEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    userActivityRecordInto(record, *event, ctx);
}

}  // namespace ecs_management::adapters

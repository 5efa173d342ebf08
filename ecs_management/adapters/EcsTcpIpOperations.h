#pragma once
// What ECS makes of each TCP/IP operation code (TcpIpEvent::type, named by
// tcpIpOperationNames): the record's action and extra event type, which endpoint field sets
// the remote side fills, and the type under which a triggering event of the operation is
// told. The telemetry record, the destination visitor and the source visitor all read this one
// table, so the three can never disagree about a code.
//
// Constant data; safe from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace ecs_management::adapters {

struct EcsTcpIpOperation {
    std::uint32_t code;
    std::string_view action;
    // Follows "connection" in `event.type`; empty for none.
    std::string_view extraType;
    bool destination;
    bool source;
    // The type of a triggering event of this operation; empty for none.
    std::string_view triggeringType;
};

// clang-format off
inline constexpr std::array<EcsTcpIpOperation, 9> kEcsTcpIpOperations{{
    {10, "tcp-sent",          "",      true,  false, ""},
    {11, "tcp-received",      "",      false, true,  ""},
    {12, "tcp-connected",     "start", true,  false, "TcpIpConnected"},
    {13, "tcp-disconnected",  "end",   false, false, "TcpIpDisconnected"},
    {14, "tcp-retransmitted", "",      true,  true,  ""},
    {15, "tcp-accepted",      "",      false, true,  "TcpIpAccepted"},
    // A reconnect is told as a connection, but does not start one.
    {16, "tcp-connected",     "",      true,  true,  "TcpIpConnected"},
    {17, "tcp-failed",        "",      true,  true,  ""},
    {18, "tcp-copied",        "",      true,  true,  ""},
}};
// clang-format on

inline constexpr EcsTcpIpOperation kEcsUnknownTcpIpOperation{0, "", "", false, false, ""};

// The row of `code`; a code without one has no action, no extra type and no endpoint sets.
constexpr const EcsTcpIpOperation& ecsTcpIpOperation(std::uint32_t code) {
    for (const EcsTcpIpOperation& row : kEcsTcpIpOperations) {
        if (row.code == code) {
            return row;
        }
    }
    return kEcsUnknownTcpIpOperation;
}

}  // namespace ecs_management::adapters

#pragma once
// The reputation service's own values: the client identity every agent shares with the
// service, the service's public key and its default and alternate server names. They are
// settings, never built into the program, next to the private-server keys:
//
//   NimbraConnection.ClientIdentity       40 hexadecimal digits (20 bytes)
//   NimbraConnection.ServicePublicKey     64 hexadecimal digits (the Ed25519 key)
//   NimbraConnection.DefaultServerName    host name
//   NimbraConnection.AlternateServerName  host name of the SHA-256 queries
//
// A missing or malformed value is logged at error level when read and leaves that value
// empty, so that the queries needing it fail with a line saying why.

#include <array>
#include <cstdint>
#include <optional>

#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"

class ConfigurationManager;
class IReporting;

// Hands names and key to the query library and returns the client identity, none when it
// is not configured. `reporting` may be null.
std::optional<std::array<std::uint8_t, cloud_query::kIdentityBytes>> loadCloudServiceSettings(
    const ConfigurationManager& config, IReporting* reporting);

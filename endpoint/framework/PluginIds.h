#pragma once
// The endpoint product's plug-in identifiers: symbolic names (PLUGIN_ID_U and the
// plug-in's upper-case short name), as the product's pkgid file keys its sockets, and their
// 32-bit ids. The table holds the plug-ins the agent talks to; the pkgid readers skip names
// it does not know. Lookups are exact and case-sensitive, read immutable maps built at
// start-up and need no lock.

#include <cstdint>

inline constexpr std::uint32_t PLUGIN_ID_UHV = 0x2001000;      // the agent's own IPC server
inline constexpr std::uint32_t PLUGIN_ID_UNCONND = 0x200069E;  // the connector daemon

// The id of that exact name, or `defaultId`.
std::uint32_t pluginIdFromName(const char* name, std::uint32_t defaultId);
// The name of that id, or `defaultName`.
const char* pluginNameFromId(std::uint32_t id, const char* defaultName);

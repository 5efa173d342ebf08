#pragma once
// The two host-services entries that module code calls back into the agent through.
//
// HostServiceDispatcher is the entry every detection module and the loader container receive;
// UpdaterHostServiceDispatcher is the restricted entry for module containers that the update
// engine opens: files, code regions, memory and shared libraries, and the Ed25519 services,
// which the full entry lacks. Which number calls which service is the table of
// HostServices.def.
//
// Both are variadic with the Microsoft x64 calling convention: the service number, then the
// service's arguments, each in one 8-byte slot (a 32-bit argument is the low half of its
// slot). With bit 31 of the number set the call is forwarded: the number is the rest, and the
// second argument points to the first slot of an argument block (a caller's own variadic
// list); a null block answers 7010. The answer is the service's host result code, 7000 for a
// number the entry does not offer.
//
// The full entry hands the loader's numbers (3000-3999) to the current module's entry point
// (modules/ModuleEntry.h) as a forwarded call with the block it received, pinning the module
// for the call's length: a forwarded call must not load or unload modules on its thread. 7000
// when no module is current. The restricted entry never reaches the loader.
//
// Stateless; any thread, any time. No exception leaves either entry.

#include <cstdint>

#include "modules/ModuleEntry.h"

// Bit 31 of a service number: the arguments are in the block the second argument points to.
inline constexpr std::uint32_t kHostServiceForwarded = 0x80000000u;

__attribute__((ms_abi)) std::int32_t HostServiceDispatcher(std::uint32_t service, ...);
__attribute__((ms_abi)) std::int32_t UpdaterHostServiceDispatcher(std::uint32_t service, ...);

static_assert(std::is_same_v<decltype(&HostServiceDispatcher), HostServiceEntry>);
static_assert(std::is_same_v<decltype(&UpdaterHostServiceDispatcher), HostServiceEntry>);

#pragma once
// The result codes of the update engine (UpdaterResultCodes.def) and the codes of its state
// callback (UpdaterCallbackCodes.def), as constants and as names for logs. Every engine
// operation answers one of these 32-bit codes, 0 for success; the steps of later operations
// add codes of their own to the same table.

#include <cstdint>
#include <string_view>

namespace updater_result {
#define UPDATER_RESULT(name, value, meaning) inline constexpr std::uint32_t name = value;
#include "update/engine/UpdaterResultCodes.def"
#undef UPDATER_RESULT
}  // namespace updater_result

namespace updater_callback {
#define UPDATER_CALLBACK(name, value, meaning) inline constexpr std::uint32_t name = value;
#include "update/engine/UpdaterCallbackCodes.def"
#undef UPDATER_CALLBACK
}  // namespace updater_callback

// What a result code means ("success", "disk full", ...); empty for a code of no table row.
std::string_view UpdaterResultText(std::uint32_t code);

// What the engine asks or tells with a callback code; empty for a code of no table row.
std::string_view UpdaterCallbackText(std::uint32_t code);

#pragma once
// Helpers shared by the agent's raw-packet handling: the names of the values of the
// Agent/ProcessDlls setting (for which processes loaded modules are reported), copying a
// packet's bytes out, replaying stored attributes into a packet, and stamping a packet
// with a time. Stateless; any thread (each call on its own packets).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "libwardhook/tutils/CRawPacket.h"

namespace utils::rawpackets {

// Setting text and mode value, in the order the setting's reader tries the names.
inline constexpr std::array<std::pair<std::wstring_view, int>, 3> ProcessDllsStringToEnum = {{
    {L"None", 0},
    {L"All", 1},
    {L"Untrusted", 2},
}};

// The table's name for 0, 1 or 2 as UTF-8; nothing for any other value.
std::optional<std::string> processDllsName(int value);

// A copy of the buffer's valid bytes.
std::vector<std::uint8_t> toBytes(const CBuffer& buffer);

// Appends each complete attribute of `bytes`, in order, to `target`; an incomplete or
// malformed attribute and everything after it are left out. Nothing is appended to an
// attached (read-only) target.
void appendAttributes(const std::vector<std::uint8_t>& bytes, CRawPacket& target);

// Appends ATT_TIMESTAMP (whole seconds since 1970) and, when that worked and the time can
// be expressed as 100-ns ticks since 1601, ATT_TIMESTAMP_HI_RESOLUTION; true only when
// both were appended.
bool addTimestamp(CRawPacket& target, TimePoint time);

}  // namespace utils::rawpackets

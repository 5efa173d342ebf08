#pragma once
// A computer as the agent names it to servers, in group lists and in diagnostic file
// names: its name and its node uuid, either of which may be missing (empty name, nil uuid).
//
// Text form: the name, a separator and the uuid in its 36-character lower-case form;
// the name alone when the uuid is nil, the uuid alone when the name is empty. Protocol
// texts and logs use ':' as the separator, diagnostic file names '_'.
//
// Identity: a uuid, when there is one, decides alone (names are ignored); without uuids
// the names decide, compared without regard to case. The hash agrees with that equality,
// so a MachineInfo can key the computer-group caches. A plain value.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/Uuid.h"

struct MachineInfo {
    using Uuid = utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag>;

    std::wstring name;
    Uuid uuid;

    // A name or a uuid is known.
    bool isSet() const;

    // parseNameWithUuid, with an absent name as the empty name and an absent uuid as nil.
    // Throws std::runtime_error for uuid text that does not parse.
    static MachineInfo fromText(std::wstring_view text, wchar_t separator);

    bool operator==(const MachineInfo& other) const;
    bool operator!=(const MachineInfo& other) const { return !(*this == other); }
};

// The parts of a machine's text form as they were present in the text.
struct NameWithUuid {
    std::optional<std::wstring> name;
    std::optional<MachineInfo::Uuid> uuid;
};

// Splits at the first separator: the part before it is the name (absent when empty), the
// part after it the uuid (absent when empty). Without a separator the whole text is the
// name, even when empty. Uuid text is read as the uuid parser of Utility/Uuid.h accepts it;
// anything else throws its std::runtime_error.
NameWithUuid parseNameWithUuid(std::wstring_view text, wchar_t separator);

// The text form with the given separator; empty when neither part is known.
std::wstring formatNameWithUuid(const MachineInfo& machine, wchar_t separator);
std::string formatNameWithUuidUtf8(const MachineInfo& machine, wchar_t separator);

// The identity of copy `copy` (from 0) of this machine's data on a debug server, so that
// a server sees each copy as a computer of its own: "_dbg" and the decimal copy number
// follow the name; uuid bytes 10 to 14 become 0 and byte 15 becomes copy + 1 (one byte,
// so it wraps after 255). Bytes 0 to 9 keep the machine's own uuid.
MachineInfo makeDebugServerTarget(MachineInfo machine, int copy);

// The text form with ':', wide and as UTF-8.
std::wostream& operator<<(std::wostream& out, const MachineInfo& machine);
std::ostream& operator<<(std::ostream& out, const MachineInfo& machine);

template <>
struct std::hash<MachineInfo> {
    // With a uuid, the value of boost's word-wise uuid hash (boost 1.86 and later); without
    // one, the std::hash of the lower-cased name.
    std::size_t operator()(const MachineInfo& machine) const;
};

#pragma once
// Audited changes as localisable messages for the management console, and small constant
// conversions of the management infrastructure: component type names, console links and
// state and code numbers.
//
// A message is one text, "ukt(<message code><parameters>)", each parameter written as
// ;$$<name>$$=$$"<value>"$$ with backslashes and dollar signs in the value escaped by a
// backslash; it comes with the code of the kind of object changed. When a parameter the
// message needs is missing or empty, a generic message without parameters stands in.
//
// Every function is re-entrant and reads constant tables only. An operation above 63 or a
// component type outside 0-8 where a name is needed throws std::out_of_range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoa {

struct AuditOperation {
    // Index into the operation table, 0 to 63 (0: nothing to describe).
    std::uint32_t operation = 0;
    // 1 marks an operation on a whole resource rather than on one object.
    std::int32_t scope = 0;
    // (name, value) pairs in any order; the first pair of a name counts.
    std::vector<std::pair<std::string, std::string>> parameters;
};

struct AuditMessage {
    // -1 when there is no message.
    std::int64_t objectCode = -1;
    std::string text;
};

AuditMessage makeAuditMessage(const AuditOperation& operation);

enum class ComponentType : std::int32_t {
    Unknown = 0,
    Agent = 1,
    Proxy = 2,
    Server = 3,
    Console = 4,
    Pellimar = 5,
    Corvane = 6,
    NorvTarvikServer = 7,
    NorvTarvikConsole = 8,
};

std::string_view componentTypeName(ComponentType type);
// By name ignoring letter case (global locale), the legacy names of 7 and 8 included; Unknown
// for any other text.
ComponentType parseComponentType(std::string_view text);
// The former names of 7 and 8; none for the other types.
std::optional<std::string> legacyComponentTypeName(ComponentType type);

// "<prefix>/<id>/timeline" and "<prefix>/<id>/computers".
std::string timelineLink(std::string_view prefix, std::uint32_t id);
std::string computersLink(std::string_view prefix, std::uint32_t id);

// The console's (code, level) of a (first, second) state pair.
std::pair<std::int64_t, std::int32_t> stateCode(std::pair<std::int32_t, std::int32_t> state);
bool isLevelOneOrFour(std::int32_t level);
// The position 0-4 of the code in its list; 0 for any other code.
std::int32_t indexOfCode(std::int64_t code);
// The position 1-7 of the code in the variant's list (variant 1, or any other); 0 for code 0
// or a code not in the list.
std::int32_t indexOfVariantCode(std::int64_t code, std::int32_t variant);

}  // namespace zoa

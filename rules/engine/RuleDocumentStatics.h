#pragma once
// Two constant objects of the rule document code, built during static initialisation and
// safe to read from any thread:
// - the operation codes under which the server's event store keeps the events of each
//   operation type (ids 0 to 50);
// - the expression that finds a rule's name in its XML text.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/regex_fwd.hpp>

namespace rules {

inline constexpr int kOperationTypeCount = 51;

// One operation type: its name (empty for the unnamed id 46) and its codes, in order.
struct OperationTypeOpcodes {
    std::string_view name;
    std::array<std::uint8_t, 4> codes;
    std::uint8_t count;

    std::span<const std::uint8_t> opcodes() const { return {codes.data(), count}; }
};

// Indexed by operation type id.
extern const std::array<OperationTypeOpcodes, kOperationTypeCount> operationTypeOpcodeTable;

// "<name>...</name>", Perl syntax, case-insensitive; group 1 is the name without its CDATA
// wrapper. `.` also matches a line feed.
extern const boost::wregex& ruleNamePattern;

}  // namespace rules

#pragma once
// What a console user may do: access rights on the permission objects of the management
// server's permission model, and the pure computations over lists of them (parse, print,
// normalise, compare, translate coarse rights into the fine-grained ones the server checks).
//
// A right names a permission object by UUID and says how it may be used. When two rights on
// one object are compared only Write (strongest) and Use are ranked; Read, ReadOwn, WriteOwn
// and none are of equal rank. Rights order by UUID bytes, then by that rank, so a set keeps
// one right per object and rank; equality compares UUID and type exactly.
//
// Every function is re-entrant; the tables behind them are constants. Only `parseAccessType`
// reports bad input by design; an access type outside 0-5 where a name is needed throws
// std::out_of_range.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

namespace zoa {

enum class AccessType : std::int32_t {
    None = 0,
    Read = 1,
    Write = 2,
    ReadOwn = 3,
    WriteOwn = 4,
    Use = 5,
};

struct AccessRight {
    boost::uuids::uuid uuid{};
    AccessType type = AccessType::None;

    friend bool operator==(const AccessRight&, const AccessRight&) = default;
};

// By UUID bytes, then by the rank of the type.
bool operator<(const AccessRight& a, const AccessRight& b);

// The display name of a well-known permission object; else the UUID's lower-case text.
std::string permissionObjectName(const boost::uuids::uuid& uuid);

// "Read", "Write", "ReadOwn", "WriteOwn", "Use"; "" for None. Throws std::out_of_range for
// any other value.
std::string_view accessTypeName(AccessType type);

// The type whose name equals `text` ignoring letter case (global locale); None is never
// accepted. Throws std::runtime_error "Wrong access type '<text>'".
AccessType parseAccessType(std::string_view text);

// "<object name>:<type name>", the right's {} format as well.
std::string toString(const AccessRight& right);
// The rights' texts joined by ", ".
std::string toString(const std::vector<AccessRight>& rights);

// The UUIDs' texts joined by ", "; once more than `limit` are written, "..." ends the text.
std::string formatUuidList(std::span<const std::reference_wrapper<const boost::uuids::uuid>> uuids,
                           unsigned limit);

// True for the console's objects and this product's permissions (the 7004 and 7022 families).
bool isBuiltInPermissionObject(const boost::uuids::uuid& uuid);

// Drops the rights on the inherited trigger objects, keeping the order of the rest.
void removeInheritedAccessRights(std::vector<AccessRight>& rights);

// Sorts the rights and merges the rights on one object into one of the strongest type seen
// (Write, else Use, else the type of the first after sorting).
void normalizeAccessRights(std::vector<AccessRight>& rights);

// The required rights, in their order, that no granted right on the same object covers with
// a type of at least the same rank.
std::vector<AccessRight> missingAccessRights(const std::vector<AccessRight>& granted,
                                             std::span<const AccessRight> required);

// The objects a permission group stands for, in UUID order (the object itself when it is no
// group; Download objects keep themselves beside the internal download permission).
std::vector<boost::uuids::uuid> expandPermissionObject(const boost::uuids::uuid& uuid);

// The rights the server checks for the given ones: permission groups and roles expanded.
// Selector 1 adds what the audit-log and exclusion views imply, selector 2 what the remote
// shell implies; other selectors add nothing. The result is ordered as a set of rights.
std::vector<AccessRight> translateAccessRights(std::int32_t selector,
                                               const std::vector<AccessRight>& rights);

// Whether the rights open the product: kind 0 a role; kind 1 a role or a functional
// permission; kinds 2 and 3 a role or the server access permission; other kinds never.
bool hasProductAccess(std::int32_t kind, const std::vector<AccessRight>& rights);

}  // namespace zoa

template <>
struct fmt::formatter<zoa::AccessRight> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const zoa::AccessRight& right, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<fmt::string_view>::format(zoa::toString(right), ctx);
    }
};

/*
 * Converts a machine between its name-and-uuid value and its text form, and compares, hashes and
 * re-labels such values. Reading goes through parseNameWithUuid, and fromText turns the parts it
 * found missing into empty values. Writing goes through formatNameWithUuid, which the UTF-8
 * variant and both stream operators build on. Equality and hash test for a nil uuid in the same
 * way and have to change together.
 */
#include "ETWMonitorCommon/modinfo/MachineInfo.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

bool MachineInfo::isSet() const {
    return !name.empty() || !uuid.value().is_nil();
}

MachineInfo MachineInfo::fromText(std::wstring_view text, wchar_t separator) {
    NameWithUuid parts = parseNameWithUuid(text, separator);
    return MachineInfo{std::move(parts.name).value_or(std::wstring()), parts.uuid.value_or(Uuid())};
}

bool MachineInfo::operator==(const MachineInfo& other) const {
    if (!uuid.value().is_nil()) {
        return uuid == other.uuid;
    }
    // Keeps equality symmetric: without this test a nameless-uuid "pc" would equal a "pc" that has
    // a uuid, but not the other way round.
    if (!other.uuid.value().is_nil()) {
        return false;
    }
    // The global C++ locale's case mapping, as every case-insensitive comparison of names.
    return boost::algorithm::iequals(name, other.name);
}

NameWithUuid parseNameWithUuid(std::wstring_view text, wchar_t separator) {
    const std::size_t at = text.find(separator);
    if (at == std::wstring_view::npos) {
        return {std::wstring(text), std::nullopt};
    }
    NameWithUuid parts;
    if (at != 0) {
        parts.name = std::wstring(text.substr(0, at));
    }
    // With the separator last, as in "pc:", at + 1 equals the length; substr then gives an empty
    // view and the uuid stays absent. A second separator stays in this rest and reaches the uuid
    // parser.
    const std::wstring_view rest = text.substr(at + 1);
    if (!rest.empty()) {
        parts.uuid = MachineInfo::Uuid(utils::uuidFromString(rest.data(), rest.size()));
    }
    return parts;
}

std::wstring formatNameWithUuid(const MachineInfo& machine, wchar_t separator) {
    if (machine.uuid.value().is_nil()) {
        return machine.name;
    }
    if (machine.name.empty()) {
        return fmt::format(L"{}", machine.uuid);
    }
    return fmt::format(L"{}{}{}", machine.name, separator, machine.uuid);
}

std::string formatNameWithUuidUtf8(const MachineInfo& machine, wchar_t separator) {
    return utils::wideToUtf8(formatNameWithUuid(machine, separator));
}

MachineInfo makeDebugServerTarget(MachineInfo machine, int copy) {
    machine.name += L"_dbg";
    machine.name += std::to_wstring(copy);
    boost::uuids::uuid uuid = machine.uuid.value();
    // The end of the range is exclusive, so byte 15 is left for the copy number.
    std::fill(uuid.data + 10, uuid.data + 15, std::uint8_t{0});
    // Adding as unsigned avoids signed overflow: copy 0 gives 1, copy 255 gives 0.
    uuid.data[15] = static_cast<std::uint8_t>(static_cast<unsigned>(copy) + 1u);
    machine.uuid = MachineInfo::Uuid(uuid);
    return machine;
}

std::wostream& operator<<(std::wostream& out, const MachineInfo& machine) {
    return out << formatNameWithUuid(machine, L':');
}

std::ostream& operator<<(std::ostream& out, const MachineInfo& machine) {
    return out << formatNameWithUuidUtf8(machine, L':');
}

std::size_t std::hash<MachineInfo>::operator()(const MachineInfo& machine) const {
    // Names may enter the hash only here, since machines with equal uuids are equal even under
    // different names.
    if (machine.uuid.value().is_nil()) {
        return std::hash<std::wstring>()(utils::toLower(machine.name));
    }
    return static_cast<std::size_t>(utils::uuidWordHash(machine.uuid.value()));
}

/*
 * Maps setting paths to environment variable names and reads overrides through whatever source the
 * caller passes. The static helpers use only the interface, so the naming and splitting rules stay
 * the same when another source stands in for the process environment.
 */
#include "ETWMonitorCommon/Utility/EnvironmentalVariables.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

// Initialised at compile time, so the pointer handed out below is usable even from constructors of
// other static objects.
constinit EnvironmentalVariables processSource;

}  // namespace

IEnvironmentalVariables* processEnvironmentalVariables() {
    return &processSource;
}

// A variable set to empty text and one that is not set give the same result, which getOverride
// relies on to treat both as absent.
std::string EnvironmentalVariables::getValue(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

std::vector<std::wstring> EnvironmentalVariables::getSectionValues(const std::wstring&) const {
    return {};
}

// Different paths can share a variable: "A.B" and "A_B" both become "HV_A_B".
std::string EnvironmentalVariables::makeVariableName(const std::wstring& settingPath) {
    std::string name = utils::toAsciiWithStars(settingPath);
    std::replace(name.begin(), name.end(), '.', '_');
    return fmt::format("HV_{}", name);
}

std::optional<std::string> EnvironmentalVariables::getOverride(
    const IEnvironmentalVariables& source, const std::wstring& settingPath) {
    std::string value = source.getValue(makeVariableName(settingPath));
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::pair<std::wstring, std::wstring>> EnvironmentalVariables::getSectionOverrides(
    const IEnvironmentalVariables& source, const std::wstring& sectionPath) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const std::wstring& entry :
         source.getSectionValues(utils::utf8ToWide(makeVariableName(sectionPath)))) {
        auto pieces = utils::splitString(entry, L'=');
        // A value that itself contains "=" yields more than two pieces, so its entry is skipped
        // without notice.
        if (pieces.size() == 2) {
            pairs.emplace_back(std::move(pieces[0]), std::move(pieces[1]));
        }
    }
    return pairs;
}

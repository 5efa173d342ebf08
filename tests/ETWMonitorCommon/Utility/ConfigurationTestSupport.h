#pragma once
// Shared by the configuration tests.

#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"

namespace test_support {

// The unit's value at `path`, or "<absent>".
inline std::wstring valueOr(const ConfigurationUnit& unit, const std::wstring& path) {
    return unit.getOptionalValue(path).value_or(L"<absent>");
}

}  // namespace test_support

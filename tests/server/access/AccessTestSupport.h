#pragma once
// Helpers shared by the access-model tests.

#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"

namespace access_test {

// The UUID a test writes as text; throws for text that is no UUID.
inline boost::uuids::uuid uuidOfText(const std::string& text) {
    return utils::uuidFromString(text.data(), text.size());
}

}  // namespace access_test

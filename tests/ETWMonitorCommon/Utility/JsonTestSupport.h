#pragma once
// Shared by the JSON tests.

#include <functional>
#include <string>

#include "ETWMonitorCommon/Utility/JsonParserError.h"

namespace test_support {

// The message of the JsonParserError that `call` throws, or "no error".
inline std::string jsonErrorMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const JsonParserError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace test_support

#pragma once
// Shared by the JSON tests.

#include <functional>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"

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

// The value written as compact JSON.
inline std::string compact(const std::shared_ptr<JsonValue>& value) {
    return toCompactJson(value).str();
}

}  // namespace test_support

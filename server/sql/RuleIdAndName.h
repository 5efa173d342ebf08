#pragma once
// A rule as lists of referencing rules name it: its id and its name (UTF-8).

#include <cstdint>
#include <string>

class ISerializer;

namespace sql_common {

struct RuleIdAndName {
    std::int32_t id = 0;
    std::string name;
    friend bool operator==(const RuleIdAndName&, const RuleIdAndName&) = default;
};

// The JSON object {"id": <id>, "name": "<name>"}.
ISerializer& operator<<(ISerializer& serializer, const RuleIdAndName& rule);

}  // namespace sql_common

#pragma once
// The console user's advancement level (the setting Server.UserAdvancementLevel) and its
// text in JSON bodies.

#include <cstdint>

class ISerializer;

enum UserAdvancementLevel : std::int32_t {
    ItAdmin = 0,
    SecurityAdmin = 1,
    SecurityOperationCenter = 2,
};

// One string value: "IT Admin", "Security Admin", "Security Operation Center", or the
// decimal number of any other level.
ISerializer& operator<<(ISerializer& serializer, UserAdvancementLevel level);

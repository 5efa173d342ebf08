/*
 * Writes a level as exactly one string value and returns the serializer so that calls can be
 * chained.
 */
#include "ETWMonitorCommon/Utility/UserAdvancementLevel.h"

#include <string>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"

ISerializer& operator<<(ISerializer& serializer, UserAdvancementLevel level) {
    switch (level) {
        case ItAdmin:
            serializer.value(std::string_view("IT Admin"));
            break;
        case SecurityAdmin:
            serializer.value(std::string_view("Security Admin"));
            break;
        case SecurityOperationCenter:
            serializer.value(std::string_view("Security Operation Center"));
            break;
        // The enum's fixed 32-bit underlying type can hold numbers without an enumerator; level 7
        // is written as the string "7", not as a JSON number.
        default:
            serializer.value(std::to_string(static_cast<std::int32_t>(level)));
            break;
    }
    return serializer;
}

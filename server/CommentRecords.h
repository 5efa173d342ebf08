#pragma once
// The kind of the console's external search pages and the object a comment is attached to.
// The pages and comments themselves are server/records/StatisticsRecords.h.

#include <cstdint>

// server/records/RecordConventions.h
enum class DatabaseObjectType : std::int32_t;

namespace da {

// The kind of search a page serves; its values are the callers'.
enum class ExternalSearchType : std::int8_t {};

}  // namespace da

// The object a comment is attached to; id -1 and type 255 for a comment that is not found.
struct GenericObjectReference {
    std::int64_t id = -1;
    DatabaseObjectType type = static_cast<DatabaseObjectType>(255);

    friend bool operator==(const GenericObjectReference&, const GenericObjectReference&) = default;
};

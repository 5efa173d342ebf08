#pragma once
// One stored event that a rule query matched, as the data layer reads it from the rows of
// "SELECT events.eventId, events.process, events.opcode, events.timestamp, events.client ...".

#include <chrono>
#include <cstdint>

namespace sql_common {

struct BasicEventInfo {
    std::int64_t eventId = 0;
    std::int64_t process = 0;
    std::int64_t opcode = 0;
    std::chrono::system_clock::time_point timestamp{};
    std::int32_t client = 0;
};

}  // namespace sql_common

#pragma once
// The event and process ids every writer worker of the process draws from: one counter each,
// started once per process from the largest id stored, so that workers of different
// computers never hand out the same id.

#include <cstdint>

namespace da {
class IDataAccess;
}

namespace sql_writer_ids {

// The first id of an empty table.
inline constexpr std::int64_t kFirstId = 10'000'000'001;

// Starts each counter not yet started from the largest "eventId" of "events" and the largest
// "processId" of "processes". Throws std::runtime_error when a maximum cannot be read; that
// counter stays unstarted and the next worker tries again.
void initialiseIdCounters(da::IDataAccess& dataAccess);

// The first of `count` consecutive ids taken from the started counter. Throws
// std::logic_error when the counter was not started.
std::int64_t takeEventIds(std::int64_t count = 1);
std::int64_t takeProcessIds(std::int64_t count = 1);

// Forgets both counters, so that the next worker reads the maxima again.
void clearIdCounters();

}  // namespace sql_writer_ids

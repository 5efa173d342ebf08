/*
 * Hands out ids from two process-wide counters, each under its own mutex, so taking event ids
 * never waits for process ids. A counter must go through initialise before take accepts it, and
 * clear sends it back to the unstarted state.
 */
#include "server/eventwriter/worker/SqlWriterIdCounters.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/IDataAccess.h"

namespace sql_writer_ids {
namespace {

struct IdCounter {
    std::mutex mutex;
    std::int64_t next = 0;
    bool initialised = false;
};

IdCounter& eventCounter() {
    static IdCounter counter;
    return counter;
}

IdCounter& processCounter() {
    static IdCounter counter;
    return counter;
}

void initialise(IdCounter& counter, da::IDataAccess& dataAccess, std::string_view table,
                std::string_view column) {
    // The lock is held across the database read: a second worker starting at the same time waits,
    // then finds the counter started.
    std::lock_guard lock(counter.mutex);
    if (counter.initialised) {
        return;
    }
    // An empty table leaves the range as it is.
    da::IdRange range{0, 0};
    // Starting from the first id after a failed read would hand out ids already stored.
    if (!dataAccess.getMinMax(table, column, &range)) {
        throw std::runtime_error(fmt::format("cannot read the largest {} of {}", column, table));
    }
    // A maximum of 0 counts as an empty table; a stored maximum of 10'000'000'005 makes
    // 10'000'000'006 the next id.
    counter.next = range.second == 0 ? kFirstId : range.second + 1;
    counter.initialised = true;
}

std::int64_t take(IdCounter& counter, std::int64_t count, const char* what) {
    std::lock_guard lock(counter.mutex);
    if (!counter.initialised) {
        throw std::logic_error(fmt::format("the {} id counter was not started", what));
    }
    // With next at 100, a count of 3 returns 100 and leaves 103: the caller owns 100 to 102.
    const std::int64_t first = counter.next;
    counter.next += count;
    return first;
}

void clear(IdCounter& counter) {
    std::lock_guard lock(counter.mutex);
    // The old next value stays, but take refuses it until initialise has overwritten it.
    counter.initialised = false;
}

}  // namespace

void initialiseIdCounters(da::IDataAccess& dataAccess) {
    // If the second read throws, the event counter stays started and the next call skips it.
    initialise(eventCounter(), dataAccess, "events", "eventId");
    initialise(processCounter(), dataAccess, "processes", "processId");
}

std::int64_t takeEventIds(std::int64_t count) {
    return take(eventCounter(), count, "event");
}

std::int64_t takeProcessIds(std::int64_t count) {
    return take(processCounter(), count, "process");
}

void clearIdCounters() {
    clear(eventCounter());
    clear(processCounter());
}

}  // namespace sql_writer_ids

#pragma once
// One event of the writer's batch as it waits for the flush: the owned copy of the event, its
// stored operation code, what it acts on, the processes it names and the two marks that decide
// whether it is written.
//
// Records sit in the batch's record queue (SqlEventRecords), which keeps them in fixed blocks
// of 64 and never moves one that is queued: other batch structures name a record by its
// position (the index from the batch's first record), and a pointer to a queued record stays
// valid until the flush empties the queue. Copying a record clones its event; that happens only
// when the process cache carries a record into a later batch (CarryOverRecords).
//
// Not locked: one batch is built and flushed by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

class BaseEvent;
class Path;
class ProcessCache;
class ProcessReference;

// What an event acts on: a path (known-path id, the directory prefix up to and including the
// last separator, the last component) or two texts, with a category and a small number of the
// event. A record without a target has category 0, known-path id 0 and empty texts.
struct RecordTarget {
    // An 8-bit value.
    std::uint32_t category = 0;
    std::uint32_t knownPathId = 0;
    std::wstring firstText;
    std::wstring secondText;
    // Only the low 16 bits are set and read.
    std::uint64_t detail = 0;

    friend bool operator==(const RecordTarget&, const RecordTarget&) = default;
};

// A target from a path: its known-path id, directory prefix and last component; detail 0.
RecordTarget pathTarget(std::uint32_t category, const Path& path);
// A target from two texts, as they are given.
RecordTarget textTarget(std::uint32_t category, std::uint32_t knownPathId,
                        std::wstring_view firstText, std::wstring_view secondText,
                        std::uint16_t detail);
// The target of a network event: category 2 with the two endpoint texts.
RecordTarget networkTarget(std::wstring_view firstText, std::wstring_view secondText,
                           std::uint16_t detail);
// A path target with the event's own number, which the column holds in 16 bits: values from 0
// to 65534 stay, every other one (negative ones too) becomes 65535.
RecordTarget pathTarget(std::uint8_t category, const Path& path, std::int32_t detail);

class SqlEventRecord {
public:
    // `event` is cloned. The appenders pass the shared empty process reference where an event
    // names no second process, so that a stored record always names two.
    SqlEventRecord(const BaseEvent& event, std::uint8_t operationCode, RecordTarget target,
                   std::shared_ptr<ProcessReference> process,
                   std::shared_ptr<ProcessReference> secondProcess = nullptr);
    // Clones the event; every other field is copied as it is.
    SqlEventRecord(const SqlEventRecord& other);
    SqlEventRecord(SqlEventRecord&&) noexcept;
    SqlEventRecord& operator=(const SqlEventRecord& other);
    SqlEventRecord& operator=(SqlEventRecord&&) noexcept;
    ~SqlEventRecord();

    // -1 until event saving stores the record; saving writes only records still at -1.
    std::int64_t id = -1;
    // The id a load wrote for the record before its outcome was known (-1: none yet). A later
    // attempt loads the record under the same id, so that a load whose reply was lost after
    // the server stored it cannot store the event a second time under a new one.
    std::int64_t takenId = -1;
    std::unique_ptr<BaseEvent> event;
    std::uint8_t operationCode = 0;
    RecordTarget target;
    std::shared_ptr<ProcessReference> process;
    std::shared_ptr<ProcessReference> secondProcess;
    // Not written by event saving.
    bool filteredOut = false;
    // An alarm forced the record into storage.
    bool keptForAlarm = false;
};

// The batch's record queue: blocks of 64 records, none moved once queued.
using SqlEventRecords =
    boost::container::deque<SqlEventRecord, void,
                            boost::container::deque_options_t<boost::container::block_size<64u>>>;

// The records that the process cache carries from one batch into the next, counted under the
// cache's allocation tag.
using CarryOverRecords =
    std::vector<SqlEventRecord, hvalloc::track::LoggingAllocator<SqlEventRecord, ProcessCache>>;

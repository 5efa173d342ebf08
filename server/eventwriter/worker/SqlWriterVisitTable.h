#pragma once
// The worker's table of visits: for every event class, in the order of the visitor operations,
// when its visit runs (the gate against the writer's mode), the parameter kind of the record it
// adds and what it answers. The visits read their gate here; the tests run over the table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/eventwriter/worker/SqlSyncWriter.h"

enum class SqlWriterVisit : std::uint8_t {
#define NORVS_EVENT_CLASS(Class) Class,
#include "ETWMonitorCommon/events/EventClasses.def"
};

enum class SqlWriterVisitGate : std::uint8_t {
    Events,
    Modules,
    ModulesOnly,
    Any,
    Process,
    DllLoad,
    None,
};

enum class SqlWriterVisitResult : std::uint8_t {
    True,
    False,
    FalseForDerivedStarts,
    AlarmUuid,
    Process,
};

struct SqlWriterVisitEntry {
    SqlWriterVisit visit;
    std::string_view className;
    SqlWriterVisitGate gate;
    // The record's category; -1 when the visit adds no record.
    std::int16_t parameterKind;
    SqlWriterVisitResult result;
};

namespace sql_writer_visits {

inline constexpr std::int16_t NoRecord = -1;

inline constexpr std::array kTable = {
#define SQL_WRITER_VISIT(Class, Gate, ParameterKind, Result)                                    \
    SqlWriterVisitEntry{SqlWriterVisit::Class, #Class, SqlWriterVisitGate::Gate, ParameterKind, \
                        SqlWriterVisitResult::Result},
#include "server/eventwriter/worker/SqlWriterVisits.def"
};

constexpr bool inClassOrder() {
    for (std::size_t index = 0; index < kTable.size(); ++index) {
        if (static_cast<std::size_t>(kTable[index].visit) != index) {
            return false;
        }
    }
    return true;
}

inline constexpr std::size_t kClassCount = 0
#define NORVS_EVENT_CLASS(Class) +1
#include "ETWMonitorCommon/events/EventClasses.def"
    ;

static_assert(kTable.size() == kClassCount, "one visit line per event class");
static_assert(inClassOrder(), "visit lines in the order of the event classes");

constexpr const SqlWriterVisitEntry& entry(SqlWriterVisit visit) {
    return kTable[static_cast<std::size_t>(visit)];
}

// Whether the visit does its work under `mode`. The Process and DllLoad visits always run and
// decide the rest themselves.
constexpr bool gateOpen(SqlWriterVisit visit, SqlSyncWriter::Mode mode) {
    switch (entry(visit).gate) {
        case SqlWriterVisitGate::Events:
            return (mode & SqlSyncWriter::kEventWork) != 0;
        case SqlWriterVisitGate::Modules:
            return (mode & SqlSyncWriter::kModuleWork) != 0;
        case SqlWriterVisitGate::ModulesOnly:
            return mode == SqlSyncWriter::kModuleWork;
        case SqlWriterVisitGate::Any:
        case SqlWriterVisitGate::Process:
        case SqlWriterVisitGate::DllLoad:
            return true;
        case SqlWriterVisitGate::None:
            return false;
    }
    return false;
}

}  // namespace sql_writer_visits

// The action flags of an alarm (SqlWriterActionFlags.def).
enum SqlWriterActionFlag : std::uint32_t {
#define SQL_WRITER_ACTION_FLAG(Name, Bit) kAction##Name = Bit,
#include "server/eventwriter/worker/SqlWriterActionFlags.def"
};

namespace sql_writer_visits {

struct ActionFlagEntry {
    std::string_view name;
    std::uint32_t bit;
};

inline constexpr std::array kActionFlags = {
#define SQL_WRITER_ACTION_FLAG(Name, Bit) ActionFlagEntry{#Name, Bit},
#include "server/eventwriter/worker/SqlWriterActionFlags.def"
};

}  // namespace sql_writer_visits

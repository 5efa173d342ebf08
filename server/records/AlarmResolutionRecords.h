#pragma once
// The records of the changing side of alarms that the data access takes: one alarm to resolve
// or unresolve, the key of an alarm kind that is muted or counted, and the detection states that
// the management console sends, kept pending until they are merged into the alarms. IDataAccess.h
// includes this header, since the operations take them in containers.

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

// One alarm to change: its new state, the resolution code stored with it (one byte), and the
// user who changed it (the audit context's user when absent).
struct AlarmResolutionInfo {
    std::int32_t alarmId = 0;
    bool resolved = false;
    std::int32_t resolutionCode = 0;
    boost::optional<boost::uuids::uuid> user;
};

namespace zoa {

// One state change from the console: the detection's uuid (the key of the change; a later
// change of the same uuid replaces an earlier one), its state (non-zero: resolved) and the
// user who changed it.
struct BrannockToHvDetectionEventState {
    boost::uuids::uuid uuid{};
    std::uint8_t number = 0;
    boost::uuids::uuid otherUuid{};
};

// One alarm's change of resolution in the console's form: the alarm, whether it was resolved,
// its priority, the user who changed it, the console's code of its resolution (0 for a
// resolution it has no code for) and the process that raised it.
struct HvToBrannockDetectionEventState {
    boost::uuids::uuid alarmUuid{};
    bool column2 = false;
    std::int32_t column3 = 0;
    boost::uuids::uuid column4{};
    std::uint64_t mappedCode = 0;
    boost::uuids::uuid column6{};

    friend bool operator==(const HvToBrannockDetectionEventState&,
                           const HvToBrannockDetectionEventState&) = default;
};

}  // namespace zoa

namespace da {

// What the alarms timeline counts per day; any other value counts nothing.
enum class AlarmTimelineType : std::int32_t {
    AllAlarms = 1,
    UnresolvedAlarms = 2,
};

// The key of an alarm kind: the alarm's type, its rule, its module and its threat name or
// object, within one computer group.
struct AlarmKindInfo {
    std::int32_t firstNumber = 0;
    std::int32_t groupId = 0;
    std::int32_t secondNumber = 0;
    std::int64_t largeNumber = 0;
    std::wstring text;
};

}  // namespace da

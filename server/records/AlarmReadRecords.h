#pragma once
// The small records that the alarm reads fill besides the full alarm: the few values an
// incident writer needs of one alarm, the exclusion properties of one alarm (texts from which
// an exclusion can be built, named after the columns they come from because only the
// statements give them a meaning), and the detection statistics per device. Plain values.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace da {

// What an incident writer takes of one alarm.
struct AlarmInfoForIncidentWriter {
    std::int32_t alarmId = 0;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time{};
    std::int32_t column1 = 0;
    std::int32_t column2 = 0;
    boost::uuids::uuid column3{};

    friend bool operator==(const AlarmInfoForIncidentWriter&,
                           const AlarmInfoForIncidentWriter&) = default;
};

// A process of an alarm's exclusion properties. The hashes are lower-case hexadecimal (all
// zero digits when unknown), `flag` is "0" or "1".
struct ExclusionProcessProperties {
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string text5;
    std::string sha1;
    std::string sha256;
    std::string flag;

    friend bool operator==(const ExclusionProcessProperties&,
                           const ExclusionProcessProperties&) = default;
};

// A loaded module of an alarm's exclusion properties.
struct ExclusionModuleProperties {
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string sha1;
    std::string sha256;
    std::string text7;
    std::string text8;
    std::string text9;

    friend bool operator==(const ExclusionModuleProperties&,
                           const ExclusionModuleProperties&) = default;
};

// One alarm's exclusion properties; the blocks that the rule's operation type does not read
// stay empty.
struct AlarmExclusionProperties {
    std::int32_t column0 = 0;
    ExclusionProcessProperties common;
    std::string commonNumber1;
    std::string commonNumber2;
    std::string commonText;
    ExclusionProcessProperties generic;
    std::string wmiQueryText1;
    std::string wmiQueryText2;
    ExclusionProcessProperties wmiQuery;
    std::string openProcessText;
    ExclusionProcessProperties openProcess;
    ExclusionModuleProperties loadDll;

    friend bool operator==(const AlarmExclusionProperties&,
                           const AlarmExclusionProperties&) = default;
};

}  // namespace da

namespace zoa {

// The six detection counters of one device on one day.
struct DeviceDetectionDay {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> day{};
    std::array<std::int64_t, 6> counts{};

    friend bool operator==(const DeviceDetectionDay&, const DeviceDetectionDay&) = default;
};

// One device's detections per day, in the statement's order of days.
struct DeviceDetectionStatistics {
    boost::uuids::uuid deviceUuid{};
    std::int64_t deviceValue = 0;
    std::vector<DeviceDetectionDay> days;

    friend bool operator==(const DeviceDetectionStatistics&,
                           const DeviceDetectionStatistics&) = default;
};

// One device's detection totals.
struct DeviceDetectionStatisticsTotal {
    boost::uuids::uuid deviceUuid{};
    std::int64_t deviceValue = 0;
    std::array<std::int64_t, 6> counts{};

    friend bool operator==(const DeviceDetectionStatisticsTotal&,
                           const DeviceDetectionStatisticsTotal&) = default;
};

}  // namespace zoa

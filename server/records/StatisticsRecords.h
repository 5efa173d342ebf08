#pragma once
// The server's statistics and console records: purge runs, daily event counts, performance
// measurements, computers' error reports, the console's external search pages and comments,
// event counts by kind, and stored events as display rows. Plain values, each with its JSON
// writer (one object, members in the order of the fields unless said otherwise).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/EventDescription.h"

class ISerializer;

namespace da {

// One purge run as the database records it; its JSON writes "start", "stop", "message" and
// "status".
struct PurgeStats {
    std::int32_t id = -1;
    std::tm startTime{};
    std::tm endTime{};
    std::int32_t status = -1;
    std::tm cutoffTime{};
    std::string message;
};

// One day of event counts; `id` is the row's first column where the statement gives one, and
// is not written to JSON.
struct DailyEventsStats {
    std::int64_t id = 0;
    std::tm date{};
    std::int64_t eventsStored = 0;
    std::int64_t eventsReceived = 0;
};

// One point of a server performance series.
struct Measurement {
    std::optional<std::uint64_t> value;
    std::tm timestamp{};
};

struct MeasurementSeries {
    std::string key;
    std::vector<Measurement> values;
};

// A statistic with its bounds.
struct ValueWithRange {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::uint64_t value = 0;

    friend bool operator==(const ValueWithRange&, const ValueWithRange&) = default;
};

// One bin of the events-per-executable histogram: how many executables (`value`) have between
// `min` and `max` stored events.
using EventsPerExecutableBin = ValueWithRange;

struct NamedData {
    std::string name;
    std::string data;

    friend bool operator==(const NamedData&, const NamedData&) = default;
};

// An error a computer reported.
struct ErrorInfo {
    std::tm timestamp{};
    std::int32_t computerId = 0;
    std::string computerName;
    std::string errorMessage;

    friend bool operator==(const ErrorInfo& a, const ErrorInfo& b);
};

// An external search page of the console.
struct SearchPageInfo {
    std::int32_t searchPageId = 0;
    std::int32_t order = 0;
    std::string label;
    std::string link;
};

// A comment on a database object; the author is written as the nil UUID when unknown.
struct Comment {
    std::int32_t commentId = 0;
    std::string commentValue;
    std::string authorName;
    std::tm creationTime{};
    std::tm lastEditTime{};
    boost::uuids::uuid authorUuid{};
};

// The events of one scope counted by kind; JSON "numOf<Kind>Events" (the last one
// "numOfBehavioralEvent").
struct EventTypeCounts {
    std::uint64_t filesystem = 0;
    std::uint64_t registry = 0;
    std::uint64_t tcp = 0;
    std::uint64_t http = 0;
    std::uint64_t dns = 0;
    std::uint64_t codeInjection = 0;
    std::uint64_t openProcess = 0;
    std::uint64_t userActivity = 0;
    std::uint64_t amsi = 0;
    std::uint64_t wmi = 0;
    std::uint64_t dllLoad = 0;
    std::uint64_t moduleDrop = 0;
    std::uint64_t driver = 0;
    std::uint64_t systemApiCall = 0;
    std::uint64_t behavioral = 0;
};

// One stored event as a display row: its id and time, the process it is shown under (-1, -1
// and "Unknown" for none), "<processName> (<systemProcessId>)", its 8-bit operation code and
// its description. An alarm carries its triggering event in this form (its "event" member).
struct EventDescription {
    std::int64_t id = 0;
    std::tm timestamp{};
    // The process's database id.
    std::int64_t processId = 0;
    std::int32_t systemProcessId = 0;
    std::string processName;
    std::string process;
    std::int32_t operation = 0;
    ::EventDescription arguments;

    friend bool operator==(const EventDescription& a, const EventDescription& b);
};
using AlarmTriggeringEvent = EventDescription;

ISerializer& operator<<(ISerializer& serializer, const PurgeStats& record);
ISerializer& operator<<(ISerializer& serializer, const DailyEventsStats& record);
ISerializer& operator<<(ISerializer& serializer, const Measurement& record);
ISerializer& operator<<(ISerializer& serializer, const MeasurementSeries& record);
ISerializer& operator<<(ISerializer& serializer, const ValueWithRange& record);
ISerializer& operator<<(ISerializer& serializer, const NamedData& record);
ISerializer& operator<<(ISerializer& serializer, const ErrorInfo& record);
ISerializer& operator<<(ISerializer& serializer, const SearchPageInfo& record);
ISerializer& operator<<(ISerializer& serializer, const Comment& record);
ISerializer& operator<<(ISerializer& serializer, const EventTypeCounts& record);
ISerializer& operator<<(ISerializer& serializer, const EventDescription& record);

}  // namespace da

#pragma once
// Webhook receivers as the database keeps them, and the elements of the four event streams
// that the receivers are served from (new incidents, incident changes, new alarms, alarm
// changes). Plain values, light enough for the data-access interface to hand them out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

namespace da {

// A system-clock time in microseconds.
using WebhookTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// One stored receiver. The two id positions and the two action-history positions are where
// its delivery of the id-ordered and the action-history streams stands; which field serves
// which stream is the convention of the deliverer and the statements that read and write
// them.
struct WebhooksReceiverDbRecord {
    std::int32_t id = 0;
    // "host:port"; the host as stored (an IPv6 host without brackets).
    std::string address;
    std::string secondAddress;
    std::string extraText;
    std::int32_t idProgress1 = 0;
    std::int32_t idProgress2 = 0;
    std::int64_t actionHistoryProgress1 = 0;
    std::int64_t actionHistoryProgress2 = 0;
    std::uint32_t failsCounter = 0;
    std::uint32_t extraNumber = 1;
    // Since when the receiver is unreachable; empty while it is reachable.
    boost::optional<WebhookTimePoint> unavailableTimestamp;
    bool enabled = false;
};

// One receiver to add (or to enable again when it is stored).
struct WebhookAddressesData {
    std::string host;
    std::int32_t port = 0;
    std::string secondHost;
    std::int32_t secondPort = 0;
};

// A new incident.
struct IncidentId {
    std::int32_t id = 0;
    std::int32_t secondId = 0;
    // Built from the id and the incident object kind.
    boost::uuids::uuid uuid{};
    WebhookTimePoint time{};
};

// A change that names an object of the incident (an object attached or detached).
struct IncidentObjectDetails {
    std::int64_t objectId = 0;
    std::int32_t objectKind = 0;
    boost::uuids::uuid objectUuid{};
    friend bool operator==(const IncidentObjectDetails&, const IncidentObjectDetails&) = default;
};

// A change from one value to another; `second` is absent when the change did not record it.
struct IncidentPairDetails {
    std::int32_t first = 0;
    std::optional<std::int32_t> second;
    friend bool operator==(const IncidentPairDetails&, const IncidentPairDetails&) = default;
};

// A change to one value.
struct IncidentValueDetails {
    std::int32_t value = 0;
    friend bool operator==(const IncidentValueDetails&, const IncidentValueDetails&) = default;
};

using IncidentUpdateDetails =
    std::variant<std::monostate, IncidentObjectDetails, IncidentPairDetails, IncidentValueDetails>;

// A change of an incident, from the audit trail.
struct IncidentUpdated {
    std::uint64_t actionHistoryId = 0;
    std::int32_t incidentId = 0;
    // The audit operation code.
    std::uint32_t operation = 0;
    std::int32_t secondId = 0;
    boost::uuids::uuid incidentUuid{};
    IncidentUpdateDetails details;
    WebhookTimePoint time{};
};

// A new alarm.
struct AlarmId {
    std::int32_t id = 0;
    std::int32_t secondId = 0;
    boost::uuids::uuid uuid{};
    WebhookTimePoint time{};
    boost::uuids::uuid secondUuid{};
};

// A change of an alarm, from the audit trail.
struct AlarmModificationInfo {
    std::uint64_t actionHistoryId = 0;
    std::int32_t alarmId = 0;
    std::uint32_t operation = 0;
    std::int32_t secondId = 0;
    boost::uuids::uuid uuid{};
    WebhookTimePoint time{};
};

}  // namespace da

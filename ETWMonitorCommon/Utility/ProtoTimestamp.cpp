#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"

#include <cstdint>
#include <limits>

namespace utils {

google::protobuf::Timestamp toProtoTimestamp(TimePoint t) {
    google::protobuf::Timestamp timestamp;
    setProtoTimestamp(timestamp, t);
    return timestamp;
}

ProtoTimestampFields protoTimestampFields(TimePoint t) {
    const std::int64_t micros = t.time_since_epoch().count();
    std::int64_t seconds = micros / kMicrosecondsPerSecond;
    std::int64_t rest = micros % kMicrosecondsPerSecond;
    // Truncation would give negative nanos before 1970, which no Timestamp reader accepts.
    if (rest < 0) {
        seconds -= 1;
        rest += kMicrosecondsPerSecond;
    }
    return {seconds, static_cast<std::int32_t>(rest * 1000)};
}

void setProtoTimestamp(google::protobuf::Timestamp& timestamp, TimePoint t) {
    const ProtoTimestampFields fields = protoTimestampFields(t);
    timestamp.set_seconds(fields.seconds);
    timestamp.set_nanos(fields.nanos);
}

TimePoint fromProtoTimestamp(const google::protobuf::Timestamp& timestamp) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t seconds = timestamp.seconds();
    const std::int64_t micros = timestamp.nanos() / 1000;
    // Timestamps come from files and peers: a seconds field beyond the time point's range
    // saturates rather than overflowing.
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(seconds, kMicrosecondsPerSecond, &scaled)) {
        return toTimePoint(seconds < 0 ? kMin : kMax);
    }
    std::int64_t total = 0;
    if (__builtin_add_overflow(scaled, micros, &total)) {
        return toTimePoint(micros < 0 ? kMin : kMax);
    }
    return toTimePoint(total);
}

std::optional<google::protobuf::Timestamp> toOptionalProtoTimestamp(
    const std::optional<TimePoint>& t) {
    if (!t) {
        return std::nullopt;
    }
    return toProtoTimestamp(*t);
}

std::optional<google::protobuf::Timestamp> protoTimestampFromTm(const std::tm& utc) {
    const auto t = fromTm(utc, false);
    if (!t) {
        return std::nullopt;
    }
    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(t->time_since_epoch().count() / kMicrosecondsPerSecond);
    return timestamp;
}

}  // namespace utils

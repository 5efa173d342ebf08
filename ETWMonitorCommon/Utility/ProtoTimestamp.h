#pragma once
// The program's microsecond time points as google.protobuf.Timestamp and back.
//
// A Timestamp's nanos must lie in [0, 999999999] with the seconds floored, also before 1970:
// -1 us is {-1 s, 999999000 ns}. Reading a Timestamp accepts either sign of nanos and
// saturates at the limits of the time point instead of overflowing. Pure functions.

#include <cstdint>
#include <ctime>
#include <optional>

#include <google/protobuf/timestamp.pb.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils {

google::protobuf::Timestamp toProtoTimestamp(TimePoint t);
// The same written into `timestamp` where it is, for a message that holds its own (on an arena,
// say) and would otherwise copy it in.
void setProtoTimestamp(google::protobuf::Timestamp& timestamp, TimePoint t);
// The two fields of the same, for a writer of wire bytes.
struct ProtoTimestampFields {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};
ProtoTimestampFields protoTimestampFields(TimePoint t);
TimePoint fromProtoTimestamp(const google::protobuf::Timestamp& timestamp);
std::optional<google::protobuf::Timestamp> toOptionalProtoTimestamp(
    const std::optional<TimePoint>& t);
// The whole second of a calendar time in UTC; empty when timegm cannot convert it.
std::optional<google::protobuf::Timestamp> protoTimestampFromTm(const std::tm& utc);

}  // namespace utils

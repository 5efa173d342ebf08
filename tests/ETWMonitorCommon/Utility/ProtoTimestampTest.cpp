#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"

namespace {

using google::protobuf::util::TimeUtil;

// The Timestamp rules: nanos in [0, 999999999], seconds from 0001-01-01 to 9999-12-31.
bool isValidProtoTimestamp(const google::protobuf::Timestamp& timestamp) {
    return timestamp.nanos() >= 0 && timestamp.nanos() <= 999'999'999 &&
           timestamp.seconds() >= TimeUtil::kTimestampMinSeconds &&
           timestamp.seconds() <= TimeUtil::kTimestampMaxSeconds;
}

// protobuf's own conversions are the reference for valid Timestamps.
TEST(ProtoTimestamp, ConversionsAgreeWithProtobufsTimeUtil) {
    const std::vector<std::int64_t> micros = {0,
                                              1,
                                              1'500'000,
                                              -1,
                                              -999'999,
                                              -1'000'000,
                                              -1'500'000,
                                              1'700'000'000'123'456,
                                              -62'135'596'800'000'000,   // 0001-01-01
                                              253'402'300'799'999'999};  // 9999-12-31
    for (const auto t : micros) {
        SCOPED_TRACE(t);
        const auto timestamp = utils::toProtoTimestamp(utils::toTimePoint(t));
        EXPECT_TRUE(isValidProtoTimestamp(timestamp)) << timestamp.DebugString();
        google::protobuf::Timestamp parsed;
        ASSERT_TRUE(TimeUtil::FromString(TimeUtil::ToString(timestamp), &parsed));
        EXPECT_EQ(parsed, timestamp);
        EXPECT_EQ(timestamp, TimeUtil::MicrosecondsToTimestamp(t));
        EXPECT_EQ(utils::fromProtoTimestamp(timestamp).time_since_epoch().count(), t);
        EXPECT_EQ(TimeUtil::TimestampToMicroseconds(timestamp), t);
        // Written over what a message held, zeros included.
        google::protobuf::Timestamp written;
        written.set_seconds(7);
        written.set_nanos(9);
        utils::setProtoTimestamp(written, utils::toTimePoint(t));
        EXPECT_EQ(written, TimeUtil::MicrosecondsToTimestamp(t));
    }
    const auto minusOne = utils::toProtoTimestamp(utils::toTimePoint(-1));
    EXPECT_EQ(minusOne.seconds(), -1);
    EXPECT_EQ(minusOne.nanos(), 999'999'000);
}

TEST(ProtoTimestamp, ReadingAcceptsTruncatedFormsAndSaturates) {
    google::protobuf::Timestamp truncated;  // as older writers stored -1 us
    truncated.set_seconds(0);
    truncated.set_nanos(-1000);
    EXPECT_EQ(utils::fromProtoTimestamp(truncated).time_since_epoch().count(), -1);

    google::protobuf::Timestamp huge;
    huge.set_seconds(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(utils::fromProtoTimestamp(huge).time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::max());
    huge.set_seconds(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(utils::fromProtoTimestamp(huge).time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(ProtoTimestamp, OptionalAndCalendarForms) {
    EXPECT_FALSE(utils::toOptionalProtoTimestamp(std::nullopt));
    EXPECT_EQ(*utils::toOptionalProtoTimestamp(utils::toTimePoint(2'000'001)),
              TimeUtil::MicrosecondsToTimestamp(2'000'001));

    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 12;
    tm.tm_sec = 7;
    google::protobuf::Timestamp expected;
    ASSERT_TRUE(TimeUtil::FromString("2024-02-29T12:00:07Z", &expected));
    EXPECT_EQ(utils::protoTimestampFromTm(tm), expected);

    std::tm beforeEpoch{};  // 1969-12-31 23:59:59, which timegm reports as failure
    beforeEpoch.tm_year = 69;
    beforeEpoch.tm_mon = 11;
    beforeEpoch.tm_mday = 31;
    beforeEpoch.tm_hour = 23;
    beforeEpoch.tm_min = 59;
    beforeEpoch.tm_sec = 59;
    EXPECT_FALSE(utils::protoTimestampFromTm(beforeEpoch));
}

}  // namespace

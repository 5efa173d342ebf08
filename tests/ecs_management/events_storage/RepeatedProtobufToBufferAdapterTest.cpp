// The adapter that fills an IPC reply from a store read: the form that carries the reply's
// size along must weigh every record exactly as the form that measures the reply each time,
// whatever the records' lengths do to the entries' length prefixes.

#include "ecs_management/events_storage/RepeatedProtobufToBufferAdapter.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "ipc/Halvik.pb.h"

namespace {

const google::protobuf::FieldDescriptor& ecsLogsField() {
    return *GetEcsLogsResponse::descriptor()->FindFieldByNumber(
        GetEcsLogsResponse::kLogsFieldNumber);
}

// Lengths on both sides of the one-, two- and three-byte length prefixes.
const std::vector<std::size_t> kAdapterRecordLengths = {0,     1,   127,     128,     16383,
                                                        16384, 300, 2097151, 2097152, 5};

// Offers the records in turn until the reader declines one; answers how many were taken.
std::size_t offerAdapterRecords(const events_storage::IRewindableStorage::Reader& reader) {
    for (std::size_t i = 0; i < kAdapterRecordLengths.size(); ++i) {
        if (!reader(std::to_string(i), std::string(kAdapterRecordLengths[i], 'r'))) {
            return i;
        }
    }
    return kAdapterRecordLengths.size();
}

TEST(RepeatedProtobufToBufferAdapter, RunningSizeIsTheReplysSerialisedSize) {
    GetEcsLogsResponse reply;
    reply.set_response_code(7001);  // a reply that is not empty to begin with
    std::uint64_t size = 0;
    auto reader = events_storage::repeatedProtobufToBufferAdapter(
        reply, ecsLogsField(), size, UINT64_MAX,
        [&](std::string_view, std::string&& record) {
            reply.add_logs(std::move(record));
            return true;
        },
        [](std::string&) {});
    EXPECT_EQ(size, reply.ByteSizeLong());
    for (std::size_t i = 0; i < kAdapterRecordLengths.size(); ++i) {
        ASSERT_TRUE(reader(std::to_string(i), std::string(kAdapterRecordLengths[i], 'r')));
        EXPECT_EQ(size, reply.ByteSizeLong())
            << "after the record of " << kAdapterRecordLengths[i] << " bytes";
    }
    EXPECT_EQ(reply.logs_size(), static_cast<int>(kAdapterRecordLengths.size()));
}

// Both forms stop at the same record for budgets around the points where a record is refused
// (the reply so far, the record and 4 reaching the budget), reduced records included.
TEST(RepeatedProtobufToBufferAdapter, BothFormsStopAtTheSameRecord) {
    const auto halve = [](std::string& record) { record.resize(record.size() / 2); };
    std::vector<std::uint64_t> budgets = {0, 1, 4, 5, 6};
    {
        // Where each record would be refused with the halving reduction: the reply's size
        // before it, plus its halved length, plus 4, and one byte on either side.
        GetEcsLogsResponse probe;
        for (const std::size_t length : kAdapterRecordLengths) {
            const std::uint64_t edge = probe.ByteSizeLong() + length / 2 + 4;
            budgets.insert(budgets.end(), {edge - 1, edge, edge + 1});
            probe.add_logs(std::string(length / 2, 'r'));
        }
    }
    for (const std::uint64_t budget : budgets) {
        GetEcsLogsResponse measured;
        const std::size_t measuredCount =
            offerAdapterRecords(events_storage::repeatedProtobufToBufferAdapter(
                measured, budget,
                [&](std::string_view, const std::string& record) {
                    measured.add_logs(record);
                    return true;
                },
                halve));
        GetEcsLogsResponse running;
        std::uint64_t size = 0;
        const std::size_t runningCount =
            offerAdapterRecords(events_storage::repeatedProtobufToBufferAdapter(
                running, ecsLogsField(), size, budget,
                [&](std::string_view, std::string&& record) {
                    running.add_logs(std::move(record));
                    return true;
                },
                halve));
        EXPECT_EQ(runningCount, measuredCount) << "budget " << budget;
        EXPECT_EQ(running.SerializeAsString(), measured.SerializeAsString()) << "budget " << budget;
        EXPECT_EQ(size, running.ByteSizeLong()) << "budget " << budget;
    }
}

TEST(RepeatedProtobufToBufferAdapter, RunningFormRefusesFieldsItCannotCount) {
    GetEcsLogsResponse reply;
    std::uint64_t size = 0;
    const auto make = [&](const google::protobuf::FieldDescriptor& field) {
        return events_storage::repeatedProtobufToBufferAdapter(
            reply, field, size, 100, [](std::string_view, std::string&&) { return true; },
            [](std::string&) {});
    };
    EXPECT_THROW(make(*GetEcsLogsResponse::descriptor()->FindFieldByNumber(
                     GetEcsLogsResponse::kResponseCodeFieldNumber)),
                 std::invalid_argument);
    EXPECT_THROW(make(*GetEcsTelemetryEventsResponse::descriptor()->FindFieldByNumber(
                     GetEcsTelemetryEventsResponse::kTelemetryLogsFieldNumber)),
                 std::invalid_argument)
        << "a field of another message";
    EXPECT_THROW(events_storage::repeatedProtobufToBufferAdapter(reply, ecsLogsField(), size, 100,
                                                                 nullptr, [](std::string&) {}),
                 std::invalid_argument);
}

}  // namespace

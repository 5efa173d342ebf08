#include "ecs_management/events_storage/RepeatedProtobufToBufferAdapter.h"

#include <stdexcept>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

namespace events_storage {

IRewindableStorage::Reader repeatedProtobufToBufferAdapter(
    google::protobuf::Message& reply, std::uint64_t budget,
    std::function<bool(std::string_view key, const std::string& record)>&& add,
    std::function<void(std::string& record)>&& reduce) {
    if (!add || !reduce) {
        throw std::invalid_argument("repeatedProtobufToBufferAdapter: both callbacks must be set");
    }
    return [&reply, budget, add = std::move(add), reduce = std::move(reduce)](
               std::string_view key, std::string_view value) {
        std::string record(value);
        reduce(record);
        // Measured afresh: `add` may drop a record or append a re-serialised form of it, so a
        // running sum of record sizes would drift from what is actually sent.
        const std::uint64_t needed =
            static_cast<std::uint64_t>(reply.ByteSizeLong()) + record.size() + 4;
        if (needed >= budget) {
            return false;
        }
        return add(key, record);
    };
}

IRewindableStorage::Reader repeatedProtobufToBufferAdapter(
    const google::protobuf::Message& reply, const google::protobuf::FieldDescriptor& field,
    std::uint64_t& replySize, std::uint64_t budget,
    std::function<bool(std::string_view key, std::string&& record)>&& add,
    std::function<void(std::string& record)>&& reduce) {
    using google::protobuf::FieldDescriptor;
    if (!add || !reduce) {
        throw std::invalid_argument("repeatedProtobufToBufferAdapter: both callbacks must be set");
    }
    if (field.containing_type() != reply.GetDescriptor() || !field.is_repeated() ||
        (field.type() != FieldDescriptor::TYPE_BYTES &&
         field.type() != FieldDescriptor::TYPE_STRING)) {
        throw std::invalid_argument(
            "repeatedProtobufToBufferAdapter: " + std::string(field.full_name()) +
            " is not a repeated bytes field of the reply");
    }
    replySize = reply.ByteSizeLong();
    const std::uint64_t tagSize = google::protobuf::internal::WireFormatLite::TagSize(
        field.number(), google::protobuf::internal::WireFormatLite::TYPE_BYTES);
    return [&replySize, tagSize, budget, add = std::move(add), reduce = std::move(reduce)](
               std::string_view key, std::string_view value) {
        std::string record(value);
        reduce(record);
        if (replySize + record.size() + 4 >= budget) {
            return false;
        }
        replySize += tagSize +
                     google::protobuf::io::CodedOutputStream::VarintSize64(record.size()) +
                     record.size();
        return add(key, std::move(record));
    };
}

}  // namespace events_storage

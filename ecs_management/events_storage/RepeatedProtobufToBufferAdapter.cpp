#include "ecs_management/events_storage/RepeatedProtobufToBufferAdapter.h"

#include <stdexcept>
#include <utility>

#include <google/protobuf/message.h>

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

}  // namespace events_storage

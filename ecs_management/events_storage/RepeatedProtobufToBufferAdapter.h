#pragma once
// Fills a repeated field of an IPC reply from a store read without letting the reply outgrow
// the largest message the peer accepts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ecs_management/events_storage/IRewindableStorage.h"

namespace google::protobuf {
class Message;
}

namespace events_storage {

// `add` appends one record to the reply and says whether the read goes on; `reduce` may shrink
// or rewrite a copy of each record before it is weighed. The returned reader copies each
// record, reduces the copy and ends the read, leaving that record in the store, when the
// reply's serialised size so far plus the copy's length plus 4 (its field tag and length) is
// at least `budget`; otherwise it answers add's result. The reply is borrowed and must outlive
// the reader; both callbacks must be set (std::invalid_argument otherwise).
IRewindableStorage::Reader repeatedProtobufToBufferAdapter(
    google::protobuf::Message& reply, std::uint64_t budget,
    std::function<bool(std::string_view key, const std::string& record)>&& add,
    std::function<void(std::string& record)>&& reduce);

}  // namespace events_storage

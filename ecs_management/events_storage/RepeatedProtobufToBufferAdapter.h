#pragma once
// Fills a repeated field of an IPC reply from a store read without letting the reply outgrow
// the largest message the peer accepts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ecs_management/events_storage/IRewindableStorage.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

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

// The same for a reply whose `add` appends every record unchanged as one more entry of
// `field`, a repeated bytes or string field of the reply: the reply's size is kept in
// `replySize` (set to the reply's serialised size here, then grown by each added entry's tag,
// length and bytes) rather than measured anew per record, a walk over every entry so far:
// one reply of 3.7 MB in 200-byte records took 640 ms that way and 2.2 ms with the running
// size (BM_EcsExportReply, release build). `add` may move from the record; it must append it
// even when it answers false. `replySize` must outlive the reader.
// std::invalid_argument for a field that is not a repeated bytes or string field of the reply,
// or for a callback that is not set.
IRewindableStorage::Reader repeatedProtobufToBufferAdapter(
    const google::protobuf::Message& reply, const google::protobuf::FieldDescriptor& field,
    std::uint64_t& replySize, std::uint64_t budget,
    std::function<bool(std::string_view key, std::string&& record)>&& add,
    std::function<void(std::string& record)>&& reduce);

}  // namespace events_storage

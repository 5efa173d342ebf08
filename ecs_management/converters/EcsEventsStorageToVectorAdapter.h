#pragma once
// An events store that keeps the records it is given as parsed messages in memory, for the
// self-contained ECS converter: appends only. A record that does not parse as a `Message` is
// skipped; there is no size limit, no read (readNextBatch answers false and calls nobody),
// no diagnostics and no purge. Used by one thread at a time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ecs_management/events_storage/IRewindableStorage.h"

namespace ecs_management {

template <typename Message>
class EcsEventsStorageToVectorAdapter final : public events_storage::IRewindableStorage {
public:
    // The number of messages held.
    std::uint64_t append(const std::vector<std::string>& records) override {
        for (const auto& record : records) {
            Message message;
            if (message.ParseFromString(record)) {
                messages_.push_back(std::move(message));
            }
        }
        return messages_.size();
    }
    bool readNextBatch(std::uint64_t, const Reader&) override { return false; }
    void diagnostics() override {}
    void purgeIfOverLimit(std::uint64_t) override {}

    std::vector<Message>& messages() { return messages_; }

private:
    std::vector<Message> messages_;
};

}  // namespace ecs_management

#include "ecs_management/events_storage/IncrementalKeysComparator.h"

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

namespace events_storage {

std::optional<std::uint64_t> readSequenceNumber(std::string_view text) {
    return utils::levelDb::Codec<std::uint64_t>::decode(text);
}

int IncrementalKeysComparator::Compare(const leveldb::Slice& a, const leveldb::Slice& b) const {
    const auto left = readSequenceNumber(std::string_view(a.data(), a.size()));
    const auto right = readSequenceNumber(std::string_view(b.data(), b.size()));
    if (left && right) {
        return *left < *right ? -1 : (*left > *right ? 1 : 0);
    }
    return utils::levelDb::bytewiseComparator()->Compare(a, b);
}

const leveldb::Comparator* incrementalKeysComparator() {
    static const auto* const instance = new IncrementalKeysComparator();
    return instance;
}

}  // namespace events_storage

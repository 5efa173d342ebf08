#include "ecs_management/events_storage/IncrementalKeysComparator.h"

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

namespace events_storage {

std::optional<std::uint64_t> readSequenceNumber(std::string_view text) {
    return utils::levelDb::Codec<std::uint64_t>::decode(text);
}

namespace {

bool beginsWithDigit(const leveldb::Slice& key) {
    return !key.empty() && key[0] >= '0' && key[0] <= '9';
}

// Whether the key is the decimal text of a number as the stores write them: digits only, no
// leading zero, and short enough to fit in 64 bits whatever the digits.
bool isPlainSequenceKey(const leveldb::Slice& key) {
    if (key.size() > 19 || (key[0] == '0' && key.size() > 1)) {
        return false;
    }
    const char* const end = key.data() + key.size();
    for (const char* at = key.data(); at != end; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

int IncrementalKeysComparator::Compare(const leveldb::Slice& a, const leveldb::Slice& b) const {
    // Parsing both numbers for every comparison was a sixth of a telemetry record's
    // conversion with the store in memory, half of the comparisons against "next_key", which
    // each append rewrites (callgrind, EcsConverterConsume<ProcessEvent>). A key that does not
    // begin with a digit is no number, so the pair is in bytewise order (leveldb's own
    // comparison); two keys as the stores write them are in numeric order when the shorter
    // comes first and, at one length, bytewise.
    if (!beginsWithDigit(a) || !beginsWithDigit(b)) {
        return a.compare(b);
    }
    if (isPlainSequenceKey(a) && isPlainSequenceKey(b)) {
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
        return a.compare(b);
    }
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

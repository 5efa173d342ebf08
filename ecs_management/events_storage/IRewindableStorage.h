#pragma once
// A persistent queue of serialised records under 64-bit sequence keys, which a reader drains
// in portions: each read names the first key it still wants, and the store forgets what lies
// below it. Every operation runs under the store's own mutex, so appends from the event
// pipeline and reads from the IPC thread may overlap; callbacks run under that mutex and must
// not call back into the store.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace events_storage {

class IRewindableStorage {
public:
    // Called with the key (its decimal text) and the record, both valid during the call only;
    // false ends the read at that record, which stays in the store.
    using Reader = std::function<bool(std::string_view key, std::string_view value)>;

    virtual ~IRewindableStorage() = default;

    // Stores the records in order under the next keys. A record larger than the store's
    // maximum entry size is discarded with an Error line and takes no key. Returns the key the
    // next record will get.
    virtual std::uint64_t append(const std::vector<std::string>& records) = 0;

    // Deletes every record whose key is below `fromKey` and offers the others to `reader` in key
    // order until it answers false. False when the deletions could not be written.
    virtual bool readNextBatch(std::uint64_t fromKey, const Reader& reader) = 0;

    // Logs, at Info, the store's estimated, live and on-disk sizes, its first live key and its
    // next key.
    virtual void diagnostics() = 0;

    // Empties the store, read or not, when the live records take more than `limit` bytes. The
    // next key is kept, so a reader's position stays valid.
    virtual void purgeIfOverLimit(std::uint64_t limit) = 0;
};

}  // namespace events_storage

#pragma once
// The key order of the event stores: records sit under the decimal text of their sequence
// number, so "10" must follow "9", which bytewise order would put first. Keys that are not
// numbers ("next_key") keep leveldb's bytewise order against everything else, which puts
// "next_key" after every number since 'n' follows the digits.
//
// leveldb records the comparator's name in the database and refuses to open a store with a
// comparator of another name, so the name is part of the on-disk format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <leveldb/comparator.h>

namespace events_storage {

// A key or "next_key" value as a sequence number: the digits it begins with ("007" is 7),
// nothing when it does not begin with a digit or does not fit in 64 bits.
std::optional<std::uint64_t> readSequenceNumber(std::string_view text);

class IncrementalKeysComparator final : public leveldb::Comparator {
public:
    int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override;
    const char* Name() const override { return "IncrementalKeysComparator"; }
    // Shortened keys would have to keep the numeric order; unchanged keys always do.
    void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
};

// The one instance that every store, repair and dump opens its database with. It is never
// destroyed: a database closed during static destruction may still compare keys.
const leveldb::Comparator* incrementalKeysComparator();

}  // namespace events_storage

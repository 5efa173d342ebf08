#pragma once
// Shared by the key-value store tests: a comparator that orders decimal keys by their
// value, as the event stores do.

#include <cstdint>
#include <string>

#include <leveldb/comparator.h>
#include <leveldb/slice.h>

namespace test_support {

class NumericComparator final : public leveldb::Comparator {
public:
    int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
        const std::uint64_t x = std::stoull(a.ToString());
        const std::uint64_t y = std::stoull(b.ToString());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const char* Name() const override { return "test.NumericComparator"; }
    void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
};

}  // namespace test_support

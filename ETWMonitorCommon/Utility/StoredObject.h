#pragma once
// A text held in an interned-value table (boost::flyweight<StoredObject<...>>)
// whose heap bytes are counted under Tag while it is stored, so that identical
// command lines or script contents are kept once and show in the memory report.
//
// A string short enough to live inside the string object counts 0 bytes; any
// other counts its capacity (terminator excluded) times the character size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/container_hash/hash.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

namespace hvalloc::track {

template <typename T, typename Tag>
class StoredObject {
public:
    explicit StoredObject(const T& value) : value_(value), counted_(heapBytes(value_)) {
        TaggedAllocationCounter<Tag>::onAllocation(counted_);
    }
    explicit StoredObject(T&& value) : value_(std::move(value)), counted_(heapBytes(value_)) {
        TaggedAllocationCounter<Tag>::onAllocation(counted_);
    }
    StoredObject(const StoredObject& other) : StoredObject(other.value_) {}
    // The heap buffer changes hands with the text, and so does its count.
    StoredObject(StoredObject&& other) noexcept
        : value_(std::move(other.value_)), counted_(std::exchange(other.counted_, 0)) {}
    StoredObject& operator=(const StoredObject&) = delete;
    StoredObject& operator=(StoredObject&&) = delete;
    ~StoredObject() { TaggedAllocationCounter<Tag>::onDeallocation(counted_); }

    const T& get() const noexcept { return value_; }

    friend bool operator==(const StoredObject& a, const StoredObject& b) {
        return a.value_ == b.value_;
    }
    friend bool operator<(const StoredObject& a, const StoredObject& b) {
        return a.value_ < b.value_;
    }
    friend std::size_t hash_value(const StoredObject& o) { return boost::hash<T>()(o.value_); }

private:
    template <typename C, typename Traits, typename Alloc>
    static std::size_t heapBytes(const std::basic_string<C, Traits, Alloc>& s) noexcept {
        const auto object = reinterpret_cast<std::uintptr_t>(&s);
        const auto data = reinterpret_cast<std::uintptr_t>(s.data());
        const bool inside = data >= object && data < object + sizeof(s);
        return inside ? 0 : s.capacity() * sizeof(C);
    }

    T value_;
    std::size_t counted_;
};

}  // namespace hvalloc::track

#pragma once
// The growable array of the legacy base library. `CArray<T, ARG>` keeps its elements in one
// block from new[]; `ARG` is the type in which Add takes an element. New elements start
// value-initialised (zero, or null for pointers). The array owns only its block: the string
// instances hold borrowed texts (`CArray<char const*, char const* const&>`) or texts whose
// owner frees them one by one before the array goes (`CArray<char*, char* const&>`).
// Elements may also be objects that move on assignment from a non-const reference (buffers):
// growing moves them into the new block, and elements past a shrunken count are emptied.
//
// Growth rule of SetSize: a growth step other than -1 replaces the stored one; size 0 frees
// the block; the first block holds exactly the new size; a size within the capacity only
// moves the count; past it the capacity grows to the larger of the new size and capacity +
// step, where step 0 means the old count / 8 kept within 4 to 1024.
//
// Nothing throws: when memory runs out SetSize answers false and the array stays as it was.
// Nothing is synchronised: the array belongs to whoever holds it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

template <typename T, typename ARG = const T&>
class CArray {
public:
    CArray() = default;
    CArray(const CArray&) = delete;
    CArray& operator=(const CArray&) = delete;
    virtual ~CArray() { delete[] data_; }

    // Sets the count; `growBy` -1 keeps the stored step. False for a negative count or when
    // memory runs out.
    bool SetSize(std::int64_t count, std::int64_t growBy = -1) noexcept;
    // Appends one element: its index, or -1 when memory runs out.
    std::int64_t Add(ARG value) noexcept;
    void RemoveAll() noexcept { SetSize(0); }

    std::int64_t GetSize() const noexcept { return count_; }
    std::int64_t GetCapacity() const noexcept { return capacity_; }
    // Null while nothing is allocated. Indexes are not checked.
    T* GetData() noexcept { return data_; }
    const T* GetData() const noexcept { return data_; }
    T& operator[](std::int64_t index) noexcept { return data_[index]; }
    const T& operator[](std::int64_t index) const noexcept { return data_[index]; }

private:
    T* data_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t growBy_ = 0;
};

template <typename T, typename ARG>
bool CArray<T, ARG>::SetSize(std::int64_t count, std::int64_t growBy) noexcept {
    if (count < 0) {
        return false;
    }
    if (growBy != -1) {
        growBy_ = growBy;
    }
    if (count == 0) {
        delete[] data_;
        data_ = nullptr;
        count_ = 0;
        capacity_ = 0;
        return true;
    }
    if (data_ == nullptr) {
        data_ = new (std::nothrow) T[static_cast<std::size_t>(count)]();
        if (data_ == nullptr) {
            return false;
        }
        count_ = count;
        capacity_ = count;
        return true;
    }
    if (count <= capacity_) {
        // Elements left behind by a shrink are emptied now, and so are those a regrowth
        // brings back: both are assigned from an empty element, which also suits element
        // types that move on assignment (buffers).
        for (std::int64_t i = std::min(count_, count); i < std::max(count_, count); ++i) {
            T empty{};
            data_[i] = empty;
        }
        count_ = count;
        return true;
    }
    const std::int64_t step =
        growBy_ != 0 ? growBy_ : std::clamp<std::int64_t>(count_ / 8, 4, 1024);
    const std::int64_t capacity = std::max(count, capacity_ + step);
    T* grown = new (std::nothrow) T[static_cast<std::size_t>(capacity)]();
    if (grown == nullptr) {
        return false;
    }
    std::copy(data_, data_ + count_, grown);
    delete[] data_;
    data_ = grown;
    count_ = count;
    capacity_ = capacity;
    return true;
}

template <typename T, typename ARG>
std::int64_t CArray<T, ARG>::Add(ARG value) noexcept {
    // The value may be an element of this array, which growing moves.
    T copy = value;
    const std::int64_t index = count_;
    if (!SetSize(index + 1)) {
        return -1;
    }
    data_[index] = copy;
    return index;
}

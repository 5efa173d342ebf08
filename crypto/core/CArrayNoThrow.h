#pragma once
// The growable array of the cryptography library, and its one growth rule.
//
// `CArrayNoThrow<T, ARG>` never throws: resizing answers false when memory runs out and then
// leaves the array as it was. Its buffer comes from the C heap and grows by `realloc`, so
// elements move by their bytes: an element type must say that it allows this
// (`IsBytewiseMovable`). New elements start zero-filled and, for class types,
// default-constructed; elements removed by shrinking are destroyed. `ARG` is the type in
// which `add` takes an element (a reference to a constant element).
//
// Growth rule of `setSize` (every array of the library follows it): a growth step given to
// the call replaces the stored one; size 0 frees the buffer; the first buffer holds
// max(new size, step) elements; a size within the capacity only moves the size; past it the
// capacity grows to max(new size, capacity + step), where step 0 means size / 8 clamped to
// 4..1024. Sizes, capacities and steps are signed 64-bit counts of elements.
//
// Nothing is synchronised: the array belongs to whoever holds it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>

// Whether an object of T may be moved to another address by copying its bytes and forgetting
// the old place (nothing points into it, and no member knows its own address). True for
// trivially copyable types; class types of the library that qualify specialise it beside
// their definition.
template <typename T>
struct IsBytewiseMovable : std::is_trivially_copyable<T> {};

template <typename T, typename ARG = const T&>
class CArrayNoThrow {
public:
    CArrayNoThrow() noexcept = default;
    CArrayNoThrow(const CArrayNoThrow&) = delete;
    CArrayNoThrow& operator=(const CArrayNoThrow&) = delete;
    virtual ~CArrayNoThrow() { release(); }

    // The only resize operation; `growBy` -1 keeps the stored growth step. False (and the
    // array unchanged, apart from the stored step) for a negative size or when memory runs
    // out.
    bool setSize(int64_t newSize, int64_t growBy = -1) noexcept;

    // Grows the array by one element and copies `value` into it. `value` may be an element
    // of this array.
    bool add(ARG value) noexcept;

    int64_t size() const noexcept { return size_; }
    int64_t capacity() const noexcept { return capacity_; }
    int64_t growBy() const noexcept { return growBy_; }
    bool isEmpty() const noexcept { return size_ == 0; }

    // Null while nothing is allocated. Indexes are not checked.
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](int64_t index) noexcept { return data_[index]; }
    const T& operator[](int64_t index) const noexcept { return data_[index]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // Copies `count` elements of `source` from `sourceIndex` to `target` at `targetIndex`,
    // growing the target when the copy runs past its end. Count 0 succeeds at once; fails
    // when the source range runs past the source's end or `targetIndex` is not within the
    // target (a copy may extend the target, not start beyond it). Source and target may be
    // the same array.
    static bool copyRange(const CArrayNoThrow& source, int64_t sourceIndex, CArrayNoThrow& target,
                          int64_t targetIndex,
                          int64_t count) noexcept requires std::is_trivially_copyable_v<T>;

private:
    static constexpr int64_t kMaxElements = PTRDIFF_MAX / static_cast<int64_t>(sizeof(T));

    void construct(int64_t from, int64_t to) noexcept;
    void destroy(int64_t from, int64_t to) noexcept;
    void release() noexcept;

    T* data_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
    int64_t growBy_ = 0;
};

template <typename T, typename ARG>
bool CArrayNoThrow<T, ARG>::setSize(int64_t newSize, int64_t growBy) noexcept {
    static_assert(
        IsBytewiseMovable<T>::value,
        "CArrayNoThrow moves its elements by their bytes; the element type must allow it");
    if (newSize < 0) {
        return false;
    }
    if (growBy != -1) {
        growBy_ = growBy;
    }
    if (newSize == 0) {
        release();
        return true;
    }
    if (newSize > kMaxElements) {
        return false;
    }
    if (data_ == nullptr) {
        const int64_t count = std::max(newSize, growBy_);
        if (count > kMaxElements) {
            return false;
        }
        void* buffer = std::malloc(static_cast<size_t>(count) * sizeof(T));
        if (buffer == nullptr) {
            return false;
        }
        data_ = static_cast<T*>(buffer);
        capacity_ = count;
        construct(0, newSize);
        size_ = newSize;
        return true;
    }
    if (newSize <= capacity_) {
        if (newSize > size_) {
            construct(size_, newSize);
        } else {
            destroy(newSize, size_);
        }
        size_ = newSize;
        return true;
    }
    const int64_t step = growBy_ != 0 ? growBy_ : std::clamp<int64_t>(size_ / 8, 4, 1024);
    // A step too large to add fails like the allocation it would ask for.
    if (step > kMaxElements - capacity_) {
        return false;
    }
    const int64_t newCapacity = std::max(newSize, capacity_ + step);
    void* buffer =
        std::realloc(static_cast<void*>(data_), static_cast<size_t>(newCapacity) * sizeof(T));
    if (buffer == nullptr) {
        return false;
    }
    data_ = static_cast<T*>(buffer);
    capacity_ = newCapacity;
    construct(size_, newSize);
    size_ = newSize;
    return true;
}

template <typename T, typename ARG>
bool CArrayNoThrow<T, ARG>::add(ARG value) noexcept {
    // Growing may move the buffer from under an argument that is one of our own elements.
    const auto* address = std::addressof(value);
    const bool own = data_ != nullptr && std::less_equal<const void*>()(data_, address) &&
                     std::less<const void*>()(address, data_ + size_);
    const int64_t ownIndex = own ? static_cast<const T*>(address) - data_ : 0;
    if (!setSize(size_ + 1)) {
        return false;
    }
    if (own) {
        data_[size_ - 1] = data_[ownIndex];
    } else {
        data_[size_ - 1] = value;
    }
    return true;
}

template <typename T, typename ARG>
bool CArrayNoThrow<T, ARG>::copyRange(
    const CArrayNoThrow& source, int64_t sourceIndex, CArrayNoThrow& target, int64_t targetIndex,
    int64_t count) noexcept requires std::is_trivially_copyable_v<T> {
    if (count == 0) {
        return true;
    }
    if (count < 0 || sourceIndex < 0 || targetIndex < 0 || sourceIndex > source.size_ - count ||
        targetIndex >= target.size_) {
        return false;
    }
    if (count > target.size_ - targetIndex && !target.setSize(targetIndex + count)) {
        return false;
    }
    // Read the source's buffer only now: it is the target's when both are one array.
    std::memmove(target.data_ + targetIndex, source.data_ + sourceIndex,
                 static_cast<size_t>(count) * sizeof(T));
    return true;
}

template <typename T, typename ARG>
void CArrayNoThrow<T, ARG>::construct(int64_t from, int64_t to) noexcept {
    std::memset(static_cast<void*>(data_ + from), 0, static_cast<size_t>(to - from) * sizeof(T));
    if constexpr (!std::is_trivially_default_constructible_v<T>) {
        for (int64_t i = from; i < to; ++i) {
            new (static_cast<void*>(data_ + i)) T();
        }
    }
}

template <typename T, typename ARG>
void CArrayNoThrow<T, ARG>::destroy(int64_t from, int64_t to) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (int64_t i = from; i < to; ++i) {
            data_[i].~T();
        }
    }
}

template <typename T, typename ARG>
void CArrayNoThrow<T, ARG>::release() noexcept {
    destroy(0, size_);
    std::free(static_cast<void*>(data_));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

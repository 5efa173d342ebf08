#pragma once
// The texts and lists that cross the module boundary: records shared with the update engine,
// the ini and XML stores and loaded module code hold these instead of the standard library's
// containers, whose layout differs between builds.
//
// Every container carries a pointer to the allocator record that owns its block; all of this
// process's containers use nstd::module_allocator<void>::m_allocator, so a block allocated on
// one side of the boundary can be grown or freed on the other. The allocator's functions use
// the Microsoft x64 calling convention, as every call across the boundary does.
//
// The containers never throw: an operation that cannot get memory (or would pass the maximum
// size) answers false and leaves the container as it was. They are packed to 4 bytes because
// the records that embed them are; their field layout is fixed (see the static_asserts).
//
// Not synchronised: one thread uses a container at a time. The allocator record may be used
// from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nstd {

// The allocator's functions as module code calls them.
using allocate_function = void*(__attribute__((ms_abi)) *)(std::uint64_t size);
using deallocate_function = void(__attribute__((ms_abi)) *)(void* block);

// A block of at least `size` bytes, or null when memory is short.
__attribute__((ms_abi)) inline void* allocate_impl(std::uint64_t size) {
    return ::operator new(static_cast<std::size_t>(size), std::nothrow);
}

// Frees a block of allocate_impl; null is allowed.
__attribute__((ms_abi)) inline void deallocate_impl(void* block) {
    ::operator delete(block);
}

template <typename T>
struct module_allocator;

// The record module code sees: a reserved word, then the two functions.
template <>
struct module_allocator<void> {
    std::uint64_t reserved;
    allocate_function allocate;
    deallocate_function deallocate;

    // The process's one allocator, never destroyed.
    static const module_allocator m_allocator;
};

inline constexpr module_allocator<void> module_allocator<void>::m_allocator{0, &allocate_impl,
                                                                            &deallocate_impl};

using allocator_record = module_allocator<void>;

#pragma pack(push, 4)

// Text of `Ch` (char for UTF-8, char16_t for UTF-16), always followed by a zero character.
// Up to 16 bytes' worth of characters (terminator included) are kept inline.
template <typename Ch>
class basic_string {
public:
    using size_type = std::uint64_t;
    static constexpr size_type inline_capacity = 16 / sizeof(Ch) - 1;
    static constexpr size_type max_size =
        static_cast<size_type>(std::numeric_limits<std::int64_t>::max()) / sizeof(Ch);

    basic_string() noexcept : basic_string(&allocator_record::m_allocator) {}
    explicit basic_string(const allocator_record* allocator) noexcept : allocator_(allocator) {
        storage_.local[0] = Ch{};
    }
    // The wide text converted (to UTF-8 for char, to UTF-16 for char16_t); empty when memory
    // runs short. A wide value that is no Unicode scalar becomes U+FFFD.
    explicit basic_string(std::wstring_view text) noexcept : basic_string() {
        if (!append_wide(text)) {
            clear();
        }
    }
    basic_string(basic_string&& other) noexcept : allocator_(other.allocator_) { take(other); }
    basic_string& operator=(basic_string&& other) noexcept {
        if (this != &other) {
            release();
            allocator_ = other.allocator_;
            take(other);
        }
        return *this;
    }
    // A copy may fail for memory; copy with insert where that is wanted.
    basic_string(const basic_string&) = delete;
    basic_string& operator=(const basic_string&) = delete;
    ~basic_string() { release(); }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool is_inline() const noexcept { return capacity_ <= inline_capacity; }
    const allocator_record* allocator() const noexcept { return allocator_; }
    Ch* data() noexcept { return is_inline() ? storage_.local : storage_.heap; }
    const Ch* data() const noexcept { return is_inline() ? storage_.local : storage_.heap; }
    const Ch* c_str() const noexcept { return data(); }
    Ch* begin() noexcept { return data(); }
    Ch* end() noexcept { return data() + size_; }
    const Ch* begin() const noexcept { return data(); }
    const Ch* end() const noexcept { return data() + size_; }
    std::basic_string_view<Ch> view() const noexcept { return {data(), size_}; }

    // Empties the text and keeps its block.
    void clear() noexcept {
        size_ = 0;
        data()[0] = Ch{};
    }

    // Inserts [first, last) before `position` (a pointer into this text, end() included). The
    // range may lie inside this text. False, with the text unchanged, when memory is short or
    // the text would pass max_size.
    bool insert(const Ch* position, const Ch* first, const Ch* last) noexcept {
        const size_type at = static_cast<size_type>(position - data());
        const size_type count = static_cast<size_type>(last - first);
        if (count > max_size - size_) {
            return false;
        }
        const size_type newSize = size_ + count;
        if (newSize > capacity_) {
            constexpr size_type lowBits = inline_capacity;
            size_type newCapacity = std::max(newSize | lowBits, capacity_ + capacity_ / 2);
            newCapacity = std::min(newCapacity, max_size);
            auto* block = static_cast<Ch*>(allocator_->allocate((newCapacity + 1) * sizeof(Ch)));
            if (block == nullptr) {
                return false;
            }
            Ch* old = data();
            copy(block, old, at);
            copy(block + at, first, count);
            copy(block + at + count, old + at, size_ - at);
            if (!is_inline()) {
                allocator_->deallocate(old);
            }
            storage_.heap = block;
            capacity_ = newCapacity;
        } else {
            Ch* text = data();
            // Behind the end first, then rotated into place: correct also when the range is
            // part of this text, which the copy does not overwrite.
            copy(text + size_, first, count);
            std::rotate(text + at, text + size_, text + newSize);
        }
        size_ = newSize;
        data()[size_] = Ch{};
        return true;
    }

    bool append(const Ch* first, const Ch* last) noexcept { return insert(end(), first, last); }
    bool append(std::basic_string_view<Ch> text) noexcept {
        return append(text.data(), text.data() + text.size());
    }

private:
    static void copy(Ch* to, const Ch* from, size_type count) noexcept {
        if (count != 0) {
            std::memmove(to, from, count * sizeof(Ch));
        }
    }

    bool append_wide(std::wstring_view text) noexcept {
        for (const wchar_t unit : text) {
            auto code = static_cast<std::uint32_t>(unit);
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                code = 0xFFFD;
            }
            Ch encoded[4];
            size_type length = 0;
            if constexpr (sizeof(Ch) == 1) {
                if (code < 0x80) {
                    encoded[length++] = static_cast<Ch>(code);
                } else if (code < 0x800) {
                    encoded[length++] = static_cast<Ch>(0xC0 | code >> 6);
                    encoded[length++] = static_cast<Ch>(0x80 | (code & 0x3F));
                } else if (code < 0x10000) {
                    encoded[length++] = static_cast<Ch>(0xE0 | code >> 12);
                    encoded[length++] = static_cast<Ch>(0x80 | (code >> 6 & 0x3F));
                    encoded[length++] = static_cast<Ch>(0x80 | (code & 0x3F));
                } else {
                    encoded[length++] = static_cast<Ch>(0xF0 | code >> 18);
                    encoded[length++] = static_cast<Ch>(0x80 | (code >> 12 & 0x3F));
                    encoded[length++] = static_cast<Ch>(0x80 | (code >> 6 & 0x3F));
                    encoded[length++] = static_cast<Ch>(0x80 | (code & 0x3F));
                }
            } else {
                static_assert(sizeof(Ch) == 2, "UTF-8 or UTF-16 text");
                if (code < 0x10000) {
                    encoded[length++] = static_cast<Ch>(code);
                } else {
                    encoded[length++] = static_cast<Ch>(0xD800 | (code - 0x10000) >> 10);
                    encoded[length++] = static_cast<Ch>(0xDC00 | (code & 0x3FF));
                }
            }
            if (!append(encoded, encoded + length)) {
                return false;
            }
        }
        return true;
    }

    // Takes the other's text and block (the allocator is already set) and leaves it empty.
    void take(basic_string& other) noexcept {
        size_ = other.size_;
        capacity_ = other.capacity_;
        std::memcpy(storage_.local, other.storage_.local, sizeof(Storage));
        other.size_ = 0;
        other.capacity_ = inline_capacity;
        other.storage_.local[0] = Ch{};
    }

    void release() noexcept {
        if (!is_inline()) {
            allocator_->deallocate(storage_.heap);
        }
        size_ = 0;
        capacity_ = inline_capacity;
        storage_.local[0] = Ch{};
    }

    union Storage {
        Ch local[16 / sizeof(Ch)];
        Ch* heap;
    } storage_;
    size_type size_ = 0;
    size_type capacity_ = inline_capacity;
    const allocator_record* allocator_;
};

using string = basic_string<char>;
using u16string = basic_string<char16_t>;

// A list of T in one block of the allocator. Elements are moved, never copied, when the block
// grows.
template <typename T>
class vector {
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements move without failing");

public:
    using size_type = std::uint64_t;
    static constexpr size_type max_size =
        static_cast<size_type>(std::numeric_limits<std::int64_t>::max()) / sizeof(T);

    vector() noexcept : vector(&allocator_record::m_allocator) {}
    explicit vector(const allocator_record* allocator) noexcept : allocator_(allocator) {}
    vector(vector&& other) noexcept : allocator_(other.allocator_) { take(other); }
    vector& operator=(vector&& other) noexcept {
        if (this != &other) {
            release();
            allocator_ = other.allocator_;
            take(other);
        }
        return *this;
    }
    vector(const vector&) = delete;
    vector& operator=(const vector&) = delete;
    ~vector() { release(); }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    const allocator_record* allocator() const noexcept { return allocator_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_type index) noexcept { return data_[index]; }
    const T& operator[](size_type index) const noexcept { return data_[index]; }

    // False, with the list unchanged, when memory is short or the list is full.
    bool push_back(T&& element) noexcept { return emplace(std::move(element)); }
    template <typename U = T, typename = std::enable_if_t<std::is_nothrow_copy_constructible_v<U>>>
    bool push_back(const T& element) noexcept {
        return emplace(element);
    }

    // Removes the element at `index` (nothing when out of range), keeping the order of the
    // rest; the block is kept.
    void erase(size_type index) noexcept {
        if (index >= size_) {
            return;
        }
        for (size_type at = index; at + 1 < size_; ++at) {
            data_[at] = std::move(data_[at + 1]);
        }
        --size_;
        data_[size_].~T();
    }

private:
    template <typename Element>
    bool emplace(Element&& element) noexcept {
        if (size_ < capacity_) {
            ::new (static_cast<void*>(data_ + size_)) T(std::forward<Element>(element));
            ++size_;
            return true;
        }
        if (size_ == max_size) {
            return false;
        }
        const size_type newCapacity =
            std::min(std::max(size_ + 1, capacity_ + capacity_ / 2), max_size);
        auto* block = static_cast<T*>(allocator_->allocate(newCapacity * sizeof(T)));
        if (block == nullptr) {
            return false;
        }
        // The new element first: it may be one of the old ones.
        ::new (static_cast<void*>(block + size_)) T(std::forward<Element>(element));
        for (size_type index = 0; index < size_; ++index) {
            ::new (static_cast<void*>(block + index)) T(std::move(data_[index]));
            data_[index].~T();
        }
        allocator_->deallocate(data_);
        data_ = block;
        capacity_ = newCapacity;
        ++size_;
        return true;
    }

    // Fields are copied by value: the class is packed, and a reference to a field may be
    // misaligned.
    void take(vector& other) noexcept {
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }

    void release() noexcept {
        for (size_type index = 0; index < size_; ++index) {
            data_[index].~T();
        }
        allocator_->deallocate(data_);
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
    const allocator_record* allocator_;
};

#pragma pack(pop)

static_assert(sizeof(allocator_record) == 24);
static_assert(offsetof(allocator_record, allocate) == 8);
static_assert(offsetof(allocator_record, deallocate) == 16);
static_assert(sizeof(basic_string<char>) == 40 && alignof(basic_string<char>) == 4);
static_assert(sizeof(basic_string<char16_t>) == 40);
static_assert(sizeof(vector<std::uint32_t>) == 32 && alignof(vector<std::uint32_t>) == 4);

}  // namespace nstd

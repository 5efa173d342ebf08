#pragma once
// The byte layout of a norvjson document, shared by the parser that writes it and the values
// that read it. Documents are also handed in from outside (value::from_buffer), so the layout
// is a format: little-endian fields, unaligned, offsets from the start of the buffer.
//
//   header: u16 version (4), u16 text width (0 narrow, 1 wide), u32 root node offset
//   node:   one kind byte (node_type_enum), then its payload
//
// DocumentReader is the one place that decides whether a node may be read: every offset,
// length and count is checked against the buffer before anything behind it is touched, so a
// truncated or lying buffer reads as undefined instead of reading past its end.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "libwardhook/tutils/CBuffer.h"

namespace norvjson {

static_assert(std::endian::native == std::endian::little,
              "documents store little-endian fields and are read in place");

enum node_type_enum : std::uint8_t {
    node_bool = 0,
    node_int = 1,
    node_double = 2,
    node_string = 3,
    node_array = 4,
    node_object = 5,
    node_null = 6,
    node_undefined = 7,
    node_uint = 8,
    node_mark = 255,
};

inline constexpr std::uint16_t kDocumentVersion = 4;
inline constexpr std::uint32_t kDocumentHeaderSize = 8;
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxDocumentSize = 0xFFFFFFFEu;
// Objects with more members than this carry a member index sorted by key.
inline constexpr std::uint32_t kIndexedMemberCount = 32;
inline constexpr std::uint32_t kMarkDistance = 10000;

// Rewrites a string value's text in place and answers its new length in characters:
// (text, length, start of the document data, offset of the string node).
template <typename Char>
using StringCompressFunc = std::function<std::uint32_t(Char* text, std::uint32_t length,
                                                       unsigned char* data, std::uint32_t node)>;

// Compares exactly n characters as integers, narrow characters as signed bytes; the
// difference of the first pair that differs, or 0.
template <typename A, typename B>
int stringncmp(const A* a, const B* b, std::size_t n) {
    const auto unit = [](auto c) -> std::int32_t {
        if constexpr (sizeof(c) == 1) {
            return static_cast<signed char>(c);
        } else {
            return static_cast<std::int32_t>(c);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t d = unit(a[i]) - unit(b[i]);
        if (d != 0) {
            return d;
        }
    }
    return 0;
}

inline std::uint32_t load_u32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline std::uint16_t load_u16(const unsigned char* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline void store_u32(unsigned char* at, std::uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}

// Width in bytes of one member index entry of an object with `count` members.
inline unsigned index_entry_width(std::uint32_t count) {
    return count <= 256 ? 1 : (count <= 65536 ? 2 : 4);
}

// The CBuffer a parse writes into: it needs to patch fields in place and to cut the
// document back, which CBuffer's public surface does not offer.
class DocumentBuffer : public CBuffer {
public:
    using CBuffer::CBuffer;
    unsigned char* data() { return position_; }
    void truncate(std::uint64_t length) {
        if (length < length_) {
            length_ = length;
        }
    }
};

// Checked reads of one document. Children are stored before their container, and every
// accessor insists on it, so no walk over an outside document can loop.
class DocumentReader {
public:
    DocumentReader(const unsigned char* data, std::uint64_t size, bool wide)
        : data_(data), size_(size), charSize_(wide ? 4 : 1) {}

    // The kind of a node that fits the buffer whole, or node_undefined.
    int kind(std::uint32_t offset) const {
        if (offset == kNoNode || offset < kDocumentHeaderSize || offset >= size_) {
            return node_undefined;
        }
        const int type = data_[offset];
        const std::uint64_t room = size_ - offset - 1;
        switch (type) {
            case node_bool:
                return room >= 1 ? type : node_undefined;
            case node_int:
            case node_double:
            case node_uint:
                return room >= 8 ? type : node_undefined;
            case node_string:
                return stringFits(offset, room) ? type : node_undefined;
            case node_array:
                return room >= 4 && room - 4 >= std::uint64_t{count(offset)} * 4 ? type
                                                                                 : node_undefined;
            case node_object: {
                if (room < 4) {
                    return node_undefined;
                }
                const std::uint64_t members = count(offset);
                const std::uint64_t index =
                    members > kIndexedMemberCount ? members * index_entry_width(count(offset)) : 0;
                return room - 4 >= members * 8 + index ? type : node_undefined;
            }
            default:
                return type;
        }
    }

    std::uint32_t count(std::uint32_t offset) const { return load_u32(data_ + offset + 1); }
    const unsigned char* payload(std::uint32_t offset) const { return data_ + offset + 1; }
    const unsigned char* text(std::uint32_t offset) const { return data_ + offset + 5; }

    // Element `i` of an array node already checked by kind(), or kNoNode.
    std::uint32_t element(std::uint32_t array, std::uint32_t i) const {
        return child(array, load_u32(data_ + array + 5 + std::uint64_t{i} * 4));
    }
    std::uint32_t member_key(std::uint32_t object, std::uint32_t i) const {
        return child(object, load_u32(data_ + object + 5 + std::uint64_t{i} * 8));
    }
    std::uint32_t member_value(std::uint32_t object, std::uint32_t i) const {
        return child(object, load_u32(data_ + object + 9 + std::uint64_t{i} * 8));
    }
    // Entry `i` of the member index of an object with more than kIndexedMemberCount
    // members; a position outside the object gives kNoNode.
    std::uint32_t index_entry(std::uint32_t object, std::uint32_t i) const {
        const std::uint32_t members = count(object);
        const unsigned width = index_entry_width(members);
        const unsigned char* at =
            data_ + object + 5 + std::uint64_t{members} * 8 + std::uint64_t{i} * width;
        const std::uint32_t position =
            width == 1 ? *at : (width == 2 ? load_u16(at) : load_u32(at));
        return position < members ? position : kNoNode;
    }
    bool is_string(std::uint32_t offset) const { return kind(offset) == node_string; }

    unsigned char_size() const { return charSize_; }

private:
    std::uint32_t child(std::uint32_t container, std::uint32_t offset) const {
        return offset < container ? offset : kNoNode;
    }
    bool stringFits(std::uint32_t offset, std::uint64_t room) const {
        if (room < 4) {
            return false;
        }
        const std::uint64_t bytes = (std::uint64_t{count(offset)} + 1) * charSize_;
        if (room - 4 < bytes) {
            return false;
        }
        const unsigned char* terminator = data_ + offset + 5 + bytes - charSize_;
        if (charSize_ == 4) {
            // Wide text is handed out as wchar_t pointers into the document.
            if (reinterpret_cast<std::uintptr_t>(data_ + offset + 5) % alignof(wchar_t) != 0) {
                return false;
            }
            return load_u32(terminator) == 0;
        }
        return *terminator == 0;
    }

    const unsigned char* data_;
    std::uint64_t size_;
    unsigned charSize_;
};

}  // namespace norvjson

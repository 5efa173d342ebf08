#pragma once
// norvjson::parser turns JSON text into a document (Document.h) in one forward pass,
// appending every node to one growing DocumentBuffer. Callers use value::from_string,
// which writes the header, runs the parser and wraps the result.
//
// Grammar as this library has always read it, which stored documents and their writers
// rely on:
// - whitespace is space, tab, line feed and carriage return; no comments;
// - the end of a literal is not checked ("truex" reads as true, the x left over), and the
//   text after the root value is never looked at;
// - numbers may carry leading zeros; a leading '+' or '.' is not a value; integers up to
//   2^63-1 (and down to -2^63) are signed, up to 2^64-1 unsigned, everything else goes
//   through strtod in the C locale and fails when out of range;
// - strings keep raw control characters and bytes above 0x7F as they are; \u takes one to
//   four hexadecimal digits and skips whitespace before each; \u0000 stores a zero
//   character; an escaped UTF-16 surrogate pair becomes one code point (a lone half stays
//   a unit of its own);
// - duplicate keys are all kept;
// - each array or object uses one unit of the depth budget, the outermost included.
//
// Failures answer kNoNode and leave partial nodes behind; the caller drops the buffer.
// Only allocation failures inside the deduplication set or member vectors throw.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "legacy/norvjson/Document.h"

namespace norvjson {

struct cacheitem {
    std::uint32_t offset;
    std::uint32_t size;
};

// Orders nodes by size, then by their bytes, so that identical subtrees meet.
struct cachecmp {
    const DocumentBuffer* buffer;
    bool operator()(const cacheitem& a, const cacheitem& b) const {
        if (a.size != b.size) {
            return a.size < b.size;
        }
        const unsigned char* data = buffer->GetData();
        return std::memcmp(data + a.offset, data + b.offset, a.size) < 0;
    }
};

template <typename Char>
class parser {
public:
    // Flag bit 0: nodes identical to an earlier one share its storage.
    static constexpr std::uint32_t kDeduplicate = 1;

    // The buffer already holds the document header.
    parser(const Char* text, std::size_t length, DocumentBuffer& buffer, std::uint32_t flags,
           StringCompressFunc<Char> compress = {});

    // The root node's offset, or kNoNode.
    std::uint32_t parse(unsigned budget);

    std::uint32_t parse_value_impl(unsigned budget);
    std::uint32_t parse_value(unsigned budget);
    std::uint32_t cached(std::uint32_t node);
    std::uint32_t parse_object(unsigned budget);
    std::uint32_t parse_array(unsigned budget);
    std::uint32_t parse_string(bool isKey);
    // Reads a quoted string's text behind an already appended string head; its length in
    // characters or kNoNode.
    std::uint32_t read_string();
    std::uint32_t parse_number();
    std::uint32_t parse_bool();
    std::uint32_t parse_null();
    bool readCodepoint(std::uint32_t& out);

    std::uint32_t add_number(node_type_enum kind, const void* value, std::size_t size,
                             std::size_t consumed);
    std::uint32_t add_null(std::size_t consumed);
    bool add_mark();
    const unsigned char* get_at(std::uint32_t offset) const;

    Char lookahead_char(Char expected);
    Char get_char(Char expected);
    Char get_literal_char();

private:
    void skip_whitespace();
    std::uint32_t append(const void* bytes, std::size_t count);
    // Appends the array or object node whose child offsets lie on the stack from `base`,
    // and takes them off it.
    std::uint32_t append_container(node_type_enum kind, std::size_t base);
    // Wide padding, then a string node's head with length 0.
    std::uint32_t string_head();
    // The characters appended for one code point, 0 on failure.
    std::size_t append_codepoint(std::uint32_t codePoint);
    std::uint32_t finish_number(bool negative, const char* run, std::size_t runLength);

    const Char* pos_;
    std::size_t left_;
    DocumentBuffer& buffer_;
    std::uint32_t flags_;
    std::uint32_t lastMark_ = 0;
    StringCompressFunc<Char> compress_;
    std::unique_ptr<std::set<cacheitem, cachecmp>> cache_;
    // Child offsets of the containers being parsed, innermost last: one stack for all
    // levels spares two allocations per container.
    std::vector<std::uint32_t> children_;
};

extern template class parser<char>;
extern template class parser<wchar_t>;

}  // namespace norvjson

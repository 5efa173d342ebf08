#pragma once
// norvjson::value: a read-only handle on one node of a parsed document (Document.h), or an
// immediate number or string. Values taken from a document share it: the document lives
// until the last value, iterator or string that came from it is gone. Documents never
// change after parsing, and their ownership counts are atomic, so values may be copied to
// and read from several threads; the lazy width conversion of a string value is the one
// write (see String.h).
//
// Accessors never fail: a wrong kind, a missing member or an index out of range gives the
// caller's default or an undefined value. A node that does not fit its buffer whole (a
// document handed in through from_buffer may lie) reads as undefined.
//
// Number kinds follow the parser: integers within 64-bit signed range are node_int, larger
// ones up to 2^64-1 node_uint, everything else node_double.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "legacy/norvjson/Document.h"
#include "legacy/norvjson/String.h"

namespace norvjson {

class value {
public:
    class iterator;

    // Undefined.
    value() = default;
    explicit value(std::int64_t number);
    explicit value(std::uint64_t number);
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, std::int64_t> &&
             !std::is_same_v<T, std::uint64_t>) explicit value(T number)
        : value(std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>(number)) {}
    // Immediate strings; the pointer forms are views that own nothing.
    value(const char* text);
    value(const wchar_t* text);
    value(string text);

    // Parses `length` characters of `text` (0: up to its terminator) with at most `budget`
    // nested containers. Undefined when the text is not JSON.
    template <typename Char>
    static value from_string(const Char* text, std::size_t length = 0, std::uint32_t flags = 0,
                             unsigned budget = 500, StringCompressFunc<Char> compress = {});
    // Wraps a stored document without copying it. Memory whose header is not that of a
    // document is left alone (undefined, `release` never called); otherwise `release`
    // receives the memory exactly once, after the last value on it is gone.
    static value from_buffer(void* memory, std::size_t size, std::function<void(void*)> release);

    // The node_type_enum value: node_string for an immediate string, node_int for an
    // immediate number, node_undefined without a node.
    int type() const;
    bool is_bool() const { return type() == node_bool; }
    bool is_int() const;
    bool is_int64() const { return type() == node_int; }
    bool is_uint64() const;
    bool is_double() const { return type() == node_double; }
    bool is_string() const { return type() == node_string; }
    bool is_array() const { return type() == node_array; }
    bool is_object() const { return type() == node_object; }
    bool is_null() const { return type() == node_null; }
    bool is_undefined() const { return type() == node_undefined; }
    bool is_wide() const { return wide_; }

    bool get_bool(bool fallback = false) const;
    std::int64_t get_int64(std::int64_t fallback = 0) const;
    std::uint64_t get_uint64(std::uint64_t fallback = 0) const;
    std::int32_t get_int(std::int32_t fallback = 0) const;
    double get_double(double fallback = 0.0) const;
    // The text of a string, the decimal text of an integer or boolean, a double in fixed
    // notation with six decimals; the fallback otherwise. The narrow (or wide) form is made
    // at once, with the fallback standing in when the conversion fails.
    string get_string(const char* fallback = nullptr) const;
    string get_string(const wchar_t* fallback) const;
    bool is_true() const;

    // Members of an object or elements of an array.
    std::uint32_t size() const;
    value at(std::uint32_t index) const;
    // An object member's key as a string value; an array position as a number.
    value key_at(std::uint32_t index) const;
    // Exact, case-sensitive member lookup; undefined unless this is an object and `key` a
    // string.
    value operator[](const value& key) const;
    // Calls f(key_at(i), at(i)) in order while it answers true.
    template <typename F>
    void for_each(F&& f) const {
        const std::uint32_t count = size();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!f(key_at(i), at(i))) {
                break;
            }
        }
    }
    iterator begin() const;
    iterator end() const;

    bool operator==(const value& other) const;
    bool operator!=(const value& other) const { return !(*this == other); }

    // The document this value reads, shared; null for immediates and undefined values. Its
    // bytes are what from_buffer takes back.
    std::shared_ptr<const CBuffer> document() const { return document_; }

protected:
    // A value on `offset` when that node fits the document, else undefined.
    value(std::shared_ptr<const CBuffer> document, std::uint32_t offset, bool wide);
    DocumentReader reader() const {
        return DocumentReader(document_->GetData(), document_->GetLength(), wide_);
    }
    const unsigned char* node() const {
        return document_->GetData() + static_cast<std::uint32_t>(offset_);
    }
    bool string_text(const char*& narrow, const wchar_t*& wide, std::size_t& length) const;
    // A string value's text converted whole, else the fallback.
    template <typename T, typename NarrowConvert, typename WideConvert>
    T text_number(T fallback, NarrowConvert narrowConvert, WideConvert wideConvert) const;
    // get_string before the form of the fallback is made.
    template <typename Char>
    string string_form(const Char* fallback) const;
    std::uint32_t find(const void* key, std::uint32_t length) const;

    std::shared_ptr<const CBuffer> document_;
    std::int32_t offset_ = -1;
    bool immediateNumber_ = false;
    bool immediateString_ = false;
    bool wide_ = false;
    std::int64_t number_ = 0;
    string text_;
};

// Walks the elements of an array or the members of an object in document order. The
// iterator is the current element; for objects it also holds the current key. Iterators
// over anything else, or over an empty container, start at the end.
class value::iterator : public value {
public:
    // The end.
    iterator() = default;
    explicit iterator(const value& container);

    iterator& operator++();
    iterator operator++(int);
    const value& operator*() const { return *this; }
    const value* operator->() const { return this; }
    // The current key; a null string for arrays and at the end.
    const string& key() const { return key_; }
    // Still on an element.
    bool valid() const { return offset_ != -1; }

    bool operator==(const iterator& other) const;
    bool operator!=(const iterator& other) const { return !(*this == other); }

private:
    void load();

    value container_;
    std::uint32_t index_ = 0;
    string key_;
};

extern template value value::from_string<char>(const char*, std::size_t, std::uint32_t, unsigned,
                                               StringCompressFunc<char>);
extern template value value::from_string<wchar_t>(const wchar_t*, std::size_t, std::uint32_t,
                                                  unsigned, StringCompressFunc<wchar_t>);

}  // namespace norvjson

#include "legacy/norvjson/Value.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "legacy/norvjson/Parser.h"
#include "libwardhook/tutils/Charsets.h"

namespace norvjson {
namespace {

std::int64_t load_i64(const unsigned char* at) {
    std::int64_t number;
    std::memcpy(&number, at, sizeof number);
    return number;
}

std::uint64_t load_u64(const unsigned char* at) {
    std::uint64_t number;
    std::memcpy(&number, at, sizeof number);
    return number;
}

double load_double(const unsigned char* at) {
    double number;
    std::memcpy(&number, at, sizeof number);
    return number;
}

bool fits_int(std::int64_t number) {
    return number >= INT32_MIN && number <= static_cast<std::int64_t>(UINT32_MAX);
}

template <typename Char>
string owned_text(const std::string& ascii) {
    auto text = std::make_unique<Char[]>(ascii.size() + 1);
    std::copy(ascii.begin(), ascii.end(), text.get());
    return string(std::move(text), static_cast<std::int32_t>(ascii.size()));
}

// Frees an adopted document by handing its memory back to the owner's callback.
struct DocumentRelease {
    std::function<void(void*)> release;
    void operator()(CBuffer* buffer) const {
        void* memory = buffer->Detach();
        delete buffer;
        if (release && memory != nullptr) {
            release(memory);
        }
    }
};

}  // namespace

value::value(std::int64_t number) : immediateNumber_(true), number_(number) {}

value::value(std::uint64_t number)
    : immediateNumber_(true), number_(static_cast<std::int64_t>(number)) {}

value::value(const char* text) : value(string(text)) {}

value::value(const wchar_t* text) : value(string(text)) {}

value::value(string text) : immediateString_(true), wide_(text.is_wide()), text_(std::move(text)) {}

value::value(std::shared_ptr<const CBuffer> document, std::uint32_t offset, bool wide)
    : wide_(wide) {
    if (document != nullptr &&
        DocumentReader(document->GetData(), document->GetLength(), wide).kind(offset) !=
            node_undefined) {
        document_ = std::move(document);
        offset_ = static_cast<std::int32_t>(offset);
    }
}

template <typename Char>
value value::from_string(const Char* text, std::size_t length, std::uint32_t flags, unsigned budget,
                         StringCompressFunc<Char> compress) {
    if (text == nullptr) {
        return value();
    }
    if (length == 0) {
        if constexpr (sizeof(Char) == 1) {
            length = std::strlen(text);
        } else {
            length = std::wcslen(text);
        }
    }
    auto document = std::make_shared<DocumentBuffer>();
    unsigned char header[kDocumentHeaderSize] = {};
    const std::uint16_t version = kDocumentVersion;
    const std::uint16_t width = sizeof(Char) == 1 ? 0 : 1;
    std::memcpy(header, &version, 2);
    std::memcpy(header + 2, &width, 2);
    if (document->AddToBuffer(header, sizeof header) < 0) {
        return value();
    }
    parser<Char> textParser(text, length, *document, flags, std::move(compress));
    const std::uint32_t root = textParser.parse(budget);
    if (root == kNoNode) {
        return value();
    }
    store_u32(document->data() + 4, root);
    return value(std::move(document), root, sizeof(Char) != 1);
}

template value value::from_string<char>(const char*, std::size_t, std::uint32_t, unsigned,
                                        StringCompressFunc<char>);
template value value::from_string<wchar_t>(const wchar_t*, std::size_t, std::uint32_t, unsigned,
                                           StringCompressFunc<wchar_t>);

value value::from_buffer(void* memory, std::size_t size, std::function<void(void*)> release) {
    const auto* bytes = static_cast<const unsigned char*>(memory);
    if (memory == nullptr || size < kDocumentHeaderSize || load_u16(bytes) != kDocumentVersion) {
        return value();
    }
    DocumentRelease releaser{std::move(release)};
    CBuffer* buffer = nullptr;
    try {
        buffer = new CBuffer(memory, size);
    } catch (...) {
        if (releaser.release) {
            releaser.release(memory);
        }
        throw;
    }
    // When the shared owner cannot be set up, shared_ptr itself runs the releaser.
    std::shared_ptr<const CBuffer> document(buffer, std::move(releaser));
    return value(std::move(document), load_u32(bytes + 4), load_u16(bytes + 2) != 0);
}

int value::type() const {
    if (immediateString_) {
        return node_string;
    }
    if (immediateNumber_) {
        return node_int;
    }
    if (offset_ == -1) {
        return node_undefined;
    }
    return *node();
}

bool value::is_int() const {
    if (immediateNumber_) {
        return fits_int(number_);
    }
    return type() == node_int && fits_int(load_i64(node() + 1));
}

bool value::is_uint64() const {
    if (immediateNumber_) {
        return number_ >= 0;
    }
    const int kind = type();
    return kind == node_uint || (kind == node_int && load_i64(node() + 1) >= 0);
}

bool value::string_text(const char*& narrow, const wchar_t*& wide, std::size_t& length) const {
    narrow = nullptr;
    wide = nullptr;
    if (immediateString_) {
        if (text_.is_wide()) {
            wide = text_.c_wstr();
        } else {
            narrow = text_.c_str();
        }
        length = static_cast<std::size_t>(text_.length());
        return narrow != nullptr || wide != nullptr;
    }
    if (type() != node_string) {
        return false;
    }
    length = load_u32(node() + 1);
    if (wide_) {
        wide = reinterpret_cast<const wchar_t*>(node() + 5);
    } else {
        narrow = reinterpret_cast<const char*>(node() + 5);
    }
    return true;
}

bool value::get_bool(bool fallback) const {
    if (immediateNumber_) {
        return number_ != 0;
    }
    switch (type()) {
        case node_bool:
            return node()[1] != 0;
        case node_int:
        case node_uint:
            return load_u64(node() + 1) != 0;
        case node_double:
            return load_double(node() + 1) != 0.0;
        default:
            return fallback;
    }
}

template <typename T, typename NarrowConvert, typename WideConvert>
T value::text_number(T fallback, NarrowConvert narrowConvert, WideConvert wideConvert) const {
    const char* narrow;
    const wchar_t* wide;
    std::size_t length;
    if (!string_text(narrow, wide, length) || length == 0) {
        return fallback;
    }
    if (narrow != nullptr) {
        char* end = nullptr;
        const T number = narrowConvert(narrow, &end);
        return end == narrow + length ? number : fallback;
    }
    wchar_t* end = nullptr;
    const T number = wideConvert(wide, &end);
    return end == wide + length ? number : fallback;
}

std::int64_t value::get_int64(std::int64_t fallback) const {
    if (immediateNumber_) {
        return number_;
    }
    switch (type()) {
        case node_bool:
            return node()[1] != 0 ? 1 : 0;
        case node_int:
            return load_i64(node() + 1);
        case node_string:
            return text_number(
                fallback, [](const char* text, char** end) { return std::strtoll(text, end, 10); },
                [](const wchar_t* text, wchar_t** end) { return std::wcstoll(text, end, 10); });
        default:
            return fallback;
    }
}

std::uint64_t value::get_uint64(std::uint64_t fallback) const {
    if (immediateNumber_) {
        return static_cast<std::uint64_t>(number_);
    }
    switch (type()) {
        case node_bool:
            return node()[1] != 0 ? 1 : 0;
        case node_int: {
            const std::int64_t number = load_i64(node() + 1);
            return number >= 0 ? static_cast<std::uint64_t>(number) : fallback;
        }
        case node_uint:
            return load_u64(node() + 1);
        case node_string:
            return text_number(
                fallback, [](const char* text, char** end) { return std::strtoull(text, end, 10); },
                [](const wchar_t* text, wchar_t** end) { return std::wcstoull(text, end, 10); });
        default:
            return fallback;
    }
}

std::int32_t value::get_int(std::int32_t fallback) const {
    switch (type()) {
        case node_int:
            if (!is_int()) {
                return fallback;
            }
            return static_cast<std::int32_t>(get_int64(0));
        case node_bool:
            return node()[1] != 0 ? 1 : 0;
        case node_string:
            // Text is taken as callers always had it: truncated, without a range check.
            return static_cast<std::int32_t>(get_int64(fallback));
        default:
            return fallback;
    }
}

double value::get_double(double fallback) const {
    if (immediateNumber_) {
        return static_cast<double>(number_);
    }
    switch (type()) {
        case node_bool:
            return node()[1] != 0 ? 1.0 : 0.0;
        case node_int:
            return static_cast<double>(load_i64(node() + 1));
        case node_double:
            return load_double(node() + 1);
        case node_uint:
            return static_cast<double>(load_u64(node() + 1));
        case node_string:
            // JSON's decimal point whatever locale the process runs in.
            return text_number(
                fallback,
                [](const char* text, char** end) {
                    return strtod_l(text, end, tutils::tutils_c_locale());
                },
                [](const wchar_t* text, wchar_t** end) {
                    return wcstod_l(text, end, tutils::tutils_c_locale());
                });
        default:
            return fallback;
    }
}

namespace {

// What get_string answers before the fallback is applied; null for "use the fallback".
template <typename Char>
bool formatted_text(const value& self, int kind, string& out) {
    if (kind == node_int || kind == node_bool) {
        out = owned_text<Char>(std::to_string(self.get_int64(0)));
        return true;
    }
    if (kind == node_double) {
        // Fixed notation, six decimals, as std::to_string writes a double, but without the
        // process locale's decimal comma.
        char digits[400];
        const auto result = std::to_chars(digits, digits + sizeof digits, self.get_double(0.0),
                                          std::chars_format::fixed, 6);
        out = owned_text<Char>(std::string(digits, result.ptr));
        return true;
    }
    return false;
}

}  // namespace

template <typename Char>
string value::string_form(const Char* fallback) const {
    if (immediateString_) {
        return text_;
    }
    if (type() == node_string) {
        const char* narrow;
        const wchar_t* wide;
        std::size_t length;
        string_text(narrow, wide, length);
        return narrow != nullptr ? string(narrow, static_cast<std::int32_t>(length), document_)
                                 : string(wide, static_cast<std::int32_t>(length), document_);
    }
    string formatted;
    return formatted_text<Char>(*this, type(), formatted) ? formatted : string(fallback);
}

string value::get_string(const char* fallback) const {
    string result = string_form(fallback);
    result.c_str(fallback);
    return result;
}

string value::get_string(const wchar_t* fallback) const {
    string result = string_form(fallback);
    result.c_wstr(fallback);
    return result;
}

bool value::is_true() const {
    if (immediateString_) {
        return text_.length() != 0;
    }
    if (immediateNumber_) {
        return number_ != 0;
    }
    switch (type()) {
        case node_undefined:
        case node_null:
            return false;
        case node_bool:
            return node()[1] != 0;
        case node_int:
            return load_i64(node() + 1) != 0;
        case node_double:
            return load_double(node() + 1) != 0.0;
        case node_string:
            return load_u32(node() + 1) != 0;
        default:
            return true;
    }
}

std::uint32_t value::size() const {
    const int kind = type();
    return kind == node_array || kind == node_object ? load_u32(node() + 1) : 0;
}

value value::at(std::uint32_t index) const {
    const int kind = type();
    if ((kind != node_array && kind != node_object) || index >= size()) {
        return value();
    }
    const DocumentReader nodes = reader();
    const auto self = static_cast<std::uint32_t>(offset_);
    return value(document_,
                 kind == node_array ? nodes.element(self, index) : nodes.member_value(self, index),
                 wide_);
}

value value::key_at(std::uint32_t index) const {
    const int kind = type();
    if (kind == node_array) {
        return index < size() ? value(static_cast<std::int64_t>(index)) : value();
    }
    if (kind != node_object || index >= size()) {
        return value();
    }
    const DocumentReader nodes = reader();
    const std::uint32_t key = nodes.member_key(static_cast<std::uint32_t>(offset_), index);
    if (!nodes.is_string(key)) {
        return value();
    }
    const auto length = static_cast<std::int32_t>(nodes.count(key));
    const unsigned char* text = nodes.text(key);
    return wide_ ? value(string(reinterpret_cast<const wchar_t*>(text), length, document_))
                 : value(string(reinterpret_cast<const char*>(text), length, document_));
}

std::uint32_t value::find(const void* key, std::uint32_t length) const {
    const DocumentReader nodes = reader();
    const auto self = static_cast<std::uint32_t>(offset_);
    const std::uint32_t count = nodes.count(self);
    const std::size_t bytes = std::size_t{length} * nodes.char_size();
    // Keys order by length, then by their stored bytes.
    const auto compare = [&](std::uint32_t keyNode) {
        const std::uint32_t keyLength = nodes.count(keyNode);
        if (keyLength != length) {
            return keyLength < length ? -1 : 1;
        }
        return std::memcmp(nodes.text(keyNode), key, bytes);
    };
    if (count <= kIndexedMemberCount) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t keyNode = nodes.member_key(self, i);
            if (nodes.is_string(keyNode) && compare(keyNode) == 0) {
                return nodes.member_value(self, i);
            }
        }
        return kNoNode;
    }
    std::uint32_t low = 0;
    std::uint32_t high = count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const std::uint32_t position = nodes.index_entry(self, middle);
        const std::uint32_t keyNode =
            position == kNoNode ? kNoNode : nodes.member_key(self, position);
        if (!nodes.is_string(keyNode)) {
            return kNoNode;
        }
        if (compare(keyNode) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == count) {
        return kNoNode;
    }
    const std::uint32_t position = nodes.index_entry(self, low);
    const std::uint32_t keyNode = position == kNoNode ? kNoNode : nodes.member_key(self, position);
    return nodes.is_string(keyNode) && compare(keyNode) == 0 ? nodes.member_value(self, position)
                                                             : kNoNode;
}

value value::operator[](const value& key) const {
    if (type() != node_object || !key.is_string()) {
        return value();
    }
    const char* narrow;
    const wchar_t* wide;
    std::size_t length;
    std::uint32_t found = kNoNode;
    if (key.string_text(narrow, wide, length) && (wide_ ? wide != nullptr : narrow != nullptr)) {
        found = find(wide_ ? static_cast<const void*>(wide) : narrow,
                     static_cast<std::uint32_t>(length));
    } else if (wide_) {
        // A key of the other width is converted to the document's first.
        const string text = key.get_string();
        const std::wstring_view units = text.wview();
        found = find(units.data(), static_cast<std::uint32_t>(units.size()));
    } else {
        const string text = key.get_string();
        const std::string_view bytes = text.view();
        found = find(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    return found == kNoNode ? value() : value(document_, found, wide_);
}

value::iterator value::begin() const {
    return iterator(*this);
}

value::iterator value::end() const {
    return iterator();
}

bool value::operator==(const value& other) const {
    const int kind = type();
    if (kind != other.type() || size() != other.size()) {
        return false;
    }
    if (immediateNumber_ || kind == node_int) {
        return get_int64(0) == other.get_int64(0);
    }
    switch (kind) {
        case node_bool:
            return get_bool(false) == other.get_bool(false);
        case node_double:
            return get_double(0.0) == other.get_double(0.0);
        case node_string:
            return wide_ == other.wide_ && get_string().compare(other.get_string()) == 0;
        case node_array:
            for (std::uint32_t i = 0; i < size(); ++i) {
                if (at(i) != other.at(i)) {
                    return false;
                }
            }
            return true;
        case node_object:
            if (wide_ != other.wide_) {
                return false;
            }
            for (std::uint32_t i = 0; i < size(); ++i) {
                if (at(i) != other[key_at(i)]) {
                    return false;
                }
            }
            return true;
        case node_uint:
            return get_uint64(0) == other.get_uint64(0);
        case node_null:
        case node_undefined:
            return true;
        default:
            return false;
    }
}

value::iterator::iterator(const value& container) : container_(container) {
    const int kind = container.type();
    if (kind == node_array || kind == node_object) {
        load();
    }
}

void value::iterator::load() {
    if (index_ >= container_.size()) {
        document_.reset();
        offset_ = -1;
        key_ = string();
        return;
    }
    static_cast<value&>(*this) = container_.at(index_);
    if (container_.type() == node_object) {
        key_ = container_.key_at(index_).text_;
    }
}

value::iterator& value::iterator::operator++() {
    if (valid()) {
        ++index_;
        load();
    }
    return *this;
}

value::iterator value::iterator::operator++(int) {
    iterator previous = *this;
    ++*this;
    return previous;
}

bool value::iterator::operator==(const iterator& other) const {
    if (offset_ == -1 || other.offset_ == -1) {
        return offset_ == other.offset_;
    }
    return offset_ == other.offset_ && document_ == other.document_;
}

}  // namespace norvjson

#include "legacy/norvjson/Parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libwardhook/tutils/Charsets.h"

namespace norvjson {
namespace {

template <typename Char>
bool is_json_whitespace(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <typename Char>
bool is_number_char(Char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

template <typename Char>
int hex_digit_value(Char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// What the integer reader found right after the sign.
struct IntegerScan {
    std::uint64_t magnitude = 0;
    std::size_t covered = 0;  // characters of the integer part, leading zeros included
    bool nonInteger = false;
};

IntegerScan scan_integer(const char* text, std::size_t length) {
    IntegerScan scan;
    std::size_t i = 0;
    while (i < length && text[i] == '0') {
        ++i;
    }
    unsigned digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        if (digits == 20 || __builtin_mul_overflow(scan.magnitude, 10u, &scan.magnitude) ||
            __builtin_add_overflow(scan.magnitude, static_cast<unsigned>(text[i] - '0'),
                                   &scan.magnitude)) {
            scan.nonInteger = true;
            break;
        }
        ++digits;
        ++i;
    }
    scan.covered = i;
    if (i < length && is_number_char(text[i])) {
        scan.nonInteger = true;
    }
    return scan;
}

constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

template <typename Char>
parser<Char>::parser(const Char* text, std::size_t length, DocumentBuffer& buffer,
                     std::uint32_t flags, StringCompressFunc<Char> compress)
    : pos_(text), left_(length), buffer_(buffer), flags_(flags), compress_(std::move(compress)) {
    if ((flags_ & kDeduplicate) != 0) {
        cache_ = std::make_unique<std::set<cacheitem, cachecmp>>(cachecmp{&buffer_});
    }
}

template <typename Char>
std::uint32_t parser<Char>::parse(unsigned budget) {
    std::uint32_t root = parse_value_impl(budget);
    if (root == kNoNode || (root = cached(root)) == kNoNode) {
        return kNoNode;
    }
    if (std::uint64_t{lastMark_} + 5 < buffer_.GetLength() && !add_mark()) {
        return kNoNode;
    }
    return root;
}

template <typename Char>
std::uint32_t parser<Char>::parse_value_impl(unsigned budget) {
    skip_whitespace();
    if (left_ == 0) {
        return kNoNode;
    }
    const Char c = *pos_;
    if (c == '"') {
        return parse_string(false);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        return parse_number();
    }
    switch (c) {
        case '[':
            return parse_array(budget);
        case '{':
            return parse_object(budget);
        case 't':
        case 'f':
            return parse_bool();
        case 'n':
            return parse_null();
        default:
            return kNoNode;
    }
}

template <typename Char>
std::uint32_t parser<Char>::parse_value(unsigned budget) {
    const std::uint32_t node = parse_value_impl(budget);
    return node == kNoNode ? kNoNode : cached(node);
}

template <typename Char>
std::uint32_t parser<Char>::cached(std::uint32_t node) {
    const std::uint64_t length = buffer_.GetLength();
    if (length > kMaxDocumentSize) {
        return kNoNode;
    }
    if (cache_) {
        const auto [it, inserted] =
            cache_->insert(cacheitem{node, static_cast<std::uint32_t>(length - node)});
        if (!inserted) {
            buffer_.truncate(node);
            return it->offset;
        }
    }
    if (length > std::uint64_t{lastMark_} + kMarkDistance && !add_mark()) {
        return kNoNode;
    }
    return node;
}

template <typename Char>
std::uint32_t parser<Char>::parse_array(unsigned budget) {
    if (budget == 0 || get_char('[') == 0) {
        return kNoNode;
    }
    const std::size_t base = children_.size();
    if (lookahead_char(']') != 0) {
        get_char(']');
    } else {
        for (;;) {
            const std::uint32_t element = parse_value(budget - 1);
            if (element == kNoNode) {
                return kNoNode;
            }
            children_.push_back(element);
            const Char c = get_char(0);
            if (c == ']') {
                break;
            }
            if (c != ',') {
                return kNoNode;
            }
        }
    }
    return append_container(node_array, base);
}

template <typename Char>
std::uint32_t parser<Char>::parse_object(unsigned budget) {
    if (budget == 0 || get_char('{') == 0) {
        return kNoNode;
    }
    const std::size_t base = children_.size();
    if (lookahead_char('}') != 0) {
        get_char('}');
    } else {
        for (;;) {
            std::uint32_t key = parse_string(true);
            if (key == kNoNode || (key = cached(key)) == kNoNode || get_char(':') == 0) {
                return kNoNode;
            }
            const std::uint32_t value = parse_value(budget - 1);
            if (value == kNoNode) {
                return kNoNode;
            }
            children_.push_back(key);
            children_.push_back(value);
            const Char c = get_char(0);
            if (c == '}') {
                break;
            }
            if (c != ',') {
                return kNoNode;
            }
        }
    }
    return append_container(node_object, base);
}

template <typename Char>
std::uint32_t parser<Char>::append_container(node_type_enum kind, std::size_t base) {
    const std::uint32_t* children = children_.data() + base;
    const std::size_t offsets = children_.size() - base;
    const auto count = static_cast<std::uint32_t>(kind == node_object ? offsets / 2 : offsets);
    unsigned char head[5] = {kind};
    store_u32(head + 1, count);
    const std::uint32_t node = append(head, sizeof head);
    if (node == kNoNode || (offsets != 0 && append(children, offsets * 4) == kNoNode)) {
        return kNoNode;
    }
    if (kind == node_object && count > kIndexedMemberCount) {
        std::vector<std::uint32_t> order(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            order[i] = i;
        }
        const unsigned char* data = buffer_.GetData();
        // Stable, so that among equal keys the index keeps document order and a lookup finds
        // the first occurrence, as the scan of a small object does.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t lengthA = load_u32(data + children[2 * a] + 1);
            const std::uint32_t lengthB = load_u32(data + children[2 * b] + 1);
            if (lengthA != lengthB) {
                return lengthA < lengthB;
            }
            return std::memcmp(data + children[2 * a] + 5, data + children[2 * b] + 5,
                               std::size_t{lengthA} * sizeof(Char)) < 0;
        });
        const unsigned width = index_entry_width(count);
        std::vector<unsigned char> index(std::size_t{count} * width);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (width == 1) {
                index[i] = static_cast<unsigned char>(order[i]);
            } else if (width == 2) {
                const auto entry = static_cast<std::uint16_t>(order[i]);
                std::memcpy(index.data() + 2 * std::size_t{i}, &entry, 2);
            } else {
                store_u32(index.data() + 4 * std::size_t{i}, order[i]);
            }
        }
        if (append(index.data(), index.size()) == kNoNode) {
            return kNoNode;
        }
    }
    children_.resize(base);
    return node;
}

template <typename Char>
std::uint32_t parser<Char>::parse_string(bool isKey) {
    const std::uint32_t node = string_head();
    if (node == kNoNode) {
        return kNoNode;
    }
    const std::uint32_t length = read_string();
    if (length == kNoNode) {
        return kNoNode;
    }
    unsigned char* data = buffer_.data();
    store_u32(data + node + 1, length);
    if (!isKey && compress_) {
        Char* text = reinterpret_cast<Char*>(data + node + 5);
        const std::uint32_t shorter = compress_(text, length, data, node);
        if (shorter < length) {
            store_u32(data + node + 1, shorter);
            buffer_.truncate(buffer_.GetLength() - std::uint64_t{length - shorter} * sizeof(Char));
            // Readers hand the text out as a terminated string.
            text[shorter] = Char{0};
        }
    }
    return node;
}

template <typename Char>
std::uint32_t parser<Char>::read_string() {
    if (get_char(0) != '"') {
        return kNoNode;
    }
    std::uint64_t count = 0;
    for (;;) {
        // Plain text goes in as one run up to the next quote, backslash or zero character.
        std::size_t run = 0;
        while (run < left_ && pos_[run] != '"' && pos_[run] != '\\' && pos_[run] != 0) {
            ++run;
        }
        if (run != 0) {
            if (append(pos_, run * sizeof(Char)) == kNoNode) {
                return kNoNode;
            }
            pos_ += run;
            left_ -= run;
            count += run;
        }
        if (left_ == 0) {
            return kNoNode;
        }
        const Char c = get_literal_char();
        if (c == '"') {
            break;
        }
        if (c != '\\') {
            return kNoNode;  // a zero character
        }
        const Char escaped = get_literal_char();
        Char plain = 0;
        switch (escaped) {
            case '"':
            case '\\':
            case '/':
                plain = escaped;
                break;
            case 'b':
                plain = 0x08;
                break;
            case 'f':
                plain = 0x0C;
                break;
            case 'n':
                plain = 0x0A;
                break;
            case 'r':
                plain = 0x0D;
                break;
            case 't':
                plain = 0x09;
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!readCodepoint(unit)) {
                    return kNoNode;
                }
                // A high surrogate directly followed by an escaped low one is one code point;
                // two separate halves would be invalid UTF-8 (and invalid wide text).
                while (is_high_surrogate(unit) && left_ >= 2 && pos_[0] == '\\' && pos_[1] == 'u') {
                    pos_ += 2;
                    left_ -= 2;
                    std::uint32_t next = 0;
                    if (!readCodepoint(next)) {
                        return kNoNode;
                    }
                    if (is_low_surrogate(next)) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                        break;
                    }
                    const std::size_t added = append_codepoint(unit);
                    if (added == 0) {
                        return kNoNode;
                    }
                    count += added;
                    unit = next;
                }
                const std::size_t added = append_codepoint(unit);
                if (added == 0) {
                    return kNoNode;
                }
                count += added;
                continue;
            }
            default:
                return kNoNode;
        }
        if (append(&plain, sizeof(Char)) == kNoNode) {
            return kNoNode;
        }
        ++count;
    }
    const Char terminator = 0;
    if (count >= kNoNode || append(&terminator, sizeof(Char)) == kNoNode) {
        return kNoNode;
    }
    return static_cast<std::uint32_t>(count);
}

template <typename Char>
std::size_t parser<Char>::append_codepoint(std::uint32_t codePoint) {
    if constexpr (sizeof(Char) == 1) {
        if (codePoint == 0) {
            const char zero = 0;
            return append(&zero, 1) == kNoNode ? 0 : 1;
        }
        const wchar_t unit[2] = {static_cast<wchar_t>(codePoint), L'\0'};
        char encoded[8];
        const std::size_t written =
            tutils::MakeUTF8StringFromUnicode(unit, encoded, sizeof encoded);
        if (written < 2 || append(encoded, written - 1) == kNoNode) {
            return 0;
        }
        return written - 1;
    } else {
        const auto unit = static_cast<Char>(codePoint);
        return append(&unit, sizeof unit) == kNoNode ? 0 : 1;
    }
}

template <typename Char>
bool parser<Char>::readCodepoint(std::uint32_t& out) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(lookahead_char(0));
        if (digit < 0) {
            if (i == 0) {
                return false;
            }
            break;
        }
        get_char(0);
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    out = value;
    return true;
}

template <typename Char>
std::uint32_t parser<Char>::parse_number() {
    skip_whitespace();
    bool negative = false;
    if (left_ != 0 && *pos_ == '-') {
        negative = true;
        ++pos_;
        --left_;
        if (left_ == 0) {
            return kNoNode;
        }
    }
    if constexpr (sizeof(Char) == 1) {
        return finish_number(negative, pos_, left_);
    } else {
        // The run holds number characters only, all ASCII, so each narrows to its low byte.
        std::string narrow;
        for (std::size_t i = 0; i < left_ && is_number_char(pos_[i]); ++i) {
            narrow.push_back(static_cast<char>(pos_[i] & 0xFF));
        }
        return finish_number(negative, narrow.data(), narrow.size());
    }
}

template <typename Char>
std::uint32_t parser<Char>::finish_number(bool negative, const char* text, std::size_t length) {
    IntegerScan scan = scan_integer(text, length);
    if (negative && scan.magnitude > kNegativeLimit) {
        scan.nonInteger = true;
    }
    // No digit after the sign ("-.5", "-e", "--") is not a number.
    if (scan.covered == 0) {
        return kNoNode;
    }
    if (!scan.nonInteger) {
        if (negative) {
            const std::int64_t value = scan.magnitude == kNegativeLimit
                                           ? INT64_MIN
                                           : -static_cast<std::int64_t>(scan.magnitude);
            return add_number(node_int, &value, sizeof value, scan.covered);
        }
        if (scan.magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
            const auto value = static_cast<std::int64_t>(scan.magnitude);
            return add_number(node_int, &value, sizeof value, scan.covered);
        }
        return add_number(node_uint, &scan.magnitude, sizeof scan.magnitude, scan.covered);
    }
    std::size_t run = 0;
    while (run < length && is_number_char(text[run])) {
        ++run;
    }
    // Literals shorter than 32 characters stay off the heap.
    char small[32];
    std::unique_ptr<char[]> large;
    char* scratch = small;
    if (run + 1 > sizeof small) {
        large.reset(new char[(run + 1 + 31) / 32 * 32]);
        scratch = large.get();
    }
    std::memcpy(scratch, text, run);
    scratch[run] = '\0';
    // The C locale: a process switched to a locale with a decimal comma must still read
    // JSON's decimal point.
    char* end = nullptr;
    errno = 0;
    double value = strtod_l(scratch, &end, tutils::tutils_c_locale());
    if (errno != 0 || end == scratch) {
        return kNoNode;
    }
    if (negative) {
        value = -value;
    }
    return add_number(node_double, &value, sizeof value, static_cast<std::size_t>(end - scratch));
}

template <typename Char>
std::uint32_t parser<Char>::parse_bool() {
    const unsigned char head[2] = {node_bool, 0};
    const std::uint32_t node = append(head, sizeof head);
    if (node == kNoNode || left_ < 4) {
        return kNoNode;
    }
    if (stringncmp(pos_, "true", 4) == 0) {
        buffer_.data()[node + 1] = 1;
        pos_ += 4;
        left_ -= 4;
        return node;
    }
    if (left_ > 4 && stringncmp(pos_, "false", 5) == 0) {
        pos_ += 5;
        left_ -= 5;
        return node;
    }
    return kNoNode;
}

template <typename Char>
std::uint32_t parser<Char>::parse_null() {
    if (left_ < 4 || stringncmp(pos_, "null", 4) != 0) {
        return kNoNode;
    }
    return add_null(4);
}

template <typename Char>
std::uint32_t parser<Char>::add_number(node_type_enum kind, const void* value, std::size_t size,
                                       std::size_t consumed) {
    unsigned char node[9];
    node[0] = kind;
    std::memcpy(node + 1, value, size);
    const std::uint32_t offset = append(node, size + 1);
    if (offset != kNoNode) {
        pos_ += consumed;
        left_ -= consumed;
    }
    return offset;
}

template <typename Char>
std::uint32_t parser<Char>::add_null(std::size_t consumed) {
    const unsigned char kind = node_null;
    const std::uint32_t offset = append(&kind, 1);
    if (offset != kNoNode) {
        pos_ += consumed;
        left_ -= consumed;
    }
    return offset;
}

template <typename Char>
bool parser<Char>::add_mark() {
    const std::uint64_t length = buffer_.GetLength();
    unsigned char node[5];
    node[0] = node_mark;
    store_u32(node + 1, static_cast<std::uint32_t>(length));
    if (append(node, sizeof node) == kNoNode) {
        return false;
    }
    lastMark_ = static_cast<std::uint32_t>(length);
    return true;
}

template <typename Char>
const unsigned char* parser<Char>::get_at(std::uint32_t offset) const {
    return buffer_.GetLength() == 0 ? nullptr : buffer_.GetData() + offset;
}

template <typename Char>
void parser<Char>::skip_whitespace() {
    while (left_ != 0 && is_json_whitespace(*pos_)) {
        ++pos_;
        --left_;
    }
}

template <typename Char>
Char parser<Char>::lookahead_char(Char expected) {
    skip_whitespace();
    if (left_ == 0) {
        return 0;
    }
    return expected == 0 || expected == *pos_ ? *pos_ : Char{0};
}

template <typename Char>
Char parser<Char>::get_char(Char expected) {
    skip_whitespace();
    if (left_ == 0 || *pos_ == 0) {
        return 0;
    }
    if (expected != 0 && expected != *pos_) {
        return 0;
    }
    --left_;
    return *pos_++;
}

template <typename Char>
Char parser<Char>::get_literal_char() {
    if (left_ == 0) {
        return 0;
    }
    --left_;
    return *pos_++;
}

template <typename Char>
std::uint32_t parser<Char>::append(const void* bytes, std::size_t count) {
    const std::int64_t offset = buffer_.AddToBuffer(bytes, count);
    if (offset < 0 || static_cast<std::uint64_t>(offset) + count > kMaxDocumentSize) {
        return kNoNode;
    }
    return static_cast<std::uint32_t>(offset);
}

template <typename Char>
std::uint32_t parser<Char>::string_head() {
    if constexpr (sizeof(Char) == 4) {
        // Wide text starts at a multiple of 4: the 5-byte head then starts at 3 modulo 4.
        static const unsigned char kZeros[3] = {0, 0, 0};
        const std::uint64_t length = buffer_.GetLength();
        const std::size_t padding = (4 - (length + 1) % 4) % 4;
        if (padding != 0 && append(kZeros, padding) == kNoNode) {
            return kNoNode;
        }
    }
    const unsigned char head[5] = {node_string, 0, 0, 0, 0};
    return append(head, sizeof head);
}

template class parser<char>;
template class parser<wchar_t>;

}  // namespace norvjson

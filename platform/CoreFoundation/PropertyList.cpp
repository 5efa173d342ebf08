// Property lists read from data: the XML form (through pugixml) and the binary "bplist00"
// form. Both readers build the objects of CFObjects.h and refuse, rather than guess at,
// anything they do not understand: a list that is read at all is read whole.
//
// The work per list is bounded (CoreFoundation.h says why): at most kMaxListBytes of input
// and kMaxListEntries dictionary entries and array elements in all, and a dictionary finds
// its repeated keys by sorting, in O(n log n) comparisons.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/CoreFoundation/CoreFoundation_control.h"
#include "platform/base/HexText.h"

namespace {

using namespace platform_detail::cf;

// Nesting deeper than this is refused: the readers recurse once per level, and no property
// list we read comes near it.
constexpr int kMaxDepth = 512;

// The bounds of one list (CoreFoundation.h): larger input, or more dictionary entries and
// array elements in all, is refused as a malformed list is.
constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxListEntries = std::uint64_t{1} << 18;

// Counts the entries and elements of one list against kMaxListEntries.
class EntryBudget {
public:
    // False once the list would hold more than the bound.
    bool take(std::uint64_t count) {
        if (count > kMaxListEntries - used_) {
            return false;
        }
        used_ += count;
        return true;
    }

private:
    std::uint64_t used_ = 0;
};

// Owns one reference while a container is being built.
struct Owned {
    explicit Owned(CFTypeRef r = nullptr) : ref(r) {}
    ~Owned() {
        if (ref != nullptr) {
            CFRelease(ref);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    CFTypeRef release() { return std::exchange(ref, nullptr); }
    CFTypeRef ref;
};

// Leaves one entry per key text, as a reader that stores each entry under its key in turn
// would: the place of the key's first entry with the value of its last. The entries are
// sorted by key text (ties by place) to find the repeats, in O(n log n) comparisons; every
// key must be a string.
void mergeRepeatedKeys(DictionaryObject& dictionary) {
    auto& entries = dictionary.entries;
    if (entries.size() < 2) {
        return;
    }
    // (key text, place), sorted.
    std::vector<std::pair<const std::u32string*, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        order.emplace_back(&static_cast<const StringObject*>(asObject(entries[i].first))->scalars,
                           i);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const int compared = a.first->compare(*b.first);
        return compared != 0 ? compared < 0 : a.second < b.second;
    });
    std::vector<CFTypeRef> released;
    for (std::size_t run = 0; run < order.size();) {
        std::size_t end = run + 1;
        while (end < order.size() && *order[end].first == *order[run].first) {
            ++end;
        }
        if (end - run > 1) {
            auto& kept = entries[order[run].second];
            released.push_back(kept.second);
            kept.second = std::exchange(entries[order[end - 1].second].second, nullptr);
            for (std::size_t k = run + 1; k < end; ++k) {
                auto& repeat = entries[order[k].second];
                released.push_back(std::exchange(repeat.first, nullptr));
                if (repeat.second != nullptr) {
                    released.push_back(std::exchange(repeat.second, nullptr));
                }
            }
        }
        run = end;
    }
    if (released.empty()) {
        return;
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const auto& entry) { return entry.first == nullptr; }),
                  entries.end());
    for (CFTypeRef ref : released) {
        CFRelease(ref);
    }
}

CFTypeRef makeData(const std::vector<UInt8>& bytes) {
    return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds between 1970-01-01 and 2001-01-01, the reference date of CoreFoundation times.
constexpr double kUnixToReference = 978307200.0;

// --- XML --------------------------------------------------------------------------------

// Text content of an element: its character data and CDATA sections, nothing else.
std::optional<std::string> elementText(const pugi::xml_node& node) {
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() != pugi::node_comment && child.type() != pugi::node_pi) {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<std::vector<UInt8>> decodeBase64(std::string_view text) {
    std::vector<UInt8> out;
    std::uint32_t accumulator = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            padding = true;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else {
            return std::nullopt;
        }
        if (padding) {
            return std::nullopt;  // data after the padding
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<UInt8>(accumulator >> bits));
        }
    }
    return out;
}

// "YYYY-MM-DDTHH:MM:SSZ", the only form the XML format writes.
std::optional<double> parseDate(const std::string& text) {
    int year, month, day, hour, minute, second, consumed = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        consumed != 20 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const double unix =
        static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    return unix - kUnixToReference;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
            return std::nullopt;
        }
        magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
    }
    constexpr auto maxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxPositive + 1) {
            return std::nullopt;
        }
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

CFTypeRef xmlValue(const pugi::xml_node& node, int depth, EntryBudget& budget) {
    if (depth > kMaxDepth || node.type() != pugi::node_element) {
        return nullptr;
    }
    const std::string_view name = node.name();
    if (name == "true" || name == "false") {
        return node.first_child() ? nullptr : new BooleanObject(name == "true");
    }
    if (name == "dict") {
        auto dictionary = std::make_unique<DictionaryObject>();
        pugi::xml_node keyNode;
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() == pugi::node_comment || child.type() == pugi::node_pi) {
                continue;
            }
            if (!keyNode) {
                if (child.type() != pugi::node_element || std::string_view(child.name()) != "key") {
                    return nullptr;
                }
                keyNode = child;
                continue;
            }
            const auto keyText = elementText(keyNode);
            if (!keyText || !budget.take(1)) {
                return nullptr;
            }
            Owned key(makeStringFromUtf8(*keyText));
            Owned value(xmlValue(child, depth + 1, budget));
            if (key.ref == nullptr || value.ref == nullptr) {
                return nullptr;
            }
            addEntry(*dictionary, key.release(), value.release());
            keyNode = pugi::xml_node();
        }
        if (keyNode) {
            return nullptr;  // a key without its value
        }
        // A repeated key keeps its last value, as other readers of the format do.
        mergeRepeatedKeys(*dictionary);
        return dictionary.release();
    }
    if (name == "array") {
        auto array = std::make_unique<ArrayObject>();
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() == pugi::node_comment || child.type() == pugi::node_pi) {
                continue;
            }
            if (!budget.take(1)) {
                return nullptr;
            }
            CFTypeRef value = xmlValue(child, depth + 1, budget);
            if (value == nullptr) {
                return nullptr;
            }
            array->values.push_back(value);
        }
        return array.release();
    }
    const auto text = elementText(node);
    if (!text) {
        return nullptr;
    }
    if (name == "string") {
        return makeStringFromUtf8(*text);
    }
    if (name == "data") {
        const auto bytes = decodeBase64(*text);
        return bytes ? makeData(*bytes) : nullptr;
    }
    if (name == "integer") {
        const auto value = parseInteger(*text);
        return value ? new NumberObject(*value) : nullptr;
    }
    if (name == "real") {
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        return !text->empty() && end == text->c_str() + text->size() ? new NumberObject(value)
                                                                     : nullptr;
    }
    if (name == "date") {
        const auto seconds = parseDate(*text);
        return seconds ? new DateObject(*seconds) : nullptr;
    }
    return nullptr;
}

CFTypeRef readXml(const UInt8* bytes, std::size_t length) {
    pugi::xml_document document;
    // Only the element tree and the standard escapes: no custom entities are expanded.
    if (!document.load_buffer(bytes, length, pugi::parse_default, pugi::encoding_utf8)) {
        return nullptr;
    }
    pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) == "plist") {
        pugi::xml_node value;
        for (const pugi::xml_node& child : root.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (value) {
                return nullptr;  // more than one top value
            }
            value = child;
        }
        root = value;
    }
    EntryBudget budget;
    return root ? xmlValue(root, 0, budget) : nullptr;
}

// --- binary -------------------------------------------------------------------------------

class BinaryReader {
public:
    BinaryReader(const UInt8* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

    CFTypeRef read() {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (length_ < kHeader + kTrailer || std::memcmp(bytes_, "bplist00", kHeader) != 0) {
            return nullptr;
        }
        const UInt8* trailer = bytes_ + length_ - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t count = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        const std::uint64_t tableStart = bigEndian(trailer + 24, 8);
        const std::uint64_t tableEnd = length_ - kTrailer;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 ||
            top >= count || tableStart < kHeader || tableStart > tableEnd ||
            count > (tableEnd - tableStart) / offsetSize_) {
            return nullptr;
        }
        objectsEnd_ = tableStart;
        table_ = bytes_ + tableStart;
        objects_.assign(count, nullptr);
        onPath_.assign(count, false);
        CFTypeRef result = object(top, 0);
        for (CFTypeRef cached : objects_) {
            if (cached != nullptr) {
                CFRelease(cached);
            }
        }
        return result;
    }

private:
    static std::uint64_t bigEndian(const UInt8* p, std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = (value << 8) | p[i];
        }
        return value;
    }

    bool has(std::uint64_t offset, std::uint64_t n) const {
        return offset <= objectsEnd_ && n <= objectsEnd_ - offset;
    }

    // The length that follows a marker whose low nibble is `info`: the nibble itself, or
    // an integer object after the marker when the nibble is 0xF. `offset` moves past it.
    std::optional<std::uint64_t> length(unsigned info, std::uint64_t& offset) const {
        if (info != 0xF) {
            return info;
        }
        if (!has(offset, 1) || (bytes_[offset] & 0xF0) != 0x10) {
            return std::nullopt;
        }
        const std::uint64_t size = std::uint64_t{1} << (bytes_[offset] & 0x0F);
        if (size > 8 || !has(offset + 1, size)) {
            return std::nullopt;
        }
        const std::uint64_t value = bigEndian(bytes_ + offset + 1, size);
        offset += 1 + size;
        return value;
    }

    // Object `index`, read once: a list may refer to one object from many places, and
    // reading it again for each would let a small file describe an enormous tree.
    CFTypeRef object(std::uint64_t index, int depth) {
        if (index >= objects_.size() || onPath_[index] || depth > kMaxDepth) {
            return nullptr;  // out of range, a cycle, or too deep
        }
        if (objects_[index] == nullptr) {
            onPath_[index] = true;
            objects_[index] = parse(index, depth);
            onPath_[index] = false;
        }
        return objects_[index] == nullptr ? nullptr : CFRetain(objects_[index]);
    }

    CFTypeRef parse(std::uint64_t index, int depth) {
        const std::uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || !has(offset, 1)) {
            return nullptr;
        }
        const unsigned marker = bytes_[offset];
        const unsigned info = marker & 0x0F;
        std::uint64_t at = offset + 1;
        switch (marker >> 4) {
            case 0x0:
                return marker == 0x08 || marker == 0x09 ? new BooleanObject(marker == 0x09)
                                                        : nullptr;
            case 0x1:
                return integer(info, at);
            case 0x2: {
                if (info == 2 && has(at, 4)) {
                    return new NumberObject(static_cast<double>(std::bit_cast<float>(
                        static_cast<std::uint32_t>(bigEndian(bytes_ + at, 4)))));
                }
                if (info == 3 && has(at, 8)) {
                    return new NumberObject(std::bit_cast<double>(bigEndian(bytes_ + at, 8)));
                }
                return nullptr;
            }
            case 0x3:
                return marker == 0x33 && has(at, 8)
                           ? new DateObject(std::bit_cast<double>(bigEndian(bytes_ + at, 8)))
                           : nullptr;
            case 0x4: {
                const auto n = length(info, at);
                if (!n || !has(at, *n)) {
                    return nullptr;
                }
                return CFDataCreate(nullptr, bytes_ + at, static_cast<CFIndex>(*n));
            }
            case 0x5: {
                const auto n = length(info, at);
                if (!n || !has(at, *n) ||
                    std::any_of(bytes_ + at, bytes_ + at + *n, [](UInt8 b) { return b >= 0x80; })) {
                    return nullptr;
                }
                return makeString(std::u32string(bytes_ + at, bytes_ + at + *n));
            }
            case 0x6:
                return utf16(info, at);
            case 0xA:
                return array(info, at, depth);
            case 0xD:
                return dictionary(info, at, depth);
            default:
                return nullptr;  // UIDs, sets and reserved markers
        }
    }

    CFTypeRef integer(unsigned info, std::uint64_t at) const {
        if (info > 4) {
            return nullptr;
        }
        const std::uint64_t size = std::uint64_t{1} << info;
        if (!has(at, size)) {
            return nullptr;
        }
        if (size == 16) {
            // Written for values beyond the signed 64-bit range; keep those that fit.
            const std::uint64_t high = bigEndian(bytes_ + at, 8);
            const std::uint64_t low = bigEndian(bytes_ + at + 8, 8);
            const bool fits =
                (high == 0 && low >> 63 == 0) || (high == ~std::uint64_t{0} && low >> 63 == 1);
            return fits ? new NumberObject(static_cast<std::int64_t>(low)) : nullptr;
        }
        const std::uint64_t raw = bigEndian(bytes_ + at, size);
        // One to four bytes hold unsigned values; eight bytes a signed one.
        return new NumberObject(static_cast<std::int64_t>(raw));
    }

    CFTypeRef utf16(unsigned info, std::uint64_t at) const {
        const auto n = length(info, at);
        if (!n || *n > objectsEnd_ / 2 || !has(at, *n * 2)) {
            return nullptr;
        }
        std::u32string scalars;
        for (std::uint64_t i = 0; i < *n; ++i) {
            const auto unit = static_cast<char32_t>(bigEndian(bytes_ + at + 2 * i, 2));
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < *n) {
                const auto next = static_cast<char32_t>(bigEndian(bytes_ + at + 2 * (i + 1), 2));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    scalars += 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                    ++i;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                return nullptr;  // an unpaired surrogate
            }
            scalars += unit;
        }
        return makeString(std::move(scalars));
    }

    // The `count` object references starting at `at`, or absent when they do not fit.
    std::optional<std::vector<std::uint64_t>> references(std::uint64_t at,
                                                         std::uint64_t count) const {
        if (count > objectsEnd_ / refSize_ || !has(at, count * refSize_)) {
            return std::nullopt;
        }
        std::vector<std::uint64_t> refs(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            refs[i] = bigEndian(bytes_ + at + i * refSize_, refSize_);
        }
        return refs;
    }

    CFTypeRef array(unsigned info, std::uint64_t at, int depth) {
        // The bound is counted before the references are read.
        const auto n = length(info, at);
        const auto refs = n && budget_.take(*n) ? references(at, *n) : std::nullopt;
        if (!refs) {
            return nullptr;
        }
        auto array = std::make_unique<ArrayObject>();
        for (std::uint64_t ref : *refs) {
            CFTypeRef value = object(ref, depth + 1);
            if (value == nullptr) {
                return nullptr;
            }
            array->values.push_back(value);
        }
        return array.release();
    }

    CFTypeRef dictionary(unsigned info, std::uint64_t at, int depth) {
        const auto n = length(info, at);
        const auto refs =
            n && *n <= objectsEnd_ / 2 && budget_.take(*n) ? references(at, *n * 2) : std::nullopt;
        if (!refs) {
            return nullptr;
        }
        auto dictionary = std::make_unique<DictionaryObject>();
        for (std::uint64_t i = 0; i < *n; ++i) {
            Owned key(object((*refs)[i], depth + 1));
            Owned value(object((*refs)[*n + i], depth + 1));
            if (key.ref == nullptr || value.ref == nullptr ||
                as<StringObject>(key.ref, ObjectType::String) == nullptr) {
                return nullptr;
            }
            addEntry(*dictionary, key.release(), value.release());
        }
        // A repeated key keeps its last value, as in the XML form.
        mergeRepeatedKeys(*dictionary);
        return dictionary.release();
    }

    const UInt8* bytes_;
    std::size_t length_;
    const UInt8* table_ = nullptr;
    std::uint64_t objectsEnd_ = 0;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::vector<CFTypeRef> objects_;
    std::vector<bool> onPath_;
    EntryBudget budget_;
};

// --- description for tests ----------------------------------------------------------------

#ifdef NORVS_TEST_CONTROL
std::string hexOfDouble(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    UInt8 bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<UInt8>(bits >> (56 - 8 * i));
    }
    return platform_base::hexText(bytes, 8, true);
}
#endif

}  // namespace

extern "C" CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data,
                                                          CFOptionFlags,
                                                          CFPropertyListFormat* format,
                                                          CFErrorRef* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    const UInt8* bytes = CFDataGetBytePtr(data);
    const auto length = static_cast<std::size_t>(CFDataGetLength(data));
    if (bytes == nullptr || length == 0 || length > kMaxListBytes) {
        return nullptr;
    }
    if (length >= 8 && std::memcmp(bytes, "bplist", 6) == 0) {
        CFTypeRef value = BinaryReader(bytes, length).read();
        if (value != nullptr && format != nullptr) {
            *format = kCFPropertyListBinaryFormat_v1_0;
        }
        return value;
    }
    CFTypeRef value = readXml(bytes, length);
    if (value != nullptr && format != nullptr) {
        *format = kCFPropertyListXMLFormat_v1_0;
    }
    return value;
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

std::string describePropertyList(CFTypeRef value) {
    const Object* object = asObject(value);
    if (object == nullptr) {
        return "?";
    }
    switch (object->type) {
        case ObjectType::String: {
            const auto& utf8 = static_cast<const StringObject*>(object)->utf8;
            return "s\"" + platform_base::hexText(utf8.data(), utf8.size(), true) + "\"";
        }
        case ObjectType::Data: {
            const auto& bytes = static_cast<const DataObject*>(object)->bytes;
            return "d\"" + platform_base::hexText(bytes.data(), bytes.size(), true) + "\"";
        }
        case ObjectType::Boolean:
            return static_cast<const BooleanObject*>(object)->value ? "true" : "false";
        case ObjectType::Number: {
            const auto& number = static_cast<const NumberObject*>(object)->value;
            if (const auto* integer = std::get_if<std::int64_t>(&number)) {
                return "i" + std::to_string(*integer);
            }
            return "r" + hexOfDouble(std::get<double>(number));
        }
        case ObjectType::Date:
            return "t" + hexOfDouble(static_cast<const DateObject*>(object)->value);
        case ObjectType::Array: {
            std::string out = "[";
            for (CFTypeRef element : static_cast<const ArrayObject*>(object)->values) {
                out += (out.size() > 1 ? "," : "") + describePropertyList(element);
            }
            return out + "]";
        }
        case ObjectType::Dictionary: {
            std::vector<std::pair<std::string, std::string>> entries;
            for (const auto& [key, element] :
                 static_cast<const DictionaryObject*>(object)->entries) {
                const auto* text = as<StringObject>(key, ObjectType::String);
                entries.emplace_back(
                    text != nullptr ? text->utf8 : std::string(),
                    describePropertyList(key) + ":" + describePropertyList(element));
            }
            std::sort(entries.begin(), entries.end());
            std::string out = "{";
            for (const auto& entry : entries) {
                out += (out.size() > 1 ? "," : "") + entry.second;
            }
            return out + "}";
        }
        default:
            return "?";
    }
}

}  // namespace platform_control
#endif

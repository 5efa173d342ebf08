/*
 * Reads, builds and writes BER/DER elements as a tree of nodes, each with its tag, encoded bytes,
 * content bytes and children. Parsing reads one header and lets `expand` cut the content into
 * child nodes, at once or when children are first asked for. A node flagged modified is rebuilt
 * from its children, or from its content if it has none: `measure` sizes the subtree, then
 * `encode` writes it and points the nodes at the new bytes. A failed constructor or rebuild shows
 * only as the invalid flag, which `measure` and `copyFrom` refuse. The rest converts integers,
 * object identifiers and times.
 */
#include "crypto/core/ASN1.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "crypto/core/StringBuffer.h"
#include "legacy/OsTime.h"

namespace {

// Deeper nesting than any certificate or signed message has; it bounds what one split does.
constexpr int64_t kAsn1MaxDepth = 1024;
constexpr int64_t kAsn1MaxLength = 0x7FFFFFFF;
// The content of an OBJECT IDENTIFIER we write: its length stays one short-form octet.
constexpr int64_t kOidMaxContent = 125;

// Length octets that DER needs for a content length; 0 beyond four long-form octets.
int64_t derLengthOctets(int64_t content) {
    // A negative length would also land here and count as one octet, so callers must rule it out
    // first, as the constructor does.
    if (content < 0x80) {
        return 1;
    }
    if (content < 0x100) {
        return 2;
    }
    if (content < 0x10000) {
        return 3;
    }
    if (content < 0x1000000) {
        return 4;
    }
    return content <= 0xFFFFFFFF ? 5 : 0;
}

// `octets` must come from `derLengthOctets(content)`. For 300 that is 3, and the bytes are 82 01
// 2C: the first tells how many octets follow it, the rest hold the value, filled from the end.
void writeDerLength(unsigned char* at, int64_t content, int64_t octets) {
    if (octets == 1) {
        at[0] = static_cast<unsigned char>(content);
        return;
    }
    at[0] = static_cast<unsigned char>(0x80 + octets - 1);
    for (int64_t i = octets - 1; i >= 1; --i) {
        at[i] = static_cast<unsigned char>(content & 0xFF);
        content >>= 8;
    }
}

// Scans the `available` bytes of an indefinite content for the end-of-contents pair that
// closes it; `consumed` counts up to and including that pair. Inner indefinite headers open
// a level each; other inner elements are skipped whole by their length.
bool scanIndefiniteContent(const unsigned char* bytes, int64_t available, int64_t& consumed) {
    // Counting open levels replaces recursion, so nesting costs no call stack. In 02 01 05 00 00
    // the first element moves `position` to 3, the pair closes the only level, and `consumed` is
    // 5.
    int64_t position = 0;
    int64_t open = 1;
    while (position < available) {
        const int64_t remaining = available - position;
        if (remaining < 2) {
            return false;
        }
        if (bytes[position] == 0 && bytes[position + 1] == 0) {
            position += 2;
            if (--open == 0) {
                break;
            }
            continue;
        }
        int64_t length = 0;
        int64_t octets = 0;
        bool indefinite = false;
        if (!ASN1::decodeLength(bytes + position + 1, remaining - 1, length, octets, indefinite)) {
            return false;
        }
        if (indefinite) {
            ++open;
            position += 2;
            continue;
        }
        if (length > remaining - 1 - octets) {
            return false;
        }
        position += 1 + octets + length;
    }
    if (open != 0) {
        return false;
    }
    consumed = position;
    return true;
}

// One node waiting in the split's stack: where its content starts within the first node's
// content, and how deep it lies.
struct Asn1SplitEntry {
    int64_t position;
    int64_t depth;
    ASN1* node;
};

// Appends the decimal text of `value` to `out`; answers the new end.
char* appendDecimal(char* out, uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// Builds dotted text piece by piece: measures without a buffer, and with one appends a piece
// only while the terminator still fits.
template <typename Char>
class OidTextWriter {
public:
    OidTextWriter(Char* buffer, int64_t capacity) : buffer_(buffer), capacity_(capacity) {}

    bool append(const char* piece, int64_t length) {
        if (buffer_ != nullptr) {
            // The one kept back is for the terminator: in a buffer of 8, "1.2" and then ".840" fit
            // exactly, since 4 is not more than 8 - 3 - 1.
            if (length > capacity_ - used_ - 1) {
                return false;
            }
            for (int64_t i = 0; i < length; ++i) {
                buffer_[used_ + i] = static_cast<Char>(piece[i]);
            }
            buffer_[used_ + length] = Char(0);
        }
        used_ += length;
        return true;
    }
    int64_t used() const { return used_; }

private:
    Char* buffer_;
    int64_t capacity_;
    int64_t used_ = 0;
};

// The dotted text of OBJECT IDENTIFIER content. `strict` refuses non-minimal arcs and arcs
// beyond 32 bits and wants the content to end on a completed arc.
template <typename Char>
bool oidContentToText(const ByteArray& content, Char* buffer, int64_t& length, bool strict) {
    if (content.isEmpty() || content.data() == nullptr) {
        return false;
    }
    const unsigned char* bytes = content.data();
    OidTextWriter<Char> writer(buffer, length);
    char piece[24];
    const unsigned first = bytes[0];
    // This octet carries the first two arcs as 40 * first + second. From 120 on, a division would
    // give 3 or more, so the first arc is held at 2: 42 gives 1.2 and 125 gives 2.45.
    char* end = appendDecimal(piece, first < 120 ? first / 40 : 2);
    *end++ = '.';
    end = appendDecimal(end, first < 120 ? first % 40 : first - 80);
    if (!writer.append(piece, end - piece)) {
        return false;
    }
    uint32_t arc = 0;
    bool inArc = false;
    for (int64_t i = 1; i < content.length(); ++i) {
        const unsigned char octet = bytes[i];
        // An arc that starts with 0x80 has a leading zero group; above 0x1FFFFFF the next shift by
        // 7 would push bits out of the 32.
        if (strict && ((!inArc && octet == 0x80) || arc > 0x1FFFFFF)) {
            return false;
        }
        // Seven bits per octet, most significant first, with the top bit set on all but the last:
        // 86 48 gives 6 * 128 + 72 = 840.
        arc = (arc << 7) | (octet & 0x7Fu);
        inArc = true;
        if ((octet & 0x80) == 0) {
            piece[0] = '.';
            end = appendDecimal(piece + 1, arc);
            if (!writer.append(piece, end - piece)) {
                return false;
            }
            arc = 0;
            inArc = false;
        }
    }
    // `length` is written only when measuring, without the terminator; with a buffer it is the
    // capacity and stays unchanged.
    if (buffer == nullptr) {
        length = writer.used();
    }
    return !strict || !inArc;
}

// A piece of dotted text read as the C library reads an integer: leading blanks, a sign,
// digits up to the first other character (none reads as 0). False when it overflows 64 bits.
bool readOidPiece(const char* begin, const char* end, int64_t& value) {
    const char* at = begin;
    while (at < end && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) {
        negative = *at == '-';
        ++at;
    }
    uint64_t magnitude = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(*at - '0');
        // Lets the magnitude reach 2^63, one more than the largest positive value, so that the
        // smallest negative number can be read; the check after the loop refuses it without a
        // minus sign.
        if (magnitude > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// The columns of a time text's fields, compiled from a pattern such as "yyMMddHHmmssZ":
// each letter of y, M, d, H, m, s and Z forms at most one run, whose place and width are the
// field's. Any other character, or a second run of a letter, makes the pattern unusable.
class TimePattern {
public:
    enum Field { kYear, kMonth, kDay, kHour, kMinute, kSecond, kZone, kFieldCount };

    struct Column {
        int position = -1;
        int width = 0;
    };

    constexpr explicit TimePattern(std::string_view pattern) {
        // The order must match `Field`: a letter's index here is used as its enum value.
        constexpr std::string_view letters = "yMdHmsZ";
        int previous = -1;
        for (size_t i = 0; i < pattern.size(); ++i) {
            const size_t field = letters.find(pattern[i]);
            if (field == std::string_view::npos) {
                usable_ = false;
                return;
            }
            Column& column = columns_[field];
            // The same letter again widens the current run; in "yyMMddHHmmssZ" the month ends up
            // at position 2 with width 2, and the zone at 12.
            if (static_cast<int>(field) == previous) {
                ++column.width;
                continue;
            }
            if (column.position >= 0) {
                usable_ = false;
                return;
            }
            column.position = static_cast<int>(i);
            column.width = 1;
            previous = static_cast<int>(field);
        }
    }

    constexpr bool usable() const { return usable_; }
    constexpr const Column& column(Field field) const { return columns_[field]; }

private:
    Column columns_[kFieldCount] = {};
    bool usable_ = true;
};

// `length` counts the whole text and can exceed the pattern's: 17 characters are read with a
// 13-character pattern, whose last column then holds the sign of an offset such as +0130 or the
// point of a fraction such as .123Z.
struct Asn1TimeForm {
    int64_t length;
    TimePattern pattern;
};

// The form of a time is chosen by the length of its text alone.
constexpr Asn1TimeForm kAsn1TimeForms[] = {
    {11, TimePattern("yyMMddHHmmZ")},
    {13, TimePattern("yyMMddHHmmssZ")},
    {15, TimePattern("yyyyMMddHHmmssZ")},
    {17, TimePattern("yyMMddHHmmssZ")},
};

// Evaluated at compile time. `getTime` indexes the text with the zone column without testing for
// -1, which this rules out.
constexpr bool allTimeFormsUsable() {
    for (const Asn1TimeForm& form : kAsn1TimeForms) {
        if (!form.pattern.usable() || form.pattern.column(TimePattern::kZone).position < 0) {
            return false;
        }
    }
    return true;
}
static_assert(allTimeFormsUsable(), "every time form names its fields once and has a zone");

bool isAsn1TimeDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// `width` decimal digits at `position`, all of them within the text.
bool readTimeNumber(const unsigned char* text, int64_t length, int position, int width,
                    int& value) {
    if (position < 0 || position + width > length) {
        return false;
    }
    value = 0;
    for (int i = 0; i < width; ++i) {
        if (!isAsn1TimeDigit(text[position + i])) {
            return false;
        }
        value = value * 10 + (text[position + i] - '0');
    }
    return true;
}

bool isAsn1LeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must already be within 1 to 12, since it indexes the table.
int asn1DaysInMonth(int year, int month) {
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isAsn1LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

ASN1::ASN1(uint8_t tag) noexcept
    : tag_(tag), flags_(static_cast<uint8_t>(kExpanded | (tag == 0 ? kIndefinite : 0))) {
    const unsigned char bytes[2] = {tag, 0};
    if (!encoded_.assignBytes(2, bytes)) {
        setFlags(kInvalid, true);
        return;
    }
    value_ = ByteArray(encoded_, 2, 0);
}

// Content of 200 bytes needs 2 length octets, so 203 bytes are laid out and `value_` starts at 3.
// The node starts as expanded, so `ensureChildren` does not split these bytes, even under a
// constructed tag.
ASN1::ASN1(uint8_t tag, const void* bytes, int64_t length) noexcept
    : tag_(tag), flags_(static_cast<uint8_t>(kExpanded | (tag == 0 ? kIndefinite : 0))) {
    const int64_t octets = length < 0 ? 0 : derLengthOctets(length);
    if (octets == 0 || (bytes == nullptr && length > 0) ||
        !encoded_.setLength(1 + octets + length)) {
        setFlags(kInvalid, true);
        return;
    }
    unsigned char* at = encoded_.data();
    at[0] = tag;
    writeDerLength(at + 1, length, octets);
    if (length > 0) {
        std::memcpy(at + 1 + octets, bytes, static_cast<size_t>(length));
    }
    value_ = ByteArray(encoded_, 1 + octets, length);
}

ASN1::ASN1(uint8_t tag, const ByteArray& bytes) noexcept
    : ASN1(tag, bytes.data(), bytes.length()) {}

// A constructor cannot return a failure, so a copy that failed, or whose source was invalid, is
// flagged instead; check `isValid`.
ASN1::ASN1(const ASN1& other) noexcept {
    if (!copyFrom(other)) {
        setFlags(kInvalid, true);
    }
}

ASN1& ASN1::operator=(const ASN1& other) noexcept {
    if (this != &other && !copyFrom(other)) {
        setFlags(kInvalid, true);
    }
    return *this;
}

// Answers an empty pointer when the bytes do not parse. Bytes after the first element are not
// refused.
CountedPtr<ASN1> ASN1::decode(const ByteArray& bytes, bool deep) noexcept {
    CountedPtr<ASN1> node = RefCountObj<ASN1>::create();
    if (!node || !node->parse(bytes, deep)) {
        return {};
    }
    return node;
}

bool ASN1::parse(const ByteArray& bytes, bool deep) noexcept {
    const ASN1Header header = readHeader(bytes, 0);
    if (!header.valid) {
        return false;
    }
    tag_ = header.tag;
    // Overwriting `flags_` also drops an earlier invalid or modified mark, so `expand` below works
    // on the new bytes and does not re-encode the old ones.
    flags_ = header.indefinite ? kIndefinite : 0;
    children_.setSize(0);
    // All of `bytes` is kept, even what follows the element; `measure` reads the header again and
    // counts the element alone.
    encoded_.assign(bytes);
    value_ = ByteArray(bytes, bytes.offset() + 1 + header.lengthOctets, header.contentLength);
    return expand(deep);
}

// Copies the whole subtree by recursion. A refused source leaves this node as it was, while a
// failure halfway flags the child concerned and each node above it, up to this one.
bool ASN1::copyFrom(const ASN1& source) noexcept {
    if (!source.isValid()) {
        return false;
    }
    if (&source == this) {
        return true;
    }
    tag_ = source.tag_;
    flags_ = source.flags_;
    value_ = source.value_;
    encoded_ = source.encoded_;
    bool copied = children_.setSize(source.children_.size());
    for (int64_t i = 0; copied && i < source.children_.size(); ++i) {
        if (!children_[i].copyFrom(source.children_[i])) {
            children_[i].setFlags(kInvalid, true);
            copied = false;
        }
    }
    if (!copied) {
        setFlags(kInvalid, true);
    }
    return copied;
}

const ByteArray& ASN1::getValue() noexcept {
    if (isModified() && value_.isEmpty()) {
        reencode();
    }
    return value_;
}

const ByteArray& ASN1::getEncoded() noexcept {
    if (isModified()) {
        reencode();
    }
    return encoded_;
}

// Splits a constructed node on first need, one level deep, except that children of indefinite
// length are split too; a primitive node is just marked as done.
bool ASN1::ensureChildren() noexcept {
    if (isExpanded()) {
        return true;
    }
    if (isConstructed() && !expand(false)) {
        return false;
    }
    setFlags(kExpanded, true);
    setFlags(kModified, false);
    return true;
}

int64_t ASN1::childCount() noexcept {
    return ensureChildren() ? children_.size() : 0;
}

bool ASN1::ensureExpanded(bool deep) noexcept {
    return isExpanded() || expand(deep);
}

bool ASN1::isValidIndex(int64_t index) noexcept {
    return ensureChildren() && index >= 0 && index < children_.size();
}

// The pointer refers into `children_` and belongs to this node; a resize, as in `appendChild`, can
// move the child away from it.
ASN1* ASN1::childWithTag(int64_t index, uint8_t tag) noexcept {
    return isValidIndex(index) && children_[index].tag_ == tag ? &children_[index] : nullptr;
}

bool ASN1::equals(ASN1& other) noexcept {
    const ByteArray& mine = getEncoded();
    const ByteArray& theirs = other.getEncoded();
    return !mine.isEmpty() && mine.equals(theirs);
}

// Splits nodes with an explicit stack in place of recursion. With `deep`, each constructed child
// is queued in turn; without it, only those of indefinite length are.
bool ASN1::expand(bool deep) noexcept {
    if (isModified()) {
        reencode();
    }
    // Nodes whose content starts at the last byte of ours or later cannot hold a child.
    const int64_t lastPosition = value_.length() - 1;
    CArrayNoThrow<Asn1SplitEntry> stack;
    if (!stack.add(Asn1SplitEntry{0, 1, this})) {
        return false;
    }
    while (!stack.isEmpty()) {
        const Asn1SplitEntry entry = stack[stack.size() - 1];
        stack.setSize(stack.size() - 1);
        ASN1& node = *entry.node;
        if (node.isModified()) {
            node.reencode();
        }
        if (node.encoded_.isEmpty()) {
            return false;
        }
        // Positions are measured within the content of the node first asked. For 30 02 30 00 that
        // content has 2 bytes, so the limit is 1, and the inner node, whose content would start at
        // 2, is skipped.
        if (entry.position >= lastPosition) {
            continue;
        }
        if (entry.depth > kAsn1MaxDepth) {
            return false;
        }
        if (!node.isConstructed()) {
            continue;
        }
        const ByteArray& content = node.value_;
        // Counts first and sizes the array once. The second loop puts pointers to children on the
        // stack, and a resize after that would leave them dangling.
        int64_t count = 0;
        for (int64_t at = 0; content.length() - at >= 2;) {
            const ASN1Header header = readHeader(content, at);
            if (!header.valid) {
                return false;
            }
            // The content length of an indefinite form includes its closing pair, which is no
            // child.
            if (header.tag == 0) {
                break;
            }
            ++count;
            at += 1 + header.lengthOctets + header.contentLength;
        }
        if (!node.children_.setSize(0) || !node.children_.setSize(count)) {
            return false;
        }
        int64_t at = 0;
        for (int64_t i = 0; i < count; ++i) {
            // These bytes already passed the counting loop, so this header needs no second check.
            const ASN1Header header = readHeader(content, at);
            ASN1& child = node.children_[i];
            child.tag_ = header.tag;
            child.flags_ = header.indefinite ? kIndefinite : 0;
            const int64_t start = content.offset() + at;
            const int64_t headerLength = 1 + header.lengthOctets;
            child.encoded_ = ByteArray(content, start, headerLength + header.contentLength);
            child.value_ = ByteArray(content, start + headerLength, header.contentLength);
            if (!child.isConstructed()) {
                child.setFlags(kExpanded, true);
            } else if (deep || header.indefinite) {
                // In a shallow split, a constructed child of definite length does not come here
                // and stays unexpanded, for `ensureChildren` to split later.
                if (!stack.add(Asn1SplitEntry{entry.position + at + headerLength, entry.depth + 1,
                                              &child})) {
                    return false;
                }
            }
            at += headerLength + header.contentLength;
        }
        node.setFlags(kExpanded, true);
    }
    setFlags(kExpanded, true);
    return true;
}

bool ASN1::getInt32(int32_t& out) const noexcept {
    if (tag_ != 0x02) {
        return false;
    }
    uint32_t value = 0;
    const unsigned char* bytes = value_.data();
    for (int64_t i = 0; i < value_.length(); ++i) {
        value = (value << 8) | bytes[i];
    }
    out = static_cast<int32_t>(value);
    return true;
}

// Call it with a null buffer to get the text length, then with a buffer and `length` set to its
// capacity, terminator included. Padded, oversized or unfinished arcs are refused.
bool ASN1::getOidText(char* buffer, int64_t& length) const noexcept {
    return oidContentToText(value_, buffer, length, true);
}

bool ASN1::getOidWideText(wchar_t* buffer, int64_t& length) const noexcept {
    return oidContentToText(value_, buffer, length, false);
}

bool ASN1::getOidWideString(wchar_t*& out) const noexcept {
    static_assert(sizeof(wchar_t) == 4, "the wide text is one 32-bit unit per character");
    int64_t length = 0;
    if (!getOidWideText(nullptr, length)) {
        return false;
    }
    auto* text =
        static_cast<wchar_t*>(std::malloc(static_cast<size_t>(length + 1) * sizeof(wchar_t)));
    if (text == nullptr) {
        return false;
    }
    int64_t capacity = length + 1;
    if (!getOidWideText(text, capacity)) {
        std::free(text);
        return false;
    }
    // Replaced only after success, so a failure leaves the caller's string intact. The old `out`
    // must be null or come from `malloc`, and the caller releases the new one with `free`.
    std::free(out);
    out = text;
    return true;
}

bool ASN1::getOidString(StringBuffer& out) const noexcept {
    int64_t length = 0;
    if (!getOidText(nullptr, length) || !out.reserve(static_cast<size_t>(length) + 1)) {
        return false;
    }
    int64_t capacity = length + 1;
    return getOidText(out.text(), capacity);
}

// Takes the fields from the columns of the pattern chosen, checks their ranges, reads the zone and
// converts to Unix time in UTC; `seconds` changes only on success.
bool ASN1::getTime(int64_t& seconds) const noexcept {
    const unsigned char* text = value_.data();
    const int64_t length = value_.length();
    const TimePattern* pattern = nullptr;
    for (const Asn1TimeForm& form : kAsn1TimeForms) {
        if (form.length == length) {
            pattern = &form.pattern;
        }
    }
    if (pattern == nullptr || text == nullptr) {
        return false;
    }

    struct Range {
        TimePattern::Field field;
        int low;
        int high;
    };
    constexpr Range kRanges[] = {
        {TimePattern::kYear, 1970, 9999}, {TimePattern::kMonth, 1, 12},
        {TimePattern::kDay, 1, 31},       {TimePattern::kHour, 0, 23},
        {TimePattern::kMinute, 0, 59},    {TimePattern::kSecond, 0, 59},
    };
    int values[TimePattern::kFieldCount] = {};
    for (const Range& range : kRanges) {
        const TimePattern::Column& column = pattern->column(range.field);
        if (column.position < 0) {
            continue;
        }
        int& value = values[range.field];
        if (!readTimeNumber(text, length, column.position, column.width, value)) {
            return false;
        }
        // Widened before the range check: 51 to 69 become 1951 to 1969 and are refused as earlier
        // than 1970.
        if (range.field == TimePattern::kYear && column.width == 2) {
            value += value <= 50 ? 2000 : 1900;
        }
        if (value < range.low || value > range.high) {
            return false;
        }
    }

    int zone = pattern->column(TimePattern::kZone).position;
    const TimePattern::Column& secondsColumn = pattern->column(TimePattern::kSecond);
    if (secondsColumn.position >= 0) {
        // A fraction of a second moves the zone; the result keeps whole seconds.
        const int64_t fraction = secondsColumn.position + secondsColumn.width;
        if (fraction < length && (text[fraction] == '.' || text[fraction] == ',')) {
            int64_t digits = 0;
            int64_t value = 0;
            while (digits < 10 && fraction + 1 + digits < length &&
                   isAsn1TimeDigit(text[fraction + 1 + digits])) {
                value = value * 10 + (text[fraction + 1 + digits] - '0');
                ++digits;
            }
            if (value > 999) {
                return false;
            }
            // Skips the mark and its digits: in "240131120000.123Z" the zone moves from 12 to 16.
            zone += static_cast<int>(1 + digits);
        }
    }
    // A fraction can run to the end of the text and leave no zone, as in a 13-character text that
    // ends in a point.
    if (zone >= length) {
        return false;
    }
    int offsetSeconds = 0;
    if (text[zone] == '+' || text[zone] == '-') {
        int hours = 0;
        int minutes = 0;
        if (!readTimeNumber(text, length, zone + 1, 2, hours) || hours > 24) {
            return false;
        }
        // Minutes are optional: one digit or none reads as 0.
        if (!readTimeNumber(text, length, zone + 3, 2, minutes)) {
            // The failed read may have left a single digit here.
            minutes = 0;
        } else if (minutes > 59) {
            return false;
        }
        offsetSeconds = (hours * 3600 + minutes * 60) * (text[zone] == '+' ? 1 : -1);
    } else if (text[zone] != 'Z') {
        return false;
    }

    const int year = values[TimePattern::kYear];
    const int month = values[TimePattern::kMonth];
    // The loop above could only bound the day by 31. The month is already known to be within 1 to
    // 12 for the table lookup; 29 February 2023 is refused here against 28.
    if (year > 3000 || values[TimePattern::kDay] > asn1DaysInMonth(year, month)) {
        return false;
    }
    const OsBrokenDownTime utc = {values[TimePattern::kSecond],
                                  values[TimePattern::kMinute],
                                  values[TimePattern::kHour],
                                  values[TimePattern::kDay],
                                  month - 1,
                                  year - 1900,
                                  0,
                                  0,
                                  0};
    // Every field is in range here, so the conversion cannot fail.
    int64_t converted = 0;
    UtcTimeToUnixTime(&utc, &converted);
    // An offset tells how far local time is ahead of UTC, so it is taken off: 12:00 at +0100 gives
    // 11:00 UTC.
    seconds = converted - offsetSeconds;
    return true;
}

// Sizes the element without writing it. Neither result includes the tag octet, so the total is 1 +
// `lengthOctets` + `content`.
bool ASN1::measure(int64_t& content, int64_t& lengthOctets) noexcept {
    if (!isValid()) {
        return false;
    }
    if (!isModified()) {
        // Copied as it stands: its own length octets and extent, whatever follows it.
        const ASN1Header header = readHeader(encoded_, 0);
        content = header.contentLength;
        // The length octets are kept even when not minimal, such as 81 05, because `encode` copies
        // the old header with the rest.
        lengthOctets = header.lengthOctets;
        return header.valid;
    }
    if (tag_ == 0) {
        content = 0;
        lengthOctets = 1;
        return true;
    }
    // Children, once there are any, replace `value_` as the source of the content; `encode` makes
    // the same choice, and the two must agree.
    int64_t sum = children_.isEmpty() ? value_.length() : 0;
    for (ASN1& child : children_) {
        int64_t childContent = 0;
        int64_t childOctets = 0;
        if (!child.measure(childContent, childOctets)) {
            return false;
        }
        sum += 1 + childOctets + childContent;
    }
    if (isIndefinite()) {
        // The closing pair counts as content here, just as `readHeader` counts it, while the
        // length is the single octet 0x80.
        content = sum + 2;
        lengthOctets = 1;
        return true;
    }
    content = sum;
    lengthOctets = derLengthOctets(sum);
    return lengthOctets != 0;
}

// 0 can mean empty content or a failed measurement; `encodedLength` has no such overlap, since the
// shortest element takes 2 bytes.
int64_t ASN1::contentLength() noexcept {
    int64_t content = 0;
    int64_t octets = 0;
    return measure(content, octets) ? content : 0;
}

int64_t ASN1::encodedLength() noexcept {
    int64_t content = 0;
    int64_t octets = 0;
    return measure(content, octets) ? 1 + octets + content : 0;
}

// Writes the element at `position`. Only at 0 is `out` sized; elsewhere the room must already
// exist. Children get positions of 2 or more, so they write into what the outermost call made
// ready and never resize it.
bool ASN1::encode(ByteArray& out, int64_t position) noexcept {
    int64_t content = 0;
    int64_t octets = 0;
    if (!measure(content, octets)) {
        return false;
    }
    const int64_t total = 1 + octets + content;
    if (position == 0) {
        if (!out.setLength(total)) {
            return false;
        }
    } else if (position < 0 || out.length() - position < total) {
        return false;
    }
    unsigned char* at = out.data() + position;
    if (!isModified()) {
        std::memmove(at, encoded_.data(), static_cast<size_t>(total));
    } else {
        at[0] = tag_;
        if (tag_ == 0) {
            at[1] = 0;
        } else {
            int64_t next = position + 1 + octets;
            if (children_.isEmpty()) {
                if (!value_.isEmpty()) {
                    std::memmove(out.data() + next, value_.data(),
                                 static_cast<size_t>(value_.length()));
                }
            } else {
                for (ASN1& child : children_) {
                    if (!child.encode(out, next)) {
                        return false;
                    }
                    // The child's own `encode` has just set its `encoded_` to exactly the bytes
                    // written.
                    next += child.encoded_.length();
                }
            }
            if (isIndefinite()) {
                at[1] = 0x80;
                out.data()[position + total - 2] = 0;
                out.data()[position + total - 1] = 0;
            } else {
                writeDerLength(at + 1, content, octets);
            }
        }
    }
    // Set last, because both fields are the sources of the copies above.
    encoded_ = ByteArray(out, out.offset() + position, total);
    value_ = ByteArray(out, out.offset() + position + 1 + octets, content);
    return true;
}

// Encodes into a fresh array, since `encode` still reads the old bytes while it writes. On failure
// the node keeps its modified mark and becomes invalid, which makes later `measure` calls fail.
void ASN1::reencode() noexcept {
    ByteArray fresh;
    if (encode(fresh, 0)) {
        setFlags(kModified, false);
    } else {
        setFlags(kInvalid, true);
    }
}

bool ASN1::appendChild(const ASN1& node) noexcept {
    // Existing children must be split out before the new one is added: with a child present the
    // old content is no longer written, and whatever was not split would be lost.
    if (!ensureChildren() || &node == this || !node.isValid()) {
        return false;
    }
    // `node` may be one of our own children, which the resize moves, or hold this node.
    const ASN1 snapshot(node);
    setFlags(kModified, true);
    const int64_t count = children_.size();
    if (!children_.setSize(count + 1)) {
        setFlags(kInvalid, true);
        return false;
    }
    if (!children_[count].copyFrom(snapshot)) {
        // No return here: `measure` meets the invalid child, `reencode` flags this node, and the
        // final `isValid` answers false.
        children_[count].setFlags(kInvalid, true);
    }
    reencode();
    return isValid();
}

// Writes a complete element, tag and length included: "1.2.840" gives 06 03 2A 86 48. At least two
// arcs are needed, and a run of dots counts as one separator.
bool ASN1::oidFromText(const char* text, ByteArray& out) noexcept {
    if (text == nullptr || std::strlen(text) < 3) {
        return false;
    }
    unsigned char content[kOidMaxContent];
    int64_t used = 0;
    int64_t arcs = 0;
    int64_t firstArc = 0;
    for (const char* at = text; *at != '\0';) {
        if (*at == '.') {
            ++at;
            continue;
        }
        const char* begin = at;
        while (*at != '\0' && *at != '.') {
            ++at;
        }
        int64_t value = 0;
        // A negative arc would come out as octets that no reader takes back.
        if (!readOidPiece(begin, at, value) || value < 0) {
            return false;
        }
        if (arcs < 2) {
            if (value >= 256) {
                return false;
            }
            if (arcs == 0) {
                firstArc = value;
            } else {
                content[used++] = static_cast<unsigned char>((firstArc * 40 + value) & 0xFF);
            }
        } else if (value < 128) {
            if (used >= kOidMaxContent) {
                return false;
            }
            content[used++] = static_cast<unsigned char>(value);
        } else {
            if (value > 0x7FFFFFFF) {
                return false;
            }
            // Counts the groups of 7 bits: 840 needs 2, written as 86 48, and the 31-bit maximum
            // needs 5.
            int groups = 1;
            while ((value >> (7 * groups)) != 0) {
                ++groups;
            }
            if (used + groups > kOidMaxContent) {
                return false;
            }
            for (int g = groups - 1; g >= 0; --g) {
                const auto bits = static_cast<unsigned char>((value >> (7 * g)) & 0x7F);
                content[used++] = static_cast<unsigned char>(g == 0 ? bits : bits | 0x80);
            }
        }
        ++arcs;
    }
    if (arcs < 2) {
        return false;
    }
    auto* storage = new (std::nothrow) ByteStorage();
    if (storage == nullptr) {
        return false;
    }
    if (!storage->setSize(used + 2)) {
        delete storage;
        return false;
    }
    (*storage)[0] = 0x06;
    (*storage)[1] = static_cast<unsigned char>(used);
    std::memcpy(storage->data() + 2, content, static_cast<size_t>(used));
    return out.attach(storage);
}

// `available` counts from the first length octet. 82 01 2C gives a length of 300 in 3 octets;
// forms longer than needed, such as 81 05, are accepted as well.
bool ASN1::decodeLength(const unsigned char* bytes, int64_t available, int64_t& length,
                        int64_t& octetCount, bool& indefinite) noexcept {
    if (bytes == nullptr || available <= 0) {
        return false;
    }
    const unsigned char first = bytes[0];
    indefinite = first == 0x80;
    if (first == 0x80) {
        // A placeholder: the real extent is known only after a scan for the closing pair, which is
        // left to the caller.
        length = 0x80;
        octetCount = 1;
        return true;
    }
    if (first < 0x80) {
        length = first;
        octetCount = 1;
        return true;
    }
    const int64_t count = first - 0x80;
    if (count > 4 || count > available - 1) {
        return false;
    }
    int64_t value = 0;
    for (int64_t i = 1; i <= count; ++i) {
        value = (value << 8) | bytes[i];
    }
    if (value > kAsn1MaxLength) {
        return false;
    }
    length = value;
    octetCount = count + 1;
    return true;
}

// For a definite form `length` is the content length, which the caller must have checked against
// the input; for an indefinite one it is the number of bytes available to scan. `cursor` moves
// only on success.
bool ASN1::skipContent(const unsigned char*& cursor, int64_t length, bool indefinite) noexcept {
    if (!indefinite) {
        cursor += length;
        return true;
    }
    int64_t consumed = 0;
    if (cursor == nullptr || !scanIndefiniteContent(cursor, length, consumed)) {
        return false;
    }
    cursor += consumed;
    return true;
}

ASN1Header ASN1::readHeader(const ByteArray& bytes, int64_t offset) noexcept {
    ASN1Header header;
    const int64_t available = bytes.length() - offset;
    const unsigned char* at = bytes.data();
    if (offset < 0 || available < 2 || at == nullptr) {
        return header;
    }
    at += offset;
    int64_t length = 0;
    int64_t octets = 0;
    bool indefinite = false;
    if (!decodeLength(at + 1, available - 1, length, octets, indefinite)) {
        return header;
    }
    // The scan replaces the placeholder length: 30 80 02 01 05 00 00 has a content length of 5,
    // closing pair included, with 1 length octet.
    if (indefinite && !scanIndefiniteContent(at + 2, available - 2, length)) {
        return header;
    }
    // Requires the whole element to be present, so ranges cut by this header stay inside `bytes`.
    if (length > available - 1 - octets) {
        return header;
    }
    header.valid = true;
    header.indefinite = indefinite;
    header.tag = at[0];
    header.contentLength = length;
    header.lengthOctets = octets;
    return header;
}

#include "ecs_management/adapters/EcsJsonText.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>

namespace ecs_management::adapters {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// RFC 3339's years 0001 to 9999, the range protobuf's writer accepts.
constexpr std::int64_t kJsonTimestampMinSeconds = -62135596800;
constexpr std::int64_t kJsonTimestampMaxSeconds = 253402300799;

// The text as it is written: straight into the caller's string, grown ahead of the writing, with
// one check of room per value instead of one per character. Appending through std::string a
// character or a piece at a time (push_back, append, each a call with its own capacity check)
// was a fifth of the writer's instructions; written in place (and with the fields' table of
// JsonTypeLayout), the writer took 38.5 k instructions a triggering-event block instead of
// 47.0 k (callgrind, BM_EcsTriggeringEventBlock/0).
class JsonTextOut {
public:
    // `expected` bytes are made room for at once.
    JsonTextOut(std::string& out, std::size_t expected) : out_(out), size_(out.size()) {
        out_.resize(size_ + expected);
    }
    JsonTextOut(const JsonTextOut&) = delete;
    JsonTextOut& operator=(const JsonTextOut&) = delete;
    // What was written, and no more, is the string's content.
    ~JsonTextOut() { out_.resize(size_); }

    // Room for `count` more bytes at the end; `wrote` then says how many of them were written.
    char* room(std::size_t count) {
        if (out_.size() - size_ < count) {
            out_.resize(std::max(size_ + count, 2 * out_.size()));
        }
        return out_.data() + size_;
    }
    void wrote(const char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
    }

private:
    std::string& out_;
    std::size_t size_;
};

// Protobuf's escapes of the ASCII characters: the controls and DEL as \u00XX (but \b, \t, \n,
// \f and \r), the quote and the backslash with a backslash, and < and > as \u003c and \u003e;
// empty for a character written as it is.
struct JsonEscapes {
    // The longest escape, \u00XX.
    static constexpr std::size_t kLongest = 6;
    struct Escape {
        char text[kLongest] = {};
        std::uint8_t size = 0;
    };

    JsonEscapes() {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto set = [this](int c, std::string_view text) {
            std::memcpy(escape[c].text, text.data(), text.size());
            escape[c].size = static_cast<std::uint8_t>(text.size());
        };
        for (int c = 0; c < 0x80; ++c) {
            if (c < 0x20 || c == '<' || c == '>' || c == 0x7F) {
                const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                set(c, std::string_view(text, sizeof text));
            }
        }
        set('"', "\\\"");
        set('\\', "\\\\");
        set('\b', "\\b");
        set('\t', "\\t");
        set('\n', "\\n");
        set('\f', "\\f");
        set('\r', "\\r");
        for (int c = 0; c < 0x100; ++c) {
            plain[c] = c < 0x80 && escape[c].size == 0;
        }
    }
    Escape escape[0x80];
    // Written as it is; bytes beyond ASCII are not.
    bool plain[0x100];
};

// The place of the first character from `from` on that is not written as it is (an escape or a
// byte beyond ASCII), or the text's size. Sixteen characters are looked at a time where the
// processor can: a character at a time was 5.2 k of the 62 k instructions of a
// triggering-event block (31 strings, most shorter than sixteen), sixteen at a time 2.3 k
// (callgrind, BM_EcsTriggeringEventBlock/0).
std::size_t jsonPlainRunEnd(const JsonEscapes& escapes, std::string_view text, std::size_t from) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; from + 16 <= text.size(); from += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        // Compared as signed bytes, those beyond ASCII are below the space, as the controls are.
        __m128i special = _mm_cmplt_epi8(chunk, space);
        special = _mm_or_si128(special, _mm_cmpeq_epi8(chunk, quote));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(chunk, backslash));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(chunk, less));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(chunk, greater));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(chunk, del));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    while (from < text.size() && escapes.plain[static_cast<unsigned char>(text[from])]) {
        ++from;
    }
    return from;
}

bool appendJsonAsciiString(std::string_view text, JsonTextOut& out) {
    static const JsonEscapes escapes;
    // Room for the text as it is and its quotes; each escape makes room for itself and what
    // follows it (most texts have none).
    char* at = out.room(text.size() + 2);
    *at++ = '"';
    // Runs of characters that need no escape go in whole: a character at a time was two fifths
    // of the writer's time.
    std::size_t run = 0;
    for (std::size_t i = jsonPlainRunEnd(escapes, text, 0); i < text.size();
         i = jsonPlainRunEnd(escapes, text, i + 1)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            return false;
        }
        std::memcpy(at, text.data() + run, i - run);
        at += i - run;
        out.wrote(at);
        // The escape, the rest of the text and the closing quote.
        at = out.room(JsonEscapes::kLongest + text.size() - i);
        const JsonEscapes::Escape& escape = escapes.escape[byte];
        std::memcpy(at, escape.text, JsonEscapes::kLongest);
        at += escape.size;
        run = i + 1;
    }
    std::memcpy(at, text.data() + run, text.size() - run);
    at += text.size() - run;
    *at++ = '"';
    out.wrote(at);
    return true;
}

template <typename Integer>
void appendJsonInteger(Integer value, JsonTextOut& out) {
    // The longest, a 64-bit integer's 20 digits and sign.
    constexpr std::size_t kDigits = 21;
    char* const at = out.room(kDigits);
    out.wrote(std::to_chars(at, at + kDigits, value).ptr);
}

// An integer in quotes, as protobuf writes the 64-bit ones.
template <typename Integer>
void appendJsonQuotedInteger(Integer value, JsonTextOut& out) {
    constexpr std::size_t kDigits = 21;
    char* at = out.room(kDigits + 2);
    *at++ = '"';
    at = std::to_chars(at, at + kDigits, value).ptr;
    *at++ = '"';
    out.wrote(at);
}

// Two digits of `value` (below 100).
char* putJsonTwoDigits(int value, char* at) {
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// Days since 1970-01-01 as a civil date of the proleptic Gregorian calendar.
void jsonCivilDate(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// "YYYY-MM-DDTHH:MM:SS" with 0, 3, 6 or 9 digits of fraction and "Z", as protobuf writes a
// timestamp; its own writer (TimeUtil::ToString, through snprintf) took a tenth of the
// triggering-event block (callgrind, BM_EcsTriggeringEventBlock/0).
bool appendJsonTimestamp(std::int64_t seconds, std::int32_t nanos, JsonTextOut& out) {
    // Outside the range protobuf's writer fails: leave the failure to it.
    if (seconds < kJsonTimestampMinSeconds || seconds > kJsonTimestampMaxSeconds || nanos < 0 ||
        nanos > 999999999) {
        return false;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    jsonCivilDate(days, year, month, day);
    // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" and the quotes.
    char* at = out.room(32);
    *at++ = '"';
    at = putJsonTwoDigits(static_cast<int>(year / 100), at);
    at = putJsonTwoDigits(static_cast<int>(year % 100), at);
    *at++ = '-';
    at = putJsonTwoDigits(month, at);
    *at++ = '-';
    at = putJsonTwoDigits(day, at);
    *at++ = 'T';
    at = putJsonTwoDigits(static_cast<int>(secondOfDay / 3600), at);
    *at++ = ':';
    at = putJsonTwoDigits(static_cast<int>(secondOfDay / 60 % 60), at);
    *at++ = ':';
    at = putJsonTwoDigits(static_cast<int>(secondOfDay % 60), at);
    if (nanos != 0) {
        int digits = 9;
        int fraction = nanos;
        if (nanos % 1000000 == 0) {
            digits = 3;
            fraction = nanos / 1000000;
        } else if (nanos % 1000 == 0) {
            digits = 6;
            fraction = nanos / 1000;
        }
        *at++ = '.';
        for (int i = digits - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        at += digits;
    }
    *at++ = 'Z';
    *at++ = '"';
    out.wrote(at);
    return true;
}

// What protobuf's SimpleDtoa and SimpleFtoa write for a finite value: printf's %g with the
// type's decimal digits (15, 6) when that text reads back as the same value, else with two
// or three more (17, 9). printf and its read-back took a tenth of the triggering-event block
// (callgrind, BM_EcsTriggeringEventBlock/0); to_chars formats as %g does, without the locale
// and the varargs. Subnormal values are protobuf's own: its read-back of a float refuses them
// (strtof's range error), which from_chars need not do alike.
//
// The first try starts from the shortest digits that read back as the value: when there are no
// more of them than the type's decimal digits, they are the digits %g rounds to (two numbers of
// that many digits lie further apart than a unit in the last place, so the nearest to the value
// is the one that reads back), and that text reads back; with more, no text of that many digits
// reads back, and the longer form is written. To_chars with a precision and the read-back were
// 3.5 k of the 64 k instructions of a triggering-event block for its four numbers, the shortest
// digits half of that (callgrind, BM_EcsTriggeringEventBlock/0).
template <typename Number>
void appendJsonNumber(Number value, int digits, int moreDigits, JsonTextOut& out) {
    if (std::fpclassify(value) == FP_SUBNORMAL) {
        out.put(sizeof(Number) == sizeof(float)
                    ? google::protobuf::SimpleFtoa(static_cast<float>(value))
                    : google::protobuf::SimpleDtoa(static_cast<double>(value)));
        return;
    }
    // "-d.ddde-XX": a sign, up to 17 digits and a point, the exponent's sign and up to 3 digits.
    char shortest[32];
    const char* const end =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific)
            .ptr;
    const char* at = shortest;
    const bool negative = *at == '-';
    at += negative ? 1 : 0;
    char significand[20];
    int count = 0;
    for (; *at != 'e'; ++at) {
        if (*at != '.') {
            significand[count++] = *at;
        }
    }
    if (count > digits) {
        char text[40];
        const auto written =
            std::to_chars(text, text + sizeof text, value, std::chars_format::general, moreDigits);
        out.put(std::string_view(text, static_cast<std::size_t>(written.ptr - text)));
        return;
    }
    const bool negativeExponent = at[1] == '-';
    int exponent = 0;
    std::from_chars(at + 2, end, exponent);
    exponent = negativeExponent ? -exponent : exponent;
    if (exponent < -4 || exponent >= digits) {
        // %g's exponent form, with no trailing zeros, is the shortest form's.
        out.put(std::string_view(shortest, static_cast<std::size_t>(end - shortest)));
        return;
    }
    // %g's fixed form: at most a sign, 4 zeros before the digits or zeros after them up to the
    // type's decimal digits, and a point.
    char* text = out.room(static_cast<std::size_t>(digits) + 8);
    if (negative) {
        *text++ = '-';
    }
    if (exponent >= 0) {
        const int whole = exponent + 1;
        for (int i = 0; i < whole; ++i) {
            *text++ = i < count ? significand[i] : '0';
        }
        if (count > whole) {
            *text++ = '.';
            text = std::copy(significand + whole, significand + count, text);
        }
    } else {
        *text++ = '0';
        *text++ = '.';
        text = std::fill_n(text, -exponent - 1, '0');
        text = std::copy(significand, significand + count, text);
    }
    out.wrote(text);
}

// The bytes of a serialised message, read field by field.
class JsonWireReader {
public:
    explicit JsonWireReader(std::string_view bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}

    bool done() const { return at_ == end_; }

    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at_++);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

    template <typename Fixed>
    bool fixed(Fixed& value) {
        if (static_cast<std::size_t>(end_ - at_) < sizeof value) {
            return false;
        }
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return true;
    }

    bool delimited(std::string_view& bytes) {
        std::uint64_t size = 0;
        if (!varint(size) || size > static_cast<std::uint64_t>(end_ - at_)) {
            return false;
        }
        bytes = std::string_view(at_, static_cast<std::size_t>(size));
        at_ += size;
        return true;
    }

private:
    const char* at_;
    const char* end_;
};

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireDelimited = 2;
constexpr std::uint32_t kWireFixed32 = 5;

// The wire type of one value of a field of `type`.
std::uint32_t jsonWireTypeOf(FieldDescriptor::Type type) {
    switch (type) {
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE:
            return kWireFixed64;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT:
            return kWireFixed32;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return kWireDelimited;
        default:
            return kWireVarint;
    }
}

struct JsonTypeLayout;

// What the writer needs of one field. The number, the descriptor and the name are set when the
// field's type is laid out; what asks protobuf for the field's type is set when the writer first
// meets the field (JsonLayouts::resolve), and never changes after.
struct JsonFieldLayout {
    int number = 0;
    const FieldDescriptor* field = nullptr;
    bool repeated = false;
    // The quoted JSON name and colon, and a repeated field's opening bracket; empty for a name
    // beyond ASCII.
    std::string name;

    // True once the members below are set. They are written under the lock of the layouts that
    // hold the field, before this is set; a reader that sees it set reads them without the lock.
    mutable std::atomic<bool> resolved{false};
    // False for a field left to protobuf: a map, or a name beyond ASCII.
    mutable bool writable = false;
    mutable FieldDescriptor::Type type = FieldDescriptor::TYPE_INT32;
    // The wire type of one value.
    mutable std::uint32_t wireType = kWireVarint;
    // A message field's type.
    mutable const JsonTypeLayout* nested = nullptr;
};

// The fields of a message type in the order of their numbers.
struct JsonTypeLayout {
    // Numbers up to this are found through `indexOfNumber`; a type with a higher one is searched.
    static constexpr int kIndexedNumbers = 1024;

    explicit JsonTypeLayout(std::size_t fieldCount) : fields(fieldCount) {}

    Descriptor::WellKnownType wellKnownType = Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
    // Made at its size and never resized: the readers of other threads hold its elements.
    std::vector<JsonFieldLayout> fields;
    // For each number, one more than its field's place in `fields`, 0 for no field. Searching
    // the fields for each number met was 2.8 k of the 72.4 k instructions of a triggering-event
    // block (callgrind, BM_EcsTriggeringEventBlock/0).
    std::vector<std::uint16_t> indexOfNumber;

    // The place of the field of `number` in `fields`, or fields.size() when there is none.
    std::size_t find(std::uint64_t number) const {
        if (number < indexOfNumber.size()) {
            return indexOfNumber[number] == 0 ? fields.size() : indexOfNumber[number] - 1U;
        }
        if (!indexOfNumber.empty() ||
            number > static_cast<std::uint64_t>(FieldDescriptor::kMaxNumber)) {
            return fields.size();
        }
        const auto found = std::lower_bound(
            fields.begin(), fields.end(), static_cast<int>(number),
            [](const JsonFieldLayout& field, int wanted) { return field.number < wanted; });
        return found != fields.end() && found->number == static_cast<int>(number)
                   ? static_cast<std::size_t>(found - fields.begin())
                   : fields.size();
    }
};

// The layouts of the message types of one descriptor pool, each made the first time the writer
// meets its type and kept as long as the set. Escaping the field names again for every field of
// every message was a fifth of the writer walking by reflection; finding each field by number in
// the descriptor's table, the type's texts in a map and the field's type through the descriptor
// were 9.6 k of the 84.4 k instructions of a triggering-event block (callgrind,
// BM_EcsTriggeringEventBlock/0).
//
// A field's type is asked of protobuf only when the writer meets the field. The generated pool
// links a field's message or enumeration type on its first `type()`, building the whole file
// that declares it from its serialised form: asking every field of every type met, as the
// layouts once did, linked 41 fields at the first triggering-event block of the agent's life
// (5.2 M instructions in protobuf); asking only the fields a record holds links 8 (2.6 M), and
// the writer's first two blocks took 3.8 M instead of 6.3 M (callgrind with its cache model over
// BM_AgentEventPath/ecs:1, default stream; their first-level instruction misses 59 k to 22 k).
//
// The generated pool's types, which live as long as the process, have one set for every thread.
// A thread's own set, as the layouts once were, made every new serializer thread lay out again
// each type its first block met: the writer took 211 k instructions for the first block of a
// thread against 50 k now, as good as warm (callgrind, BM_EcsTriggeringEventBlockOnNewThread/0,
// the process's first block left out), and the bench's process time 73-87 us against 44-53 us
// (medians of three, both builds at once on cores of their own, four rounds). The set's lock is
// taken once a block and when a type or a field is first met; what a reader holds never changes
// after it is published.
class JsonLayouts {
public:
    JsonLayouts() = default;
    JsonLayouts(const JsonLayouts&) = delete;
    JsonLayouts& operator=(const JsonLayouts&) = delete;

    // The set of the generated pool's types; never destroyed, as threads may write at exit.
    static JsonLayouts& generated() {
        static JsonLayouts* const layouts = new JsonLayouts;
        return *layouts;
    }

    const JsonTypeLayout& of(const Descriptor* descriptor) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return layoutOf(descriptor);
    }

    // `field` with its type set.
    const JsonFieldLayout& resolved(const JsonFieldLayout& field) {
        if (!field.resolved.load(std::memory_order_acquire)) {
            resolve(field);
        }
        return field;
    }

private:
    const JsonTypeLayout& layoutOf(const Descriptor* descriptor) {
        std::unique_ptr<JsonTypeLayout>& slot = layouts_[descriptor];
        if (slot) {
            return *slot;
        }
        // A well-known type's fields are never read: its text is its own.
        const Descriptor::WellKnownType wellKnownType = descriptor->well_known_type();
        std::vector<const FieldDescriptor*> byNumber;
        if (wellKnownType == Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
            byNumber.reserve(static_cast<std::size_t>(descriptor->field_count()));
            for (int i = 0; i < descriptor->field_count(); ++i) {
                byNumber.push_back(descriptor->field(i));
            }
            std::sort(byNumber.begin(), byNumber.end(),
                      [](const FieldDescriptor* a, const FieldDescriptor* b) {
                          return a->number() < b->number();
                      });
        }
        auto layout = std::make_unique<JsonTypeLayout>(byNumber.size());
        layout->wellKnownType = wellKnownType;
        for (std::size_t i = 0; i < byNumber.size(); ++i) {
            const FieldDescriptor* field = byNumber[i];
            JsonFieldLayout& entry = layout->fields[i];
            entry.number = field->number();
            entry.field = field;
            entry.repeated = field->is_repeated();
            bool named = false;
            {
                JsonTextOut name(entry.name, 0);
                named = appendJsonAsciiString(field->json_name(), name);
                if (named) {
                    name.put(entry.repeated ? std::string_view(":[") : std::string_view(":"));
                }
            }
            if (!named) {
                entry.name.clear();
            }
        }
        const int highest = layout->fields.empty() ? 0 : layout->fields.back().number;
        if (highest <= JsonTypeLayout::kIndexedNumbers) {
            layout->indexOfNumber.assign(static_cast<std::size_t>(highest) + 1, 0);
            for (std::size_t i = 0; i < layout->fields.size(); ++i) {
                layout->indexOfNumber[static_cast<std::size_t>(layout->fields[i].number)] =
                    static_cast<std::uint16_t>(i + 1);
            }
        }
        slot = std::move(layout);
        return *slot;
    }

    void resolve(const JsonFieldLayout& field) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (field.resolved.load(std::memory_order_relaxed)) {
            return;
        }
        field.type = field.field->type();
        field.wireType = jsonWireTypeOf(field.type);
        field.writable = !field.name.empty() && !field.field->is_map();
        if (field.writable && field.type == FieldDescriptor::TYPE_MESSAGE) {
            field.nested = &layoutOf(field.field->message_type());
        }
        field.resolved.store(true, std::memory_order_release);
    }

    std::mutex mutex_;
    std::unordered_map<const Descriptor*, std::unique_ptr<JsonTypeLayout>> layouts_;
};

bool appendJsonWireMessage(JsonLayouts& layouts, const JsonTypeLayout& layout,
                           std::string_view bytes, JsonTextOut& out);

// A timestamp's seconds (1) and nanoseconds (2), each at most once.
bool appendJsonWireTimestamp(std::string_view bytes, JsonTextOut& out) {
    JsonWireReader reader(bytes);
    std::uint64_t seconds = 0;
    std::uint64_t nanos = 0;
    std::uint32_t lastNumber = 0;
    while (!reader.done()) {
        std::uint64_t tag = 0;
        if (!reader.varint(tag) || (tag & 7) != kWireVarint) {
            return false;
        }
        const std::uint64_t number = tag >> 3;
        if (number <= lastNumber || number > 2 || !reader.varint(number == 1 ? seconds : nanos)) {
            return false;
        }
        lastNumber = static_cast<std::uint32_t>(number);
    }
    return appendJsonTimestamp(static_cast<std::int64_t>(seconds),
                               static_cast<std::int32_t>(static_cast<std::uint32_t>(nanos)), out);
}

// One value of the resolved `field`, read at `reader` in the wire type `wireType`.
bool appendJsonWireValue(JsonLayouts& layouts, const JsonFieldLayout& field, std::uint32_t wireType,
                         JsonWireReader& reader, JsonTextOut& out) {
    const FieldDescriptor::Type type = field.type;
    if (wireType != field.wireType) {
        return false;
    }
    std::uint64_t varint = 0;
    if (wireType == kWireVarint && !reader.varint(varint)) {
        return false;
    }
    switch (type) {
        case FieldDescriptor::TYPE_INT32:
            appendJsonInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(varint)), out);
            return true;
        case FieldDescriptor::TYPE_SINT32: {
            const auto zigzag = static_cast<std::uint32_t>(varint);
            appendJsonInteger(static_cast<std::int32_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1)), out);
            return true;
        }
        case FieldDescriptor::TYPE_UINT32:
            appendJsonInteger(static_cast<std::uint32_t>(varint), out);
            return true;
        case FieldDescriptor::TYPE_INT64:
            appendJsonQuotedInteger(static_cast<std::int64_t>(varint), out);
            return true;
        case FieldDescriptor::TYPE_SINT64:
            appendJsonQuotedInteger(static_cast<std::int64_t>((varint >> 1) ^ (~(varint & 1) + 1)),
                                    out);
            return true;
        case FieldDescriptor::TYPE_UINT64:
            appendJsonQuotedInteger(varint, out);
            return true;
        case FieldDescriptor::TYPE_BOOL:
            out.put(varint != 0 ? std::string_view("true") : std::string_view("false"));
            return true;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32: {
            std::uint32_t value = 0;
            if (!reader.fixed(value)) {
                return false;
            }
            if (type == FieldDescriptor::TYPE_FIXED32) {
                appendJsonInteger(value, out);
            } else {
                appendJsonInteger(static_cast<std::int32_t>(value), out);
            }
            return true;
        }
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64: {
            std::uint64_t value = 0;
            if (!reader.fixed(value)) {
                return false;
            }
            if (type == FieldDescriptor::TYPE_FIXED64) {
                appendJsonQuotedInteger(value, out);
            } else {
                appendJsonQuotedInteger(static_cast<std::int64_t>(value), out);
            }
            return true;
        }
        case FieldDescriptor::TYPE_FLOAT: {
            float value = 0;
            if (!reader.fixed(value) || !std::isfinite(value)) {
                return false;
            }
            appendJsonNumber(value, 6, 9, out);
            return true;
        }
        case FieldDescriptor::TYPE_DOUBLE: {
            double value = 0;
            if (!reader.fixed(value) || !std::isfinite(value)) {
                return false;
            }
            appendJsonNumber(value, 15, 17, out);
            return true;
        }
        case FieldDescriptor::TYPE_STRING: {
            std::string_view text;
            return reader.delimited(text) && appendJsonAsciiString(text, out);
        }
        case FieldDescriptor::TYPE_MESSAGE: {
            std::string_view nested;
            if (!reader.delimited(nested)) {
                return false;
            }
            return appendJsonWireMessage(layouts, *field.nested, nested, out);
        }
        default:
            // Bytes and enumerations: their text is protobuf's business.
            return false;
    }
}

// The message of type `descriptor` serialised in `bytes`: its fields as protobuf's writer
// meets them there, each repeated field's values in one array. Generated code writes the
// fields in the order of their numbers and a repeated field's values together; anything else
// (a field out of order or met twice, an unknown number, an extension, a map) is left to
// protobuf.
bool appendJsonWireMessage(JsonLayouts& layouts, const JsonTypeLayout& layout,
                           std::string_view bytes, JsonTextOut& out) {
    switch (layout.wellKnownType) {
        case Descriptor::WELLKNOWNTYPE_UNSPECIFIED:
            break;
        case Descriptor::WELLKNOWNTYPE_TIMESTAMP:
            return appendJsonWireTimestamp(bytes, out);
        default:
            return false;
    }
    JsonWireReader reader(bytes);
    // The place after the current field's, where the next number's must be.
    std::size_t rest = 0;
    const JsonFieldLayout* current = nullptr;
    std::size_t values = 0;
    out.put('{');
    while (!reader.done()) {
        std::uint64_t tag = 0;
        if (!reader.varint(tag)) {
            return false;
        }
        const std::uint64_t number = tag >> 3;
        const auto wireType = static_cast<std::uint32_t>(tag & 7);
        if (current == nullptr || number != static_cast<std::uint64_t>(current->number)) {
            // A number below the current field's, or of no field, is not found after it.
            const std::size_t found = layout.find(number);
            if (found == layout.fields.size() || found < rest ||
                !layouts.resolved(layout.fields[found]).writable) {
                return false;
            }
            if (current != nullptr) {
                if (current->repeated) {
                    out.put(']');
                }
                out.put(',');
            }
            current = &layout.fields[found];
            rest = found + 1;
            out.put(current->name);
            values = 0;
        } else if (!current->repeated) {
            return false;
        }
        if (current->repeated && wireType == kWireDelimited &&
            current->wireType != kWireDelimited) {
            // Packed values of a number type.
            std::string_view packed;
            if (!reader.delimited(packed) || packed.empty()) {
                return false;
            }
            JsonWireReader elements(packed);
            while (!elements.done()) {
                if (values++ != 0) {
                    out.put(',');
                }
                if (!appendJsonWireValue(layouts, *current, current->wireType, elements, out)) {
                    return false;
                }
            }
            continue;
        }
        if (values++ != 0) {
            out.put(',');
        }
        if (!appendJsonWireValue(layouts, *current, wireType, reader, out)) {
            return false;
        }
    }
    if (current != nullptr && current->repeated) {
        out.put(']');
    }
    out.put('}');
    return true;
}

}  // namespace

bool writeEcsJsonText(const Message& message, std::string& out) {
    // Read back from the message's bytes, as protobuf's own writer reads them: reflection's
    // lists of present fields and its getters were three fifths of the writer, more than the
    // serialisation costs (callgrind, BM_EcsTriggeringEventBlock/0).
    std::string bytes;
    if (!message.SerializePartialToString(&bytes)) {
        return false;
    }
    // The text of a record is about one and a half times its bytes (a file write's 1.0 kB
    // bytes, 1.5 kB of text): room for twice seldom grows.
    JsonTextOut text(out, 2 * bytes.size());
    const Descriptor* descriptor = message.GetDescriptor();
    // A generated class's types are the generated pool's, and so are those it nests. Asked
    // through the pool itself (DescriptorPool::generated_pool), the first block also built
    // descriptor.proto's own descriptors, 1.24 M instructions (callgrind over
    // BM_AgentEventPath/ecs:1); the factory is there without building anything.
    if (message.GetReflection()->GetMessageFactory() ==
        google::protobuf::MessageFactory::generated_factory()) {
        JsonLayouts& layouts = JsonLayouts::generated();
        return appendJsonWireMessage(layouts, layouts.of(descriptor), bytes, text);
    }
    // Another pool may go, and a later one reuse its descriptors' addresses: its types are laid
    // out for this call alone.
    JsonLayouts layouts;
    return appendJsonWireMessage(layouts, layouts.of(descriptor), bytes, text);
}

}  // namespace ecs_management::adapters

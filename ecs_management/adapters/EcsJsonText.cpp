#include "ecs_management/adapters/EcsJsonText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/unknown_field_set.h>

namespace ecs_management::adapters {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// RFC 3339's years 0001 to 9999, the range protobuf's writer accepts.
constexpr std::int64_t kJsonTimestampMinSeconds = -62135596800;
constexpr std::int64_t kJsonTimestampMaxSeconds = 253402300799;

// Protobuf's escapes of the ASCII characters: the controls and DEL as \u00XX (but \b, \t, \n,
// \f and \r), the quote and the backslash with a backslash, and < and > as \u003c and \u003e;
// empty for a character written as it is.
struct JsonEscapes {
    JsonEscapes() {
        static constexpr char kHex[] = "0123456789abcdef";
        for (int c = 0; c < 0x80; ++c) {
            if (c < 0x20 || c == '<' || c == '>' || c == 0x7F) {
                text[c] = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0x0F];
            }
        }
        text[static_cast<int>('"')] = "\\\"";
        text[static_cast<int>('\\')] = "\\\\";
        text[static_cast<int>('\b')] = "\\b";
        text[static_cast<int>('\t')] = "\\t";
        text[static_cast<int>('\n')] = "\\n";
        text[static_cast<int>('\f')] = "\\f";
        text[static_cast<int>('\r')] = "\\r";
        for (int c = 0; c < 0x100; ++c) {
            plain[c] = c < 0x80 && text[c].empty();
        }
    }
    std::string text[0x80];
    // Written as it is; bytes beyond ASCII are not.
    bool plain[0x100];
};

bool appendJsonAsciiString(std::string_view text, std::string& out) {
    static const JsonEscapes escapes;
    out += '"';
    // Runs of characters that need no escape go in whole: a character at a time was two fifths
    // of the writer's time.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (escapes.plain[byte]) {
            continue;
        }
        if (byte >= 0x80) {
            return false;
        }
        out.append(text.data() + run, i - run);
        out += escapes.text[byte];
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

template <typename Integer>
void appendJsonInteger(Integer value, std::string& out) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Two digits of `value` (below 100).
void appendJsonTwoDigits(int value, std::string& out) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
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
bool appendJsonTimestamp(const Message& message, std::string& out) {
    const Descriptor* descriptor = message.GetDescriptor();
    const Reflection* reflection = message.GetReflection();
    const FieldDescriptor* secondsField = descriptor->FindFieldByNumber(1);
    const FieldDescriptor* nanosField = descriptor->FindFieldByNumber(2);
    if (secondsField == nullptr || nanosField == nullptr) {
        return false;
    }
    const std::int64_t seconds = reflection->GetInt64(message, secondsField);
    const std::int32_t nanos = reflection->GetInt32(message, nanosField);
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
    out += '"';
    appendJsonTwoDigits(static_cast<int>(year / 100), out);
    appendJsonTwoDigits(static_cast<int>(year % 100), out);
    out += '-';
    appendJsonTwoDigits(month, out);
    out += '-';
    appendJsonTwoDigits(day, out);
    out += 'T';
    appendJsonTwoDigits(static_cast<int>(secondOfDay / 3600), out);
    out += ':';
    appendJsonTwoDigits(static_cast<int>(secondOfDay / 60 % 60), out);
    out += ':';
    appendJsonTwoDigits(static_cast<int>(secondOfDay % 60), out);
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
        char text[10];
        for (int i = digits - 1; i >= 0; --i) {
            text[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        out += '.';
        out.append(text, static_cast<std::size_t>(digits));
    }
    out += "Z\"";
    return true;
}

// What protobuf's SimpleDtoa and SimpleFtoa write for a finite value: printf's %g with the
// type's decimal digits (15, 6) when that text reads back as the same value, else with two
// or three more (17, 9). printf and its read-back took a tenth of the triggering-event block
// (callgrind, BM_EcsTriggeringEventBlock/0); to_chars formats as %g does, without the locale
// and the varargs. Subnormal values are protobuf's own: its read-back of a float refuses them
// (strtof's range error), which from_chars need not do alike.
template <typename Number>
void appendJsonNumber(Number value, int digits, int moreDigits, std::string& out) {
    if (std::fpclassify(value) == FP_SUBNORMAL) {
        out += sizeof(Number) == sizeof(float)
                   ? google::protobuf::SimpleFtoa(static_cast<float>(value))
                   : google::protobuf::SimpleDtoa(static_cast<double>(value));
        return;
    }
    char text[40];
    auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
    Number back{};
    const auto read = std::from_chars(text, written.ptr, back);
    if (read.ec != std::errc() || back != value) {
        written =
            std::to_chars(text, text + sizeof text, value, std::chars_format::general, moreDigits);
    }
    out.append(text, written.ptr);
}

// The lists of present fields, one per depth of nesting, kept from message to message.
using JsonFieldLists = std::vector<std::vector<const FieldDescriptor*>>;

// The quoted JSON name and colon of every field of a message type, by the field's index, made
// the first time the thread writes the type: escaping the names again for every field of every
// message was a fifth of the writer (callgrind, BM_EcsTriggeringEventBlock/0). A name that
// needs what the writer leaves to protobuf is held as the empty text.
const std::vector<std::string>& jsonFieldNames(const Descriptor* descriptor) {
    // Per thread: no lock on the way, and the handful of types a record nests stays small.
    thread_local std::unordered_map<const Descriptor*, std::vector<std::string>> names;
    const auto found = names.find(descriptor);
    if (found != names.end()) {
        return found->second;
    }
    std::vector<std::string> texts(static_cast<std::size_t>(descriptor->field_count()));
    for (int i = 0; i < descriptor->field_count(); ++i) {
        std::string& text = texts[static_cast<std::size_t>(i)];
        if (appendJsonAsciiString(descriptor->field(i)->json_name(), text)) {
            text += ':';
        } else {
            text.clear();
        }
    }
    return names.emplace(descriptor, std::move(texts)).first->second;
}

bool appendJsonMessage(const Message& message, std::string& out, JsonFieldLists& lists,
                       std::size_t depth);

// One value of `field`: the element `index` of a repeated field, or the singular value.
bool appendJsonFieldValue(const Message& message, const Reflection* reflection,
                          const FieldDescriptor* field, int index, std::string& out,
                          JsonFieldLists& lists, std::size_t depth) {
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            appendJsonInteger(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                       : reflection->GetInt32(message, field),
                              out);
            return true;
        case FieldDescriptor::CPPTYPE_UINT32:
            appendJsonInteger(repeated ? reflection->GetRepeatedUInt32(message, field, index)
                                       : reflection->GetUInt32(message, field),
                              out);
            return true;
        case FieldDescriptor::CPPTYPE_INT64:
            out += '"';
            appendJsonInteger(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                       : reflection->GetInt64(message, field),
                              out);
            out += '"';
            return true;
        case FieldDescriptor::CPPTYPE_UINT64:
            out += '"';
            appendJsonInteger(repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                       : reflection->GetUInt64(message, field),
                              out);
            out += '"';
            return true;
        case FieldDescriptor::CPPTYPE_DOUBLE: {
            const double value = repeated ? reflection->GetRepeatedDouble(message, field, index)
                                          : reflection->GetDouble(message, field);
            if (!std::isfinite(value)) {
                return false;
            }
            appendJsonNumber(value, 15, 17, out);
            return true;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
            const float value = repeated ? reflection->GetRepeatedFloat(message, field, index)
                                         : reflection->GetFloat(message, field);
            if (!std::isfinite(value)) {
                return false;
            }
            appendJsonNumber(value, 6, 9, out);
            return true;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
            out += (repeated ? reflection->GetRepeatedBool(message, field, index)
                             : reflection->GetBool(message, field))
                       ? "true"
                       : "false";
            return true;
        case FieldDescriptor::CPPTYPE_STRING: {
            if (field->type() != FieldDescriptor::TYPE_STRING) {
                return false;
            }
            std::string scratch;
            const std::string& text =
                repeated ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                         : reflection->GetStringReference(message, field, &scratch);
            return appendJsonAsciiString(text, out);
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return appendJsonMessage(repeated
                                         ? reflection->GetRepeatedMessage(message, field, index)
                                         : reflection->GetMessage(message, field),
                                     out, lists, depth + 1);
        default:
            // Enumerations: their names and the null value are protobuf's business.
            return false;
    }
}

bool appendJsonMessage(const Message& message, std::string& out, JsonFieldLists& lists,
                       std::size_t depth) {
    const Descriptor* descriptor = message.GetDescriptor();
    switch (descriptor->well_known_type()) {
        case Descriptor::WELLKNOWNTYPE_UNSPECIFIED:
            break;
        case Descriptor::WELLKNOWNTYPE_TIMESTAMP:
            return appendJsonTimestamp(message, out);
        default:
            return false;
    }
    const Reflection* reflection = message.GetReflection();
    if (!reflection->GetUnknownFields(message).empty()) {
        return false;
    }
    // Present fields in the order of their numbers, as protobuf's writer meets them in the
    // serialised message.
    if (lists.size() <= depth) {
        lists.resize(depth + 1);
    }
    // The list of this depth is the caller's no more once the fields of a nested message are
    // listed: take it for the walk and give it back after.
    std::vector<const FieldDescriptor*> fields = std::move(lists[depth]);
    fields.clear();
    reflection->ListFields(message, &fields);
    struct GiveBack {
        std::vector<const FieldDescriptor*>& fields;
        JsonFieldLists& lists;
        std::size_t depth;
        // By index: deeper messages may have grown the lists.
        ~GiveBack() { lists[depth] = std::move(fields); }
    } giveBack{fields, lists, depth};
    const std::vector<std::string>& names = jsonFieldNames(descriptor);
    out += '{';
    bool first = true;
    for (const FieldDescriptor* field : fields) {
        if (field->is_map() || field->is_extension()) {
            return false;
        }
        const std::string& name = names[static_cast<std::size_t>(field->index())];
        if (name.empty()) {
            return false;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        out += name;
        if (field->is_repeated()) {
            out += '[';
            const int size = reflection->FieldSize(message, field);
            for (int i = 0; i < size; ++i) {
                if (i != 0) {
                    out += ',';
                }
                if (!appendJsonFieldValue(message, reflection, field, i, out, lists, depth)) {
                    return false;
                }
            }
            out += ']';
        } else if (!appendJsonFieldValue(message, reflection, field, -1, out, lists, depth)) {
            return false;
        }
    }
    out += '}';
    return true;
}

}  // namespace

bool writeEcsJsonText(const Message& message, std::string& out) {
    out.reserve(out.size() + 2048);
    JsonFieldLists lists;
    return appendJsonMessage(message, out, lists, 0);
}

}  // namespace ecs_management::adapters

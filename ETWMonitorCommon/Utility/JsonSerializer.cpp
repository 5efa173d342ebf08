#include "ETWMonitorCommon/Utility/JsonSerializer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <locale>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"

namespace {

constexpr std::string_view kNull = "null";

std::unique_ptr<std::ostream> makeTextStream() {
    auto stream = std::make_unique<std::ostringstream>(std::ios::out);
    // Numbers must not pick up a global locale's digit grouping or decimal comma.
    stream->imbue(std::locale::classic());
    return stream;
}

void writeQuotedEscaped(std::ostream& out, std::string_view text) {
    out.put('"');
    utils::writeJsonEscaped(out, text);
    out.put('"');
}

// Writes compact text into a string that it grows itself. The write position and the
// end of the room travel as a value through the recursion instead of living in members:
// every byte stored through a char pointer may alias a member, which made the compiler
// reload them after each byte (measured in the JSON benchmark on one core, with the
// escape table: event records wrote at 512 MB/s through members and 956 MB/s this way).
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}
    CompactWriter(const CompactWriter&) = delete;
    CompactWriter& operator=(const CompactWriter&) = delete;

    void writeRoot(const JsonValue& root) {
        const std::size_t used = out_.size();
        out_.resize(std::max(out_.capacity(), used + 256));
        const Cursor end = write(root, Cursor{out_.data() + used, out_.data() + out_.size()});
        out_.resize(static_cast<std::size_t>(end.at - out_.data()));
    }

private:
    struct Cursor {
        char* at;
        char* end;
    };

    // At least `length` bytes of room at the cursor.
    Cursor reserve(Cursor cursor, std::size_t length) {
        if (static_cast<std::size_t>(cursor.end - cursor.at) >= length) {
            return cursor;
        }
        return grow(cursor, length);
    }

    [[gnu::noinline]] Cursor grow(Cursor cursor, std::size_t length) {
        const auto used = static_cast<std::size_t>(cursor.at - out_.data());
        out_.resize(std::max(2 * out_.size(), used + length + 256));
        return Cursor{out_.data() + used, out_.data() + out_.size()};
    }

    static Cursor put(Cursor cursor, std::string_view text) {
        std::memcpy(cursor.at, text.data(), text.size());
        cursor.at += text.size();
        return cursor;
    }

    // Scalars are written where their container's loop meets them; only containers cost
    // a call. Writing event records went from 0.84 to 0.92 of boost.json's speed
    // (norvs_bench, one core, medians of 6 runs).
    [[gnu::always_inline]] Cursor write(const JsonValue& value, Cursor cursor) {
        switch (value.getType()) {
            case JsonValue::Object:
                return writeObject(static_cast<const JsonObject&>(value), cursor);
            case JsonValue::Array:
                return writeArray(static_cast<const JsonArray&>(value), cursor);
            case JsonValue::Integer:
                return putNumber(cursor, static_cast<std::int64_t>(value.rawInteger()));
            case JsonValue::Unsigned:
                return putNumber(cursor, value.rawInteger());
            case JsonValue::Double:
                return putDouble(cursor, value.rawDouble());
            case JsonValue::String:
                return putQuoted(cursor, value.text());
            case JsonValue::True:
                return put(reserve(cursor, 4), "true");
            case JsonValue::False:
                return put(reserve(cursor, 5), "false");
            default:
                return put(reserve(cursor, kNull.size()), kNull);
        }
    }

    [[gnu::noinline]] Cursor writeObject(const JsonObject& object, Cursor cursor) {
        cursor = reserve(cursor, 2);
        *cursor.at++ = '{';
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it != object.begin()) {
                cursor = reserve(cursor, 1);
                *cursor.at++ = ',';
            }
            if (it + 1 != object.end()) {
                __builtin_prefetch((it + 1)->second.get());
            }
            cursor = putQuoted(cursor, it->first);
            cursor = reserve(cursor, 1);
            *cursor.at++ = ':';
            if (it->second) {
                cursor = write(*it->second, cursor);
            }
        }
        cursor = reserve(cursor, 1);
        *cursor.at++ = '}';
        return cursor;
    }

    [[gnu::noinline]] Cursor writeArray(const JsonArray& array, Cursor cursor) {
        cursor = reserve(cursor, 1);
        *cursor.at++ = '[';
        // The next child is fetched while this one is written: a parsed tree's nodes lie
        // scattered over the heap, and writing nested containers mostly waited for them
        // (about a quarter faster in the JSON benchmark, one core; fetching further ahead,
        // or the children's own text, did not pay).
        for (auto it = array.begin(); it != array.end(); ++it) {
            if (it != array.begin()) {
                cursor = reserve(cursor, 1);
                *cursor.at++ = ',';
            }
            if (it + 1 != array.end()) {
                __builtin_prefetch((it + 1)->get());
            }
            if (*it) {
                cursor = write(**it, cursor);
            }
        }
        cursor = reserve(cursor, 1);
        *cursor.at++ = ']';
        return cursor;
    }

    // The quoted, escaped text. Room is taken once for the text as it is; only escapes
    // take more.
    Cursor putQuoted(Cursor cursor, std::string_view text) {
        const char* in = text.data();
        const char* const stop = in + text.size();
        cursor = reserve(cursor, text.size() + 2);
        *cursor.at++ = '"';
        for (;;) {
            const char* run = in;
            in = utils::findJsonSpecialByte(in, stop);
            cursor = put(cursor, std::string_view(run, static_cast<std::size_t>(in - run)));
            if (in == stop) {
                break;
            }
            const auto& escape = utils::kJsonByteEscapes[static_cast<unsigned char>(*in++)];
            // The escape, what is left of the text and the closing quotation mark.
            cursor = reserve(cursor, sizeof escape.text + static_cast<std::size_t>(stop - in) + 1);
            std::memcpy(cursor.at, escape.text, sizeof escape.text);
            cursor.at += escape.length;
        }
        *cursor.at++ = '"';
        return cursor;
    }

    template <class Integer>
    Cursor putNumber(Cursor cursor, Integer number) {
        cursor = reserve(cursor, 24);
        cursor.at = std::to_chars(cursor.at, cursor.end, number).ptr;
        return cursor;
    }

    // Six significant digits, as a default-formatted stream writes a double (%g). JSON
    // has no inf or nan: those are written as null.
    Cursor putDouble(Cursor cursor, double number) {
        if (!std::isfinite(number)) {
            return put(reserve(cursor, kNull.size()), kNull);
        }
        cursor = reserve(cursor, 32);
        cursor.at = std::to_chars(cursor.at, cursor.end, number, std::chars_format::general, 6).ptr;
        return cursor;
    }

    std::string& out_;
};

}  // namespace

// ---- ISerializer ----

ISerializer::ISerializer(std::unique_ptr<std::ostream> stream) : stream_(std::move(stream)) {}

ISerializer::ISerializer(std::unique_ptr<std::ostream> stream, Language language)
    : stream_(std::move(stream)), language_(language) {}

ISerializer::~ISerializer() = default;

std::string ISerializer::str() const {
    return {};
}

std::string ISerializer::toString() const {
    return str();
}

void ISerializer::raw(const char* text, std::size_t length) {
    stream_->write(text, static_cast<std::streamsize>(length));
}

void ISerializer::json(const std::string& document) {
    value(document.data(), document.size());
}

void ISerializer::value(const ISerializableValue& v) {
    v.print(*stream_);
}

ISerializer& ISerializer::value(std::int32_t number) {
    const int wrapped = number;
    value(WrappedValue<int>(wrapped));
    return *this;
}

void ISerializer::key(const wchar_t* name, std::size_t length) {
    const std::string text = utils::wideToUtf8(name, length);
    key(text.data(), text.size());
}

void ISerializer::value(const wchar_t* text) {
    const std::string narrow = utils::wideToUtf8(std::wstring_view(text));
    value(narrow.data(), narrow.size());
}

void ISerializer::raw(const wchar_t* text, std::size_t length) {
    const std::string narrow = utils::wideToUtf8(text, length);
    raw(narrow.data(), narrow.size());
}

ISerializer& ISerializer::beginObject(ISerializer& s) {
    s.beginObject();
    return s;
}

ISerializer& ISerializer::endObject(ISerializer& s) {
    s.endObject();
    return s;
}

ISerializer& ISerializer::beginArray(ISerializer& s) {
    s.beginArray();
    return s;
}

ISerializer& ISerializer::endArray(ISerializer& s) {
    s.endArray();
    return s;
}

ISerializer& ISerializer::operator<<(const Key& k) {
    key(k.name, std::strlen(k.name));
    return *this;
}

ISerializer& ISerializer::operator<<(std::string_view text) {
    value(text.data(), text.size());
    return *this;
}

void ISerializer::writeTime(const std::tm& time) {
    if (time.tm_year == 0) {
        *stream_ << kNull;
        return;
    }
    *stream_ << fmt::format("\"{:%Y-%m-%dT%H:%M:%SZ}\"", time);
}

void ISerializer::writeTime(const std::optional<std::tm>& time) {
    if (!time) {
        *stream_ << kNull;
        return;
    }
    writeTime(*time);
}

void ISerializer::writeTime(utils::TimePoint time) {
    std::tm broken{};
    if (!utils::toTm(time, broken, false)) {
        // Writing nothing would leave a member without a value.
        *stream_ << kNull;
        return;
    }
    writeTime(broken);
}

void ISerializer::writeUuid(const boost::uuids::uuid& uuid) {
    std::array<char, 38> text{};
    text.front() = '"';
    boost::uuids::to_chars(uuid, text.data() + 1);
    text.back() = '"';
    stream_->write(text.data(), text.size());
}

void ISerializer::writeUuidElement(const boost::uuids::uuid& uuid) {
    nextElement();
    writeUuid(uuid);
}

void ISerializer::writeUuidAndInt(const boost::uuids::uuid& uuid, std::int32_t number) {
    beginArray();
    writeUuidElement(uuid);
    nextElement();
    value(number);
    endArray();
}

template <std::size_t N>
ISerializer& writeHashOrNull(ISerializer& serializer, const StaticBufferHash<N>& hash) {
    if (std::all_of(hash.data(), hash.data() + N, [](std::uint8_t b) { return b == 0; })) {
        serializer.stream() << kNull;
        return serializer;
    }
    serializer.value(utils::toHex(hash.data(), N, false, 0));
    return serializer;
}

template ISerializer& writeHashOrNull<20>(ISerializer&, const StaticBufferHash<20>&);
template ISerializer& writeHashOrNull<32>(ISerializer&, const StaticBufferHash<32>&);

// ---- JsonSerializer ----

JsonSerializer::JsonSerializer(bool compact, std::string indent)
    : ISerializer(makeTextStream()), compact_(compact), indent_(std::move(indent)) {}

JsonSerializer::JsonSerializer(Language language, bool compact, std::string indent)
    : ISerializer(makeTextStream(), language), compact_(compact), indent_(std::move(indent)) {}

std::string JsonSerializer::str() const {
    return static_cast<const std::ostringstream&>(stream()).str();
}

std::string JsonSerializer::toString() const {
    return str();
}

void JsonSerializer::newLine() {
    if (compact_) {
        return;
    }
    std::ostream& out = stream();
    out << "\r\n";
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        out << indent_;
    }
}

// The step before an element or member: nothing before the first, a comma before the
// others. Without an open container (a caller's mistake) only the comma is written.
void JsonSerializer::separate() {
    if (!levels_.empty() && levels_.back() == 1) {
        levels_.back() = 0;
    } else {
        stream().put(',');
    }
    newLine();
}

void JsonSerializer::open(char bracket) {
    stream().put(bracket);
    levels_.push_back(1);
}

void JsonSerializer::close(char bracket) {
    bool wroteInside = false;
    if (!levels_.empty()) {
        wroteInside = levels_.back() == 0;
        levels_.pop_back();
    }
    if (wroteInside) {
        newLine();
    }
    stream().put(bracket);
}

void JsonSerializer::beginObject() {
    open('{');
}

void JsonSerializer::endObject() {
    close('}');
}

void JsonSerializer::beginArray() {
    open('[');
}

void JsonSerializer::endArray() {
    close(']');
}

void JsonSerializer::nextElement() {
    separate();
}

// The space after the colon is written in compact mode too.
void JsonSerializer::key(const char* name, std::size_t length) {
    separate();
    writeQuotedEscaped(stream(), std::string_view(name, length));
    stream() << ": ";
}

void JsonSerializer::value(const char* text, std::size_t length) {
    writeQuotedEscaped(stream(), std::string_view(text, length));
}

void JsonSerializer::json(const std::string& document) {
    const auto root = parseJsonText(document, true);
    std::string text;
    appendCompactJson(text, root.get());
    raw(text);
}

void JsonSerializer::append(const JsonSerializer& other) {
    levels_.insert(levels_.end(), other.levels_.begin(), other.levels_.end());
    raw(other.str());
}

// ---- compact text ----

void appendCompactJson(std::string& out, const JsonValue* root) {
    if (root != nullptr) {
        CompactWriter(out).writeRoot(*root);
    }
}

std::stringstream toCompactJson(const JsonValue* root) {
    std::string text;
    appendCompactJson(text, root);
    return std::stringstream(std::move(text));
}

std::stringstream toCompactJson(const std::shared_ptr<JsonValue>& root) {
    return toCompactJson(root.get());
}

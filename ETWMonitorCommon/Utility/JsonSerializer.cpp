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

bool needsEscaping(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// Writes compact text into a string that it grows itself: std::string's own append and
// push_back are out-of-line calls into the library, and they took a third of the time
// of writing a tree of small values.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out), used_(out.size()) {}
    ~CompactWriter() { out_.resize(used_); }
    CompactWriter(const CompactWriter&) = delete;
    CompactWriter& operator=(const CompactWriter&) = delete;

    void write(const JsonValue& value) {
        switch (value.getType()) {
            case JsonValue::Object: {
                put('{');
                bool first = true;
                for (const auto& [name, member] : *value.asObject()) {
                    if (!first) {
                        put(',');
                    }
                    first = false;
                    putQuoted(name);
                    put(':');
                    if (member) {
                        write(*member);
                    }
                }
                put('}');
                break;
            }
            case JsonValue::Array: {
                put('[');
                bool first = true;
                for (const auto& element : *value.asArray()) {
                    if (!first) {
                        put(',');
                    }
                    first = false;
                    if (element) {
                        write(*element);
                    }
                }
                put(']');
                break;
            }
            case JsonValue::Integer:
                putNumber(static_cast<std::int64_t>(value.rawInteger()));
                break;
            case JsonValue::Unsigned:
                putNumber(value.rawInteger());
                break;
            case JsonValue::Double:
                putDouble(value.rawDouble());
                break;
            case JsonValue::String:
                putQuoted(value.text());
                break;
            case JsonValue::True:
                put("true");
                break;
            case JsonValue::False:
                put("false");
                break;
            default:
                put(kNull);
                break;
        }
    }

private:
    char* room(std::size_t length) {
        if (out_.size() - used_ < length) {
            out_.resize(std::max(2 * out_.size(), used_ + length + 256));
        }
        char* at = out_.data() + used_;
        used_ += length;
        return at;
    }

    void put(char c) { *room(1) = c; }
    void put(std::string_view text) { std::memcpy(room(text.size()), text.data(), text.size()); }

    void putQuoted(std::string_view text) {
        put('"');
        if (needsEscaping(text)) {
            put(utils::jsonEscape(text));
        } else {
            put(text);
        }
        put('"');
    }

    template <class Integer>
    void putNumber(Integer number) {
        std::array<char, 24> digits{};
        const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
        put(std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
    }

    // Six significant digits, as a default-formatted stream writes a double (%g). JSON
    // has no inf or nan: those are written as null.
    void putDouble(double number) {
        if (!std::isfinite(number)) {
            put(kNull);
            return;
        }
        std::array<char, 32> digits{};
        const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number,
                                          std::chars_format::general, 6);
        put(std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
    }

    std::string& out_;
    std::size_t used_;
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
        CompactWriter(out).write(*root);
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

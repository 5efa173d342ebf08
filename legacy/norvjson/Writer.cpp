/*
 * Writes JSON text piece by piece into a stream, with a stack holding one state byte per open
 * container, the innermost last. Each element first goes through prefix, which adds the comma and
 * key its container needs, then writes its own text, then calls elementWritten so that the next
 * one gets a comma. Strings are quoted and escaped unless the innermost container is in raw mode,
 * where they are copied as given. str closes whatever is still open and returns the finished text,
 * so it belongs after the last write.
 */
#include "legacy/norvjson/Writer.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <locale>
#include <new>
#include <stdexcept>

namespace norvjson {
namespace {

// The state byte of one open container.
constexpr unsigned char kStateKindMask = 0x0F;
// The low four bits hold the container kind and the higher bits are flags: 0x31 is an object that
// already has a member and is in raw mode.
constexpr unsigned char kStateObject = 1;
constexpr unsigned char kStateArray = 2;
constexpr unsigned char kStateHasElement = 0x10;
constexpr unsigned char kStateRaw = 0x20;
constexpr unsigned char kStateInKey = 0x40;

template <typename Char>
bool needs_escape(Char c) {
    // Without the unsigned cast, a UTF-8 byte such as 0xC3 would be negative where char is signed
    // and would be taken for a control character.
    return static_cast<std::make_unsigned_t<Char>>(c) < 0x20 || c == '"' || c == '\\';
}

template <typename Char>
bool is_blank(std::basic_string_view<Char> text) {
    for (Char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

}  // namespace

template <typename Char>
writer<Char>::writer(int root, bool pretty) : stream_(text_, std::ios_base::out), pretty_(pretty) {
    // The classic locale keeps digit grouping and decimal commas out of numbers. Seventeen digits
    // let a double survive a round trip, at the price of 0.1 coming out as 0.10000000000000001.
    // The zero fill serves the four-digit escapes in escape.
    stream_.imbue(std::locale::classic());
    stream_.precision(17);
    stream_.fill('0');
    if (root == root_object) {
        beginObject();
    } else if (root == root_array) {
        beginArray();
    }
}

template <typename Char>
void writer<Char>::written() {
    // Marks the copy held in text_ as stale, so str fetches the text again. A stream failure
    // surfaces here as an exception, which is why each write ends in this call.
    stream_.modified = true;
    if (stream_.fail() || stream_.bad()) {
        throw std::bad_alloc();
    }
}

template <typename Char>
void writer<Char>::put(Char c) {
    stream_.put(c);
    written();
}

template <typename Char>
void writer<Char>::put(const Char* text, std::size_t length) {
    stream_.write(text, static_cast<std::streamsize>(length));
    written();
}

template <typename Char>
void writer<Char>::prefix(const key_type& key) {
    // At the top level there is neither separator nor key. In an array the key argument is
    // ignored.
    if (state_.empty()) {
        return;
    }
    const unsigned char state = static_cast<unsigned char>(state_.back());
    if ((state & kStateHasElement) != 0) {
        put(',');
    }
    if ((state & kStateKindMask) == kStateObject) {
        this->key(key);
    }
}

template <typename Char>
void writer<Char>::elementWritten() {
    if (!state_.empty()) {
        state_.back() = static_cast<char>(state_.back() | kStateHasElement);
    }
}

template <typename Char>
void writer<Char>::open(const key_type& key, Char bracket, unsigned char kind) {
    prefix(key);
    put(bracket);
    // Marks the parent, so it must come before the push; afterwards the flag would land on the new
    // container and put a comma before its first element.
    elementWritten();
    state_.push_back(static_cast<char>(kind));
    indentation_.push_back(' ');
}

template <typename Char>
void writer<Char>::beginObject(key_type key) {
    open(key, '{', kStateObject);
}

template <typename Char>
void writer<Char>::beginArray(key_type key) {
    open(key, '[', kStateArray);
}

template <typename Char>
void writer<Char>::endObject() {
    if (state_.empty()) {
        throw std::length_error("norvjson::writer: endObject without an open container");
    }
    // Popping first puts the closing brace one space less deep than the members: a nested object
    // whose members have two spaces closes after one.
    state_.pop_back();
    indentation_.pop_back();
    if (pretty_) {
        put('\n');
        for (std::size_t i = 0; i < indentation_.size(); ++i) {
            put(' ');
        }
    }
    put('}');
}

template <typename Char>
void writer<Char>::endArray() {
    if (state_.empty()) {
        throw std::length_error("norvjson::writer: endArray without an open container");
    }
    state_.pop_back();
    indentation_.pop_back();
    put(']');
}

template <typename Char>
void writer<Char>::key(key_type key) {
    if (pretty_) {
        put('\n');
        for (std::size_t i = 0; i < indentation_.size(); ++i) {
            put(' ');
        }
    }
    if (!state_.empty()) {
        // While this flag is set, writeString quotes and escapes even in raw mode, so raw applies
        // to values but not to keys.
        state_.back() = static_cast<char>(state_.back() | kStateInKey);
    }
    writeString(key.text, static_cast<std::ptrdiff_t>(key.length));
    if (!state_.empty()) {
        state_.back() = static_cast<char>(state_.back() & ~kStateInKey);
    }
    put(':');
}

template <typename Char>
void writer<Char>::writeValue(key_type key, bool value) {
    prefix(key);
    writeBool(value);
    elementWritten();
}

template <typename Char>
void writer<Char>::writeSigned(key_type key, long long value) {
    prefix(key);
    stream_ << value;
    written();
    elementWritten();
}

template <typename Char>
void writer<Char>::writeUnsigned(key_type key, unsigned long long value) {
    prefix(key);
    stream_ << value;
    written();
    elementWritten();
}

template <typename Char>
void writer<Char>::writeValue(key_type key, double value) {
    prefix(key);
    if (std::isfinite(value)) {
        // Default notation drops a zero fraction: 1.0 is written as 1, which the parser reads back
        // as an integer.
        stream_ << value;
        written();
    } else {
        // inf and nan are not JSON.
        static constexpr Char kNull[] = {'n', 'u', 'l', 'l'};
        put(kNull, 4);
    }
    elementWritten();
}

template <typename Char>
void writer<Char>::writeValue(key_type key, const Char* text) {
    // The null check must precede the view, whose constructor reads up to the terminator.
    if (text == nullptr) {
        writeText(key, nullptr, 0);
    } else {
        writeText(key, text, view_type(text).size());
    }
}

template <typename Char>
void writer<Char>::writeValue(key_type key, view_type text) {
    writeText(key, text.data(), text.size());
}

template <typename Char>
void writer<Char>::writeValue(key_type key, writer& other) {
    // This closes any containers still open in the other writer. Its text is embedded as a quoted
    // string unless raw mode is on here.
    const text_type& text = other.str();
    writeText(key, text.data(), text.size());
}

template <typename Char>
void writer<Char>::writeText(const key_type& key, const Char* text, std::size_t length) {
    // Raw text without a key inside an object is spliced in as members: {"a":1} added to {"b":2
    // gives {"b":2,"a":1.
    const bool merging = !state_.empty() && key.text == nullptr &&
                         (static_cast<unsigned char>(state_.back()) &
                          (kStateRaw | kStateKindMask)) == (kStateRaw | kStateObject);
    if (merging) {
        view_type members = text != nullptr ? view_type(text, length) : view_type();
        if (members.size() >= 2 && members.front() == '{' && members.back() == '}') {
            members = members.substr(1, members.size() - 2);
        }
        // Nothing to merge: a separator alone would break the object.
        if (is_blank(members)) {
            return;
        }
        // The comma is written by hand because prefix would also write a key.
        if ((state_.back() & kStateHasElement) != 0) {
            put(',');
        }
        put(members.data(), members.size());
        elementWritten();
        return;
    }
    prefix(key);
    writeString(text, static_cast<std::ptrdiff_t>(length));
    elementWritten();
}

template <typename Char>
void writer<Char>::writeString(const Char* text, std::ptrdiff_t length) {
    // A negative length means the text runs to its terminator; null text counts as empty.
    const std::size_t count =
        text == nullptr ? 0
                        : (length < 0 ? view_type(text).size() : static_cast<std::size_t>(length));
    if (!state_.empty()) {
        const auto state = static_cast<unsigned char>(state_.back());
        if ((state & kStateRaw) != 0 && (state & kStateInKey) == 0) {
            if (count != 0) {
                put(text, count);
            }
            return;
        }
    }
    put('"');
    escape(text, count);
    put('"');
}

template <typename Char>
void writer<Char>::escape(const Char* text, std::size_t length) {
    // start is the first character not yet written, so plain runs go out in one piece. For a"b,
    // the quote at index 1 flushes a, start becomes 2, and b is written after the loop.
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const Char c = text[i];
        if (!needs_escape(c)) {
            continue;
        }
        if (i > start) {
            put(text + start, i - start);
        }
        start = i + 1;
        Char pair[2] = {'\\', 0};
        switch (c) {
            case 0x08:
                pair[1] = 'b';
                break;
            case 0x09:
                pair[1] = 't';
                break;
            case 0x0A:
                pair[1] = 'n';
                break;
            case 0x0C:
                pair[1] = 'f';
                break;
            case 0x0D:
                pair[1] = 'r';
                break;
            case '"':
                pair[1] = '"';
                break;
            case '\\':
                pair[1] = '\\';
                break;
            default:
                stream_ << '\\' << 'u' << std::hex << std::setw(4) << static_cast<unsigned>(c)
                        << std::dec;
                written();
                continue;
        }
        put(pair, 2);
    }
    if (length > start) {
        put(text + start, length - start);
    }
}

template <typename Char>
void writer<Char>::writeBool(bool value) {
    static constexpr Char kTrue[] = {'t', 'r', 'u', 'e'};
    static constexpr Char kFalse[] = {'f', 'a', 'l', 's', 'e'};
    if (value) {
        put(kTrue, 4);
    } else {
        put(kFalse, 5);
    }
}

template <typename Char>
void writer<Char>::setRaw(bool on) {
    // Affects the innermost container alone: one opened later starts with raw off, and the
    // parent's setting applies again once it closes.
    if (state_.empty()) {
        return;
    }
    state_.back() =
        static_cast<char>(on ? (state_.back() | kStateRaw) : (state_.back() & ~kStateRaw));
}

template <typename Char>
const typename writer<Char>::text_type& writer<Char>::str() {
    // The kind bits select the matching bracket, and each call pops one entry, so the loop ends at
    // the top level.
    while (!state_.empty()) {
        if ((static_cast<unsigned char>(state_.back()) & kStateKindMask) == kStateArray) {
            endArray();
        } else {
            endObject();
        }
    }
    // Copies the stream only after new writes. The reference returned is to text_, so a later
    // write followed by str changes what the caller sees.
    if (stream_.modified) {
        text_ = stream_.str();
        stream_.modified = false;
    }
    return text_;
}

template class writer<char>;

}  // namespace norvjson

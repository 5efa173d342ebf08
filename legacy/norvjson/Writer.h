#pragma once
// norvjson::writer writes JSON text in one forward pass: no tree, only a stack of the open
// containers, every token going straight into an output string stream. str() closes what
// is still open and hands out the text.
//
// Pretty output puts every key on a line of its own, indented one space per open container,
// and a closing "}" on its own line; array elements follow one another on one line and "]"
// follows the last of them. There is no space after ":".
//
// Keys are taken only inside objects (a key given elsewhere is ignored); top-level values
// get neither key nor separator. Raw mode (setRaw, inside a container) writes text values
// as they stand, for a bare literal such as null; a text value written there with a null key
// inside an object has its outer braces dropped, so that the members it holds join the
// current object.
//
// Numbers are written in the C locale whatever the process's locale; a double that is not
// finite is written as null. A write the stream cannot take throws std::bad_alloc; closing
// a container when none is open throws std::length_error and writes nothing.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace norvjson {
namespace writerimpl {

// An output string stream that knows whether anything was written since the text was last
// taken out.
template <typename Char, bool Unused>
class StreamEx1T : public std::basic_ostringstream<Char> {
public:
    using std::basic_ostringstream<Char>::basic_ostringstream;
    bool modified = false;
};

template <typename Char, bool Unused>
class StreamEx2T : public StreamEx1T<Char, Unused> {
public:
    using StreamEx1T<Char, Unused>::StreamEx1T;
};

}  // namespace writerimpl

template <typename Char>
class writer {
public:
    using text_type = std::basic_string<Char>;
    using view_type = std::basic_string_view<Char>;

    enum root_kind { root_none = 0, root_object = 1, root_array = 2 };

    // A member key; a null pointer stands for no key.
    struct key_type {
        key_type(const Char* text)
            : text(text), length(text != nullptr ? view_type(text).size() : 0) {}
        key_type(view_type text)
            : text(text.data() != nullptr ? text.data() : Empty), length(text.size()) {}
        key_type(const text_type& text) : key_type(view_type(text)) {}
        static constexpr Char Empty[1] = {0};
        const Char* text;
        std::size_t length;
    };

    // root_object or root_array opens the root container at once; root_none writes values
    // at the top level.
    explicit writer(int root = root_none, bool pretty = false);

    void beginObject(key_type key = nullptr);
    void beginArray(key_type key = nullptr);
    void endObject();
    void endArray();
    void key(key_type key);

    void writeValue(key_type key, bool value);
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void writeValue(key_type key,
                                                                                T value) {
        if constexpr (std::is_signed_v<T>) {
            writeSigned(key, static_cast<long long>(value));
        } else {
            writeUnsigned(key, static_cast<unsigned long long>(value));
        }
    }
    void writeValue(key_type key, double value);
    void writeValue(key_type key, const Char* text);
    void writeValue(key_type key, view_type text);
    // The other writer's finished text, as a string (or as it stands in raw mode).
    void writeValue(key_type key, writer& other);

    // A JSON string of `length` characters (-1: up to the terminator), or the text itself in
    // raw mode outside a key. A null text is empty.
    void writeString(const Char* text, std::ptrdiff_t length = -1);
    // "true" or "false" alone, without separator or key.
    void writeBool(bool value);
    void setRaw(bool on);

    // Closes every open container and answers the text; valid until the next write.
    const text_type& str();

private:
    void prefix(const key_type& key);
    void elementWritten();
    void put(Char c);
    void put(const Char* text, std::size_t length);
    void written();
    void writeSigned(key_type key, long long value);
    void writeUnsigned(key_type key, unsigned long long value);
    void writeText(const key_type& key, const Char* text, std::size_t length);
    void escape(const Char* text, std::size_t length);
    void open(const key_type& key, Char bracket, unsigned char kind);
    void close();

    text_type text_;
    writerimpl::StreamEx2T<Char, false> stream_;
    std::string state_;
    std::string indentation_;
    bool pretty_;
};

extern template class writer<char>;

}  // namespace norvjson

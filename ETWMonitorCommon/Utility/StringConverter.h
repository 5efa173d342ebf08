#pragma once
// The one converter between the program's three text encodings, over the C
// library's iconv: narrow UTF-8, UTF-16 little-endian and wide UTF-32 (32-bit
// wchar_t). Byte orders are fixed, so no byte-order mark is read or written.
//
// A converter owns one iconv descriptor and carries conversion state: use an
// object from one thread at a time. Construction throws std::domain_error
// "Failed to instantiate engine" when iconv cannot open the pair. Conversion never
// throws for bad input: a text that cannot be converted as a whole (an invalid
// byte, an unpaired surrogate, a value above U+10FFFF, a sequence cut off at the
// end) gives the empty string, never a partial or substituted one.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 in a 32-bit wchar_t");

struct Utf8EncodingTag {
    using CharType = char;
    static constexpr const char* name = "UTF-8";
};
struct Utf16EncodingTag {
    using CharType = char16_t;
    static constexpr const char* name = "UTF-16LE";
};
struct Utf32EncodingTag {
    using CharType = wchar_t;
    static constexpr const char* name = "UTF-32LE";
};

template <typename From, typename To>
class StringConverter {
public:
    using FromChar = typename From::CharType;
    using ToChar = typename To::CharType;
    using FromView = std::basic_string_view<FromChar>;
    using ToString = std::basic_string<ToChar>;

    StringConverter();
    ~StringConverter();
    StringConverter(const StringConverter&) = delete;
    StringConverter& operator=(const StringConverter&) = delete;

    // The whole text in the To encoding, or the empty string.
    ToString convert(FromView text);
    ToString operator()(FromView text) { return convert(text); }

    // One pass into a caller's buffer of `capacity` code units; adds no terminator.
    // `*written` (when given) receives the code units written, also after a failure.
    // True only when the whole input was converted.
    bool convertToBuffer(FromView text, ToChar* buffer, std::size_t capacity,
                         std::size_t* written = nullptr);

    // Grows `output` by `addUnits` code units and moves the iconv output cursor and
    // byte count along, so that a conversion stopped for lack of room can resume.
    static void updateBufferSize(ToString& output, char** outPosition, std::size_t* outBytesLeft,
                                 std::size_t addUnits);

private:
    void* descriptor_;  // iconv_t, kept opaque to keep <iconv.h> out of this header
};

extern template class StringConverter<Utf8EncodingTag, Utf32EncodingTag>;
extern template class StringConverter<Utf8EncodingTag, Utf16EncodingTag>;
extern template class StringConverter<Utf16EncodingTag, Utf32EncodingTag>;
extern template class StringConverter<Utf16EncodingTag, Utf8EncodingTag>;
extern template class StringConverter<Utf32EncodingTag, Utf8EncodingTag>;
extern template class StringConverter<Utf32EncodingTag, Utf16EncodingTag>;

}  // namespace utils

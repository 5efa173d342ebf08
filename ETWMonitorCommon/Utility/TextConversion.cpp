#include "ETWMonitorCommon/Utility/TextConversion.h"

#include "ETWMonitorCommon/Utility/StringConverter.h"

#include <algorithm>
#include <cstdint>
#include <ios>
#include <string_view>
#include <type_traits>

// boost's UTF-8 codecvt facet, compiled into our own namespace as boost documents
// for users that want it without linking one of its libraries.
#define BOOST_UTF8_BEGIN_NAMESPACE \
    namespace utils {              \
    namespace utf8facet {
#define BOOST_UTF8_END_NAMESPACE \
    }                            \
    }
#define BOOST_UTF8_DECL
#include <boost/detail/utf8_codecvt_facet.hpp>
#include <boost/detail/utf8_codecvt_facet.ipp>
#undef BOOST_UTF8_BEGIN_NAMESPACE
#undef BOOST_UTF8_END_NAMESPACE
#undef BOOST_UTF8_DECL

namespace utils {

namespace {

// Conversions sit on every event's path: one descriptor per thread and direction
// saves an iconv_open/iconv_close pair per call, about two thirds of the cost of
// converting a 50-character path (~500 ns down to ~170 ns, bench/TextConversionBench.cpp).
template <typename From, typename To>
StringConverter<From, To>& threadConverter() {
    thread_local StringConverter<From, To> converter;
    return converter;
}

template <typename From, typename To>
std::int32_t convertToTerminatedBuffer(std::basic_string_view<typename From::CharType> text,
                                       typename To::CharType* buffer, std::size_t capacity) {
    if (capacity == 0) {
        return -1;
    }
    std::size_t written = 0;
    const bool converted =
        threadConverter<From, To>().convertToBuffer(text, buffer, capacity - 1, &written);
    buffer[written] = typename To::CharType();
    return converted ? static_cast<std::int32_t>(written) : -1;
}

// boost's facet as it is, except that bytes that are not UTF-8 fail the stream. The
// C++ library reports a decoding error by ending the input silently when it happens
// in the file's last buffer, which would make a damaged file look complete; an
// exception from the facet puts the stream into its bad state wherever it happens.
//
// boost's decoder also takes sequences that are not UTF-8 at all: overlong forms (C0 AF
// for "/"), the code points of the surrogates and numbers beyond U+10FFFF in up to six
// bytes. Those fail the stream here as well, so that a character read has one spelling
// (a setting cannot smuggle a "/" past a check on its bytes) and can be written back.
class utf8StrictCodecvtFacet : public utf8facet::utf8_codecvt_facet {
protected:
    std::codecvt_base::result do_in(std::mbstate_t& state, const char* from, const char* fromEnd,
                                    const char*& fromNext, wchar_t* to, wchar_t* toEnd,
                                    wchar_t*& toNext) const override {
        const std::codecvt_base::result result =
            utf8_codecvt_facet::do_in(state, from, fromEnd, fromNext, to, toEnd, toNext);
        if (result == std::codecvt_base::error || !decodedAsUtf8(from, to, toNext)) {
            throw std::ios_base::failure("invalid UTF-8 byte sequence");
        }
        return result;
    }

private:
    // Whether each character in [to, toNext) is a Unicode scalar value that came from its
    // shortest sequence; the sequences lie back to back from `from`, one per character.
    static bool decodedAsUtf8(const char* from, const wchar_t* to, const wchar_t* toNext) {
        for (const wchar_t* character = to; character < toNext; ++character) {
            const auto code = static_cast<std::uint32_t>(*character);
            const std::size_t octets = get_octet_count(static_cast<unsigned char>(*from));
            const std::size_t shortest = code < 0x80      ? 1
                                         : code < 0x800   ? 2
                                         : code < 0x10000 ? 3
                                                          : 4;
            if (octets != shortest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                return false;
            }
            from += octets;
        }
        return true;
    }
};

// Decodes like boost's facet, but where it stops at a broken sequence this one
// writes a single '?' for it and goes on. A sequence broken by a byte that cannot
// continue it (a line feed after a lead byte, say) does not take that byte along:
// the byte is decoded on its own, so a damaged character never swallows the text
// behind it.
class utf8CodecvtFacetHelper : public utf8facet::utf8_codecvt_facet {
protected:
    std::codecvt_base::result do_in(std::mbstate_t& state, const char* from, const char* fromEnd,
                                    const char*& fromNext, wchar_t* to, wchar_t* toEnd,
                                    wchar_t*& toNext) const override {
        fromNext = from;
        toNext = to;
        while (true) {
            const char* stoppedAt = nullptr;
            wchar_t* toStopped = nullptr;
            const std::codecvt_base::result result = utf8_codecvt_facet::do_in(
                state, fromNext, fromEnd, stoppedAt, toNext, toEnd, toStopped);
            toNext = toStopped;
            if (result != std::codecvt_base::error) {
                fromNext = stoppedAt;
                return result;
            }
            const char* sequenceStart = lastSequenceStart(fromNext, stoppedAt);
            if (toNext == toEnd) {
                // No room for the '?': leave the broken sequence for the next call.
                fromNext = sequenceStart;
                return std::codecvt_base::partial;
            }
            *toNext++ = L'?';
            fromNext = sequenceStart == stoppedAt ? stoppedAt + 1 : stoppedAt;
            if (fromNext == fromEnd) {
                return std::codecvt_base::ok;
            }
        }
    }

private:
    // The start of the character that `stoppedAt` belongs to: `stoppedAt` itself when
    // the decoder failed on a lead byte, else the lead byte of the unfinished
    // sequence it failed inside. Everything from `from` up to it decoded cleanly, so
    // stepping by each lead byte's length finds it.
    static const char* lastSequenceStart(const char* from, const char* stoppedAt) {
        const char* start = from;
        while (start < stoppedAt) {
            const char* next = start + get_octet_count(static_cast<unsigned char>(*start));
            if (next > stoppedAt) {
                break;
            }
            start = next;
        }
        return start;
    }
};

// Whether every character is below 0x80, the texts whose UTF-8 and wide forms are the same
// characters.
template <class Char>
bool isAscii(std::basic_string_view<Char> text) {
    using Unit = std::make_unsigned_t<Char>;
    return std::all_of(text.begin(), text.end(),
                       [](Char c) { return static_cast<Unit>(c) < 0x80; });
}

}  // namespace

std::string wideToUtf8(std::wstring_view text) {
    // ASCII is its own UTF-8 (checked against iconv by the tests), and paths, names and the
    // other texts of events almost always are ASCII. Narrowing here took the event path with
    // the ECS converters on from 417 M to 397 M instructions (callgrind, 400 processes of the
    // replay stream), and a 50-character path from about 130 ns to 33 ns
    // (bench/TextConversionBench.cpp).
    const bool ascii = isAscii(text);
    if (ascii) {
        return std::string(text.begin(), text.end());
    }
    return threadConverter<Utf32EncodingTag, Utf8EncodingTag>().convert(text);
}

std::string wideToUtf8(const wchar_t* text, std::size_t length) {
    return wideToUtf8(std::wstring_view(text, length));
}

std::string wideToUtf8(const std::string& text) {
    return text;
}

std::wstring utf8ToWide(std::string_view text) {
    // ASCII widened here, as wideToUtf8 narrows it: every text attribute of a packet passes
    // through this, the command line of an exec three times. Through iconv the widening was a
    // third of the parser's exec handler (callgrind, BM_AuditRecordPath over 2,000 lives).
    const bool ascii = isAscii(text);
    if (ascii) {
        return std::wstring(text.begin(), text.end());
    }
    return threadConverter<Utf8EncodingTag, Utf32EncodingTag>().convert(text);
}

std::wstring utf16ToWide(std::u16string_view text) {
    // Without surrogates every unit is its own code point, and iconv widens it unchanged
    // (checked over the whole plane by the tests); paths from packets almost never hold
    // one. Widening here took utf16ToWide from 8.8 % of the parser's time in the replay
    // bench to 1.2 % (perf).
    const bool surrogates = std::any_of(
        text.begin(), text.end(), [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; });
    if (!surrogates) {
        return std::wstring(text.begin(), text.end());
    }
    return threadConverter<Utf16EncodingTag, Utf32EncodingTag>().convert(text);
}

std::u16string wideToUtf16(std::wstring_view text) {
    return threadConverter<Utf32EncodingTag, Utf16EncodingTag>().convert(text);
}

std::u16string utf8ToUtf16(std::string_view text) {
    return threadConverter<Utf8EncodingTag, Utf16EncodingTag>().convert(text);
}

std::string utf16ToUtf8(std::u16string_view text) {
    return threadConverter<Utf16EncodingTag, Utf8EncodingTag>().convert(text);
}

std::int32_t wideToUtf8Buffer(std::wstring_view text, char* buffer, std::size_t capacity) {
    // ASCII narrowed here as in wideToUtf8: the server writer's data files pass every path
    // text through this, and iconv took 70 ms of the 570 ms of writer CPU in a flush of
    // 100,000 file events (perf, bench/WriterEndToEndBench.cpp).
    const bool ascii = isAscii(text);
    if (!ascii || capacity == 0) {
        return convertToTerminatedBuffer<Utf32EncodingTag, Utf8EncodingTag>(text, buffer, capacity);
    }
    // What did not fit is left out, the part before it terminated, as iconv's form does.
    const std::size_t fitted = std::min(text.size(), capacity - 1);
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(fitted), buffer,
                   [](wchar_t c) { return static_cast<char>(c); });
    buffer[fitted] = '\0';
    return fitted == text.size() ? static_cast<std::int32_t>(fitted) : -1;
}

std::int32_t utf8ToWideBuffer(std::string_view text, wchar_t* buffer, std::size_t capacity) {
    return convertToTerminatedBuffer<Utf8EncodingTag, Utf32EncodingTag>(text, buffer, capacity);
}

std::int32_t utf8ToUtf16Buffer(std::string_view text, char16_t* buffer, std::size_t capacity) {
    return convertToTerminatedBuffer<Utf8EncodingTag, Utf16EncodingTag>(text, buffer, capacity);
}

std::u16string_view asUtf16View(const void* bytes, std::size_t length) {
    return std::u16string_view(static_cast<const char16_t*>(bytes), length / 2);
}

std::string toAsciiWithStars(std::wstring_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t c : text) {
        narrow += static_cast<std::uint32_t>(c) < 128 ? static_cast<char>(c) : '*';
    }
    return narrow;
}

std::locale makeUtf8Locale(bool lenient) {
    if (lenient) {
        return std::locale(std::locale(), new utf8CodecvtFacetHelper);
    }
    return std::locale(std::locale(), new utf8StrictCodecvtFacet);
}

std::pair<std::vector<std::wstring>, std::vector<const wchar_t*>> toWideArguments(
    int argc, const char* const* argv) {
    std::pair<std::vector<std::wstring>, std::vector<const wchar_t*>> result;
    const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
    result.first.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        result.first.push_back(utf8ToWide(argv[i] != nullptr ? argv[i] : ""));
    }
    // Taken only once the strings are in place, so that no pointer moves afterwards.
    result.second.reserve(count);
    for (const std::wstring& argument : result.first) {
        result.second.push_back(argument.c_str());
    }
    return result;
}

}  // namespace utils

#include "ETWMonitorCommon/Utility/StringConverter.h"

#include <cerrno>
#include <stdexcept>
#include <type_traits>

#include <iconv.h>

namespace utils {

static_assert(std::is_same_v<iconv_t, void*>, "the descriptor is stored as void*");

namespace {

const iconv_t kInvalidDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kIconvFailure = static_cast<std::size_t>(-1);

template <typename Char>
char* bytesOf(Char* p) {
    return reinterpret_cast<char*>(p);
}

template <typename Char>
char* inputBytesOf(const Char* p) {
    // iconv's prototype takes char** for its input but never writes through it.
    return const_cast<char*>(reinterpret_cast<const char*>(p));
}

}  // namespace

template <typename From, typename To>
StringConverter<From, To>::StringConverter() : descriptor_(iconv_open(To::name, From::name)) {
    if (descriptor_ == kInvalidDescriptor) {
        throw std::domain_error("Failed to instantiate engine");
    }
}

template <typename From, typename To>
StringConverter<From, To>::~StringConverter() {
    iconv_close(descriptor_);
}

template <typename From, typename To>
void StringConverter<From, To>::updateBufferSize(ToString& output, char** outPosition,
                                                 std::size_t* outBytesLeft, std::size_t addUnits) {
    const std::size_t usedBytes = static_cast<std::size_t>(*outPosition - bytesOf(output.data()));
    output.resize(output.size() + addUnits);
    *outPosition = bytesOf(output.data()) + usedBytes;
    *outBytesLeft += addUnits * sizeof(ToChar);
}

template <typename From, typename To>
typename StringConverter<From, To>::ToString StringConverter<From, To>::convert(FromView text) {
    // A previous failure may have left the descriptor inside a sequence.
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);

    std::size_t inBytesLeft = text.size() * sizeof(FromChar);
    // One output unit per input byte is enough for every pair except UTF-16 to
    // UTF-8, where the loop below grows the output and carries on.
    ToString output(inBytesLeft, ToChar());
    char* in = inputBytesOf(text.data());
    char* out = bytesOf(output.data());
    std::size_t outBytesLeft = output.size() * sizeof(ToChar);

    while (iconv(descriptor_, &in, &inBytesLeft, &out, &outBytesLeft) == kIconvFailure) {
        if (inBytesLeft == 0 || errno != E2BIG) {
            return ToString();
        }
        updateBufferSize(output, &out, &outBytesLeft, inBytesLeft);
    }
    output.resize(static_cast<std::size_t>(out - bytesOf(output.data())) / sizeof(ToChar));
    return output;
}

template <typename From, typename To>
bool StringConverter<From, To>::convertToBuffer(FromView text, ToChar* buffer, std::size_t capacity,
                                                std::size_t* written) {
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);

    char* in = inputBytesOf(text.data());
    std::size_t inBytesLeft = text.size() * sizeof(FromChar);
    char* out = bytesOf(buffer);
    std::size_t outBytesLeft = capacity * sizeof(ToChar);
    const bool converted =
        iconv(descriptor_, &in, &inBytesLeft, &out, &outBytesLeft) != kIconvFailure;
    if (written != nullptr) {
        *written = static_cast<std::size_t>(out - bytesOf(buffer)) / sizeof(ToChar);
    }
    return converted;
}

template class StringConverter<Utf8EncodingTag, Utf32EncodingTag>;
template class StringConverter<Utf8EncodingTag, Utf16EncodingTag>;
template class StringConverter<Utf16EncodingTag, Utf32EncodingTag>;
template class StringConverter<Utf16EncodingTag, Utf8EncodingTag>;
template class StringConverter<Utf32EncodingTag, Utf8EncodingTag>;
template class StringConverter<Utf32EncodingTag, Utf16EncodingTag>;

}  // namespace utils

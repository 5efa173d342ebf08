/*
 * Cuts the text between a label's header and footer out of a private, terminated copy of the input
 * and decodes it in two passes, the first for the size and the second for the bytes. As the input
 * is not read again after the copy, `out` may be the same object as `input`.
 */
#include "crypto/pki/Pem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/CloudBase64.h"

namespace {

// A C-heap text freed at the end of its scope.
class PemText {
public:
    explicit PemText(size_t size) noexcept : text_(static_cast<char*>(std::malloc(size))) {}
    PemText(const PemText&) = delete;
    PemText& operator=(const PemText&) = delete;
    ~PemText() { std::free(text_); }
    char* get() const noexcept { return text_; }

private:
    char* text_;
};

// "-----<word> <label>-----" in new memory.
bool formatPemLine(PemText& line, size_t size, const char* word, const char* label) {
    return line.get() != nullptr &&
           std::snprintf(line.get(), size, "-----%s %s-----", word, label) > 0;
}

}  // namespace

bool DecodePem(const char* label, const ByteArray& input, ByteArray& out) noexcept {
    if (label == nullptr || input.isEmpty()) {
        return false;
    }
    const auto inputLength = static_cast<size_t>(input.length());
    PemText text(inputLength + 1);
    // `sizeof` counts the terminator: 17 plus 11 for "CERTIFICATE" gives 28, exactly the
    // 27-character header and its zero. The footer's word is two characters shorter, so it fits
    // too.
    const size_t lineSize = std::strlen(label) + sizeof "-----BEGIN -----";
    PemText header(lineSize);
    PemText footer(lineSize);
    if (text.get() == nullptr || !formatPemLine(header, lineSize, "BEGIN", label) ||
        !formatPemLine(footer, lineSize, "END", label)) {
        return false;
    }
    std::memcpy(text.get(), input.data(), inputLength);
    text.get()[inputLength] = '\0';

    const char* begin = std::strstr(text.get(), header.get());
    const char* end = std::strstr(text.get(), footer.get());
    if (begin == nullptr || end == nullptr) {
        return false;
    }
    // One character after the header, normally its line break.
    const char* body = begin + std::strlen(header.get()) + 1;
    // Also catches a header at the very end of the text, where `body` points behind the terminator
    // and must not be read.
    if (body >= end) {
        return false;
    }
    const auto bodyLength = static_cast<int64_t>(end - body);
    size_t needed = 0;
    // The sizing pass has no output buffer and is expected to answer false while setting `needed`;
    // true here means there was nothing to decode.
    if (cloudBase64Decode(body, bodyLength, nullptr, 0, &needed) || needed == 0 ||
        !out.setLength(static_cast<int64_t>(needed) + 1)) {
        return false;
    }
    size_t decoded = 0;
    if (!cloudBase64Decode(body, bodyLength, out.data(), needed + 1, &decoded)) {
        return false;
    }
    // Cuts off the spare byte that the second pass was given.
    return out.setLength(static_cast<int64_t>(decoded));
}

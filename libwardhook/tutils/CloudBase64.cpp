#include "libwardhook/tutils/CloudBase64.h"

#include <cstring>

namespace {

constexpr char kCloudBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character of the alphabet; -1 for any other, the pad included.
int cloudBase64Symbol(char c) {
    const char* at = c != '\0' ? std::strchr(kCloudBase64Alphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - kCloudBase64Alphabet) : -1;
}

// Writes the padded text of the bytes and returns its length; `output` holds 4 * ceil(n / 3).
std::size_t cloudEncodeInto(const std::uint8_t* input, std::size_t length, char* output) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < length; at += 3) {
        const std::size_t take = length - at < 3 ? length - at : 3;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = (group << 8) | (i < take ? input[at + i] : 0u);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            output[written++] =
                i <= take ? kCloudBase64Alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
        }
    }
    return written;
}

bool isBase64Space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The size the decoder asks for: a whole group of three bytes for every started group of
// four characters, or, when that is more than the caller offers, the exact count of the
// characters before the trailing pads.
std::size_t cloudDecodeNeed(const char* input, std::size_t length, std::size_t capacity) {
    const std::size_t rough = 3 * ((length + 3) / 4);
    if (capacity >= rough) {
        return rough;
    }
    std::size_t beforePads = length;
    while (beforePads > 0 && input[beforePads - 1] == '=') {
        --beforePads;
    }
    std::size_t need = 3 * (beforePads / 4);
    if (beforePads % 4 != 0) {
        need += beforePads % 4 - 1;
    }
    return need;
}

}  // namespace

bool cloudBase64Encode(const void* input, std::size_t inputLength, char* output,
                       std::size_t outputCapacity, std::size_t* written) {
    if (written == nullptr) {
        return false;
    }
    *written = 0;
    if (input == nullptr || inputLength == 0) {
        return false;
    }
    const std::size_t need = 4 * ((inputLength + 2) / 3) + 2;
    if (output == nullptr || outputCapacity < need) {
        *written = need;
        return false;
    }
    const std::size_t length =
        cloudEncodeInto(static_cast<const std::uint8_t*>(input), inputLength, output);
    output[length] = '\0';
    *written = length + 1;
    return true;
}

bool cloudBase64EncodeToString(const void* input, std::size_t inputLength, std::string& text) {
    if (inputLength == 0) {
        text.clear();
        return true;
    }
    std::size_t need = 0;
    if (!cloudBase64Encode(input, inputLength, text.data(), text.size(), &need)) {
        if (need == 0) {
            return false;
        }
        text.resize(need);
        if (!cloudBase64Encode(input, inputLength, text.data(), text.size(), &need)) {
            return false;
        }
    }
    text.resize(need - 1);
    return true;
}

bool cloudBase64Decode(const char* input, std::int64_t inputLength, std::uint8_t* output,
                       std::size_t outputCapacity, std::size_t* written) {
    if (input == nullptr || written == nullptr || (outputCapacity != 0 && output == nullptr) ||
        inputLength < -1) {
        return false;
    }
    *written = 0;
    const std::size_t length =
        inputLength == -1 ? std::strlen(input) : static_cast<std::size_t>(inputLength);
    const std::size_t need = cloudDecodeNeed(input, length, outputCapacity);
    if (outputCapacity < need) {
        *written = need;
        return false;
    }
    if (output == nullptr) {
        return true;
    }
    bool valid = true;
    std::uint32_t group = 0;
    int symbols = 0;
    std::size_t count = 0;
    const auto emit = [&](std::uint8_t byte) {
        if (count < outputCapacity) {
            output[count++] = byte;
        }
    };
    for (std::size_t i = 0; i < length; ++i) {
        const char c = input[i];
        if (c == '=') {
            // The pad ends the data: two symbols carry one byte, three carry two.
            if (symbols >= 2) {
                group <<= 6 * (4 - symbols);
                emit(static_cast<std::uint8_t>(group >> 16));
                if (symbols == 3) {
                    emit(static_cast<std::uint8_t>(group >> 8));
                }
            }
            break;
        }
        const int value = cloudBase64Symbol(c);
        if (value < 0) {
            if (!isBase64Space(c)) {
                valid = false;
            }
            continue;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++symbols == 4) {
            emit(static_cast<std::uint8_t>(group >> 16));
            emit(static_cast<std::uint8_t>(group >> 8));
            emit(static_cast<std::uint8_t>(group));
            group = 0;
            symbols = 0;
        }
    }
    *written = count;
    return valid;
}

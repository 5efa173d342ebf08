#include "libwardhook/tutils/Macros.h"

#include <algorithm>
#include <cstring>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

constexpr std::size_t kMaxPart = 255;

template <typename Char>
void moveUnits(Char* to, const Char* from, std::size_t count) {
    std::memmove(to, from, count * sizeof(Char));
}

// Replaces every occurrence of `name` in the text by `value`; false when the value had
// to be cut to fit.
template <typename Char>
bool replaceAll(Char* text, std::size_t size, const Char* name, std::size_t nameLength,
                const Char* value, std::size_t valueLength) {
    bool whole = true;
    const std::size_t limit = size - 1;
    std::size_t length = units::length(text);
    for (const Char* found = units::find(text, name, nameLength); found != nullptr;) {
        const auto at = static_cast<std::size_t>(found - text);
        const std::size_t restLength = length - at - nameLength;
        // The value gets what room the rest of the text leaves it.
        const std::size_t valueRoom = limit > at + restLength ? limit - at - restLength : 0;
        const std::size_t valueCopied = valueLength < valueRoom ? valueLength : valueRoom;
        whole = whole && valueCopied == valueLength;
        const std::size_t restAt = at + valueCopied;
        const std::size_t restRoom = limit > restAt ? limit - restAt : 0;
        const std::size_t restCopied = restLength < restRoom ? restLength : restRoom;
        moveUnits(text + restAt, text + at + nameLength, restCopied);
        text[restAt + restCopied] = Char(0);
        moveUnits(text + at, value, valueCopied);
        length = restAt + restCopied;
        // Searching on after the inserted value keeps a value that holds its own name
        // from being expanded again and again.
        found = units::find(text + restAt, name, nameLength);
    }
    return whole;
}

template <typename Char>
bool expandMacros(Char* text, std::size_t size, const Char* definitions) {
    if (definitions == nullptr) {
        return false;
    }
    if (size == 0) {
        return *definitions == Char(0);
    }
    bool whole = true;
    for (const Char* pair = definitions; *pair != Char(0);) {
        const Char* end = pair;
        const Char* equals = nullptr;
        for (; *end != Char(0) && *end != Char('|'); ++end) {
            if (equals == nullptr && *end == Char('=')) {
                equals = end;
            }
        }
        if (equals != nullptr && equals != pair) {
            Char name[kMaxPart + 1];
            Char value[kMaxPart + 1];
            const std::size_t nameLength =
                std::min(static_cast<std::size_t>(equals - pair), kMaxPart);
            const std::size_t valueLength =
                std::min(static_cast<std::size_t>(end - equals - 1), kMaxPart);
            moveUnits(name, pair, nameLength);
            moveUnits(value, equals + 1, valueLength);
            whole = replaceAll(text, size, name, nameLength, value, valueLength) && whole;
        }
        pair = *end == Char(0) ? end : end + 1;
    }
    return whole;
}

template <typename Char>
bool expandReferences(Char* output, const Char* templateText, const Char* definitions,
                      std::size_t* size) {
    if (templateText == nullptr || definitions == nullptr || size == nullptr) {
        return false;
    }
    const std::size_t capacity = output != nullptr ? *size : 0;
    std::size_t required = 0;
    auto put = [&](const Char* from, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++required) {
            if (required + 1 < capacity) {
                output[required] = from[i];
            }
        }
    };
    const Char open[] = {Char('$'), Char('{')};
    for (const Char* p = templateText; *p != Char(0);) {
        const Char* reference = units::find(p, open, 2);
        if (reference == nullptr) {
            put(p, units::length(p));
            break;
        }
        put(p, static_cast<std::size_t>(reference - p));
        const Char* close = reference + 2;
        while (*close != Char(0) && *close != Char('}')) {
            ++close;
        }
        if (*close == Char(0)) {
            put(reference, units::length(reference));
            break;
        }
        const std::size_t keyLength =
            std::min(static_cast<std::size_t>(close - reference + 1), kMaxPart);
        const Char* found = units::find(definitions, reference, keyLength);
        if (found != nullptr && found[keyLength] == Char('=')) {
            const Char* value = found + keyLength + 1;
            const Char* valueEnd = value;
            while (*valueEnd != Char(0) && *valueEnd != Char('|')) {
                ++valueEnd;
            }
            put(value, static_cast<std::size_t>(valueEnd - value));
        }
        p = close + 1;
    }
    if (capacity != 0) {
        output[required < capacity ? required : capacity - 1] = Char(0);
    }
    if (required + 1 > capacity) {
        *size = required + 1;
        return false;
    }
    return true;
}

}  // namespace

bool ExpandMacroA(char* text, std::size_t size, const char* definitions) {
    return expandMacros(text, size, definitions);
}
bool ExpandMacroW(wchar_t* text, std::size_t size, const wchar_t* definitions) {
    return expandMacros(text, size, definitions);
}
bool ExpandMacroExA(char* output, const char* templateText, const char* definitions,
                    std::size_t* size) {
    return expandReferences(output, templateText, definitions, size);
}
bool ExpandMacroExW(wchar_t* output, const wchar_t* templateText, const wchar_t* definitions,
                    std::size_t* size) {
    return expandReferences(output, templateText, definitions, size);
}

}  // namespace tutils

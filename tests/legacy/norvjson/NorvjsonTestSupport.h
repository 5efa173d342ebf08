#pragma once
// Helpers of the norvjson tests: parsing std::string text, the stored bytes of a document,
// and a writer copy of a parsed value (as the routines that turn values back into text do).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/norvjson/Value.h"
#include "legacy/norvjson/Writer.h"

namespace norvjson_test {

inline norvjson::value parse(const std::string& text, std::uint32_t flags = 0,
                             unsigned budget = 500) {
    return norvjson::value::from_string(text.data(), text.size(), flags, budget);
}

inline norvjson::value parseWide(const std::string& bytes, std::uint32_t flags = 0,
                                 unsigned budget = 500) {
    // Byte by byte, so that each byte becomes the code point of the same number.
    std::wstring text;
    for (const char c : bytes) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return norvjson::value::from_string(text.data(), text.size(), flags, budget);
}

// The whole document the value reads, header included.
inline std::string documentBytes(const norvjson::value& v) {
    const auto document = v.document();
    if (!document) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(document->GetData()), document->GetLength());
}

// A malloc'd copy of `bytes`, for from_buffer.
inline void* mallocCopy(const std::string& bytes) {
    void* memory = std::malloc(bytes.empty() ? 1 : bytes.size());
    std::memcpy(memory, bytes.data(), bytes.size());
    return memory;
}

// Wide text as UTF-8, every unit on its own (a surrogate half as its own three bytes), zero
// units included: the library's own conversion stops at the first zero unit.
inline std::string utf8Of(std::wstring_view units) {
    std::string bytes;
    for (const wchar_t unit : units) {
        const auto c = static_cast<std::uint32_t>(unit);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

inline std::string narrowText(const norvjson::string& text) {
    return text.is_wide() ? utf8Of(text.wview()) : std::string(text.view());
}

inline void writeCopy(norvjson::writer<char>& out, norvjson::writer<char>::key_type key,
                      const norvjson::value& v) {
    switch (v.type()) {
        case norvjson::node_bool:
            out.writeValue(key, v.get_bool());
            break;
        case norvjson::node_int:
            out.writeValue(key, v.get_int64());
            break;
        case norvjson::node_uint:
            out.writeValue(key, v.get_uint64());
            break;
        case norvjson::node_double:
            out.writeValue(key, v.get_double());
            break;
        case norvjson::node_string:
            out.writeValue(key, narrowText(v.get_string()));
            break;
        case norvjson::node_array:
            out.beginArray(key);
            for (const auto& element : v) {
                writeCopy(out, nullptr, element);
            }
            out.endArray();
            break;
        case norvjson::node_object:
            out.beginObject(key);
            for (auto it = v.begin(); it != v.end(); ++it) {
                writeCopy(out, narrowText(it.key()), *it);
            }
            out.endObject();
            break;
        default:
            out.setRaw(true);
            out.writeValue(key, "null");
            out.setRaw(false);
            break;
    }
}

inline std::string toText(const norvjson::value& v, bool pretty = false) {
    norvjson::writer<char> out(norvjson::writer<char>::root_none, pretty);
    if (v.is_null()) {
        // Raw mode needs a container: at the top level text is always quoted.
        return "null";
    }
    writeCopy(out, nullptr, v);
    return out.str();
}

}  // namespace norvjson_test

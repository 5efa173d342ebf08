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
            out.writeValue(key, v.get_string().view());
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
                writeCopy(out, it.key().view(), *it);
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

#include "legacy/VariableExpansion.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "legacy/EscapedList.h"

namespace {

// The value of the first definition "<reference>=value", or null.
const char* definitionValue(std::string_view reference,
                            const CArray<const char*, const char* const&>& definitions) {
    for (std::int64_t i = 0; i < definitions.GetSize(); ++i) {
        const char* definition = definitions[i];
        if (definition != nullptr &&
            std::strncmp(definition, reference.data(), reference.size()) == 0 &&
            definition[reference.size()] == '=') {
            return definition + reference.size() + 1;
        }
    }
    return nullptr;
}

}  // namespace

bool ExpandVariablesFromList(std::string& out, const char* text,
                             const CArray<const char*, const char* const&>& definitions) {
    if (text == nullptr) {
        return false;
    }
    try {
        out.clear();
        const std::string_view input(text);
        std::size_t done = 0;
        for (;;) {
            const std::size_t start = input.find("${", done);
            if (start == std::string_view::npos) {
                break;
            }
            const std::size_t close = input.find('}', start + 2);
            if (close == std::string_view::npos) {
                break;
            }
            out.append(input.substr(done, start - done));
            if (const char* value =
                    definitionValue(input.substr(start, close + 1 - start), definitions)) {
                out.append(value);
            }
            done = close + 1;
        }
        out.append(input.substr(done));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ExpandVariables(std::string& out, const char* text, const char* definitions) {
    if (text == nullptr || definitions == nullptr) {
        return false;
    }
    EscapedListCodec codec('|', '\\');
    codec.setSeparator('|');
    std::vector<std::string> items;
    if (!codec.Split(definitions, items)) {
        return false;
    }
    CArray<const char*, const char* const&> list;
    if (!list.SetSize(static_cast<std::int64_t>(items.size()))) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        list[static_cast<std::int64_t>(i)] = items[i].c_str();
    }
    return ExpandVariablesFromList(out, text, list);
}

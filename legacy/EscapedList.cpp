#include "legacy/EscapedList.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

std::size_t escapedItemLength(const char* text, std::size_t length) {
    const void* nul = std::memchr(text, '\0', length);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length;
}

// A null text has no length to take; the length forms refuse it.
std::size_t terminatedLength(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

}  // namespace

EscapedListCodec::EscapedListCodec(const char* specialCharacters, char escape)
    : special_(specialCharacters != nullptr ? specialCharacters : ""), escape_(escape) {}

EscapedListCodec::EscapedListCodec(char specialCharacter, char escape)
    : special_(1, specialCharacter), escape_(escape) {}

bool EscapedListCodec::Escape(const char* text, std::size_t length, std::string& out) const {
    if (special_.empty() || text == nullptr) {
        return false;
    }
    try {
        out.clear();
        const std::size_t end = escapedItemLength(text, length);
        for (std::size_t i = 0; i < end; ++i) {
            const char c = text[i];
            if (c == escape_ || special_.find(c) != std::string::npos) {
                out.push_back(escape_);
            }
            out.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool EscapedListCodec::Unescape(const char* text, std::size_t length, std::string& out) const {
    if (special_.empty() || text == nullptr) {
        return false;
    }
    try {
        out.clear();
        const std::size_t end = escapedItemLength(text, length);
        bool escaped = false;
        for (std::size_t i = 0; i < end; ++i) {
            const char c = text[i];
            if (!escaped && c == escape_) {
                escaped = true;
                continue;
            }
            escaped = false;
            out.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool EscapedListCodec::Escape(const char* text, std::string& out) const {
    return Escape(text, terminatedLength(text), out);
}

bool EscapedListCodec::Unescape(const char* text, std::string& out) const {
    return Unescape(text, terminatedLength(text), out);
}

bool EscapedListCodec::Append(const char* item) {
    std::string escaped;
    if (!Escape(item, escaped)) {
        return false;
    }
    try {
        if (hasItem_) {
            working_.push_back(separator_);
        }
        working_ += escaped;
    } catch (const std::bad_alloc&) {
        return false;
    }
    hasItem_ = true;
    return true;
}

const char* EscapedListCodec::Join(const std::vector<const char*>& items) {
    working_.clear();
    hasItem_ = false;
    if (items.empty()) {
        return nullptr;
    }
    for (const char* item : items) {
        if (!Append(item)) {
            return nullptr;
        }
    }
    return working_.c_str();
}

bool EscapedListCodec::Split(const char* text, std::vector<std::string>& items) const {
    if (special_.empty()) {
        return false;
    }
    try {
        items.clear();
        std::string current;
        bool escaped = false;
        for (const char* c = text; *c != '\0'; ++c) {
            if (escaped) {
                current.push_back(*c);
                escaped = false;
            } else if (*c == escape_) {
                escaped = true;
            } else if (*c == separator_) {
                items.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(*c);
            }
        }
        items.push_back(std::move(current));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

MacroArgList::MacroArgList() : codec_('|', '\\') {
    codec_.setSeparator('|');
}

bool MacroArgList::addDefinition(char type, const char* name, const char* value) {
    try {
        std::string definition;
        definition.reserve(std::strlen(name) + std::strlen(value) + 16);
        definition.push_back(type);
        definition.push_back('{');
        definition += name;
        definition += "}=";
        definition += value;
        definitions_.push_back(std::move(definition));
    } catch (const std::bad_alloc&) {
        return false;
    }
    cached_ = nullptr;
    return true;
}

bool MacroArgList::AddText(const char* name, const char* value) {
    return AddTyped(0, name, value);
}

bool MacroArgList::AddTyped(int kind, const char* name, const char* value) {
    if (value == nullptr) {
        return true;
    }
    return addDefinition(static_cast<char>('$' - kind), name, value);
}

bool MacroArgList::AddNumber(const char* name, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return addDefinition('#', name, text);
}

bool MacroArgList::AddNumberPair(const char* name, std::uint32_t value, std::int32_t second) {
    char text[32];
    std::snprintf(text, sizeof text, "%u,%d", value, second);
    return addDefinition('#', name, text);
}

const char* MacroArgList::GetText() {
    if (cached_ != nullptr) {
        return cached_;
    }
    std::vector<const char*> items;
    try {
        items.reserve(definitions_.size());
        for (const std::string& definition : definitions_) {
            items.push_back(definition.c_str());
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    cached_ = codec_.Join(items);
    return cached_;
}

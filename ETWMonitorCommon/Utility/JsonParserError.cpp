/*
 * Copies the position and line texts out of the parser while the error is built, so the report can
 * still be formatted after the parser is gone.
 */
#include "ETWMonitorCommon/Utility/JsonParserError.h"

#include <fmt/format.h>

JsonParserError::JsonParserError(std::uint64_t line, const std::string& message)
    : std::runtime_error(message), line_(line), column_(0) {}

JsonParserError::JsonParserError(const JsonParserErrorContext* context, const std::string& message)
    : std::runtime_error(message), line_(0), column_(kNoColumn) {
    if (context == nullptr) {
        return;
    }
    line_ = context->line();
    if (line_ > 1) {
        contextLines_.emplace_back(line_ - 1, context->lineText(line_ - 1).first);
    }
    auto [text, offset] = context->lineText(line_);
    contextLines_.emplace_back(line_, std::move(text));
    // Position counts the last character read, so the column is 1-based: position 13 in a line
    // starting at offset 10 gives 3.
    column_ = context->position() - offset;
}

std::string JsonParserError::describe(const char* prefix, const char* document) const {
    std::string out = fmt::format("{}: an invalid JSON at ({},{}). {}.", prefix ? prefix : "",
                                  line_, column_, what());
    for (const auto& [number, text] : contextLines_) {
        out += fmt::format("\r\n{:04d}:{}", number, text);
    }
    // Without context lines the column may be kNoColumn, and adding 5 would wrap around. Column 3
    // gives width 8, which puts the caret under the third character.
    if (!contextLines_.empty()) {
        // The numbered prefix "0001:" is five characters wide.
        out += fmt::format("\r\n{:>{}}", "^", column_ + 5);
    }
    if (document != nullptr && *document != '\0') {
        out += fmt::format(" JSON:\"\r\n{}\"\r\n", document);
    }
    return out;
}

JsonError::JsonError(const std::string& message)
    : JsonParserError(static_cast<const JsonParserErrorContext*>(nullptr), message.c_str()) {}

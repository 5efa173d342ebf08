#pragma once
// The one exception type of the JSON layer. Parse errors carry the document line and
// column of the failure and the text of that line and the one before it, so that a
// caller can log a readable diagnostic with `describe`; errors of the typed getters
// carry the line of the value only.
//
// Copyable; no shared state.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What an error needs to know of the parser that raised it.
class JsonParserErrorContext {
public:
    // Characters read so far (the 1-based index of the last character read).
    virtual std::uint64_t position() const = 0;
    // The current 1-based line.
    virtual std::uint64_t line() const = 0;
    // The text of line `n` (1-based) without its line end and trailing blanks, and the
    // offset of its first character from the start of the input.
    virtual std::pair<std::string, std::uint64_t> lineText(std::uint64_t n) const = 0;

protected:
    ~JsonParserErrorContext() = default;
};

class JsonParserError : public std::runtime_error {
public:
    using ContextLine = std::pair<std::uint64_t, std::string>;
    static constexpr std::uint64_t kNoColumn = std::numeric_limits<std::uint64_t>::max();

    // Column 0, no context lines: the form the typed getters throw.
    JsonParserError(std::uint64_t line, const std::string& message);
    // Line, column and context lines from the parser; without one, line 0 and kNoColumn.
    JsonParserError(const JsonParserErrorContext* context, const std::string& message);

    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return column_; }
    const std::vector<ContextLine>& contextLines() const { return contextLines_; }

    // "<prefix>: an invalid JSON at (line,column). <message>." followed by the numbered
    // context lines, a caret under the failing character and, when `document` is neither
    // null nor empty, the document itself. Lines end in CR LF.
    std::string describe(const char* prefix, const char* document) const;

private:
    std::uint64_t line_;
    std::uint64_t column_;
    std::vector<ContextLine> contextLines_;
};

// A JSON-related failure with no document position.
class JsonError : public JsonParserError {
public:
    // The message ends at its first NUL character.
    explicit JsonError(const std::string& message);
};

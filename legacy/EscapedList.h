#pragma once
// Escaped lists: items joined into one text with a separator character, where separators
// and escape characters inside an item get the escape character in front, so that the text
// splits back into the same items. MacroArgList builds named definitions on it
// ("%c{%s}=%s": '$' and a text, or '#' and a number) and joins them into one such text.
// Every list of the system uses '|' as separator and special character and '\' as escape.
//
// Not thread-safe; one owner at a time. Nothing throws: allocation failures give false or
// null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class EscapedListCodec {
public:
    EscapedListCodec(const char* specialCharacters, char escape);
    EscapedListCodec(char specialCharacter, char escape);

    void setSeparator(char separator) { separator_ = separator; }

    // The text (up to `length` bytes or its first NUL) with the escape character in front of
    // every escape or special character. False when there are no special characters or the
    // text is null; `out` is then left as it was.
    bool Escape(const char* text, std::size_t length, std::string& out) const;
    // The same for a NUL-terminated text.
    bool Escape(const char* text, std::string& out) const;
    // Drops every escape character that is not itself escaped; fails as Escape does.
    bool Unescape(const char* text, std::size_t length, std::string& out) const;
    bool Unescape(const char* text, std::string& out) const;
    // Adds one escaped item to the working text, after a separator when it holds one. False
    // for a null item.
    bool Append(const char* item);
    // The escaped items joined, valid until the next operation; null for no items.
    const char* Join(const std::vector<const char*>& items);
    // The items of a joined text, unescaped, in order.
    bool Split(const char* text, std::vector<std::string>& items) const;

private:
    std::string special_;
    char escape_;
    char separator_ = '|';
    std::string working_;
    bool hasItem_ = false;
};

class MacroArgList {
public:
    MacroArgList();

    // "${name}=value"; a null value adds nothing and answers true.
    bool AddText(const char* name, const char* value);
    // As AddText with the character '$' - kind ('#' for kind 1).
    bool AddTyped(int kind, const char* name, const char* value);
    // "#{name}=%u" and "#{name}=%u,%d".
    bool AddNumber(const char* name, std::uint32_t value);
    bool AddNumberPair(const char* name, std::uint32_t value, std::int32_t second);
    // The definitions joined; cached until the next addition. Null without definitions.
    const char* GetText();

private:
    bool addDefinition(char type, const char* name, const char* value);

    EscapedListCodec codec_;
    std::vector<std::string> definitions_;
    const char* cached_ = nullptr;
};

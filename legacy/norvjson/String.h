#pragma once
// norvjson::string: text in narrow form (UTF-8 bytes), wide form (32-bit wchar_t units) or
// both. It is made in one form, its primary one, and converts to the other on first demand,
// keeping the conversion for later calls. A string is either a view (it owns nothing; the
// caller keeps the text alive), a view that shares an owner (text inside a document keeps
// the document alive), or the owner of its own array.
//
// Lengths count characters of their form and leave out the terminator. Comparisons work
// on the terminated text and so stop at the first zero character.
//
// The conversion writes into the string object: one object must not be converted from two
// threads at once. Copies share storage and are independent otherwise.

#include <cstdint>
#include <memory>
#include <string_view>

namespace norvjson {

class string {
public:
    string() = default;
    // Views; a length of -1 measures the text.
    string(const char* text, std::int32_t length = -1);
    string(const wchar_t* text, std::int32_t length = -1);
    // Views that keep `owner` alive.
    string(const char* text, std::int32_t length, std::shared_ptr<const void> owner);
    string(const wchar_t* text, std::int32_t length, std::shared_ptr<const void> owner);
    // Owners of a terminated array of `length` characters.
    string(std::unique_ptr<char[]> text, std::int32_t length);
    string(std::unique_ptr<wchar_t[]> text, std::int32_t length);

    std::int32_t length() const { return wide_ ? wideLength_ : narrowLength_; }
    bool is_null() const { return narrow_ == nullptr && wide_text_ == nullptr; }
    bool is_wide() const { return wide_; }

    // The narrow text, converting the wide one on first use; when that fails, the fallback
    // becomes the narrow text. Null when the string has neither form.
    const char* c_str(const char* fallback = nullptr) const;
    const wchar_t* c_wstr(const wchar_t* fallback = nullptr) const;
    std::string_view view() const;
    std::wstring_view wview() const;

    int compare(const string& other) const;
    bool operator==(const string& other) const { return compare(other) == 0; }
    bool operator!=(const string& other) const { return compare(other) != 0; }
    bool operator<(const string& other) const { return compare(other) < 0; }
    bool operator>(const string& other) const { return compare(other) > 0; }

private:
    mutable std::shared_ptr<const char> narrowStorage_;
    mutable std::shared_ptr<const wchar_t> wideStorage_;
    mutable const char* narrow_ = nullptr;
    mutable const wchar_t* wide_text_ = nullptr;
    mutable std::int32_t narrowLength_ = 0;
    mutable std::int32_t wideLength_ = 0;
    bool wide_ = false;
};

}  // namespace norvjson

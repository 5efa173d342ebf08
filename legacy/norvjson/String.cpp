#include "legacy/norvjson/String.h"

#include <cstring>
#include <cwchar>

#include "libwardhook/tutils/Charsets.h"

namespace norvjson {

string::string(const char* text, std::int32_t length)
    : narrow_(text),
      narrowLength_(text == nullptr
                        ? 0
                        : (length < 0 ? static_cast<std::int32_t>(std::strlen(text)) : length)) {}

string::string(const wchar_t* text, std::int32_t length)
    : wide_text_(text),
      wideLength_(text == nullptr
                      ? 0
                      : (length < 0 ? static_cast<std::int32_t>(std::wcslen(text)) : length)),
      wide_(true) {}

string::string(const char* text, std::int32_t length, std::shared_ptr<const void> owner)
    : string(text, length) {
    if (text != nullptr) {
        narrowStorage_ = std::shared_ptr<const char>(std::move(owner), text);
    }
}

string::string(const wchar_t* text, std::int32_t length, std::shared_ptr<const void> owner)
    : string(text, length) {
    if (text != nullptr) {
        wideStorage_ = std::shared_ptr<const wchar_t>(std::move(owner), text);
    }
}

string::string(std::unique_ptr<char[]> text, std::int32_t length) {
    std::shared_ptr<char[]> owned(std::move(text));
    narrow_ = owned.get();
    narrowLength_ = narrow_ != nullptr ? length : 0;
    narrowStorage_ = std::shared_ptr<const char>(std::move(owned), narrow_);
}

string::string(std::unique_ptr<wchar_t[]> text, std::int32_t length) : wide_(true) {
    std::shared_ptr<wchar_t[]> owned(std::move(text));
    wide_text_ = owned.get();
    wideLength_ = wide_text_ != nullptr ? length : 0;
    wideStorage_ = std::shared_ptr<const wchar_t>(std::move(owned), wide_text_);
}

namespace {

// Converts the text of one form into the other once, into storage of the string's own;
// when the conversion fails, the fallback stands in for it.
template <typename To, typename From, typename Convert, typename Measure>
const To* convert_form(const From* source, Convert convert, Measure measure, const To* fallback,
                       std::shared_ptr<const To>& storage, const To*& text, std::int32_t& length) {
    const std::size_t needed = convert(source, nullptr, 0);
    if (needed != 0) {
        std::shared_ptr<To[]> converted(new To[needed]);
        const std::size_t written = convert(source, converted.get(), needed);
        if (written != 0) {
            storage = std::shared_ptr<const To>(converted, converted.get());
            text = converted.get();
            length = static_cast<std::int32_t>(written - 1);
            return text;
        }
    }
    storage.reset();
    text = fallback;
    length = fallback == nullptr ? 0 : static_cast<std::int32_t>(measure(fallback));
    return text;
}

}  // namespace

const char* string::c_str(const char* fallback) const {
    if (narrow_ != nullptr || wide_text_ == nullptr) {
        return narrow_;
    }
    return convert_form(
        wide_text_,
        [](const wchar_t* from, char* to, std::size_t size) {
            return tutils::MakeUTF8StringFromUnicode(from, to, size);
        },
        [](const char* text) { return std::strlen(text); }, fallback, narrowStorage_, narrow_,
        narrowLength_);
}

const wchar_t* string::c_wstr(const wchar_t* fallback) const {
    if (wide_text_ != nullptr || narrow_ == nullptr) {
        return wide_text_;
    }
    return convert_form(
        narrow_,
        [](const char* from, wchar_t* to, std::size_t count) {
            return tutils::MakeUnicodeStringFromUTF8(from, to, count);
        },
        [](const wchar_t* text) { return std::wcslen(text); }, fallback, wideStorage_, wide_text_,
        wideLength_);
}

std::string_view string::view() const {
    const char* text = c_str();
    return text == nullptr ? std::string_view()
                           : std::string_view(text, static_cast<std::size_t>(narrowLength_));
}

std::wstring_view string::wview() const {
    const wchar_t* text = c_wstr();
    return text == nullptr ? std::wstring_view()
                           : std::wstring_view(text, static_cast<std::size_t>(wideLength_));
}

int string::compare(const string& other) const {
    if (is_null()) {
        return other.is_null() ? 0 : -1;
    }
    if (other.is_null()) {
        return 1;
    }
    if (narrow_ != nullptr && other.narrow_ != nullptr) {
        return std::strcmp(narrow_, other.narrow_);
    }
    if (narrow_ != nullptr) {
        if (wide_text_ != nullptr && other.wide_text_ != nullptr) {
            return std::wcscmp(wide_text_, other.wide_text_);
        }
        const char* theirs = other.c_str();
        return theirs == nullptr ? 1 : std::strcmp(narrow_, theirs);
    }
    const wchar_t* theirs = other.c_wstr();
    return theirs == nullptr ? 1 : std::wcscmp(wide_text_, theirs);
}

}  // namespace norvjson

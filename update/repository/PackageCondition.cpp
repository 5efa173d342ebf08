#include "update/repository/PackageCondition.h"

#include <charconv>

#include "libwardhook/tutils/TextCase.h"

namespace {

// The text as the body of a JSON string. Quotes and backslashes are escaped so that a value
// taken from settings or from the manifest reads back as exactly that text: unescaped, a
// value such as x"] would end the array early and change what the condition holds.
std::string quotedConditionText(const char* text) {
    std::string quoted = "\"";
    for (const char* at = text; *at != '\0'; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            quoted += "\\u00";
            quoted += kHex[c >> 4];
            quoted += kHex[c & 0xF];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace

bool PackageCondition::KeyLess::operator()(const std::string& first,
                                           const std::string& second) const {
    return tutils::ascii_strcasecmp(first.c_str(), second.c_str()) < 0;
}

void PackageCondition::add(const char* key, const char* json) {
    Repository::logTo(logger_, 2, "PackageCondition: adding key = %s, value = %s\n", key, json);
    values_.insert_or_assign(key, norvjson::value::from_string(json, 0, 0, 500));
}

bool PackageCondition::remove(const char* key) {
    Repository::logTo(logger_, 2, "PackageCondition: removing key = %s\n", key);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return false;
    }
    values_.erase(found);
    return true;
}

bool PackageCondition::contains(const char* key) const {
    return values_.find(key) != values_.end();
}

norvjson::value PackageCondition::get(const char* key) const {
    const auto found = values_.find(key);
    return found != values_.end() ? found->second : norvjson::value();
}

void PackageCondition::setString(const char* key, const char* text) {
    if (text == nullptr) {
        add(key, "[null]");
        return;
    }
    add(key, ("[" + quotedConditionText(text) + "]").c_str());
}

void PackageCondition::setLanguage(const char* text) {
    if (text == nullptr) {
        add("language", "[null]");
        return;
    }
    std::string quoted = quotedConditionText(text);
    for (char& c : quoted) {
        if (c == '-') {
            c = '_';
        }
    }
    add("language", ("[" + quoted + "]").c_str());
}

void PackageCondition::setInteger(const char* key, const std::int64_t* number) {
    if (number == nullptr) {
        add(key, "[null]");
        return;
    }
    storeInteger(key, *number);
}

void PackageCondition::storeInteger(const char* key, std::int64_t number) {
    add(key, ("[" + std::to_string(number) + "]").c_str());
}

void PackageCondition::setDouble(const char* key, const double* number) {
    if (number == nullptr) {
        add(key, "[null]");
        return;
    }
    storeDouble(key, *number);
}

void PackageCondition::storeDouble(const char* key, double number) {
    // Fixed notation with six decimals, always with a decimal point whatever the locale.
    char digits[400];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed, 6);
    add(key, ("[" + std::string(digits, result.ptr) + "]").c_str());
}

void PackageCondition::setBool(const char* key, const bool* flag) {
    if (flag == nullptr) {
        add(key, "[null]");
        return;
    }
    setBool(key, *flag);
}

void PackageCondition::setBool(const char* key, bool flag) {
    add(key, flag ? "[true]" : "[false]");
}

#include "localisation/Messages.h"

std::string_view messageFromTable(std::span<const MessageEntry> table, std::int32_t number,
                                  Language language) {
    if (number < 0 || static_cast<std::size_t>(number) >= table.size()) {
        return {};
    }
    const MessageEntry& entry = table[static_cast<std::size_t>(number)];
    const char* text = nullptr;
    switch (language) {
        case Language::EN_US:
            text = entry.english;
            break;
        case Language::JA_JP:
            text = entry.japanese;
            break;
        case Language::UK_UA:
            text = entry.ukrainian;
            break;
        case Language::ZH_CN:
            text = entry.chinese;
            break;
        default:
            // PL_PL, EN_JM and anything outside the enumeration have no texts, and
            // deliberately no English fall-back either.
            return {};
    }
    if (text == nullptr) {
        text = entry.english;
    }
    return text != nullptr ? std::string_view(text) : std::string_view();
}

std::string_view localizedMessage(std::int32_t number, Language language) {
    return messageFromTable(messageTable(), number, language);
}

std::string_view localizedMessageFor(const Language* language, std::int32_t number) {
    return localizedMessage(number, *language);
}

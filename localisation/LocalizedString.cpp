#include "localisation/LocalizedString.h"

std::string LocalizedString::textFor(const Language* language) const {
    if (language == nullptr) {
        return defaultText();
    }
    std::string text;
    for (const auto& part : parts_) {
        text += part->textFor(language);
    }
    return text;
}

std::string LocalizedString::textIn(Language language) const {
    std::string text;
    for (const auto& part : parts_) {
        text += part->textIn(language);
    }
    return text;
}

std::string LocalizedString::defaultText() const {
    std::string text;
    for (const auto& part : parts_) {
        text += part->defaultText();
    }
    return text;
}

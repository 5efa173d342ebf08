#include "localisation/Language.h"

#include <array>
#include <cctype>
#include <mutex>

namespace {

constexpr std::array<const char*, 6> kNames = {"EN_US", "PL_PL", "EN_JM",
                                               "JA_JP", "UK_UA", "ZH_CN"};
constexpr std::array<std::uint32_t, 6> kLcids = {1033, 1045, 8201, 1041, 1058, 2052};
// Bits 0, 3, 4 and 5: the languages whose message and resource tables exist.
constexpr std::uint32_t kLanguagesWithTexts = 0x39;

// The value as an index, compared unsigned so that negative values fall out too.
std::uint32_t indexOf(Language language) {
    return static_cast<std::uint32_t>(language);
}

}  // namespace

const char* languageName(Language language) {
    const auto index = indexOf(language);
    return index < kNames.size() ? kNames[index] : "";
}

std::optional<Language> languageFromText(const std::string& text) {
    std::string tag = text;
    for (char& c : tag) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-') {
            c = '_';
        }
    }
    if (tag.size() != 5) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (tag == kNames[i]) {
            return static_cast<Language>(i);
        }
    }
    return std::nullopt;
}

std::uint32_t languageLcid(Language language) {
    const auto index = indexOf(language);
    return index < kLcids.size() ? kLcids[index] : 0;
}

bool isLanguageAvailable(Language language) {
    const auto index = indexOf(language);
    return index < kNames.size() && ((kLanguagesWithTexts >> index) & 1U) != 0;
}

void LanguageRegistry::setLanguage(const boost::uuids::uuid& id, Language language) {
    std::unique_lock lock(mutex_);
    languages_.insert_or_assign(id, language);
}

Language LanguageRegistry::languageOf(const boost::uuids::uuid& id) const {
    std::shared_lock lock(mutex_);
    const auto found = languages_.find(id);
    return found != languages_.end() ? found->second : defaultLanguage();
}

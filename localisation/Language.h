#pragma once
// The user-interface languages every localised text is selected by, their fixed
// facts (name, Windows locale id, whether texts are built in), the parsing of a
// language tag, and a registry that remembers one language per identifier.
//
// The numeric values are stored in the server database and index the message
// tables, so they never change. Everything here except LanguageRegistry is
// constant data and may be used from any thread; LanguageRegistry locks itself.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

enum class Language : std::int32_t {
    EN_US = 0,
    PL_PL = 1,
    EN_JM = 2,
    JA_JP = 3,
    UK_UA = 4,
    ZH_CN = 5,
};

// "EN_US" .. "ZH_CN"; the empty text for a value outside the enumeration.
const char* languageName(Language language);

// Upper-cases the text byte by byte and reads '-' as '_'; then it must equal one of
// the six names exactly. Nothing is trimmed.
std::optional<Language> languageFromText(const std::string& text);

// The Windows locale id; 0 for a value outside the enumeration.
std::uint32_t languageLcid(Language language);

// True for the languages whose texts are built in: EN_US, JA_JP, UK_UA and ZH_CN.
bool isLanguageAvailable(Language language);

constexpr Language defaultLanguage() {
    return Language::EN_US;
}

// One language per 16-byte identifier (a user, group or computer UUID). Readers share
// the lock; setLanguage takes it exclusively for the one insert-or-assign.
class LanguageRegistry {
public:
    void setLanguage(const boost::uuids::uuid& id, Language language);
    // The stored language, or defaultLanguage() for an identifier never set.
    Language languageOf(const boost::uuids::uuid& id) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<boost::uuids::uuid, Language, boost::hash<boost::uuids::uuid>> languages_;
};

// The language an identifier had in a registry when this value was made.
class RegisteredLanguage {
public:
    RegisteredLanguage(const boost::uuids::uuid& id, const LanguageRegistry& registry)
        : language_(registry.languageOf(id)) {}

    Language language() const { return language_; }

private:
    Language language_;
};

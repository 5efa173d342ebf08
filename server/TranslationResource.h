#pragma once
// One text of one translation resource in one language, as the translation updater hands it to
// the data layer and the data layer stores it in "translation_resources".

#include <cstdint>
#include <string>

namespace da {

struct TranslationResource {
    std::int64_t resourceId;
    // A Language value (localisation/Language.h), held in the byte the database stores.
    std::uint8_t language;
    std::string text;  // UTF-8

    friend bool operator==(const TranslationResource&, const TranslationResource&) = default;
};

}  // namespace da

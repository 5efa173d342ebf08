#pragma once
// The user-interface language that localised texts are written in.

#include <cstdint>

enum class Language : std::int32_t {
    EN_US = 0,
};

constexpr Language defaultLanguage() {
    return Language::EN_US;
}

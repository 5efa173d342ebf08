#pragma once
// The numbered message catalogue: 347 format templates (fmt replacement fields
// "{0}".."{4}", or "{}" in a few), each in the four languages with built-in texts.
// Code everywhere names a message by its number; filling the fields is the job of
// LocalizedString.
//
// The catalogue is one constant table with a row per number; lookups index it and
// never allocate, copy or lock. Returned views point into constant data and stay
// valid for the whole run.

#include <cstdint>
#include <span>
#include <string_view>

#include "localisation/Language.h"

// One row of the catalogue. A null translation stands for "not translated" and is
// looked up as the English text of the same number.
struct MessageEntry {
    std::int32_t number;
    const char* english;
    const char* japanese;
    const char* ukrainian;
    const char* chinese;
};

inline constexpr std::int32_t kMessageCount = 348;

// The built-in catalogue, row i holding message number i.
std::span<const MessageEntry> messageTable();

// The template of `number` in `language` from `table` (whose row i must hold number i):
// the language's own text, the English one where the translation is null, and an
// empty view for a language without built-in texts or a number outside the table.
std::string_view messageFromTable(std::span<const MessageEntry> table, std::int32_t number,
                                  Language language);

// The same over the built-in catalogue.
std::string_view localizedMessage(std::int32_t number, Language language);
std::string_view localizedMessageFor(const Language* language, std::int32_t number);

#pragma once
// The translation resources: texts of the management server and its console (task and
// trigger names, audit-log entries, notification and e-mail texts, validation errors,
// report labels) keyed by 64-bit resource ids, one constant table per language with
// built-in texts. Nothing here renders them: the translation updater copies them into the
// server database.
//
// An id's high 32 bits name its group and its low 32 bits a number within the group; the
// id -1 (all bits set) is the empty text. The tables are built from
// localisation/resources/<language>.txt at build time into sorted constant arrays, so a
// lookup is a binary search that allocates nothing, takes no lock and runs no start-up
// code; every view stays valid for the whole run and may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "localisation/Language.h"

// The resource id of (group, number).
constexpr std::int64_t translationResourceId(std::uint32_t group, std::uint32_t number) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(group) << 32) | number);
}

// The text of `id` in `language`: the entry of that language's own table, or an empty view
// with a null pointer when the table lacks the id or the language has no built-in texts.
// A held empty text (the id -1, and a few report labels) is an empty view with a pointer.
// There is no fall-back to English here; the translation updater does that.
std::string_view resourceText(std::int64_t id, Language language);

// One row of a generated table: the text is `length` bytes at `offset` of the table's blob.
struct TranslationResourceRow {
    std::int64_t id;
    std::uint32_t offset;
    std::uint32_t length;
};

// A language's generated table: rows sorted by id over one blob of texts; a language
// without texts has no rows.
struct TranslationResourceTable {
    const char* texts = nullptr;
    const TranslationResourceRow* rows = nullptr;
    std::size_t size = 0;
};

// Defined in the generated source (make_resource_table.py).
TranslationResourceTable builtInResourceTable(Language language);

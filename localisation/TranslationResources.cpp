#include "localisation/TranslationResources.h"

#include <algorithm>

std::string_view resourceText(std::int64_t id, Language language) {
    const TranslationResourceTable table = builtInResourceTable(language);
    const TranslationResourceRow* end = table.rows + table.size;
    const TranslationResourceRow* row = std::lower_bound(
        table.rows, end, id,
        [](const TranslationResourceRow& r, std::int64_t wanted) { return r.id < wanted; });
    if (row == end || row->id != id) {
        return {};
    }
    return {table.texts + row->offset, row->length};
}

/*
 * Loads a category's code-to-name table through the data access and resolves single codes against
 * it.
 */
#include "server/records/ColumnsFilters.h"

namespace da {

ColumnsFilters loadColumnsFilters(ColumnsFiltersCategory category, IDataAccess& dataAccess) {
    ColumnsFilters filters;
    filters.max_load_factor(1.0F);
    if (!dataAccess.getColumnsFilters(category, &filters)) {
        filters.clear();
    }
    return filters;
}

const std::string& columnsFilterName(const ColumnsFilters& filters, std::int32_t code) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string kUnknownColumnsFilter = "Unknown";
    const auto found = filters.find(code);
    return found == filters.end() ? kUnknownColumnsFilter : found->second;
}

}  // namespace da

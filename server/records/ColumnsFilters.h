#pragma once
// The names the console gives a view's coded columns (event operation codes, for one), read
// through the data access once per use and looked up by code.

#include <cstdint>
#include <string>

#include "server/IDataAccess.h"

namespace da {

// The category's code-to-name table; empty when the read failed, never a part of it.
ColumnsFilters loadColumnsFilters(ColumnsFiltersCategory category, IDataAccess& dataAccess);

// The name of `code`, or "Unknown" when the table has none. The reference lives as long as the
// table (or the program).
const std::string& columnsFilterName(const ColumnsFilters& filters, std::int32_t code);

}  // namespace da

#pragma once
// The statements that create a table of the server database anew, for the repair of a table
// whose storage the database lost.

#include <string>
#include <string_view>

#include "server/ISqlStatementsHandler.h"

// The complete text that creates `table` in the dialect; empty when the table cannot be
// recreated, which holds for every table today: dropping one loses its rows, so no table is
// recreated behind an operator's back.
std::string getTableDefinition(EDbmsType dbms, std::string_view table);

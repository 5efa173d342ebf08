#include "server/sql/TableDefinitions.h"

std::string getTableDefinition(EDbmsType /*dbms*/, std::string_view /*table*/) {
    return {};
}

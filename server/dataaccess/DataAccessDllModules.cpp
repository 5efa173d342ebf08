// The module behind a loaded library: the console names a library by the id of its module-load
// event, and what is kept of it (tags among others) belongs to the module.

#include <cstdint>
#include <memory>

#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

bool DataAccess::getModuleIdByDllId(std::int64_t dllId, std::int64_t* moduleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            prepareForId(connection, ESqlStatement::GET_MODULE_ID_BY_DLL_ID, dllId)->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *moduleId = rows->getInt64(0);
        return true;
    });
}

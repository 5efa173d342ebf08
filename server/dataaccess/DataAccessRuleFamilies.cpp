// Rule revisions and the family they belong to.

#include <memory>

#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RuleFamilies.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace da {

bool readRuleFamilyId(DataAccess* access, std::int32_t ruleId, std::int32_t* familyId,
                      dbc::Connection* connection) {
    const auto statement = connection->prepareSharedStatement(
        access->statements()->getStatement(ESqlStatement::GET_RULE_FAMILY_BY_RULE_ID));
    statement->setInt(0, ruleId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *familyId = rows->getInt(0);
    return true;
}

}  // namespace da

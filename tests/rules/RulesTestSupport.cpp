/*
 * Loads the MySQL statement texts from the server's source folder on first use and hands every
 * later caller the same read-only map.
 */
#include "rules/RulesTestSupport.h"

#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/TestPaths.h"

namespace rules_test {

const std::map<ESqlStatement, SqlStatement>& projectMySqlStatements() {
    static const std::map<ESqlStatement, SqlStatement> statements = [] {
        const SqlStatementsHandler handler(EDbmsType::MySql,
                                           test_support::sourcePath("server/sql"));
        std::map<ESqlStatement, SqlStatement> loaded;
        for (std::int32_t id = kFirstStoredSqlStatement; id <= kLastStoredSqlStatement; ++id) {
            const SqlStatement& statement = handler.getStatement(static_cast<ESqlStatement>(id));
            // Ids that come back as MISC stay out of the map, so looking one up with at() throws.
            if (statement.id != ESqlStatement::MISC) {
                loaded.emplace(statement.id, statement);
            }
        }
        return loaded;
    }();
    return statements;
}

}  // namespace rules_test

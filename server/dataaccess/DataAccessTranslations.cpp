// The data-access operations over the stored translation resources: which resources the
// database holds, whether a language was added since, the bulk replacement of every text, and
// the storing of one resource's texts on the translation updater's demand.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "localisation/ITranslationUpdater.h"
#include "localisation/Language.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TranslationResource.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/StatementFunctions.h"

namespace {

const std::string kTranslationResourcesTable = "translation_resources";
const std::string kTranslationResourcesStagingTable = "translation_resources_new";

// The languages whose texts are built into the program; a database holding fewer has not yet
// been given the texts of a language added since it was filled.
std::int64_t builtInTranslationLanguages() {
    std::int64_t count = 0;
    for (std::int32_t value = 0; value <= 6; ++value) {
        if (isLanguageAvailable(static_cast<Language>(value))) {
            ++count;
        }
    }
    return count;
}

}  // namespace

bool DataAccess::getPresentTranslationResources(std::vector<std::int64_t>* ids) {
    const da::SqlSizeGuard guard(ids);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection->createStatement()->executeQuery(statementsHandler->getStatement(
                    ESqlStatement::GET_PRESENT_TRANSLATION_RESOURCES));
            if (rows != nullptr) {
                if (const boost::optional<std::size_t> count = rows->getRowCount()) {
                    ids->reserve(ids->size() + *count);
                }
            }
            while (!resultSetAtEnd(rows)) {
                ids->push_back(rows->getInt64(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::wasNewLanguageAdded() {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_LANGUAGES_COUNT));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        return rows->getInt64(0) < builtInTranslationLanguages();
    });
}

bool DataAccess::updateTranslations(const std::vector<da::TranslationResource>& resources) {
    SqlBulkLoader loader(statementsHandler, configurationManager);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const da::TranslationResource& resource : resources) {
            serializer->writeInteger(resource.resourceId, 8, false);
            serializer->writeInteger(resource.language, 1, false);
            const std::wstring text = utils::utf8ToWide(resource.text);
            serializer->writeWideText(text.data(), text.size(), false, true);
            serializer->endRow();
        }
        return true;
    });
    const std::string tables[] = {kTranslationResourcesTable};
    return retrySqlCallWithTablespaceRepair(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            // The staging table is recreated and filled outside the transaction: only the
            // merge into the stored texts has to be all or nothing.
            statement->execute(formatStatement(statementsHandler,
                                               ESqlStatement::RECREATE_TRANSLATION_RESOURCE_TABLE,
                                               kTranslationResourcesStagingTable));
            loader.loadIntoTable(connection, kTranslationResourcesStagingTable, 0, resources.size(),
                                 "");
            SqlTransaction transaction(statementsHandler, connection, log());
            statement->execute(formatStatement(statementsHandler,
                                               ESqlStatement::UPDATE_TRANSLATIONS,
                                               kTranslationResourcesStagingTable));
            // Committed here, not by the scope's end, so that a failing COMMIT is an error of
            // the attempt.
            transaction.commit();
            return true;
        },
        tables);
}

void DataAccess::ensureTranslatorResource(std::int64_t resourceId) {
    if (translationUpdater == nullptr) {
        return;
    }
    translationUpdater->ensureResource(
        resourceId, [this](const std::vector<da::TranslationResource>& texts) {
            const std::shared_ptr<dbc::Connection> connection = getConnection();
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_TRANSLATION_RESOURCE));
            for (const da::TranslationResource& text : texts) {
                statement->setInt64(0, text.resourceId);
                statement->setInt(1, text.language);
                statement->setString(2, text.text);
                statement->executeUpdate();
            }
        });
}

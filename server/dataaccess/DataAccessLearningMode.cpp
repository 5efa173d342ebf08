// The data-access operations of the server's automatic event filtering: the computers in
// learning mode, the processes of the last day's noisy clients with their statistics, and the
// processes chosen to be filtered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/ISqlStatementsHandler.h"
#include "server/NoisyClientRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// Learning-mode computers are kept as a list that is replaced as a whole, cleared or read back,
// while noisy clients are worked out anew on each call. That calculation fills a temporary table
// with the clients over the configured limits, logs them, and then joins the table's name into a
// second query whose rows become the process statistics. All its steps must run in this order on
// one connection, because the later statements read what the first one put into the table.
constexpr const char* kNoisyClientsTable = "last_day_noise_clients";

// "(1),(2),(3)" for the ids 1, 2 and 3.
std::string learningModeValues(const std::vector<long long>& ids) {
    // The separator closes one row and opens the next, and the outer pair of parentheses completes
    // the first and last. An empty list would give "()", so the caller has to test for it.
    return fmt::format("({})", fmt::join(ids, "),("));
}

// Keeps NULL apart from an empty text: the first gives nullopt, the second an empty string.
std::optional<std::wstring> optionalUtf8Column(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return utils::utf8ToWide(rows->getString(column));
}

// A count as the statistics divide by it: 0 counts as 1.
float divisorColumn(dbc::ResultSet* rows, int column) {
    // A float holds whole numbers exactly up to 16,777,216; larger counts are rounded, which
    // hardly changes a ratio.
    const auto value = static_cast<float>(rows->getUInt64(column));
    return value == 0 ? 1.0F : value;
}

// Reads the columns by fixed position, so the select list of the statistics statement and these
// indexes must change together. The ratio in column 1 is taken as it comes, while eventsRatio is
// computed here from two counts.
da::NoisyProcessData readNoisyProcess(dbc::ResultSet* rows) {
    da::NoisyProcessData data;
    data.ratio = rows->getFloat(1);
    data.name = getWideStringColumn(rows, 0);
    data.number = rows->getInt(16);
    const float processEvents = divisorColumn(rows, 9);
    const float clientEvents = divisorColumn(rows, 10);
    // With 50 events of the process and 200 of its client this is 0.25. Neither count can be 0
    // here, so there is no division by zero.
    data.eventsRatio = processEvents / clientEvents;
    data.processId = rows->getInt64(2);
    data.texts.text1 = getWideStringColumn(rows, 8);
    data.texts.text2 = getWideStringColumn(rows, 3);
    data.texts.text3 = optionalUtf8Column(rows, 4);
    data.texts.text4 = optionalUtf8Column(rows, 5);
    // The pair is set only when both of its columns have a value; if either is NULL, it stays
    // unset.
    if (!rows->isNull(6) && !rows->isNull(7)) {
        data.texts.pair =
            da::NoisyProcessTexts::Pair{utils::utf8ToWide(rows->getString(6)), rows->getInt(7)};
    }
    // Kind 0 is read from column 11, kind 1 from column 12 and so on. Each share is relative to
    // the events of this process, not of the client: 10 events of a kind out of 50 give 0.2.
    for (std::size_t kind = 0; kind < data.eventShares.size(); ++kind) {
        data.eventShares[kind] =
            static_cast<float>(rows->getUInt64(11 + static_cast<int>(kind))) / processEvents;
    }
    return data;
}

}  // namespace

// Replaces the whole list and does not merge: a computer missing from the argument is no longer in
// learning mode afterwards.
bool DataAccess::storeLearningModeComputers(const std::vector<long long>& computerIds) {
    // One transaction: the old list stays whole until the new one is in, and an insert that
    // fails leaves it as it was.
    return retrySqlTransaction([&](dbc::Connection* connection) {
        // A plain statement serves both steps, since the ids are formatted into the text; being
        // integers, they need no quoting.
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        statement->executeUpdate(
            statementsHandler->getStatement(ESqlStatement::CLEAR_LEARNING_MODE_COMPUTERS));
        // "VALUES ()" is no SQL: an empty list only clears.
        if (!computerIds.empty()) {
            statement->executeUpdate(formatStatement(statementsHandler,
                                                     ESqlStatement::INSERT_LEARNING_MODE_COMPUTERS,
                                                     learningModeValues(computerIds)));
        }
        return true;
    });
}

bool DataAccess::clearLearningModeComputers() {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        statement->execute(
            statementsHandler->getStatement(ESqlStatement::CLEAR_LEARNING_MODE_COMPUTERS));
        return true;
    });
}

bool DataAccess::getLearningModeComputers(std::vector<int>* out) {
    // The ids are appended to what the vector already holds, so a repeated run has to go through
    // the guard's callback to avoid listing a computer twice.
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
                statementsHandler->getStatement(ESqlStatement::GET_LEARNING_MODE_COMPUTERS));
            while (!resultSetAtEnd(rows)) {
                out->push_back(rows->getInt(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::markProcessAsAutoFiltered(long long processId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::MARK_PROCESS_AS_AUTO_FILTERED, processId);
        // The row count is ignored, so an id that matches no process still gives true.
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getLastDayNoisyClientsProcessesData(
    const AutomaticEventFilterConfiguration& configuration, da::NoisyClientsEventData* out) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The object is held until the lambda ends, as the statements below all refer to the table
        // by its name.
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            log(),
            statementsHandler->getStatement(ESqlStatement::LAST_DAY_NOISY_CLIENTS_COLUMNS).text,
            statementsHandler, connection, kNoisyClientsTable, true);
        // Fills the table, with the two client limits of the configuration written into the text.
        // It has to run before the list and the statistics are read.
        connection
            ->prepareStatement(formatStatement(
                statementsHandler, ESqlStatement::LAST_DAY_NOISY_CLIENTS_UPDATE, table->name(),
                configuration.noisyClientRatio, configuration.noisyClientEventCount))
            ->executeUpdate();

        // Gathered only for the log line. Both are local to the lambda, so a repeated run starts
        // with an empty list.
        std::string list;
        std::size_t count = 0;
        {
            // The inner block ends the statement and its result set before the next query is
            // prepared on the same connection.
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(formatStatement(
                    statementsHandler, ESqlStatement::LAST_DAY_NOISY_CLIENTS_LIST, table->name()));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                // The column holds a fraction: 0.256 becomes 25.6 and is logged as "(25.6%)" after
                // the quoted client name.
                const float percent = rows->getFloat(1) * 100.0F;
                list += fmt::format(" \"{}\"({:.1f}%)", rows->getString(0), percent);
                ++count;
            }
        }
        logFormatted(log(), ReportingLevelInfo, "Detected noisy clients count: {} list:{}", count,
                     list);

        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(formatStatement(
                statementsHandler, ESqlStatement::LAST_DAY_NOISY_CLIENTS_MODULES_AND_EVENTS_STATS,
                table->name(), configuration.noisyProcessRatio));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // The output is replaced, not appended to. It is emptied only after the query has
        // succeeded, so a failure before this point leaves the caller's data as it was.
        out->clear();
        while (!resultSetAtEnd(rows)) {
            out->push_back(readNoisyProcess(rows.get()));
        }
        // No noisy process gives false, just as a failed call does; true promises at least one
        // entry.
        return !out->empty();
    });
}

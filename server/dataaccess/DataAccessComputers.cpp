// The data-access operations over computers: the full record of one with its alarm status, the
// computer behind a uuid, its connection times, agent version and network adapters, the name
// and description the console gave it, network isolation, the number of clients and the
// distribution of computers by received events. A computer is a leaf of the group tree: its
// id is the id of its group row.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/records/MachineRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The object type that tag rows of computers carry.
constexpr int kComputerObjectType = 3;
// Counted in wchar_t units. A longer display name is cut, not refused: of 300 units the first 256
// are bound.
constexpr std::size_t kDisplayNameLength = 256;
constexpr std::size_t kDescriptionLength = 1024;

// Keeps the low 32 bits and reads them as a signed number: 5 stays 5, 4294967297 (2^32 + 1)
// becomes 1, and 4294967295 becomes -1.
std::int32_t lowWord(long long value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFLL));
}

// NULL for an empty text; otherwise its first `length` characters.
void bindTextOrNull(dbc::PreparedStatement* statement, int index, const std::wstring& text,
                    std::size_t length) {
    if (text.empty()) {
        statement->setNull(index);
    } else {
        // substr clamps its count to the text's size, so a text shorter than the limit is bound
        // whole.
        statement->setWString(index, std::wstring_view(text).substr(0, length));
    }
}

}  // namespace

// Runs two queries on the same connection and fills the record in place. False means that one of
// them gave no row; if it was the second, the fields of the first are already written, so use the
// record only after true.
bool DataAccess::getMachine(da::Machine* machine, int computerId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The object type is formatted into the statement's text, which leaves two placeholders to
        // bind: the language at 0 and the computer at 1.
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_MACHINE, kComputerObjectType));
        statement->setInt(0, static_cast<int>(language));
        statement->setInt(1, computerId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        // resultSetAtEnd also moves to the next row: the reading loops in these operations have no
        // other step that advances. Call it once before reading a row, since a second call would
        // skip one.
        if (resultSetAtEnd(row)) {
            return false;
        }
        // Columns are read by position, so these indexes must follow the select list of
        // GET_MACHINE. A column added in the middle shifts all the later ones.
        machine->name = row->getString(0);
        machine->lastEvents = row->getDateTime(1);
        machine->agentVersion = row->getString(2);
        machine->removed = row->getBoolean(3);
        machine->lastConnected = row->getDateTime(4);
        machine->lastStatusCheck = row->getDateTime(5);
        machine->osFamily = static_cast<machine_data::OsFamily>(row->getUInt(6));
        // -1 marks an architecture the database does not know, which keeps NULL apart from a
        // stored 0.
        machine->osArchitecture = row->isNull(7) ? -1 : static_cast<std::int32_t>(row->getUInt(7));
        machine->osName = row->getString(8);
        machine->osVersion = row->getString(9);
        machine->groupName = row->getString(10);
        machine->id = row->getInt(11);
        // The reset matters when the record is reused or the attempt is repeated: without it a
        // NULL column would leave the uuid of an earlier read in place.
        if (row->isNull(12)) {
            machine->uuid.reset();
        } else {
            machine->uuid = getUuidColumn(row, 12);
        }
        machine->eventsReceived = row->getInt64(13);
        machine->eventsStored = row->getInt64(14);
        machine->endpointVersion = row->getString(15);
        machine->fqdn = row->getString(16);
        machine->description = row->getString(17);
        machine->isolated = static_cast<da::Machine::IsolationType>(row->getInt(18));
        machine->tags = da::loadLocalizedNames(row->getString(19));
        machine->supportsNetworkIsolation = row->getBoolean(20);
        machine->fileHashType = static_cast<std::uint32_t>(row->getUInt64(21) & 0xFFFFFFFFULL);
        // Set for every computer read here; it comes from no column.
        machine->endpoint = true;

        // The alarm figures come from a statement of their own, which must also return a row: with
        // none, the whole call reports false even though the computer was found.
        const auto alarms = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_MACHINE_ALARMS_STATUS));
        alarms->setInt(0, computerId);
        const std::unique_ptr<dbc::ResultSet> status = alarms->executeQuery();
        if (resultSetAtEnd(status)) {
            return false;
        }
        // Column 0 holds a severity. It is turned into a score, and the status below is derived
        // back from that score, so the two fields come from the same value.
        machine->statusScore = scoreFromSeverity(lowWord(status->getInt64(0)));
        machine->informationalAlarms = lowWord(status->getInt64(1));
        machine->warningAlarms = lowWord(status->getInt64(2));
        machine->threatAlarms = lowWord(status->getInt64(3));
        machine->status = severityFromScore(machine->statusScore);
        return true;
    });
}

// Adds the retry around readMachineIdByUuid. For an unknown uuid it returns false and leaves
// computerId as it was.
bool DataAccess::getMachineByUuid(const boost::uuids::uuid& uuid, int* computerId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readMachineIdByUuid(connection, uuid, computerId);
    });
}

// Takes the connection from its caller, so the lookup can run as one step of a larger operation on
// that same connection. It does no retry itself; that is left to the caller.
bool DataAccess::readMachineIdByUuid(dbc::Connection* connection, const boost::uuids::uuid& uuid,
                                     int* computerId) {
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_MACHINE_BY_UUID));
    setUuidParameter(statement, 0, uuid, true);
    const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
    if (resultSetAtEnd(row)) {
        return false;
    }
    *computerId = row->getInt(0);
    return true;
}

// Both times come from the same row, so they belong together. When there is no row, neither output
// is touched.
bool DataAccess::getMachineConnectionAndStatusCheckInfo(int computerId, std::tm* lastConnection,
                                                        std::tm* lastStatusCheck) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_MACHINE_CONNECTION_AND_STATUS_CHECK_INFO));
        statement->setInt(0, computerId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        *lastConnection = row->getDateTime(0);
        *lastStatusCheck = row->getDateTime(1);
        return true;
    });
}

// Does without retrySqlCall: there is one attempt, and an SQLException is logged and turned into
// false. True means the statement ran; the number of changed rows is not looked at, so an id that
// matches nothing gives true as well.
bool DataAccess::updateClientAgentVersion(int computerId, const da::AgentVersion* version) {
    try {
        const std::shared_ptr<dbc::Connection> connection = getConnection();
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_CLIENT_AGENT_VERSION));
        statement->setUInt(0, (*version)[0]);
        statement->setUInt(1, (*version)[1]);
        statement->setUInt(2, (*version)[2]);
        statement->setInt(3, static_cast<int>((*version)[3]));
        statement->setInt(4, computerId);
        statement->executeUpdate();
        return true;
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
        return false;
    }
}

bool DataAccess::getInterfacesFromID(std::vector<da::NetworkAdapter>* adapters, int computerId) {
    // The body appends to the caller's vector, so the guard is made before the first attempt and
    // its hook is passed to retrySqlCall. Without it, rows added by a failed attempt would show up
    // again after the next one.
    const da::SqlSizeGuard guard(adapters);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INTERFACES_BY_CLIENT));
            // The statement has two placeholders for the same computer, so the id is bound twice.
            statement->setInt(0, computerId);
            statement->setInt(1, computerId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // The rows come grouped by adapter. A zero hardware address says nothing about
            // which adapter a row belongs to, so each such row stands alone.
            std::uint64_t previous = 0;
            while (!resultSetAtEnd(rows)) {
                const std::uint64_t address = rows->getUInt64(0);
                // Starts an adapter when the address changes or the row before had address zero.
                // Addresses A, A, B, 0, 0 give four adapters: A with two rows, B with one, and one
                // for each zero. As previous starts at 0, the first row opens an adapter too, so
                // back() below has an element to refer to.
                if (previous == 0 || address != previous) {
                    da::NetworkAdapter adapter;
                    adapter.macaddress = machine_data::formatMacAddress(
                        machine_data::MacAddress{address, rows->getBoolean(1)});
                    adapters->push_back(std::move(adapter));
                }
                previous = address;
                // A non-zero column 2 marks an IPv6 row, which uses column 3 alone; an IPv4 row
                // uses columns 3 and 4.
                if (rows->getInt64(2) != 0) {
                    adapters->back().ipv6Addresses.push_back(
                        da::IPv6AddressInfo{rows->getString(3)});
                } else {
                    adapters->back().ipv4Addresses.push_back(
                        da::IPv4AddressInfo{rows->getString(3), rows->getString(4)});
                }
            }
            return true;
        },
        guard.onRetry());
}

// A uuid that matches no computer changes nothing and still gives true. An empty name or
// description is written as NULL, so passing an empty text clears the stored one and does not mean
// "leave as it is".
bool DataAccess::updateMachineDisplayNameAndDescription(const da::NodeUuid& uuid,
                                                        const std::wstring& displayName,
                                                        const std::wstring& description) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_MACHINE_DISPLAYNAME_DESCRIPTION));
        bindTextOrNull(statement.get(), 0, displayName, kDisplayNameLength);
        bindTextOrNull(statement.get(), 1, description, kDescriptionLength);
        setUuidParameter(statement, 2, uuid.value(), true);
        // More than one changed row means two computers share the uuid.
        return statement->executeUpdate() <= 1;
    });
}

// Isolates the listed computers only: a computer the list leaves out keeps its state, so that a
// partial list cannot release isolated hosts. The list goes in statements of a bounded size.
bool DataAccess::updateMachinesIsolationStatus(const std::vector<da::NodeUuid>& uuids) {
    // A list of 2500 uuids goes out as three statements, of 1000, 1000 and 500.
    constexpr std::size_t kUuidsPerStatement = 1000;
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // An empty list is not a no-op: it runs the reset statement, which takes no uuids, and
        // succeeds whatever number of rows that changes.
        if (uuids.empty()) {
            statement->executeUpdate(
                statementsHandler->getStatement(ESqlStatement::RESET_MACHINES_ISOLATION_STATUS));
            return true;
        }
        // Declared inside the lambda so that a repeated attempt counts from zero again.
        long long changed = 0;
        std::vector<boost::uuids::uuid> chunk;
        chunk.reserve(std::min(uuids.size(), kUuidsPerStatement));
        for (std::size_t first = 0; first < uuids.size(); first += kUuidsPerStatement) {
            // clear() keeps the reserved capacity, so one buffer serves all the chunks.
            chunk.clear();
            const std::size_t end = std::min(uuids.size(), first + kUuidsPerStatement);
            for (std::size_t i = first; i < end; ++i) {
                chunk.push_back(uuids[i].value());
            }
            // The number of uuids varies, so they are written into the statement's text as hex
            // literals where other operations bind parameters.
            changed += statement->executeUpdate(
                formatStatement(statementsHandler, ESqlStatement::UPDATE_MACHINES_ISOLATION_STATUS,
                                joinSqlHexLiterals(chunk)));
        }
        // The total over all chunks decides: one changed computer is enough for true, while a list
        // that matches none gives false.
        return changed > 0;
    });
}

// When the query gives no row the result is still true and count keeps its value, so the caller
// should set it beforehand.
bool DataAccess::getClientsCount(std::uint32_t* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> row = connection->createStatement()->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_NUMBER_OF_CLIENTS));
        if (!resultSetAtEnd(row)) {
            *count = static_cast<std::uint32_t>(row->getUInt64(0) & 0xFFFFFFFFULL);
        }
        return true;
    });
}

bool DataAccess::getComputersPercentageByReceivedEvents(
    std::vector<da::ComputersByReceivedEvents>* out,
    const std::vector<std::shared_ptr<INode>>& nodes, unsigned int number) {
    // No bins split nothing (and would divide by zero).
    if (number == 0) {
        return true;
    }
    // The bins are appended to the caller's vector, so a repeated attempt needs the same guard as
    // in getInterfacesFromID.
    const da::SqlSizeGuard guard(out);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Temporary tables belong to a database session, so creating, filling and querying
            // them must all happen on this one connection. Both table objects stay in scope until
            // the last row is read.
            const auto groups =
                createGroupIdsTemporaryTable(log(), connection, statementsHandler, nodes);
            const auto thresholds = createTemporaryTable(
                log(),
                statementsHandler->getStatement(ESqlStatement::EVENTS_THRESHOLDS_TABLE_COLUMNS)
                    .text,
                statementsHandler, connection, "eventsthresholds", true);
            // The names go in as thresholds, then groups, while the query further down takes
            // groups, then thresholds. Both are plain names, so a swap would compile and fail only
            // in the database.
            const auto fill = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::INSERT_INTO_EVENTS_THRESHOLDS_TABLE,
                thresholds->name(), groups->name()));
            // The number of bins, each bounding its share of the busiest computer's events.
            for (int index = 0; index < 4; ++index) {
                fill->setInt(index, static_cast<int>(number));
            }
            // Must run before the query, which reads the thresholds written here.
            fill->executeUpdate();
            const auto query = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_COMPUTERS_BY_RECEIVED_EVENTS,
                                groups->name(), thresholds->name()));
            const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::ComputersByReceivedEvents bin;
                bin.count = static_cast<std::uint32_t>(rows->getUInt64(0) & 0xFFFFFFFFULL);
                bin.eventsRate = rows->getUInt(1);
                bin.eventsReceivedLowerThreshold = rows->getInt64(2);
                bin.eventsReceivedUpperThreshold = rows->getInt64(3);
                bin.eventsStoredLowerThreshold = rows->getInt64(4);
                bin.eventsStoredUpperThreshold = rows->getInt64(5);
                out->push_back(bin);
            }
            return true;
        },
        guard.onRetry());
}

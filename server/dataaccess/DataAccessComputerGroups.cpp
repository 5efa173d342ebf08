// The data-access operations that keep the tree of computer groups: the group managers load
// the tree from here and write every change back (new groups and computers, removal, moves,
// names and uuids, location types, tenants, removed marks). Lookups answer the group of an
// alarm or a process, a group by uuid and name, a computer's machine data and the names of
// groups; a temporary table of group ids serves machine filters, and access groups are
// rewritten when groups disappear.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/GroupInfo.h"
#include "server/GroupMachineInfo.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::size_t kGroupNameLength = 256;
constexpr std::size_t kMachinesFilterRowsPerInsert = 1000;

// The clause that orders rows by the position of their groupId in `ids`, written from the ids
// alone; empty for a database kind that has no such form.
std::string groupIdOrdering(EDbmsType dbms, const std::vector<int>& ids) {
    switch (dbms) {
        case EDbmsType::MySql:
            return fmt::format("FIELD ({}, {})", "groupId", fmt::join(ids, ","));
        case EDbmsType::MsSql: {
            std::string ordering = "CASE ";
            for (std::size_t position = 0; position < ids.size(); ++position) {
                ordering +=
                    fmt::format("WHEN {} = {} THEN {} ", "groupId", ids[position], position);
            }
            return ordering + "END";
        }
    }
    return {};
}

}  // namespace

bool DataAccess::getGroupIdForAlarm(int alarmId, int* groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_GROUP_ID_FOR_ALARM));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        *groupId = row->getInt(0);
        return true;
    });
}

bool DataAccess::getGroupIdForProcess(long long processId, int* groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_GROUP_ID_FOR_PROCESS));
        statement->setInt64(0, processId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        *groupId = row->getInt(0);
        return true;
    });
}

bool DataAccess::getGroupDataByUuidAndFqdn(const da::NodeUuid& uuid, std::string_view name,
                                           da::GroupInfo* group) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_GROUP_DATA_BY_UUID_AND_FQDN));
        setUuidParameter(statement, 0, uuid.value(), true);
        setWideStringParameter(statement.get(), 1, name, kGroupNameLength);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        group->id = row->getInt(0);
        group->name = row->getString(1);
        group->isClient = (row->getInt(2) & 1) != 0;
        group->locationType = row->getInt(3);
        group->tenantUuid = da::NodeUuid(getUuidColumn(row, 4));
        return true;
    });
}

bool DataAccess::newGroup(da::GroupInfo* group, EClientConnectionInfo connectionInfo,
                          bool* clientInserted) {
    *clientInserted = false;
    // One transaction for the group row and its client row: a run that failed between the two
    // would otherwise leave a stored group, which the next run finds and then never gives its
    // client row.
    return retrySqlTransaction([&](dbc::Connection* connection) {
        *clientInserted = false;
        da::GroupInfo found;
        if (getGroupDataByUuidAndFqdn(group->uuid, group->name, &found)) {
            group->id = found.id;
            group->name = found.name;
            return true;
        }
        const auto insert = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_CLIENTS_GROUP));
        setUuidParameter(insert, 0, group->uuid.value(), true);
        setWideStringParameter(insert.get(), 1, group->name, kGroupNameLength);
        // The row marks groups; a computer is the group that is not one.
        insert->setUInt(2, group->isClient ? 0U : 1U);
        insert->setInt(3, group->locationType);
        setUuidParameter(insert, 4, group->tenantUuid.value(), true);
        insert->executeUpdate();
        connection->getLastInsertId(&group->id);
        if (!group->isClient) {
            return true;
        }
        ESqlStatement client = ESqlStatement::INSERT_CLIENT;
        if (connectionInfo == EventsUpload) {
            client = ESqlStatement::INSERT_CLIENT_ON_CONNECTED;
        } else if (connectionInfo == StatusCheck) {
            client = ESqlStatement::INSERT_CLIENT_ON_STATUS_CHECK;
        }
        const auto clientRow =
            connection->prepareSharedStatement(statementsHandler->getStatement(client));
        clientRow->setInt(0, group->id);
        clientRow->executeUpdate();
        *clientInserted = true;
        return true;
    });
}

bool DataAccess::removeGroup(int groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        connection->createStatement()->execute(
            formatStatement(statementsHandler, ESqlStatement::REMOVE_GROUP, groupId));
        return true;
    });
}

bool DataAccess::updateGroupFqdnUuid(int groupId, const MachineInfo& node) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_GROUP_FQDN_AND_UUID));
        setUuidParameter(statement, 0, node.uuid.value(), true);
        setStringParameter(statement.get(), 1, node.name, kGroupNameLength);
        statement->setInt(2, groupId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::updateGroupParent(int parentId, int groupId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_GROUP_PARENT));
        statement->setInt(0, parentId);
        statement->setInt(1, groupId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getGroupMachineDataFromDb(int groupId, da::GroupMachineInfo* data) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_GROUP_MACHINE_DATA));
        statement->setInt(0, groupId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        data->osFamily = row->isNull(0) ? 3 : static_cast<machine_data::OsFamily>(row->getUInt(0));
        data->osArchitecture = row->getUInt(1);
        data->osIsServer = row->getBoolean(2);
        data->osVersion = machine_data::OsVersion(row->getString(3));
        return true;
    });
}

bool DataAccess::getAllGroups(std::vector<da::GroupInfoAndParentId>* groups) {
    const da::SqlSizeGuard guard(groups);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_ALL_GROUPS_INFO));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::GroupInfoAndParentId group;
                group.id = rows->getInt(0);
                group.name = rows->getString(1);
                group.uuid = da::NodeUuid(getUuidColumn(rows, 4));
                // The row marks groups: a computer's mark is clear.
                group.isClient = (rows->getUInt(3) & 1U) == 0;
                group.locationType = rows->getInt(5);
                group.tenantUuid = da::NodeUuid(getUuidColumn(rows, 6));
                if (!isRootGroupUuid(group.uuid) && !rows->isNull(2)) {
                    group.parentId = rows->getInt(2);
                }
                groups->push_back(std::move(group));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getGroupsWithRoot(da::GroupsWithRoot* groups) {
    if (!getAllGroups(&groups->groups)) {
        return false;
    }
    for (const da::GroupInfoAndParentId& group : groups->groups) {
        if (isRootGroupUuid(group.uuid)) {
            groups->rootGroupId = group.id;
            return true;
        }
    }
    return false;
}

bool DataAccess::getAllGroupIds(std::set<int>* ids) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALL_GROUP_IDS));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            ids->insert(rows->getInt(0));
        }
        return true;
    });
}

bool DataAccess::markGroupsWithRemoved(const std::vector<int>& groupIds, bool removed) {
    // Written once: every attempt loads the same file.
    SqlBulkLoader loader(statementsHandler, configurationManager);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const int id : groupIds) {
            serializer->writeInteger(id, 4, false);
            serializer->endRow();
        }
        return true;
    });
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto table =
            createTemporaryTable(log(), "group_id INT PRIMARY KEY", statementsHandler, connection,
                                 "tmp_groups_removed_flag", true);
        loader.loadIntoTable(connection, table->name(), 0, groupIds.size(), "");
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::UPDATE_CLIENT_REMOVED_FLAG, table->name()));
        statement->setBoolean(0, removed);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::isGroupRemoved(int groupId, bool& removed) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_CLIENT_REMOVED_FLAG));
        statement->setInt(0, groupId);
        const std::unique_ptr<dbc::ResultSet> row = statement->executeQuery();
        if (resultSetAtEnd(row)) {
            return false;
        }
        removed = row->getBoolean(0);
        return true;
    });
}

bool DataAccess::getGroupsNames(const std::vector<int>& groupIds, std::vector<std::string>* names) {
    // "IN ()" is no SQL: no ids have no names.
    if (groupIds.empty()) {
        return true;
    }
    const std::size_t before = names->size();
    const da::SqlSizeGuard guard(names);
    const SqlStatement query = formatStatement(
        statementsHandler, ESqlStatement::GET_GROUPS_NAMES, fmt::join(groupIds, ","),
        groupIdOrdering(statementsHandler->getDbmsType(), groupIds));
    const bool done = retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(query);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            names->reserve(before + groupIds.size());
            while (!resultSetAtEnd(rows)) {
                names->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
    // Counted from what this call appended: the caller's list may hold names already.
    return done && names->size() - before == groupIds.size();
}

bool DataAccess::updateAccessGroupsOnGroupRemoval(const da::AccessGroupsByGroup& groups) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        for (const auto& [accessGroup, groupIds] : groups) {
            statement->execute(formatStatement(statementsHandler,
                                               ESqlStatement::UPDATE_ACCESS_GROUPS_ON_GROUP_REMOVAL,
                                               accessGroup, fmt::join(groupIds, ",")));
        }
        return true;
    });
}

bool DataAccess::updateLocationType(int groupId, int locationType) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_LOCATION_TYPE));
        statement->setInt(0, locationType);
        statement->setInt(1, groupId);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::updateTenantUuid(int groupId, const da::NodeUuid& tenantUuid) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_TENANT_UUID));
        setUuidParameter(statement, 0, tenantUuid.value(), true);
        statement->setInt(1, groupId);
        statement->executeUpdate();
        return true;
    });
}

std::unique_ptr<TemporaryTable> DataAccess::createMachinesFilterTable(
    const std::vector<std::shared_ptr<INode>>& nodes) {
    // The table lives on this connection only: the result holds it, so that the caller reads
    // the rows there and the emptying runs there, after the caller is done.
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    auto table = createTemporaryTable(log(), "groupId INT PRIMARY KEY", statementsHandler,
                                      connection, "machinesFilter", true);
    const SqlStatement insert =
        formatStatement(statementsHandler, ESqlStatement::INSERT_VALUES, table->name(), "{}");
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    for (std::size_t first = 0; first < nodes.size(); first += kMachinesFilterRowsPerInsert) {
        const std::size_t last = std::min(nodes.size(), first + kMachinesFilterRowsPerInsert);
        std::string rows;
        for (std::size_t index = first; index < last; ++index) {
            if (index != first) {
                rows += ',';
            }
            rows += fmt::format("({})", nodes[index]->getId());
        }
        statement->executeUpdate(formatStatement(insert, rows));
    }
    return table;
}

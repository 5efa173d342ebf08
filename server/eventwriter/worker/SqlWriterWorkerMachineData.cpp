// The client's machine record, kept in step with the agent's machine-data events: the OS data
// and network interfaces in one retried transaction (a failure in the interfaces rolls the OS
// data back too), then the endpoint, event-source and scanner versions, each on its own. What
// the database held is read once per worker and compared against, so an unchanged report costs
// no write; the copy is not refreshed after a write, so a later report of the same new value
// writes it again, which is harmless.

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "server/GroupMachineInfo.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

// What the database holds for one MAC value. An address text that does not read back as an
// address marks its family as unreadable, so the report counts as different and the family's
// rows are written anew.
struct SqlWriterWorker::StoredMachineInterface {
    // Taken from the first row read for the MAC value. The address rows refer to it, and the
    // delete statements of saveMachineInterfaces use it as their key.
    std::int32_t id = 0;
    // Pairs of address and mask, both as the raw s_addr number. A set makes the comparison with
    // the report independent of row order and of repeated rows, and an address whose mask changed
    // counts as a different entry.
    std::set<std::pair<std::uint32_t, std::uint32_t>> ipv4;
    std::set<std::array<std::uint8_t, 16>> ipv6;
    bool ipv4Unreadable = false;
    bool ipv6Unreadable = false;
};

namespace {

// in6_addr has no comparison operators, so its 16 bytes are copied into an array, which a std::set
// can order and compare.
std::array<std::uint8_t, 16> ipv6Bytes(const in6_addr& address) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address.s6_addr, bytes.size());
    return bytes;
}

// Leaves the interfaces out: the stored copy is built without them, and saveMachineInterfaces
// compares them against the database itself. The OS versions are compared by their text.
bool sameMachineOsData(const MachineOsData& stored, const MachineOsData& reported) {
    return stored.osFamily == reported.osFamily &&
           stored.osArchitecture == reported.osArchitecture &&
           stored.osIsServer == reported.osIsServer &&
           stored.osVersion.text() == reported.osVersion.text() && stored.osName == reported.osName;
}

bool samePluginVersion(const utils::NorvProductVersion& a, const utils::NorvProductVersion& b) {
    return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

}  // namespace

bool SqlWriterWorker::visitMachineDataEvent(MachineDataEvent* event) {
    // Without the module-work bit nothing is read or written, and the event still counts as
    // handled.
    if ((mode & SqlSyncWriter::kModuleWork) == 0) {
        return true;
    }
    const std::int32_t clientId = node->getId();
    if (event->osData) {
        // Both steps have to use the connection they are given, since that is the one the
        // transaction runs on. Each attempt runs both again from the beginning.
        retrySqlTransaction([&](dbc::Connection* connection) {
            saveMachineOsData(connection, *event);
            saveMachineInterfaces(connection, *event);
        });
    }
    // A major version of 0 means that the report brings no plugin version. It is tested first, so
    // such a report neither overwrites the stored version nor causes the database read. With
    // 3.1.200 stored, a reported 3.1.201 differs in the build and is written.
    if (event->pluginVersion.major != 0 &&
        !samePluginVersion(event->pluginVersion, getExistingMachineData().pluginVersion)) {
        retrySqlCall([&](dbc::Connection* connection) {
            const auto update = connection->prepareStatement(
                statements->getStatement(ESqlStatement::UPDATE_CLIENT_PLUGIN_VERSION));
            update->setUInt(0, event->pluginVersion.major);
            update->setUInt(1, event->pluginVersion.minor);
            update->setUInt(2, event->pluginVersion.build);
            update->setInt(3, clientId);
            update->executeUpdate();
        });
    }
    // The user version decides whether the report counts at all; a kernel version that comes with
    // a user version of 0 is ignored. Once past this test, a change in either of the two writes
    // both.
    if (event->hipsVersionUser != 0) {
        const MachineDataEvent& stored = getExistingMachineData();
        if (event->hipsVersionUser != stored.hipsVersionUser ||
            event->hipsVersionKernel != stored.hipsVersionKernel) {
            retrySqlCall([&](dbc::Connection* connection) {
                const auto update = connection->prepareStatement(
                    statements->getStatement(ESqlStatement::UPDATE_CLIENT_HIPS_VERSION));
                update->setUInt(0, event->hipsVersionUser);
                update->setUInt(1, event->hipsVersionKernel);
                // The first-seen time is written along with the versions but is not compared, so a
                // report that differs in this time alone causes no update.
                setTimePointParameter(update.get(), 2, event->hipsFirstSeen, false);
                update->setInt(3, clientId);
                update->executeUpdate();
            });
        }
    }
    // As with the plugin version, 0 stands for not reported and spares the read of the stored
    // data.
    if (event->scannerVersion != 0 &&
        event->scannerVersion != getExistingMachineData().scannerVersion) {
        retrySqlCall([&](dbc::Connection* connection) {
            const auto update = connection->prepareStatement(
                statements->getStatement(ESqlStatement::UPDATE_CLIENT_SCANNER_VERSION));
            update->setUInt(0, event->scannerVersion);
            update->setInt(1, clientId);
            update->executeUpdate();
        });
    }
    // Reached only after the transaction above has returned, so a failure that leaves it as an
    // exception keeps the groups from hearing of data that was not stored. It runs for each report
    // with OS data, even when the database already held the same values.
    if (event->osData && groupsManager != nullptr) {
        da::GroupMachineInfo info;
        info.osVersion = event->osData->osVersion;
        info.osFamily = event->osData->osFamily;
        info.osArchitecture = static_cast<std::uint32_t>(event->osData->osArchitecture);
        info.osIsServer = false;
        groupsManager->setMachineData(clientId, info);
    }
    return true;
}

// The first call reads the client's row, later calls return the same object without a query.
// Callers may hold the reference, because this method does not replace the object once it is set.
const MachineDataEvent& SqlWriterWorker::getExistingMachineData() {
    if (existingMachineData != nullptr) {
        return *existingMachineData;
    }
    // Loaded before the read: a failed read leaves the defaults, against which every report
    // counts as changed.
    existingMachineData = std::make_shared<MachineDataEvent>(MachineDataEvent::Timestamp{});
    MachineDataEvent& copy = *existingMachineData;
    const std::int32_t clientId = node->getId();
    retrySqlCall([&](dbc::Connection* connection) {
        const auto query = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_CLIENT_MACHINE_DATA));
        query->setInt(0, clientId);
        const auto rows = query->executeQuery();
        // A client without a row keeps the defaults: no OS data and versions of 0, so whatever a
        // report brings counts as new.
        if (rows == nullptr || !rows->next()) {
            return;
        }
        // The interface list stays empty on purpose of the comparison: loadStoredInterfaces reads
        // the interfaces separately, within the transaction that changes them.
        const std::vector<machine_data::InterfaceData> noInterfaces;
        // The constructor takes its values in another order than the query's columns: version text
        // from column 3, family and architecture from 0 and 1, name from 4, server flag from 2. A
        // change to the column list of the query has to be matched here.
        copy.osData.emplace(machine_data::OsVersion(rows->getString(3)), rows->getInt(0),
                            rows->getInt(1), rows->getString(4), rows->getBoolean(2), noInterfaces);
        copy.pluginVersion.major = static_cast<std::uint16_t>(rows->getUInt(5));
        copy.pluginVersion.minor = static_cast<std::uint16_t>(rows->getUInt(6));
        copy.pluginVersion.build = static_cast<std::uint16_t>(rows->getUInt(7));
        copy.hipsVersionUser = rows->getUInt(8);
        copy.hipsVersionKernel = rows->getUInt(9);
        copy.scannerVersion = rows->getUInt(10);
    });
    return copy;
}

// Dereferences event.osData without a test, so the caller must have checked that it is there, as
// visitMachineDataEvent does.
void SqlWriterWorker::saveMachineOsData(dbc::Connection* connection,
                                        const MachineDataEvent& event) {
    const MachineDataEvent& stored = getExistingMachineData();
    const MachineOsData& reported = *event.osData;
    // When no stored row was read, osData is empty and the update is made without comparing.
    if (stored.osData && sameMachineOsData(*stored.osData, reported)) {
        return;
    }
    // The version and the name are stored as ids of description texts, both from the same
    // statement. They are fetched before the update, so a failed lookup leaves the client's row
    // untouched.
    const std::int32_t versionId = getOsDescriptionId(connection, reported.osVersion.text());
    const std::int32_t nameId = getOsDescriptionId(connection, reported.osName);
    const auto update = connection->prepareStatement(
        statements->getStatement(ESqlStatement::UPDATE_CLIENT_MACHINE_DATA));
    update->setUInt(0, static_cast<std::uint32_t>(reported.osFamily));
    update->setUInt(1, static_cast<std::uint32_t>(reported.osArchitecture));
    update->setBoolean(2, reported.osIsServer);
    update->setInt(3, versionId);
    update->setInt(4, nameId);
    update->setInt(5, node->getId());
    update->executeUpdate();
}

std::int32_t SqlWriterWorker::getOsDescriptionId(dbc::Connection* connection,
                                                 const std::string& text) {
    const auto call = connection->prepareStatement(
        statements->getStatement(ESqlStatement::INSERT_AND_GET_OS_DESCRIPTION_ID));
    call->setString(0, text);
    call->setInt(1, 0);
    const auto rows = call->executeProcedure();
    // Without an id the error leaves the transaction body, so neither the OS data nor the
    // interfaces of this attempt are kept.
    if (rows == nullptr || !rows->next()) {
        throwSqlWriterError("SqlWriter: no id for the OS description '" + text + "'");
    }
    return rows->getInt(0);
}

// Fills the map, keyed by MAC value, from two queries, one per address family. Both add to the
// same entries, so an interface with addresses of both families ends up as one entry holding both
// sets.
void SqlWriterWorker::loadStoredInterfaces(dbc::Connection* connection,
                                           StoredMachineInterfaces* interfaces) {
    const std::int32_t clientId = node->getId();
    // Rows of one MAC value count as one interface: the first row's id, every row's address.
    const auto forEachAddressRow = [&](ESqlStatement id, const auto& addAddress) {
        const auto query = connection->prepareStatement(statements->getStatement(id));
        query->setInt(0, clientId);
        const auto rows = query->executeQuery();
        while (rows != nullptr && rows->next()) {
            // try_emplace creates an entry for the first row of a MAC value and returns the
            // existing one for later rows. Two rows with id 5, the same MAC and different
            // addresses give one entry with id 5 and two addresses.
            const auto [entry, added] = interfaces->try_emplace(rows->getUInt64(1));
            if (added) {
                entry->second.id = rows->getInt(0);
            }
            // A row with a NULL address still creates its entry. The interface is therefore known
            // without addresses, and is neither inserted a second time nor missed when it has to
            // be deleted.
            if (!rows->isNull(2)) {
                addAddress(*rows, entry->second);
            }
        }
    };
    forEachAddressRow(ESqlStatement::GET_IPV4_INTERFACES_BY_CLIENT,
                      [](dbc::ResultSet& row, StoredMachineInterface& entry) {
                          const auto address = machine_data::parseIpv4(row.getString(2));
                          const auto mask = machine_data::parseIpv4(row.getString(3));
                          // One bad address or mask is enough to mark the whole IPv4 family,
                          // because the set can no longer be compared fully with the report. The
                          // IPv6 side of the interface is judged separately.
                          if (!address || !mask) {
                              entry.ipv4Unreadable = true;
                              return;
                          }
                          entry.ipv4.emplace(address->s_addr, mask->s_addr);
                      });
    forEachAddressRow(ESqlStatement::GET_IPV6_INTERFACES_BY_CLIENT,
                      [](dbc::ResultSet& row, StoredMachineInterface& entry) {
                          const auto address = machine_data::parseIpv6(row.getString(2));
                          if (!address) {
                              entry.ipv6Unreadable = true;
                              return;
                          }
                          entry.ipv6.insert(ipv6Bytes(*address));
                      });
}

// Brings the stored interfaces in line with the report: an unknown MAC is inserted, a known one
// has only its differing address families rewritten, and whatever the report does not name is
// deleted at the end. It expects osData to be present and relies on the caller's transaction,
// since it deletes rows before inserting their replacements.
void SqlWriterWorker::saveMachineInterfaces(dbc::Connection* connection,
                                            const MachineDataEvent& event) {
    const auto statement = [&](ESqlStatement id) {
        return connection->prepareStatement(statements->getStatement(id));
    };
    // Both loops below use the two address deletes, so they are prepared up front. The other
    // statements are prepared on first use, and a report without changes never prepares them.
    const auto deleteIpv4 = statement(ESqlStatement::DELETE_IPV4_ADDRESSES);
    const auto deleteIpv6 = statement(ESqlStatement::DELETE_IPV6_ADDRESSES);
    std::unique_ptr<dbc::PreparedStatement> insertInterface;
    std::unique_ptr<dbc::PreparedStatement> insertIpv4;
    std::unique_ptr<dbc::PreparedStatement> insertIpv6;
    std::unique_ptr<dbc::PreparedStatement> deleteInterface;

    // Loaded anew in each attempt, because the loop below removes entries from the map. Carried
    // over into a retry, the map would make interfaces already handled look unknown, and they
    // would be inserted again.
    StoredMachineInterfaces stored;
    loadStoredInterfaces(connection, &stored);
    const std::int32_t clientId = node->getId();
    const std::vector<machine_data::InterfaceData>& reported = event.osData->interfaces;
    std::unordered_set<std::uint64_t> seen(reported.size());

    for (const machine_data::InterfaceData& item : reported) {
        const std::uint64_t mac = item.macAddress.value;
        // The first entry for a MAC value wins. It has already been taken out of the stored map,
        // so a second one would find nothing there and be inserted as a new interface.
        if (seen.count(mac) != 0) {
            logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                         "Duplicated interface found for MAC-address: {}",
                         machine_data::formatMacAddress(item.macAddress));
            continue;
        }
        std::int32_t interfaceId = 0;
        // These defaults serve a new interface, which has no old rows to compare or delete, so
        // both families are written as reported.
        bool writeIpv4 = true;
        bool writeIpv6 = true;
        if (const auto found = stored.find(mac); found == stored.end()) {
            if (insertInterface == nullptr) {
                insertInterface = statement(ESqlStatement::INSERT_INTERFACE);
            }
            insertInterface->setInt(0, clientId);
            insertInterface->setInt64(1, static_cast<long long>(mac));
            insertInterface->setBoolean(2, item.macAddress.eui64);
            insertInterface->executeUpdate();
            // Addresses under id 0 would belong to no interface and never be cleaned up.
            if (!connection->getLastInsertId(&interfaceId) || interfaceId <= 0) {
                throwSqlWriterError("SqlWriter: no id for the inserted interface " +
                                    machine_data::formatMacAddress(item.macAddress));
            }
        } else {
            const StoredMachineInterface& entry = found->second;
            interfaceId = entry.id;
            std::set<std::pair<std::uint32_t, std::uint32_t>> ipv4;
            for (const machine_data::IPv4Address& address : item.ipv4Addresses) {
                ipv4.emplace(address.address.s_addr, address.mask.s_addr);
            }
            std::set<std::array<std::uint8_t, 16>> ipv6;
            for (const in6_addr& address : item.ipv6Addresses) {
                ipv6.insert(ipv6Bytes(address));
            }
            // A family is replaced as a whole. If addresses A and B are stored and B and C
            // reported, the rows of A and B are deleted, then B and C inserted. The same two
            // addresses in another order compare equal and cost no write. If the report has none,
            // the old rows go and nothing follows.
            writeIpv4 = entry.ipv4Unreadable || ipv4 != entry.ipv4;
            if (writeIpv4) {
                deleteIpv4->setInt(0, interfaceId);
                deleteIpv4->executeUpdate();
            }
            writeIpv6 = entry.ipv6Unreadable || ipv6 != entry.ipv6;
            if (writeIpv6) {
                deleteIpv6->setInt(0, interfaceId);
                deleteIpv6->executeUpdate();
            }
            // What is left in the map after the loop are the interfaces the report did not name.
            // The erase also ends the life of entry, so the id has to be copied out before it.
            stored.erase(found);
        }
        seen.insert(mac);
        if (writeIpv4) {
            for (const machine_data::IPv4Address& address : item.ipv4Addresses) {
                if (insertIpv4 == nullptr) {
                    insertIpv4 = statement(ESqlStatement::INSERT_IPV4_ADDRESS);
                }
                insertIpv4->setString(0, machine_data::ipv4ToString(address.address));
                insertIpv4->setString(1, machine_data::ipv4ToString(address.mask));
                insertIpv4->setInt(2, interfaceId);
                insertIpv4->executeUpdate();
            }
        }
        if (writeIpv6) {
            for (const in6_addr& address : item.ipv6Addresses) {
                if (insertIpv6 == nullptr) {
                    insertIpv6 = statement(ESqlStatement::INSERT_IPV6_ADDRESS);
                }
                insertIpv6->setString(0, machine_data::ipv6ToString(address));
                insertIpv6->setInt(1, interfaceId);
                insertIpv6->executeUpdate();
            }
        }
    }

    // An interface that has gone from the report loses its own row and its address rows of both
    // families. A report with an empty interface list therefore removes all the stored interfaces
    // that were loaded for the client.
    for (const auto& [mac, entry] : stored) {
        if (deleteInterface == nullptr) {
            deleteInterface = statement(ESqlStatement::DELETE_INTERFACE);
        }
        deleteInterface->setInt(0, entry.id);
        deleteInterface->executeUpdate();
        deleteIpv4->setInt(0, entry.id);
        deleteIpv4->executeUpdate();
        deleteIpv6->setInt(0, entry.id);
        deleteIpv6->executeUpdate();
    }
}

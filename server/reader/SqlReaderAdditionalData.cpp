// The kind-specific data of stored events: one collector per category, each running either one
// query keyed by a temporary table of the category's event ids or one prepared query per
// event, and the visitors that copy the rows into the events.
//
// The shared-result categories match rows to events by position: their statements list one
// row per id of the table, in id order, so a visit consumes its row even when the row's data
// turns out unusable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/Timers.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "server/reader/SqlReader.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

std::wstring wideColumn(dbc::ResultSet* rows, int column) {
    std::wstring value;
    dbc::readColumn(rows, static_cast<std::uint32_t>(column), value);
    return value;
}

// A SHA-1 and a SHA-256 column as a module identifier; a NULL or malformed column is absent.
UniqueModuleIdentifier moduleHashesOfColumns(dbc::ResultSet* rows, int sha1Column,
                                             int sha256Column) {
    const auto sha1 = getSha1Column(rows, sha1Column);
    const auto sha256 = getSha256Column(rows, sha256Column);
    return UniqueModuleIdentifier(
        sha1 ? Sha1Hash(StaticBufferHash<20>(*sha1)) : Sha1Hash(),
        sha256 ? Sha256Hash(StaticBufferHash<32>(*sha256)) : Sha256Hash());
}

// Bit 0 column 4, bit 1 column 5, bit 2 when column 6 holds 0.
std::uint32_t moduleFlagsOfRow(dbc::ResultSet* rows) {
    std::uint32_t flags = 0;
    if (rows->getBoolean(4)) {
        flags |= 1;
    }
    if (rows->getBoolean(5)) {
        flags |= 2;
    }
    if (!rows->isNull(6) && rows->getInt(6) == 0) {
        flags |= 4;
    }
    return flags;
}

bool fakeHashOfRow(dbc::ResultSet* rows) {
    return (rows->getInt(3) & 4) != 0;
}

// The SID, and only with a SID the name, principal name and SID name use.
UserInfo readUserInfo(dbc::ResultSet* rows, int sid, int name, int principal, int sidNameUse) {
    UserInfo user;
    user.sid = wideColumn(rows, sid);
    if (!user.sid.empty()) {
        user.userName = wideColumn(rows, name);
        user.userPrincipalName = wideColumn(rows, principal);
        user.sidNameUse = static_cast<std::uint32_t>(rows->getInt(sidNameUse));
    }
    return user;
}

std::optional<std::int64_t> optionalInt64(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getInt64(column);
}

// Reads the kind-specific rows of eleven categories into their events.
class AdditionalDataVisitor : public Visitor {
public:
    bool visitOpenProcessEvent(OpenProcessEvent* event) override {
        event->processAccessRights = nextRow() ? resultSet->getInt(0) : 0;
        return true;
    }

    bool visitRegistryEvent(RegistryEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        RegistryValue value;
        if (!resultSet->isNull(1)) {
            value.data = static_cast<std::int64_t>(resultSet->getInt64(1));
        } else if (!resultSet->isNull(2)) {
            value.data = wideColumn(resultSet.get(), 2);
        } else {
            return false;
        }
        if (event->value) {
            value.valueSize = event->value->valueSize;
        }
        event->value = std::move(value);
        return true;
    }

    bool visitFileRenameEvent(FileRenameEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        const wchar_t separator = event->path.separator();
        std::wstring text = wideColumn(resultSet.get(), 1);
        if (!text.empty() && text.back() != separator) {
            text += separator;
        }
        const auto knownPathId = static_cast<std::uint32_t>(resultSet->getInt(2));
        text += wideColumn(resultSet.get(), 0);
        event->newPath = Path(knownPathId, std::move(text));
        return true;
    }

    bool visitTcpIpProtocolIdentifiedEvent(TcpIpProtocolIdentifiedEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->protocol = utils::ciwstring(wideColumn(resultSet.get(), 0));
        event->isInbound.reset();
        if (!resultSet->isNull(1)) {
            event->isInbound = resultSet->getInt(1) != 0;
        }
        return true;
    }

    bool visitDllLoadEvent(DllLoadEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->moduleId = resultSet->getInt64(0);
        event->moduleOriginFlags = moduleFlagsOfRow(resultSet.get());
        event->fakeHash = fakeHashOfRow(resultSet.get());
        return takeValidHashes(event->umid);
    }

    bool visitModuleDropEvent(ModuleDropEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->moduleId = resultSet->getInt64(0);
        event->moduleOriginFlags = moduleFlagsOfRow(resultSet.get());
        return takeValidHashes(event->umid);
    }

    bool visitDriverEvent(DriverEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        const UniqueModuleIdentifier hashes = moduleHashesOfColumns(resultSet.get(), 1, 2);
        if (!hashes.isValid()) {
            return false;
        }
        event->fakeHash = fakeHashOfRow(resultSet.get());
        event->moduleId = resultSet->getInt64(0);
        event->moduleOriginFlags = moduleFlagsOfRow(resultSet.get());
        event->umid = hashes;
        return true;
    }

    bool visitWinServicesActivityEvent(WinServicesActivityEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->moduleId = resultSet->getInt64(0);
        return takeValidHashes(event->umid);
    }

    bool visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        if (auto* action = std::get_if<ScheduledTaskExecAction>(&event->action)) {
            action->moduleId = resultSet->getInt64(0);
            action->umid = moduleHashesOfColumns(resultSet.get(), 1, 2);
        }
        return true;
    }

    bool visitDnsResolveEvent(DnsResolveEvent* event) override {
        bool allReplied = true;
        while (nextRow()) {
            const auto type = static_cast<std::uint32_t>(resultSet->getInt(0));
            const std::string text = resultSet->getString(1);
            DnsReply reply = makeDnsReply(type);
            if (auto* v4 = std::get_if<IpV4DnsReply>(&reply)) {
                utils::IpAddress address;
                if (!utils::splitHostPort(std::string_view(text), address) ||
                    utils::ipAddressFamily(address) != utils::IpAddressFamily::IPv4) {
                    allReplied = false;
                    continue;
                }
                v4->address = boost::get<in_addr>(address);
            } else if (auto* v6 = std::get_if<IpV6DnsReply>(&reply)) {
                utils::IpAddress address;
                if (!utils::splitHostPort(std::string_view(text), address) ||
                    utils::ipAddressFamily(address) != utils::IpAddressFamily::IPv6) {
                    allReplied = false;
                    continue;
                }
                v6->address = boost::get<in6_addr>(address);
            } else if (auto* named = std::get_if<TxtDnsReply>(&reply)) {
                named->name = utils::utf8ToWide(text);
            }
            event->replies.push_back(std::move(reply));
        }
        return allReplied;
    }

    bool visitUserManagementActivityEvent(UserManagementActivityEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        readUsers(*event);
        return true;
    }

    bool visitUserLogonActivityEvent(UserLogonActivityEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        readLogon(*event);
        return true;
    }

    bool visitUserRemoteLogonActivityEvent(UserRemoteLogonActivityEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        readLogon(*event);
        return true;
    }

    bool visitUserInGroupManagementActivityEvent(
        UserInGroupManagementActivityEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        readUsers(*event);
        event->groupSid = wideColumn(resultSet.get(), 8);
        event->groupName = wideColumn(resultSet.get(), 9);
        event->groupSidNameUse = static_cast<std::uint32_t>(resultSet->getInt(10));
        return true;
    }

    bool visitAmsiTriggerEvent(AmsiTriggerEvent* event) override {
        std::wstring content;
        while (nextRow()) {
            if (!event->umid.sha1().isValid()) {
                if (const auto sha1 = getSha1Column(resultSet.get(), 0)) {
                    event->umid.sha1() = Sha1Hash(StaticBufferHash<20>(*sha1));
                }
            }
            if (!event->umid.sha256().isValid()) {
                if (const auto sha256 = getSha256Column(resultSet.get(), 1)) {
                    event->umid.sha256() = Sha256Hash(StaticBufferHash<32>(*sha256));
                }
            }
            content += utils::utf8ToWide(resultSet->getString(2));
            if (!resultSet->isNull(3)) {
                event->scriptAppName = utils::utf8ToWide(resultSet->getString(3));
            }
            if (!resultSet->isNull(4)) {
                event->scriptName = utils::utf8ToWide(resultSet->getString(4));
            }
        }
        event->scriptContent = ScriptContent(std::move(content));
        return true;
    }

    bool visitWmiPersistenceEvent(WmiPersistenceEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->triggeringUser = readUserInfo(resultSet.get(), 0, 1, 2, 3);
        event->eventFilterName = wideColumn(resultSet.get(), 4);
        event->query = wideColumn(resultSet.get(), 5);
        event->eventConsumerName = wideColumn(resultSet.get(), 6);
        event->handler = wideColumn(resultSet.get(), 7);
        return true;
    }

    bool visitWmiExecutionEvent(WmiExecutionEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->className = wideColumn(resultSet.get(), 0);
        event->methodName = wideColumn(resultSet.get(), 1);
        event->isLocal = resultSet->getBoolean(2);
        event->clientMachineFqdn = wideColumn(resultSet.get(), 3);
        clientProcessId = optionalInt64(resultSet.get(), 4).value_or(-1);
        // The statement always puts the command line in column 5, whether or not the client
        // process is known.
        event->commandLine = wideColumn(resultSet.get(), 5);
        return true;
    }

    bool visitWmiQueryEvent(WmiQueryEvent* event) override {
        if (!nextRow()) {
            return false;
        }
        event->query = wideColumn(resultSet.get(), 0);
        event->isLocal = resultSet->getBoolean(1);
        event->clientMachineFqdn = wideColumn(resultSet.get(), 2);
        clientProcessId = optionalInt64(resultSet.get(), 3).value_or(-1);
        return true;
    }

    std::unique_ptr<dbc::ResultSet> resultSet;
    std::int64_t clientProcessId = -1;

private:
    bool nextRow() { return resultSet && resultSet->next(); }

    // The row's hashes replace the identifier only when they form a valid one.
    bool takeValidHashes(UniqueModuleIdentifier& identifier) {
        const UniqueModuleIdentifier hashes = moduleHashesOfColumns(resultSet.get(), 1, 2);
        if (!hashes.isValid()) {
            return false;
        }
        identifier = hashes;
        return true;
    }

    void readUsers(BaseUserActivityEvent& event) {
        event.targetUser = readUserInfo(resultSet.get(), 0, 1, 2, 3);
        event.doneByUser = readUserInfo(resultSet.get(), 4, 5, 6, 7);
    }

    void readLogon(UserLogonActivityEvent& event) {
        event.logonType = static_cast<std::uint32_t>(resultSet->getInt(11));
        readUsers(event);
        event.authPackageName = wideColumn(resultSet.get(), 12);
        event.logonProcessName = wideColumn(resultSet.get(), 13);
        event.elevatedToken = resultSet->getBoolean(14);
    }
};

// Runs `statement` once per listed event with the event's id as parameter 0, handing each
// result set to `visitor` before the event accepts it; `after` runs after each visit.
template <typename VisitorType, typename After>
void visitPerEvent(dbc::Connection* connection, const ISqlStatementsHandler* statementsHandler,
                   ESqlStatement statementId, const EventContainer::CategoryList& list,
                   EventContainer& container, VisitorType& visitor, After&& after) {
    const auto statement =
        connection->prepareStatement(statementsHandler->getStatement(statementId));
    for (const std::size_t index : list) {
        EventEntry& entry = container.events[index];
        dbc::bindParameter(statement.get(), 0,
                           static_cast<std::int64_t>(entry.event->databaseEventId));
        visitor.resultSet = statement->executeQuery();
        entry.event->accept(static_cast<Visitor&>(visitor));
        after(entry);
    }
    visitor.resultSet.reset();
}

template <typename VisitorType>
void visitPerEvent(dbc::Connection* connection, const ISqlStatementsHandler* statementsHandler,
                   ESqlStatement statementId, const EventContainer::CategoryList& list,
                   EventContainer& container, VisitorType& visitor) {
    visitPerEvent(connection, statementsHandler, statementId, list, container, visitor,
                  [](EventEntry&) {});
}

}  // namespace

std::unique_ptr<TemporaryTable> SqlReader::createEventsToCollectTable(
    IReporting* reporting, dbc::Connection* connection,
    const ISqlStatementsHandler* statementsHandler, const EventContainer::CategoryList& list,
    const EventContainer& container, std::string_view tableName,
    std::int64_t EventEntry::*processColumn) {
    auto table =
        createTemporaryTable(reporting, "id INT PRIMARY KEY, eventId BIGINT, processId BIGINT",
                             statementsHandler, connection, tableName, true);
    std::vector<std::string> rows;
    rows.reserve(list.size());
    for (std::size_t number = 0; number < list.size(); ++number) {
        const EventEntry& entry = container.events[list[number]];
        rows.push_back(
            fmt::format("({},{},{})", number, entry.event->databaseEventId, entry.*processColumn));
    }
    insertTemporaryTableRows(statementsHandler, connection, table->name(), rows);
    return table;
}

namespace {

// One query for the whole category through its id table; each listed event, in order,
// accepts the visitor holding the shared result set. `after` runs after each visit.
template <typename After>
void visitThroughTable(IReporting* reporting, dbc::Connection* connection,
                       const ISqlStatementsHandler* statementsHandler,
                       const EventContainer::CategoryList& list, EventContainer& container,
                       std::string_view tableName, ESqlStatement statementId, After&& after) {
    const auto table =
        SqlReader::createEventsToCollectTable(reporting, connection, statementsHandler, list,
                                              container, tableName, &EventEntry::processId);
    const auto statement = connection->createStatement();
    AdditionalDataVisitor visitor;
    visitor.resultSet =
        statement->executeQuery(formatStatement(statementsHandler, statementId, table->name()));
    for (const std::size_t index : list) {
        EventEntry& entry = container.events[index];
        entry.event->accept(static_cast<Visitor&>(visitor));
        after(visitor, entry);
    }
}

void noFollowUp(AdditionalDataVisitor&, EventEntry&) {}

}  // namespace

void SqlReader::collectEventsAdditionalData(EventContainer& container) {
    StepTimer timing(performanceLogsEnabled(configuration));
    timing.start("collectEventsAdditionalData");
    collectFileNameAdditionalData(container);
    timing.checkpoint("FileName");
    collectModuleAdditionalData(container);
    timing.checkpoint("Module");
    collectUserAndGroupInfoAdditionalData(container);
    timing.checkpoint("UserAndGroupInfo");
    collectDnsAdditionalData(container);
    timing.checkpoint("Dns");
    collectRegistryAdditionalData(container);
    timing.checkpoint("Registry");
    collectAmsiTriggerAdditionalData(container);
    timing.checkpoint("AmsiTrigger");
    collectWmiPersistenceAdditionalData(container);
    timing.checkpoint("WmiPersistence");
    collectWmiExecutionAdditionalData(container);
    timing.checkpoint("WmiExecution");
    collectWmiQueryAdditionalData(container);
    timing.checkpoint("WmiQuery");
    collectTcpIpProtocolIdentifiedAdditionalData(container);
    timing.checkpoint("TcpIpProtocolIdentified");
    collectOpenProcessAccessesAdditionalData(container);
    timing.checkpoint("OpenProcessAccesses");
    collectModuleFileDirAdditionalData(container);
    timing.checkpoint("ModuleFileDir");
    collectWinServicesActivityAdditionalData(container);
    timing.checkpoint("WinServicesActivity");
    collectWinScheduledTaskAdditionalData(container);
    timing.checkpoint("WinScheduledTask");
    collectBitsJobAddFileAdditionalData(container);
    timing.checkpoint("BitsJobAddFile");
    collectVolumeShadowCopyDeleteAdditionalData(container);
    timing.checkpoint("VolumeShadowCopyDelete");
    collectUSBMountAdditionalData(container);
    timing.checkpoint("USBMount");
    timing.logSteps(reporting());
}

void SqlReader::collectFileNameAdditionalData(EventContainer& container) {
    if (container.fileNameEvents.empty()) {
        return;
    }
    visitThroughTable(reporting(), connection, statementsHandler, container.fileNameEvents,
                      container, "file_rename_events_to_collect",
                      ESqlStatement::GET_FILE_RENAME_EVENTS_DATA, noFollowUp);
}

void SqlReader::collectModuleAdditionalData(EventContainer& container) {
    if (container.moduleEvents.empty()) {
        return;
    }
    visitThroughTable(reporting(), connection, statementsHandler, container.moduleEvents, container,
                      "additional_module_events_to_collect",
                      ESqlStatement::GET_ADDITIONAL_MODULE_AND_FLAGS_EVENTS_DATA, noFollowUp);
}

void SqlReader::collectUserAndGroupInfoAdditionalData(EventContainer& container) {
    if (container.userAndGroupInfoEvents.empty()) {
        return;
    }
    visitThroughTable(reporting(), connection, statementsHandler, container.userAndGroupInfoEvents,
                      container, "user_info_events_to_collect",
                      ESqlStatement::GET_USER_INFO_EVENTS_DATA, noFollowUp);
}

void SqlReader::collectDnsAdditionalData(EventContainer& container) {
    if (container.dnsEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_DNS_EVENTS_DATA,
                  container.dnsEvents, container, visitor);
}

void SqlReader::collectRegistryAdditionalData(EventContainer& container) {
    if (container.registryEvents.empty()) {
        return;
    }
    visitThroughTable(reporting(), connection, statementsHandler, container.registryEvents,
                      container, "registry_values_to_collect",
                      ESqlStatement::GET_REGISTRY_EVENTS_DATA, noFollowUp);
}

void SqlReader::collectAmsiTriggerAdditionalData(EventContainer& container) {
    if (container.amsiTriggerEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_AMSI_SCRIPT,
                  container.amsiTriggerEvents, container, visitor);
}

void SqlReader::collectWmiPersistenceAdditionalData(EventContainer& container) {
    if (container.wmiPersistenceEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_WMI_PERSISTENCE_EVENTS_DATA,
                  container.wmiPersistenceEvents, container, visitor);
}

void SqlReader::collectWmiExecutionAdditionalData(EventContainer& container) {
    if (container.wmiExecutionEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_WMI_EXECUTION_EVENTS_DATA,
                  container.wmiExecutionEvents, container, visitor, [&](EventEntry& entry) {
                      entry.secondRelatedProcessId = visitor.clientProcessId;
                      container.addProcessId(visitor.clientProcessId, std::nullopt);
                  });
}

void SqlReader::collectWmiQueryAdditionalData(EventContainer& container) {
    if (container.wmiQueryEvents.empty()) {
        return;
    }
    visitThroughTable(reporting(), connection, statementsHandler, container.wmiQueryEvents,
                      container, "wmi_query_events_to_collect",
                      ESqlStatement::GET_WMI_QUERY_EVENTS_DATA,
                      [&](AdditionalDataVisitor& visitor, EventEntry& entry) {
                          entry.relatedProcessId = visitor.clientProcessId;
                          container.addProcessId(visitor.clientProcessId, std::nullopt);
                      });
}

void SqlReader::collectTcpIpProtocolIdentifiedAdditionalData(EventContainer& container) {
    if (container.tcpIpProtocolIdentifiedEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler,
                  ESqlStatement::GET_TCP_PROTOCOL_IDENTIFIED_EVENTS_DATA,
                  container.tcpIpProtocolIdentifiedEvents, container, visitor);
}

void SqlReader::collectOpenProcessAccessesAdditionalData(EventContainer& container) {
    if (container.openProcessAccessEvents.empty()) {
        return;
    }
    AdditionalDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_PROCESS_ACCESS,
                  container.openProcessAccessEvents, container, visitor);
}

void SqlReader::collectModuleFileDirAdditionalData(EventContainer& container) {
    if (container.moduleFileDirEvents.empty()) {
        return;
    }
    const auto table = createEventsToCollectTable(
        reporting(), connection, statementsHandler, container.moduleFileDirEvents, container,
        "module_files_dirs_to_collect", &EventEntry::relatedProcessId);
    const auto statement = connection->createStatement();
    const auto rows = statement->executeQuery(
        formatStatement(statementsHandler,
                        ESqlStatement::GET_ADDITIONAL_MODULE_FILE_DIR_EVENTS_DATA, table->name()));
    for (const std::size_t index : container.moduleFileDirEvents) {
        if (!rows || !rows->next()) {
            break;
        }
        const auto knownPathId = static_cast<std::uint32_t>(rows->getInt(0));
        std::wstring text = wideColumn(rows.get(), 1);
        text += wideColumn(rows.get(), 2);
        container.addProcessId(container.events[index].relatedProcessId,
                               Path(knownPathId, std::move(text)));
    }
}

void SqlReader::collectWinServicesActivityAdditionalData(EventContainer& container) {
    if (container.winServicesActivityEvents.empty()) {
        return;
    }
    class WinServicesActivityDataVisitor : public Visitor {
    public:
        bool visitWinServicesActivityEvent(WinServicesActivityEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            event->serviceName = wideColumn(resultSet.get(), 0);
            event->serviceType = resultSet->getInt(1);
            event->serviceLoadType = resultSet->getInt(2);
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    WinServicesActivityDataVisitor visitor;
    visitPerEvent(connection, statementsHandler,
                  ESqlStatement::GET_WIN_SERVICES_ACTIVITY_EVENTS_DATA,
                  container.winServicesActivityEvents, container, visitor);
}

void SqlReader::collectWinScheduledTaskAdditionalData(EventContainer& container) {
    if (container.winScheduledTaskEvents.empty()) {
        return;
    }
    class WinScheduledTaskDataVisitor : public Visitor {
    public:
        bool visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            event->taskName = wideColumn(resultSet.get(), 0);
            event->taskLocation = wideColumn(resultSet.get(), 1);
            event->isEnabled = resultSet->getBoolean(2);
            std::optional<utils::TimePoint> boundary;
            dbc::readColumn(resultSet.get(), 3, boundary);
            event->boundary.reset();
            if (boundary) {
                event->boundary = *boundary;
            }
            if (auto* action = std::get_if<ScheduledTaskExecAction>(&event->action)) {
                action->argument = resultSet->getString(4);
                action->workingDirectory =
                    Path::fromText(wideColumn(resultSet.get(), 5), kOsKindWindows);
            } else if (auto* handler = std::get_if<boost::uuids::uuid>(&event->action)) {
                *handler = getUuidColumn(resultSet.get(), 6);
            }
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    WinScheduledTaskDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_WIN_SCHEDULED_TASK_EVENTS_DATA,
                  container.winScheduledTaskEvents, container, visitor);
}

void SqlReader::collectBitsJobAddFileAdditionalData(EventContainer& container) {
    if (container.bitsJobAddFileEvents.empty()) {
        return;
    }
    class BitsJobAddFileDataVisitor : public Visitor {
    public:
        bool visitBitsJobAddFileEvent(BitsJobAddFileEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            // Unlike the user-activity rows, the owner is read in full even without a SID.
            event->jobOwner.sid = wideColumn(resultSet.get(), 0);
            event->jobOwner.userName = wideColumn(resultSet.get(), 1);
            event->jobOwner.userPrincipalName = wideColumn(resultSet.get(), 2);
            event->jobOwner.sidNameUse = static_cast<std::uint32_t>(resultSet->getInt(3));
            event->jobTitle = wideColumn(resultSet.get(), 4);
            event->fileCount = static_cast<std::uint64_t>(resultSet->getInt(5));
            event->remotePath = Path::fromComponents(
                static_cast<std::uint32_t>(resultSet->getInt(8)), {wideColumn(resultSet.get(), 7)},
                wideColumn(resultSet.get(), 6));
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    BitsJobAddFileDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_BITS_JOB_ADD_FILE_EVENTS_DATA,
                  container.bitsJobAddFileEvents, container, visitor);
}

void SqlReader::collectVolumeShadowCopyDeleteAdditionalData(EventContainer& container) {
    if (container.volumeShadowCopyDeleteEvents.empty()) {
        return;
    }
    class VolumeShadowCopyDeleteDataVisitor : public Visitor {
    public:
        bool visitVolumeShadowCopyDeleteEvent(VolumeShadowCopyDeleteEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            event->shadowId = getUuidColumn(resultSet.get(), 0);
            event->snapshotDeviceObject = wideColumn(resultSet.get(), 1);
            event->originalVolumeName = wideColumn(resultSet.get(), 2);
            event->originatingMachine = wideColumn(resultSet.get(), 3);
            event->serviceMachine = wideColumn(resultSet.get(), 4);
            event->providerName = wideColumn(resultSet.get(), 5);
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    VolumeShadowCopyDeleteDataVisitor visitor;
    visitPerEvent(connection, statementsHandler,
                  ESqlStatement::GET_VOLUME_SHADOW_COPY_DELETE_EVENTS_DATA,
                  container.volumeShadowCopyDeleteEvents, container, visitor);
}

void SqlReader::collectUSBMountAdditionalData(EventContainer& container) {
    if (container.usbMountEvents.empty()) {
        return;
    }
    class USBMountDataVisitor : public Visitor {
    public:
        bool visitUSBMountEvent(USBMountEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            event->deviceName = wideColumn(resultSet.get(), 0);
            event->className = wideColumn(resultSet.get(), 1);
            const USBDeviceInfo::VendorAndProduct ids{resultSet->getUInt(2), resultSet->getUInt(3)};
            event->vendorAndProduct.reset();
            if (!isEmptyVendorAndProduct(ids)) {
                event->vendorAndProduct = ids;
            }
            event->bluetoothAddress.reset();
            if (!resultSet->isNull(4)) {
                event->bluetoothAddress = wideColumn(resultSet.get(), 4);
            }
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    USBMountDataVisitor visitor;
    visitPerEvent(connection, statementsHandler, ESqlStatement::GET_USB_MOUNT_EVENT,
                  container.usbMountEvents, container, visitor,
                  [this](EventEntry& entry) { getUSBInterfaces(entry.event.get()); });
}

void SqlReader::getUSBInterfaces(BaseEvent* event) {
    class USBMountDataVisitor : public Visitor {
    public:
        bool visitUSBMountEvent(USBMountEvent* event) override {
            if (!resultSet || !resultSet->next()) {
                return false;
            }
            event->interfaces.push_back(
                {wideColumn(resultSet.get(), 0), wideColumn(resultSet.get(), 1)});
            return true;
        }
        std::unique_ptr<dbc::ResultSet> resultSet;
    };
    const auto statement = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::GET_USB_INTERFACES_DETAILS));
    dbc::bindParameter(statement.get(), 0, static_cast<std::int64_t>(event->databaseEventId));
    USBMountDataVisitor visitor;
    visitor.resultSet = statement->executeQuery();
    event->accept(static_cast<Visitor&>(visitor));
}

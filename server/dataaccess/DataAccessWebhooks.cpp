// Webhook receivers as rows, their delivery positions, and the next batch of each of the four
// event streams they are served from.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The database object kinds the streams name, and the audit operations of the incident-change
// stream.
constexpr std::uint8_t kIncidentObjectKind = 13;
constexpr int kAlarmObjectKind = 1;
constexpr int kComputerObjectKind = 3;
// Changed and deleted, and the incident's own operations: one that carries nothing more, one
// that carries a pair of numbers, two that carry an object, and one that carries a number.
constexpr std::uint32_t kIncidentChanged = 2;
constexpr std::uint32_t kIncidentDeleted = 3;
constexpr std::uint32_t kIncidentPlainChange = 100;
constexpr std::uint32_t kIncidentPairChange = 101;
constexpr std::uint32_t kIncidentObjectChange = 102;
constexpr std::uint32_t kIncidentSecondObjectChange = 103;
constexpr std::uint32_t kIncidentValueChange = 104;
// The alarm-change stream: the operations from "marked unresolved" to this one.
constexpr int kFirstAlarmChange = 10;
constexpr int kLastAlarmChange = 12;

// A receiver's host and port text. The port follows the last ':', so that an IPv6 host keeps
// its own colons; brackets around the host ("[::1]:8443") are dropped, as the stored host has
// none. Empty when there is no port.
std::optional<std::pair<std::string, std::string>> splitReceiverAddress(
    const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        return std::nullopt;
    }
    std::string port = address.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::make_pair(std::move(host), std::move(port));
}

da::SystemTimePoint timeColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return {};
    }
    return utils::fromTm(rows->getDateTime(column), false).value_or(da::SystemTimePoint{});
}

// Columns 0 to 12 of a receiver row.
da::WebhooksReceiverDbRecord readReceiverRow(dbc::ResultSet* rows) {
    da::WebhooksReceiverDbRecord receiver;
    receiver.id = rows->getInt(0);
    receiver.address = fmt::format("{:s}:{:d}", rows->getString(1), rows->getUInt(2));
    receiver.secondAddress = fmt::format("{:s}:{:d}", rows->getString(3), rows->getUInt(4));
    receiver.extraText = getOptionalStringColumn(rows, 5).value_or(std::string());
    receiver.idProgress1 = rows->getInt(6);
    receiver.idProgress2 = rows->getInt(7);
    receiver.actionHistoryProgress1 = rows->getInt64(8);
    receiver.actionHistoryProgress2 = rows->getInt64(9);
    receiver.failsCounter = rows->getUInt(10);
    receiver.extraNumber = rows->isNull(11) ? 1U : rows->getUInt(11);
    const da::SystemTimePoint unavailable = timeColumn(rows, 12);
    if (unavailable != da::SystemTimePoint{}) {
        receiver.unavailableTimestamp = unavailable;
    }
    return receiver;
}

// The decimal number the text starts with (white space skipped); none when it does not start
// with one or the number leaves the 32-bit range.
std::optional<std::int32_t> leadingInt32(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// What an incident change carries beside its columns 0 to 4, by its operation.
da::IncidentUpdateDetails readIncidentChangeDetails(dbc::ResultSet* rows, std::uint32_t operation) {
    if (operation == kIncidentChanged || operation == kIncidentDeleted ||
        operation == kIncidentPlainChange) {
        return {};
    }
    const std::string text = rows->isNull(5) ? std::string() : rows->getString(5);
    const std::optional<std::int32_t> number = leadingInt32(text);
    if (!number) {
        return {};
    }
    switch (operation) {
        case kIncidentObjectChange:
        case kIncidentSecondObjectChange: {
            da::IncidentObjectDetails object;
            object.objectId = rows->getInt64(6);
            object.objectKind = *number;
            object.objectUuid =
                rows->isNull(7) ? utils::uuidFromNumber(static_cast<std::uint64_t>(object.objectId),
                                                        static_cast<std::uint8_t>(*number))
                                : getUuidColumn(rows, 7);
            return object;
        }
        case kIncidentValueChange:
            return da::IncidentValueDetails{*number};
        case kIncidentPairChange: {
            da::IncidentPairDetails pair{*number, std::nullopt};
            const std::size_t comma = text.find(',');
            if (comma != std::string::npos) {
                pair.second = leadingInt32(text.substr(comma + 1));
            }
            return pair;
        }
        default:
            return {};
    }
}

// Runs the update on a connection of its own under the retry policy: the rows it changed.
long long runWebhooksUpdate(DataAccess& access, ESqlStatement id,
                            const std::function<void(dbc::PreparedStatement*)>& bind) {
    long long changed = 0;
    access.retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> update =
            connection->prepareStatement(access.statements()->getStatement(id));
        bind(update.get());
        changed = update->executeUpdate();
        return true;
    });
    return changed;
}

// One batch of a stream: the statement with the position bound as parameter 0 and the limit
// as 1; `out` is replaced only once the query ran, so a retried attempt repeats nothing.
template <typename Element, typename ReadRow>
bool readWebhooksBatch(DataAccess& access, const SqlStatement& statement,
                       const std::function<void(dbc::PreparedStatement*)>& bindPosition,
                       unsigned int limit, std::vector<Element>* out, ReadRow readRow) {
    return access.retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query =
            connection->prepareStatement(statement);
        bindPosition(query.get());
        query->setUInt(1, limit);
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        out->clear();
        while (!resultSetAtEnd(rows)) {
            out->push_back(readRow(rows.get()));
        }
        return !out->empty();
    });
}

}  // namespace

bool DataAccess::initNewWebhooksReceivers() {
    return retrySqlCall([&](dbc::Connection* connection) {
        long long actionHistoryId = 0;
        int secondId = 0;
        int firstId = 0;
        {
            const std::unique_ptr<dbc::PreparedStatement> indexes = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_INIT_INDEXES_WEBHOOKS));
            const std::unique_ptr<dbc::ResultSet> rows = indexes->executeQuery();
            if (!resultSetAtEnd(rows)) {
                actionHistoryId = rows->isNull(0) ? 0 : rows->getInt64(0);
                secondId = rows->isNull(1) ? 0 : rows->getInt(1);
                firstId = rows->isNull(2) ? 0 : rows->getInt(2);
            }
        }
        connection
            ->prepareStatement(statementsHandler->getStatement(
                ESqlStatement::RESET_FAILURES_COUNTER_OF_ENABLED_WEBHOOKS))
            ->executeUpdate();
        const std::unique_ptr<dbc::PreparedStatement> init = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INIT_NEW_WEBHOOKS_RECEIVERS));
        init->setInt(0, firstId);
        init->setInt(1, secondId);
        init->setInt64(2, actionHistoryId);
        init->setInt64(3, actionHistoryId);
        return init->executeUpdate() != 0;
    });
}

bool DataAccess::updateSingleWebhooksProgress(const da::WebhooksReceiverDbRecord& receiver) {
    return runWebhooksUpdate(*this, ESqlStatement::UPDATE_WEBHOOKS_RECEIVER_PROGRESS,
                             [&](dbc::PreparedStatement* update) {
                                 update->setInt(0, receiver.idProgress1);
                                 update->setInt64(1, receiver.actionHistoryProgress2);
                                 update->setInt(2, receiver.idProgress2);
                                 update->setInt64(3, receiver.actionHistoryProgress1);
                                 update->setInt(4, receiver.id);
                             }) != 0;
}

bool DataAccess::updateWebhooksUnavailableTimestamp(int receiverId,
                                                    boost::optional<da::SystemTimePoint> time) {
    runWebhooksUpdate(*this, ESqlStatement::UPDATE_WEBHOOKS_UNAVAILABLE_TIMESTAMP,
                      [&](dbc::PreparedStatement* update) {
                          if (time) {
                              setTimePointParameter(update, 0, *time, false);
                          } else {
                              update->setNull(0);
                          }
                          update->setInt(1, receiverId);
                      });
    return true;
}

bool DataAccess::updateWebhooksFailsCounter(int receiverId, unsigned int counter) {
    runWebhooksUpdate(*this, ESqlStatement::UPDATE_WEBHOOKS_FAILS_COUNTER,
                      [&](dbc::PreparedStatement* update) {
                          update->setUInt(0, counter);
                          update->setInt(1, receiverId);
                      });
    return true;
}

bool DataAccess::setWebhookEnabled(int receiverId, bool enabled) {
    runWebhooksUpdate(*this, ESqlStatement::SET_WEBHOOK_ENABLED,
                      [&](dbc::PreparedStatement* update) {
                          update->setInt(0, enabled ? 1 : 0);
                          update->setInt(1, receiverId);
                      });
    return true;
}

bool DataAccess::disableExpiredReceivers(const da::SystemTimePoint& time) {
    runWebhooksUpdate(
        *this, ESqlStatement::UPDATE_WEBHOOKS_AVAILABILITY,
        [&](dbc::PreparedStatement* update) { setTimePointParameter(update, 0, time, false); });
    return true;
}

bool DataAccess::insertWebhookReceivers(const std::vector<da::WebhookAddressesData>& receivers) {
    const SqlStatement& insert =
        statementsHandler->getStatement(ESqlStatement::INSERT_OR_REENABLE_WEBHOOK);
    if (insert.text.empty()) {
        // Answering true here would tell the caller its receivers are stored.
        log()->report(ReportingLevelError,
                      fmt::format("Webhooks: {} receivers were not stored: this database has no "
                                  "statement to store them",
                                  receivers.size()));
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(insert);
        for (const da::WebhookAddressesData& receiver : receivers) {
            statement->setString(0, receiver.host);
            statement->setInt(1, receiver.port);
            statement->setString(2, receiver.secondHost);
            statement->setInt(3, receiver.secondPort);
            statement->executeUpdate();
        }
        return true;
    });
}

bool DataAccess::isWebhooksReceiverEnabled(std::string address) {
    const auto parts = splitReceiverAddress(address);
    if (!parts) {
        log()->report(ReportingLevelError,
                      fmt::format("Webhooks: receiver address '{}' has no port", address));
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query =
            connection->prepareStatement(statementsHandler->getStatement(
                ESqlStatement::GET_ID_OF_ENABLED_WEBHOOKS_RECEIVERS_BY_ADDR));
        query->setString(0, parts->second);
        query->setString(1, parts->first);
        return !resultSetAtEnd(query->executeQuery());
    });
}

bool DataAccess::getSingleEnabledWebhooksReceiver(std::string address,
                                                  da::WebhooksReceiverDbRecord* receiver) {
    const auto parts = splitReceiverAddress(address);
    if (!parts) {
        log()->report(ReportingLevelError,
                      fmt::format("Webhooks: receiver address '{}' has no port", address));
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_SINGLE_WEBHOOKS_RECEIVER));
        query->setString(0, parts->second);
        query->setString(1, parts->first);
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        const bool enabled = receiver->enabled;
        *receiver = readReceiverRow(rows.get());
        receiver->enabled = enabled;
        return true;
    });
}

bool DataAccess::getAllWebhookReceivers(std::vector<da::WebhooksReceiverDbRecord>* receivers) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALL_WEBHOOKS_RECEIVERS));
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        receivers->clear();
        while (!resultSetAtEnd(rows)) {
            da::WebhooksReceiverDbRecord receiver = readReceiverRow(rows.get());
            receiver.enabled = rows->getInt(13) != 0;
            receivers->push_back(std::move(receiver));
        }
        return true;
    });
}

bool DataAccess::syncActiveWebhooksReceivers(unsigned long maximum,
                                             std::vector<std::string>& activeAddresses,
                                             int& added) {
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query =
            connection->prepareStatement(statementsHandler->getStatement(
                ESqlStatement::GET_ADDRS_OF_ENABLED_WEBHOOKS_RECEIVERS));
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        while (!resultSetAtEnd(rows)) {
            std::string address = rows->getString(0);
            if (std::find(activeAddresses.begin(), activeAddresses.end(), address) !=
                activeAddresses.end()) {
                continue;
            }
            if (activeAddresses.size() >= maximum) {
                log()->report(ReportingLevelInfo,
                              fmt::format("Webhooks: new receiver '{}' was not added. Thread pool "
                                          "reached its maximal capacity: {} receivers",
                                          address, maximum));
                continue;
            }
            activeAddresses.push_back(std::move(address));
            ++added;
        }
        return true;
    });
    return added > 0;
}

bool DataAccess::getWebhooksEventsBatch(int lastIncidentId, std::vector<da::IncidentId>* out,
                                        unsigned int limit) {
    return readWebhooksBatch(
        *this, statementsHandler->getStatement(ESqlStatement::GET_NEXT_INCIDENT_BY_ID),
        [&](dbc::PreparedStatement* query) { query->setInt(0, lastIncidentId); }, limit, out,
        [](dbc::ResultSet* rows) {
            da::IncidentId incident;
            incident.id = rows->getInt(0);
            incident.secondId = rows->isNull(1) ? 0 : rows->getInt(1);
            incident.uuid =
                utils::uuidFromNumber(static_cast<std::uint64_t>(incident.id), kIncidentObjectKind);
            incident.time = timeColumn(rows, 2);
            return incident;
        });
}

bool DataAccess::getWebhooksEventsBatch(long long lastActionHistoryId,
                                        std::vector<da::IncidentUpdated>* out, unsigned int limit) {
    const SqlStatement statement = formatStatement(
        statementsHandler, ESqlStatement::GET_NEXT_AH_INCIDENT_BY_ID,
        joinDecimalIds(
            std::vector<std::uint32_t>{kIncidentObjectChange, kIncidentSecondObjectChange}),
        kComputerObjectKind, kAlarmObjectKind, static_cast<int>(kIncidentObjectKind),
        joinDecimalIds(std::vector<std::uint32_t>{
            kIncidentDeleted, kIncidentChanged, kIncidentPlainChange, kIncidentPairChange,
            kIncidentValueChange, kIncidentObjectChange, kIncidentSecondObjectChange}),
        0U);
    return readWebhooksBatch(
        *this, statement,
        [&](dbc::PreparedStatement* query) { query->setInt64(0, lastActionHistoryId); }, limit, out,
        [](dbc::ResultSet* rows) {
            da::IncidentUpdated change;
            change.actionHistoryId = rows->getUInt64(0);
            change.incidentId = static_cast<std::int32_t>(rows->getInt64(1));
            change.operation = rows->getUInt(2);
            change.secondId = rows->isNull(3) ? 0 : rows->getInt(3);
            change.incidentUuid = utils::uuidFromNumber(
                static_cast<std::uint64_t>(change.incidentId), kIncidentObjectKind);
            change.time = timeColumn(rows, 4);
            change.details = readIncidentChangeDetails(rows, change.operation);
            return change;
        });
}

bool DataAccess::getWebhooksEventsBatch(int lastAlarmId, std::vector<da::AlarmId>* out,
                                        unsigned int limit) {
    return readWebhooksBatch(
        *this, statementsHandler->getStatement(ESqlStatement::GET_NEXT_ALARM_BY_ID),
        [&](dbc::PreparedStatement* query) { query->setInt(0, lastAlarmId); }, limit, out,
        [](dbc::ResultSet* rows) {
            da::AlarmId alarm;
            alarm.id = rows->getInt(0);
            alarm.secondId = rows->getInt(1);
            alarm.uuid = getUuidColumn(rows, 2);
            alarm.time = timeColumn(rows, 3);
            alarm.secondUuid = getUuidColumn(rows, 4);
            return alarm;
        });
}

bool DataAccess::getWebhooksEventsBatch(long long lastActionHistoryId,
                                        std::vector<da::AlarmModificationInfo>* out,
                                        unsigned int limit) {
    const SqlStatement statement =
        formatStatement(statementsHandler, ESqlStatement::GET_NEXT_AH_ALARM_BY_ID, kAlarmObjectKind,
                        kFirstAlarmChange, kLastAlarmChange);
    return readWebhooksBatch(
        *this, statement,
        [&](dbc::PreparedStatement* query) { query->setInt64(0, lastActionHistoryId); }, limit, out,
        [](dbc::ResultSet* rows) {
            da::AlarmModificationInfo change;
            change.actionHistoryId = rows->getUInt64(0);
            change.alarmId = static_cast<std::int32_t>(rows->getInt64(1));
            change.operation = rows->getUInt(2);
            change.secondId = rows->getInt(3);
            change.uuid = getUuidColumn(rows, 4);
            change.time = timeColumn(rows, 5);
            return change;
        });
}

bool DataAccess::getFirstCheckpointNewerThan(ESqlStatement statement, int* id,
                                             da::SystemTimePoint time) {
    long long wide = *id;
    if (!getFirstCheckpointNewerThan(statement, &wide, time)) {
        return false;
    }
    *id = static_cast<int>(wide);
    return true;
}

bool DataAccess::getFirstCheckpointNewerThan(ESqlStatement statement, long long* id,
                                             da::SystemTimePoint time) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> query =
            connection->prepareStatement(statementsHandler->getStatement(statement));
        query->setInt64(0, *id);
        setTimePointParameter(query.get(), 1, time, false);
        const std::unique_ptr<dbc::ResultSet> rows = query->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *id = rows->getInt64(0);
        return true;
    });
}

bool DataAccess::getFirstAlarmCheckpointNewerThan(int* id, da::SystemTimePoint time) {
    return getFirstCheckpointNewerThan(ESqlStatement::GET_NEXT_ALARM_ID_NEWER_THAN, id, time);
}

bool DataAccess::getFirstActionHistoryCheckpointNewerThan(long long* id, da::SystemTimePoint time) {
    return getFirstCheckpointNewerThan(ESqlStatement::GET_NEXT_AH_ID_NEWER_THAN, id, time);
}

bool DataAccess::getFirstIncidentCheckpointNewerThan(int* id, da::SystemTimePoint time) {
    return getFirstCheckpointNewerThan(ESqlStatement::GET_NEXT_INCIDENT_ID_NEWER_THAN, id, time);
}

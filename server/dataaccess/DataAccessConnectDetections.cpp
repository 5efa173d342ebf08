// What the connect service reads of detections: one by uuid, a filtered page with its total,
// the latest id, and second-version records after an id or by uuid. The group limit is written
// into the statements' text as a decimal list; the readers take the columns strictly in
// order, as a forward-only result set hands them out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/ConnectDetectionRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Builds the path from a known-path id and two text parts through sql_common::makePath and hands
// the wide result back as UTF-8, the form the record keeps. The id arrives signed from the result
// set while makePath takes it unsigned; the cast keeps the bits, so -1 would become 4294967295.
std::string connectPathText(std::int32_t knownPathId, const std::string& first,
                            const std::string& second) {
    return utils::wideToUtf8(
        sql_common::makePath(static_cast<std::uint32_t>(knownPathId), first, second)
            .toString(true));
}

// Columns 10 and 11 are read only when column 9 says the stored hashes identify a file;
// otherwise the record keeps the identifier it had.
void readConnectDetection(dbc::ResultSet* rows, norv_connect::Detection& out) {
    // The numbers are positions in the statement's select list and rise without going back, as a
    // forward-only result set needs. A column added to the statement in the middle shifts all the
    // later numbers here too.
    out.column0 = rows->getInt(0);
    out.column1 = getUuidColumn(rows, 1);
    out.column2 = rows->getInt(2);
    out.column3 = rows->getString(3);
    out.column4 = rows->getDateTime(4);
    // Columns 5 and 6 go into locals first because C++ does not fix the order in which the
    // arguments of a call are evaluated: with three reads inside one call, column 7 could be read
    // before column 5.
    const std::int32_t knownPathId = rows->getInt(5);
    const std::string first = rows->getString(6);
    // Column 7 may stay inside the call, as it is the single read left there and the two before it
    // are already done.
    out.path = connectPathText(knownPathId, first, rows->getString(7));
    out.column8 = getUuidColumn(rows, 8);
    if (!rows->getBoolean(9)) {
        out.moduleIdentifier = getModuleIdentifierColumns(rows, 10, 11);
    }
    // Read as a 32-bit number and narrowed: values from -32768 to 32767 come through unchanged,
    // larger ones lose their upper bits.
    out.column12 = static_cast<std::int16_t>(rows->getInt(12));
    out.column13 = rows->getString(13);
    out.column14 = static_cast<std::int16_t>(rows->getInt(14));
    out.column15 = rows->getString(15);
    // Keeps the low 16 bits as an unsigned number: a stored -1 comes out as 65535, and 70000 would
    // come out as 4464.
    out.column16 = static_cast<std::uint32_t>(rows->getInt(16)) & 0xFFFFU;
    out.column17 = rows->getString(17);
    out.column18 = rows->getString(18);
    out.column19 = rows->getString(19);
    out.column20 = rows->getInt(20);
    out.column21 = rows->getInt(21);
}

// Returns a fresh record instead of filling the caller's. The layout shares nothing with
// readConnectDetection: here the hashes are columns 7 and 8 and are read without a condition, and
// the path is built from columns 18 and 19.
norv_connect::v2::Detection readConnectDetectionV2(dbc::ResultSet* rows) {
    norv_connect::v2::Detection out;
    out.column0 = rows->getInt(0);
    out.column1 = rows->getBoolean(1);
    out.column2 = rows->getInt(2);
    out.column3 = getUuidColumn(rows, 3);
    out.column4 = rows->getInt(4);
    out.column5 = rows->getString(5);
    out.column6 = rows->getString(6);
    out.moduleIdentifier = getModuleIdentifierColumns(rows, 7, 8);
    out.column9 = getUuidColumn(rows, 9);
    out.column10 = rows->getInt(10);
    out.column11 = rows->getDateTime(11);
    out.column12 = rows->getDateTime(12);
    out.column13 = rows->getString(13);
    out.column14 = rows->getInt(14);
    out.column15 = rows->getString(15);
    out.column16 = rows->getInt64(16);
    out.column17 = rows->getString(17);
    // Into a local before the call, so that column 18 is certainly read before column 19.
    const std::int32_t knownPathId = rows->getInt(18);
    out.path = connectPathText(knownPathId, rows->getString(19), "");
    out.column20 = rows->getString(20);
    out.column21 = getUuidColumn(rows, 21);
    out.column22 = rows->getString(22);
    out.column23 = rows->getString(23);
    return out;
}

// `expected` merely reserves room: the result may hold fewer or more rows, and 0 is a valid value
// when the number is not known beforehand.
std::vector<norv_connect::v2::Detection> readConnectDetectionsV2(
    const std::unique_ptr<dbc::ResultSet>& rows, std::size_t expected) {
    std::vector<norv_connect::v2::Detection> detections;
    detections.reserve(expected);
    // resultSetAtEnd also steps to the next row, so it must be called once per row and before the
    // first read. An additional call would drop a row.
    while (!resultSetAtEnd(rows)) {
        detections.push_back(readConnectDetectionV2(rows.get()));
    }
    return detections;
}

// Whether the uuid, the first and the second time are given, each followed by its value or
// NULL, from `index` on: the filter that the page and its count share.
void bindConnectDetectionFilter(dbc::PreparedStatement* statement, int index,
                                const norv_connect::DetectionsRequestData& request) {
    // Each of the three conditions takes two positions, a flag and a value, six in all. From index
    // 2 the uuid takes 2 and 3, the first time 4 and 5, the second 6 and 7, so the page goes on at
    // 8; from index 0 the count uses 0 to 5.
    statement->setBoolean(index, request.uuid.has_value());
    if (request.uuid) {
        // The bytes are bound as they are, so a nil uuid that was given remains a value to compare
        // with and is not turned into NULL.
        statement->setBytes(index + 1, request.uuid->data, request.uuid->size());
    } else {
        // The value's position is bound even when the flag is false: the placeholders are fixed in
        // the statement's text and none may be left open.
        statement->setNullBinary(index + 1);
    }
    // Pointers, so that the optionals are not copied. Their order in the array decides which time
    // gets which position.
    const std::optional<utils::TimePoint>* times[] = {&request.firstTime, &request.secondTime};
    for (int i = 0; i < 2; ++i) {
        // With index 2 this gives 4 for the first time and 6 for the second, each with its value
        // one position further.
        const int at = index + 2 + 2 * i;
        statement->setBoolean(at, times[i]->has_value());
        if (times[i]->has_value()) {
            setTimePointParameter(statement, at + 1, **times[i], false);
        } else {
            statement->setNull(at + 1);
        }
    }
}

}  // namespace

// False when no row has this uuid, and the caller's record is then untouched. The record is read
// over a copy of `*out`, so a member that the reader does not set keeps the caller's value.
bool DataAccess::getDetectionForNorvConnect(const boost::uuids::uuid& uuid,
                                            norv_connect::Detection* out) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::NORV_CONNECT_GET_ALARM_INFO));
        statement->setInt(0, static_cast<int>(language));
        setUuidParameter(statement, 1, uuid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // Over a copy: a read that fails half way leaves the caller's record as it was.
        norv_connect::Detection detection = *out;
        readConnectDetection(rows.get(), detection);
        *out = std::move(detection);
        return true;
    });
}

bool DataAccess::getDetectionListForNORVConnect(const std::vector<int>& groups,
                                                const norv_connect::DetectionsRequestData& request,
                                                std::vector<norv_connect::Detection>* out,
                                                unsigned long* total, bool flag) {
    // Without groups there is nothing the caller may see: the call succeeds without a query and
    // leaves both `*out` and `*total` as they were.
    if (groups.empty()) {
        return true;
    }
    const std::string groupIds = joinDecimalIds(groups);
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto page = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::NORV_CONNECT_GET_ALARMS, groupIds));
        // The page's positions are 0 for the language, 1 for the second number, 2 to 7 for the
        // shared filter, 8 for the flag and 9 for the first number. The group ids take none, as
        // they are already in the text.
        page->setInt(0, static_cast<int>(language));
        page->setInt(1, request.secondNumber);
        bindConnectDetectionFilter(page.get(), 2, request);
        page->setInt(8, flag ? 1 : 0);
        page->setInt(9, request.firstNumber);
        // Collected in a local, so that a repeated attempt starts from an empty list and `*out` is
        // replaced once both queries have been read.
        std::vector<norv_connect::Detection> detections;
        {
            // The block closes the page's result set before the count is run on the same
            // connection.
            const std::unique_ptr<dbc::ResultSet> rows = page->executeQuery();
            while (!resultSetAtEnd(rows)) {
                readConnectDetection(rows.get(), detections.emplace_back());
            }
        }
        // The total is limited to the same groups as the page: counted over all groups it
        // would not be the page's total, and would tell a caller about computers it may not
        // see.
        const auto count = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::NORV_CONNECT_COUNT_ALARMS, groupIds));
        // The count takes the filter from position 0 on and nothing else: neither the language nor
        // the page's two numbers nor the flag is bound, so the total does not depend on them.
        bindConnectDetectionFilter(count.get(), 0, request);
        const std::unique_ptr<dbc::ResultSet> counted = count->executeQuery();
        if (!resultSetAtEnd(counted)) {
            *total = static_cast<unsigned long>(counted->getInt64(0));
        }
        *out = std::move(detections);
        return true;
    });
}

// Without groups, or when the query gives no row, the call still returns true and `*id` keeps its
// value. A caller that has to tell this case apart must set `*id` beforehand.
bool DataAccess::getLatestDetectionIdForNORVConnect(const std::vector<int>& groups, int* id) {
    if (groups.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::NORV_CONNECT_GET_LATEST_ALARM_ID,
                            joinDecimalIds(groups)));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            *id = static_cast<int>(rows->getInt64(0));
        }
        return true;
    });
}

// On success `*out` is replaced as a whole, not appended to. The assignment comes after the last
// row was read, so a failing read leaves the old content in place. Without groups it is not
// touched at all.
bool DataAccess::getDetectionDeltaV2ListForNORVConnect(
    const std::vector<int>& groups, const norv_connect::DetectionsDeltaRequestData& request,
    std::vector<norv_connect::v2::Detection>* out) {
    if (groups.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::GET_DETECTION_V2_ALARMS, joinDecimalIds(groups)));
        // The statement uses the language in three places, positions 0 to 2, so its own numbers
        // start at 3.
        for (int index = 0; index < 3; ++index) {
            statement->setInt(index, static_cast<int>(language));
        }
        // The second number is bound before the first. Exchanging the two would still run, but
        // with each number in the other's place.
        statement->setInt(3, request.secondNumber);
        statement->setInt(4, request.firstNumber);
        *out = readConnectDetectionsV2(statement->executeQuery(), 0);
        return true;
    });
}

bool DataAccess::getDetectionV2BatchForNORVConnect(const std::vector<int>& groups,
                                                   const std::vector<boost::uuids::uuid>& uuids,
                                                   std::vector<norv_connect::v2::Detection>* out) {
    // Tested before the uuids: without groups `*out` stays as it was, even if the list of uuids is
    // empty as well.
    if (groups.empty()) {
        return true;
    }
    // No uuids would make "IN ()", which is no SQL: the batch is empty without asking.
    if (uuids.empty()) {
        out->clear();
        return true;
    }
    // Both lists are built once, outside the repeated part, as they do not depend on the
    // connection. They fill the statement's text in the order uuids, then groups.
    const std::string uuidList = joinSqlHexLiterals(uuids);
    const std::string groupIds = joinDecimalIds(groups);
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::GET_DETECTION_V2_ALARM_BATCH, uuidList, groupIds));
        // The language is all that is bound here. The number of uuids serves below as the size to
        // reserve; fewer rows come back when a uuid is unknown or lies outside the groups.
        for (int index = 0; index < 3; ++index) {
            statement->setInt(index, static_cast<int>(language));
        }
        *out = readConnectDetectionsV2(statement->executeQuery(), uuids.size());
        return true;
    });
}

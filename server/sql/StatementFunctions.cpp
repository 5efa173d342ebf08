/*
 * Converts between the program's values and the parameters and columns of dbc statements, builds
 * text fragments for SQL lists, and sorts and describes SQL errors. The wide-text binders share
 * one function that cuts the length, the hash readers share one template, and a uuid literal is
 * built by way of the hash one. Nothing is remembered between calls, but the column readers work
 * on the row where the result set stands, so it must have been stepped onto a row first;
 * firstIntColumn takes that step itself.
 */
#include "server/sql/StatementFunctions.h"

#include <algorithm>
#include <ctime>
#include <istream>
#include <iterator>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/sql/Connection.h"

void setTimePointParameter(dbc::PreparedStatement* statement, int index,
                           const utils::TimePoint& time, bool dateOnly) {
    std::tm calendar{};
    if (!utils::toTm(time, calendar, false)) {
        statement->setNull(index);
        return;
    }
    statement->setDateTime(index, calendar, dateOnly);
}

// The text is copied into the statement, so the view has to stay valid only during the call.
bool executeSql(dbc::Statement* statement, std::string_view text, ESqlStatement id) {
    return statement->execute(SqlStatement{id, std::string(text)});
}

long long executeSqlUpdate(dbc::Statement* statement, std::string_view text, ESqlStatement id) {
    return statement->executeUpdate(SqlStatement{id, std::string(text)});
}

void setTimePointAsSecondsParameter(dbc::PreparedStatement* statement, const utils::TimePoint& time,
                                    int index) {
    // Integer division truncates toward zero, as the stored seconds always have.
    statement->setInt64(index, time.time_since_epoch().count() / 1000000);
}

// The reverse of setTimePointAsSecondsParameter, apart from the fraction lost there: 1.5 s is
// stored as 1 and comes back as 1000000 microseconds.
utils::TimePoint getTimePointColumn(const std::unique_ptr<dbc::ResultSet>& resultSet, int column) {
    return utils::toTimePoint(resultSet->getInt64(column) * 1000000);
}

void setUuidParameter(dbc::PreparedStatement* statement, int index, const boost::uuids::uuid& uuid,
                      bool nullIfNil) {
    // With the flag clear, a nil uuid is bound as sixteen zero bytes, which the database treats as
    // a value and not as NULL. getUuidColumn reads both back as nil.
    if (nullIfNil && uuid.is_nil()) {
        statement->setNullBinary(index);
        return;
    }
    statement->setBytes(index, uuid.data, uuid.size());
}

void setStringParameter(dbc::PreparedStatement* statement, int index, std::wstring_view value,
                        std::size_t maxLength) {
    // Zero has to be excluded first, since it means no limit and would otherwise cut the text to
    // nothing. With a limit of 3, "abcde" is bound as "abc" and "abc" stays whole.
    if (maxLength != 0 && value.size() > maxLength) {
        value = value.substr(0, maxLength);
    }
    statement->setWString(index, value);
}

void setWideStringParameter(dbc::PreparedStatement* statement, int index, std::string_view utf8,
                            std::size_t maxLength) {
    // Converting before the cut keeps the limit from splitting a character's UTF-8 bytes: "é"
    // takes two bytes but passes whole with a limit of 1.
    setStringParameter(statement, index, utils::utf8ToWide(utf8), maxLength);
}

void setOptionalStringParameter(dbc::PreparedStatement* statement, int index,
                                const boost::optional<std::string>& value) {
    if (!value) {
        statement->setNull(index);
        return;
    }
    statement->setString(index, *value);
}

void setOptionalWideStringParameter(dbc::PreparedStatement* statement, int index,
                                    const std::optional<std::wstring>& value,
                                    std::size_t maxLength) {
    if (!value) {
        statement->setNull(index);
        return;
    }
    setStringParameter(statement, index, *value, maxLength);
}

bool resultSetAtEnd(dbc::ResultSet* resultSet) {
    // The test itself moves the result set, so ask once per row: a second call without reading in
    // between skips a row.
    return resultSet == nullptr || !resultSet->next();
}

std::optional<std::int32_t> firstIntColumn(const std::unique_ptr<dbc::ResultSet>& rows) {
    // The order matters: resultSetAtEnd steps onto the row that isNull then reads. Pass a result
    // set that has not been stepped yet, or the value comes from a later row.
    if (resultSetAtEnd(rows) || rows->isNull(0)) {
        return std::nullopt;
    }
    return rows->getInt(0);
}

std::wstring getWideStringColumn(dbc::ResultSet* resultSet, int column) {
    return resultSet->getWString(column);
}

boost::optional<std::string> getOptionalStringColumn(dbc::ResultSet* resultSet, int column) {
    if (resultSet->isNull(column)) {
        return boost::none;
    }
    return resultSet->getString(column);
}

boost::uuids::uuid getUuidColumn(dbc::ResultSet* resultSet, int column) {
    // Starts as nil, which is what a NULL column leaves in place.
    boost::uuids::uuid uuid{};
    if (!resultSet->isNull(column)) {
        resultSet->getBytes(column, uuid.data, uuid.size());
    }
    return uuid;
}

namespace {

// The column's bytes when there are exactly N of them.
template <std::size_t N>
boost::optional<std::array<std::uint8_t, N>> readExactBytes(dbc::ResultSet* resultSet, int column) {
    if (resultSet->isNull(column)) {
        return boost::none;
    }
    const std::unique_ptr<std::istream> stream = resultSet->getBinaryStream(column);
    if (!stream) {
        return boost::none;
    }
    stream->unsetf(std::ios::skipws);
    // The length is measured by seeking to the end and compared before anything is read, so a
    // longer value is refused instead of being cut to N bytes. A 20-byte value read as an MD5
    // gives none, because 20 is not 16. A failed tellg answers -1, which matches no N either.
    stream->seekg(0, std::ios::end);
    const std::streamoff size = stream->tellg();
    if (size != static_cast<std::streamoff>(N)) {
        return boost::none;
    }
    stream->seekg(0, std::ios::beg);
    std::array<std::uint8_t, N> bytes{};
    stream->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(N));
    // A read that ends early sets the stream's fail state; the partly filled array is then
    // dropped.
    if (!*stream) {
        return boost::none;
    }
    return bytes;
}

}  // namespace

boost::optional<Md5Bytes> getMd5Column(dbc::ResultSet* resultSet, int column) {
    return readExactBytes<16>(resultSet, column);
}

boost::optional<Sha1Bytes> getSha1Column(dbc::ResultSet* resultSet, int column) {
    return readExactBytes<20>(resultSet, column);
}

boost::optional<Sha256Bytes> getSha256Column(dbc::ResultSet* resultSet, int column) {
    return readExactBytes<32>(resultSet, column);
}

std::string quoteWideString(dbc::Connection* connection, std::wstring_view value, char quote) {
    return connection->quoteString(utils::wideToUtf8(value), quote);
}

std::string toSqlHexLiteral(const Md5Bytes& value) {
    std::string text = "0x";
    // Two characters for "0x" and two for each byte: 34 for the 16 bytes.
    text.reserve(2 + value.size() * 2);
    for (const std::uint8_t byte : value) {
        // The fixed width of two keeps leading zeros. The byte 10 must give "0A", as a lone "A"
        // would shift all the digits after it.
        fmt::format_to(std::back_inserter(text), "{:02X}", byte);
    }
    return text;
}

std::string toSqlHexLiteral(const boost::uuids::uuid& value) {
    Md5Bytes bytes{};
    // The bytes keep their order in memory, the same order that setUuidParameter binds, so a
    // literal and a bound parameter match the same stored value.
    std::copy(value.begin(), value.end(), bytes.begin());
    return toSqlHexLiteral(bytes);
}

// For {1, 2} and {7, 8} the text is "(1, 7),(1, 8),(2, 7),(2, 8)", and onPair is called in that
// same order, so a caller can keep a list parallel to the rows.
std::string buildPairValuesList(std::span<const int> first, std::span<const int> second,
                                const std::function<void(int, int)>& onPair) {
    std::string text;
    for (const int a : first) {
        for (const int b : second) {
            if (!text.empty()) {
                text += ',';
            }
            text += fmt::format("({}, {})", a, b);
            if (onPair) {
                onPair(a, b);
            }
        }
    }
    return text;
}

bool isTransientSqlError(const dbc::SQLException& error) {
    return error.isConnectionError(false) || error.isLockError();
}

std::string describeSqlException(const dbc::SQLException& error, bool withStatement) {
    // An error that names no statement takes the short form below even when the statement was
    // asked for, which keeps empty quotes out of the log.
    if (withStatement && !error.getFailingStatement().empty()) {
        return fmt::format("Sql error {}. {} {}. Failing statement: '{}'", error.getErrorCode(),
                           error.getSqlState(), error.what(), error.getFailingStatement());
    }
    return fmt::format("Sql error {}. {} {}", error.getErrorCode(), error.getSqlState(),
                       error.what());
}

bool isPlainSqlIdentifier(std::string_view name) {
    // Comparing ranges directly keeps the answer independent of the locale and refuses bytes
    // outside ASCII.
    const auto isLetter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // The empty test comes first because front() on an empty view is undefined. A leading digit is
    // refused here, so "a1" passes and "1a" does not.
    if (name.empty() || !isLetter(name.front())) {
        return false;
    }
    for (const char c : name) {
        // Quotes, spaces and dots all fail, so a qualified name such as "a.b" has to be checked
        // one part at a time.
        if (!isLetter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

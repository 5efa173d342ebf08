/*
 * Moves typed C++ values in and out of the database layer's result sets and prepared statements.
 * The readColumn and bindParameter overloads are chosen by the value's type and pass it to the
 * matching getter or setter, so calling code can use one name for many types. Module identifiers
 * take several parameters or columns at once, and binding them advances an index that the caller
 * shares. The remaining helpers cut up version, host and path text and choose a worker count.
 * Nothing here keeps state between calls.
 */
#include "server/sql/RowFunctions.h"

#include <cstdlib>
#include <thread>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/sql/Connection.h"

namespace dbc {

namespace {

// Adds no offset: callers number columns and parameters just as ResultSet and PreparedStatement
// do.
int rowFunctionIndex(std::uint32_t column) {
    return static_cast<int>(column);
}

}  // namespace

// The column's text is taken as UTF-8.
void readColumn(ResultSet* rows, std::uint32_t column, std::wstring& value) {
    value = utils::utf8ToWide(rows->getString(rowFunctionIndex(column)));
}

void readColumn(ResultSet* rows, std::uint32_t column, std::string& value) {
    value = rows->getString(rowFunctionIndex(column));
}

void readColumn(ResultSet* rows, std::uint32_t column, std::int32_t& value) {
    value = rows->getInt(rowFunctionIndex(column));
}

void readColumn(ResultSet* rows, std::uint32_t column, std::uint32_t& value) {
    value = rows->getUInt(rowFunctionIndex(column));
}

// Any nonzero number, negative ones included, reads as true.
void readColumn(ResultSet* rows, std::uint32_t column, bool& value) {
    value = rows->getInt(rowFunctionIndex(column)) != 0;
}

void readColumn(ResultSet* rows, std::uint32_t column, std::int64_t& value) {
    value = rows->getInt64(rowFunctionIndex(column));
}

void readColumn(ResultSet* rows, std::uint32_t column, std::uint64_t& value) {
    value = rows->getUInt64(rowFunctionIndex(column));
}

void readColumn(ResultSet* rows, std::uint32_t column, std::tm& value) {
    value = rows->getDateTime(rowFunctionIndex(column));
}

// The caller cannot tell NULL from a stored time equal to the default TimePoint.
void readColumn(ResultSet* rows, std::uint32_t column, utils::TimePoint& value) {
    // A NULL column reads as a calendar time of all zeros, which timegm would take for the
    // last day of 1899.
    value = utils::TimePoint{};
    if (rows->isNull(rowFunctionIndex(column))) {
        return;
    }
    utils::fromTm(rows->getDateTime(rowFunctionIndex(column)), value, false);
}

// Cleared first, so a variable reused from row to row cannot keep the previous row's time. NULL, a
// failed conversion and a time equal to the default TimePoint all leave it empty.
void readColumn(ResultSet* rows, std::uint32_t column, std::optional<utils::TimePoint>& value) {
    value.reset();
    if (rows->isNull(rowFunctionIndex(column))) {
        return;
    }
    utils::TimePoint time{};
    if (utils::fromTm(rows->getDateTime(rowFunctionIndex(column)), time, false) &&
        time != utils::TimePoint{}) {
        value = time;
    }
}

void readColumn(ResultSet* rows, std::uint32_t column, boost::uuids::uuid& value) {
    value = getUuidColumn(rows, rowFunctionIndex(column));
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, std::int64_t value) {
    statement->setInt64(rowFunctionIndex(index), value);
}

// Separate from the signed overload so that values above the signed 64-bit maximum reach the
// unsigned setter unchanged.
void bindParameter(PreparedStatement* statement, std::uint32_t index, std::uint64_t value) {
    statement->setUInt64(rowFunctionIndex(index), value);
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, std::int32_t value) {
    statement->setInt(rowFunctionIndex(index), value);
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, std::uint32_t value) {
    statement->setUInt(rowFunctionIndex(index), value);
}

// The length is explicit, so the text needs no terminating zero and may contain zero bytes.
void bindParameter(PreparedStatement* statement, std::uint32_t index, const char* text,
                   std::size_t length) {
    statement->setString(rowFunctionIndex(index), std::string_view(text, length));
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, const wchar_t* text,
                   std::size_t length) {
    statement->setWString(rowFunctionIndex(index), std::wstring_view(text, length));
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, const std::tm& value) {
    statement->setDateTime(rowFunctionIndex(index), value, false);
}

void bindParameter(PreparedStatement* statement, std::uint32_t index,
                   const utils::TimePoint& value) {
    setTimePointParameter(statement, rowFunctionIndex(index), value, false);
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, const Sha1Bytes& value) {
    statement->setBytes(rowFunctionIndex(index), value.data(), value.size());
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, const Sha256Bytes& value) {
    statement->setBytes(rowFunctionIndex(index), value.data(), value.size());
}

// Binds the 16 raw bytes in the order the uuid stores them, not its text form.
void bindParameter(PreparedStatement* statement, std::uint32_t index,
                   const boost::uuids::uuid& value) {
    statement->setBytes(rowFunctionIndex(index), value.data, value.size());
}

}  // namespace dbc

// A missing result set and a row count that is not available both give 0, so 0 does not prove that
// the query found nothing.
std::size_t rowCountOrZero(const std::unique_ptr<dbc::ResultSet>& rows) {
    if (!rows) {
        return 0;
    }
    return rows->getRowCount().value_or(0);
}

// Binds three parameters from `index` on: SHA-256, then SHA-1 twice. The statement's text must
// have its placeholders in that order. Starting at 4, it fills 4, 5 and 6 and leaves `index` at 7
// for the caller's next parameter.
void setModuleIdentifierParameters(dbc::PreparedStatement* statement,
                                   const UniqueModuleIdentifier& identifier, std::uint32_t& index) {
    const auto bindOrNull = [&](const UniqueModuleIdentifier::Bytes& hash) {
        // Advances for an absent hash as well; otherwise the parameters after it would shift by
        // one.
        const int at = static_cast<int>(index++);
        if (hash.first == nullptr) {
            statement->setNullBinary(at);
        } else {
            statement->setBytes(at, hash.first, hash.second);
        }
    };
    bindOrNull(identifier.sha256Bytes());
    bindOrNull(identifier.sha1Bytes());
    bindOrNull(identifier.sha1Bytes());
}

namespace {

template <std::size_t N>
Hash<StaticBufferHash<N>> hashOfColumnBytes(
    const boost::optional<std::array<std::uint8_t, N>>& bytes) {
    return bytes ? Hash<StaticBufferHash<N>>(StaticBufferHash<N>(*bytes))
                 : Hash<StaticBufferHash<N>>();
}

}  // namespace

// Takes the SHA-1 column first, the reverse of the binding order above. Both are plain ints, so
// swapped arguments would still compile. An empty column gives a default-constructed hash.
UniqueModuleIdentifier getModuleIdentifierColumns(dbc::ResultSet* rows, int sha1Column,
                                                  int sha256Column) {
    return UniqueModuleIdentifier(hashOfColumnBytes(getSha1Column(rows, sha1Column)),
                                  hashOfColumnBytes(getSha256Column(rows, sha256Column)));
}

namespace sql_common {

// Keeps the first three parts that are not empty and leaves missing ones 0: "10.0.19045.1" gives
// 10, 0, 19045, and "1..2" gives 1, 2, 0.
std::array<std::uint16_t, 3> parseVersion(std::string_view text) {
    std::array<std::uint16_t, 3> version{};
    std::size_t filled = 0;
    for (const std::string& part : utils::splitString(std::string(text), '.')) {
        if (part.empty()) {
            continue;
        }
        // Stops before a fourth part would be written past the end of the array.
        if (filled == version.size()) {
            break;
        }
        // strtoul skips white space, stops at the first non-digit and gives 0 without digits;
        // the cut to 16 bits is the stored form's.
        version[filled++] = static_cast<std::uint16_t>(std::strtoul(part.c_str(), nullptr, 10));
    }
    return version;
}

std::string hostPartOf(std::string_view text) {
    return std::string(text.substr(0, text.find('\\')));
}

// Puts no separator between the parts, so one of them has to bring it. They are converted one by
// one, so a multi-byte UTF-8 character must not be split across them.
Path makePath(std::uint32_t knownPathId, std::string_view first, std::string_view second) {
    std::wstring joined = utils::utf8ToWide(first);
    joined += utils::utf8ToWide(second);
    return Path(knownPathId, std::move(joined));
}

unsigned int defaultWorkerCount() {
    const unsigned int threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, and 32 is used then.
    // Multiplying before dividing keeps the half: 8 threads give 12 workers, 3 give 4 and 1 gives
    // 1.
    return threads == 0 ? 32 : threads * 3 / 2;
}

}  // namespace sql_common

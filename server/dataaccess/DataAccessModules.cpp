// The data-access operations that read stored modules: one module with its statistics, the
// metadata and cached data of many modules at once (the hashes go to the database through a
// bulk data file and a temporary table), the event statistics of the top modules, where a
// module came from, and the store of a dynamic threat detection. The readers of the module rows
// are tables of columns, so that the row shapes can be checked against the statements.

#include <array>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/ISqlStatementsHandler.h"
#include "server/SqlConditionSet.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ModuleRows.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/groups/GroupIdsTemporaryTable.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

using Row = dbc::ResultSet*;

// The temporary table of the hashes a bulk read looks for.
constexpr std::string_view kModulesToFindTable = "temp_modules_to_find";
// Each row written to the bulk data file must hold its fields in this order, SHA-1 and then
// SHA-256. Changing the order or adding a column here means changing the writer in
// getModulesByHashCore with it.
constexpr std::string_view kModulesToFindColumns = "sha1 BINARY(20), sha256 BINARY(32)";
// The bulk format's type code of a binary column, for its NULL.
constexpr std::int32_t kBinaryColumnTypeCode = 11;

// Keeps a database NULL apart from a stored zero: NULL gives an empty optional, while a stored 0
// gives an optional that holds 0. T chooses how readColumn reads the value, so it has to suit the
// type of the field being filled.
template <typename T>
std::optional<T> nullableModuleColumn(Row rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    T value{};
    dbc::readColumn(rows, static_cast<std::uint32_t>(column), value);
    return value;
}

// The row helper returns a boost optional while the records hold std ones, and the two do not
// convert into each other, so the text is copied across by hand.
std::optional<std::string> optionalModuleText(Row rows, int column) {
    const boost::optional<std::string> text = getOptionalStringColumn(rows, column);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// 2015-01-01 00:00:00 is what the database holds for "no cloud answer yet". A NULL column is
// no answer either: read as a date-time it would be a present, all-zero date.
std::optional<std::tm> cloudTimestampColumn(Row rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    const std::tm time = rows->getDateTime(column);
    // std::tm counts years from 1900 and months from 0, so 2015-01-01 appears here as year 115,
    // month 0, day 1. All six parts have to match: 2015-01-01 00:00:01 is returned as a real
    // answer.
    if (time.tm_year == 115 && time.tm_mon == 0 && time.tm_mday == 1 && time.tm_hour == 0 &&
        time.tm_min == 0 && time.tm_sec == 0) {
        return std::nullopt;
    }
    return time;
}

// The metadata fields as both module rows hold them, each read from the column it is given.
namespace module_fields {

// The id and the name are read without a null test and go into plain fields. The readers that use
// nullableModuleColumn leave their field empty on NULL, so a caller can tell "not known" from
// zero.
void id(Row r, int c, da::ModuleMetadata& m) {
    m.id = r->getInt64(c);
}
void name(Row r, int c, da::ModuleMetadata& m) {
    m.name = r->getString(c);
}
void md5(Row r, int c, da::ModuleMetadata& m) {
    const boost::optional<Md5Bytes> value = getMd5Column(r, c);
    m.md5 = value ? std::optional<da::Md5Bytes>(*value) : std::nullopt;
}
// The SHA-1 column; the SHA-256 column follows it.
void hashes(Row r, int c, da::ModuleMetadata& m) {
    // One entry reads two columns, which is why the tables below go from column 3 straight to
    // column 5. A statement that puts anything between the two hashes would break this reader.
    m.moduleHash = getModuleIdentifierColumns(r, c, c + 1);
}
void fileSize(Row r, int c, da::ModuleMetadata& m) {
    // The column is read as a signed 64-bit number and converted to the unsigned type of the field
    // only when a value is present, so an unknown size stays empty and does not become 0.
    const auto size = nullableModuleColumn<std::int64_t>(r, c);
    m.fileSize =
        size ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*size)) : std::nullopt;
}
// The index of the text is a template argument, not a parameter, so that each instance, such as
// versionText<3>, is a plain function with the signature the column tables store. The index
// selects a pointer to member in kVersionTexts, so the order of that array decides which field
// each column fills.
template <std::size_t Text>
void versionText(Row r, int c, da::ModuleMetadata& m) {
    m.*da::ModuleMetadata::kVersionTexts[Text] = optionalModuleText(r, c);
}
// The cloud readers fill the nested cloudData, each field on its own: a row may have an age and no
// reputation, and only the missing one stays empty.
void cloudAge(Row r, int c, da::ModuleMetadata& m) {
    m.cloudData.age = nullableModuleColumn<std::uint32_t>(r, c);
}
void cloudReputation(Row r, int c, da::ModuleMetadata& m) {
    m.cloudData.reputation = nullableModuleColumn<std::uint32_t>(r, c);
}
void cloudStatus(Row r, int c, da::ModuleMetadata& m) {
    const auto status = nullableModuleColumn<std::int32_t>(r, c);
    m.cloudData.status = status ? std::optional<cloudutils::CloudDetectionStatus>(
                                      static_cast<cloudutils::CloudDetectionStatus>(*status))
                                : std::nullopt;
}
void cloudVolume(Row r, int c, da::ModuleMetadata& m) {
    m.cloudData.volume = nullableModuleColumn<std::uint64_t>(r, c);
}
void hvReputation(Row r, int c, da::ModuleMetadata& m) {
    m.cloudHvReputation = nullableModuleColumn<std::int32_t>(r, c);
}
void hvPopularity(Row r, int c, da::ModuleMetadata& m) {
    m.cloudHvPopularity = nullableModuleColumn<std::int32_t>(r, c);
}
void signerName(Row r, int c, da::ModuleMetadata& m) {
    m.processSignerName = optionalModuleText(r, c);
}
void signType(Row r, int c, da::ModuleMetadata& m) {
    m.processSignType = nullableModuleColumn<std::int32_t>(r, c);
}
void packerName(Row r, int c, da::ModuleMetadata& m) {
    m.packerName = optionalModuleText(r, c);
}
void sfxName(Row r, int c, da::ModuleMetadata& m) {
    m.sfxName = optionalModuleText(r, c);
}
void emulationStatus(Row r, int c, da::ModuleMetadata& m) {
    m.emulationStatus = nullableModuleColumn<std::int32_t>(r, c);
}
void whitelistType(Row r, int c, da::ModuleMetadata& m) {
    const auto type = nullableModuleColumn<std::int32_t>(r, c);
    m.whitelistType =
        type ? std::optional<hv::AndvarWhitelistType>(static_cast<hv::AndvarWhitelistType>(*type))
             : std::nullopt;
}
void moduleFlags(Row r, int c, da::ModuleMetadata& m) {
    const auto flags = nullableModuleColumn<std::int32_t>(r, c);
    m.moduleFlags =
        flags ? std::optional<hv::ScannerModuleFlags>(static_cast<hv::ScannerModuleFlags>(*flags))
              : std::nullopt;
}
void cloudTimestamp(Row r, int c, da::ModuleMetadata& m) {
    m.cloudTimestamp = cloudTimestampColumn(r, c);
}
void lastNearMissReport(Row r, int c, da::ModuleMetadata& m) {
    m.lastNearMissReport = nullableModuleColumn<std::tm>(r, c);
}
void omrinScore(Row r, int c, da::ModuleMetadata& m) {
    m.omrinScore = nullableModuleColumn<std::uint32_t>(r, c);
}

}  // namespace module_fields

// One column of a row shape: the column, and either a metadata field or a field of the record
// itself that it fills.
template <typename Record>
struct ModuleColumn {
    // Column numbers start at 0, as in the result set. An entry sets exactly one of the two
    // function pointers and leaves the other null. The lambdas in the tables must capture nothing,
    // since only such lambdas convert to plain function pointers.
    int column;
    void (*metadata)(Row, int, da::ModuleMetadata&);
    void (*own)(Row, int, Record&);
};

// Runs through a table and lets each entry fill its own field. The metadata and the record may be
// the same object, as for a module row, or the metadata may be a part of the record, as for cached
// data.
template <typename Record, std::size_t N>
void readModuleColumns(Row rows, const std::array<ModuleColumn<Record>, N>& columns,
                       da::ModuleMetadata& metadata, Record& record) {
    for (const ModuleColumn<Record>& column : columns) {
        if (column.metadata != nullptr) {
            column.metadata(rows, column.column, metadata);
        } else {
            // Called without a test of its own, so an entry with neither reader set must never get
            // into a table.
            column.own(rows, column.column, record);
        }
    }
}

// Three outcomes: NULL is empty (nothing stored), 0 is false, and any other number, 1 or -1 alike,
// is true.
std::optional<bool> blockedColumn(Row r, int c) {
    const auto blocked = nullableModuleColumn<std::int32_t>(r, c);
    return blocked ? std::optional<bool>(*blocked != 0) : std::nullopt;
}

using ModuleRowColumn = ModuleColumn<da::Module>;
namespace mf = module_fields;

// GET_MODULE_INFO_BY_MODULE_ID and GET_MODULE_INFO_BY_HASH, column by column.
constexpr std::array<ModuleRowColumn, 43> kModuleRowColumns{{
    {0, mf::id, nullptr},
    {1, mf::name, nullptr},
    {2, mf::md5, nullptr},
    {3, mf::hashes, nullptr},  // and 4
    {5, mf::fileSize, nullptr},
    {6, mf::versionText<0>, nullptr},
    {7, mf::versionText<1>, nullptr},
    {8, mf::versionText<2>, nullptr},
    {9, mf::versionText<3>, nullptr},
    {10, mf::versionText<4>, nullptr},
    {11, mf::versionText<5>, nullptr},
    {12, mf::versionText<6>, nullptr},
    {13, nullptr,
     [](Row r, int c, da::Module& m) { m.firstSeen = nullableModuleColumn<std::tm>(r, c); }},
    {14, nullptr,
     [](Row r, int c, da::Module& m) { m.firstExecuted = nullableModuleColumn<std::tm>(r, c); }},
    {15, nullptr,
     [](Row r, int c, da::Module& m) { m.lastExecuted = nullableModuleColumn<std::tm>(r, c); }},
    {16, mf::cloudAge, nullptr},
    {17, mf::cloudReputation, nullptr},
    {18, mf::cloudStatus, nullptr},
    {19, mf::cloudVolume, nullptr},
    {20, mf::hvReputation, nullptr},
    {21, mf::hvPopularity, nullptr},
    {22, nullptr, [](Row r, int c, da::Module& m) { m.outboundSize = r->getUInt64(c); }},
    {23, nullptr, [](Row r, int c, da::Module& m) { m.outboundInterval = r->getUInt64(c); }},
    {24, nullptr, [](Row r, int c, da::Module& m) { m.connections = r->getUInt64(c); }},
    {25, nullptr, [](Row r, int c, da::Module& m) { m.modifiedFiles = r->getUInt64(c); }},
    {26, nullptr, [](Row r, int c, da::Module& m) { m.modifiedRegistries = r->getUInt64(c); }},
    {27, nullptr, [](Row r, int c, da::Module& m) { m.machinesCount = r->getUInt(c); }},
    {28, nullptr, [](Row r, int c, da::Module& m) { m.machinesSeenCount = r->getUInt(c); }},
    {29, nullptr,
     [](Row r, int c, da::Module& m) {
         // One integer column carries several flags as bits. It is read once and each known bit is
         // tested with its mask; bits without a field here are ignored.
         const std::uint32_t flags = r->getUInt(c);
         m.flags.system = (flags & static_cast<std::uint32_t>(EModuleFlags::System)) != 0;
         m.flags.safe = (flags & static_cast<std::uint32_t>(EModuleFlags::Safe)) != 0;
         m.flags.fakeHash = (flags & static_cast<std::uint32_t>(EModuleFlags::FakeHash)) != 0;
     }},
    {30, nullptr, [](Row r, int c, da::Module& m) { m.blocked = blockedColumn(r, c); }},
    {31, nullptr, [](Row r, int c, da::Module& m) { m.cleaned = r->getBoolean(c); }},
    {32, nullptr, [](Row r, int c, da::Module& m) { m.executionsCount = r->getUInt64(c); }},
    {33, nullptr, [](Row r, int c, da::Module& m) { m.executableDrops = r->getUInt64(c); }},
    {34, mf::signerName, nullptr},
    {35, mf::signType, nullptr},
    {36, mf::packerName, nullptr},
    {37, mf::sfxName, nullptr},
    {38, mf::emulationStatus, nullptr},
    {39, mf::whitelistType, nullptr},
    {40, mf::moduleFlags, nullptr},
    {41, mf::cloudTimestamp, nullptr},
    {42, mf::lastNearMissReport, nullptr},
    {43, mf::omrinScore, nullptr},
}};

using CachedColumn = ModuleColumn<da::ModuleCachedData>;

// The first 31 columns of every cached-data statement.
constexpr std::array<CachedColumn, 30> kCachedDataColumns{{
    {0, mf::id, nullptr},
    {1, mf::name, nullptr},
    {2, mf::md5, nullptr},
    {3, mf::hashes, nullptr},  // and 4
    {5, mf::fileSize, nullptr},
    {6, mf::versionText<0>, nullptr},
    {7, mf::versionText<1>, nullptr},
    {8, mf::versionText<2>, nullptr},
    {9, mf::versionText<3>, nullptr},
    {10, mf::versionText<4>, nullptr},
    {11, mf::versionText<5>, nullptr},
    {12, mf::versionText<6>, nullptr},
    {13, mf::cloudAge, nullptr},
    {14, mf::cloudReputation, nullptr},
    {15, mf::cloudStatus, nullptr},
    {16, mf::cloudVolume, nullptr},
    {17, mf::hvReputation, nullptr},
    {18, mf::hvPopularity, nullptr},
    {19, nullptr,
     [](Row r, int c, da::ModuleCachedData& d) {
         // Cached data keeps only the Safe bit of the flags column; the module row reader takes
         // the System and FakeHash bits from its flags as well.
         d.safe = (r->getUInt(c) & static_cast<std::uint32_t>(EModuleFlags::Safe)) != 0;
     }},
    {20, mf::signerName, nullptr},
    {21, mf::signType, nullptr},
    {22, mf::packerName, nullptr},
    {23, mf::sfxName, nullptr},
    {24, mf::emulationStatus, nullptr},
    {25, mf::whitelistType, nullptr},
    {26, mf::moduleFlags, nullptr},
    {27, mf::cloudTimestamp, nullptr},
    {28, mf::lastNearMissReport, nullptr},
    {29, mf::omrinScore, nullptr},
    {30, nullptr, [](Row r, int c, da::ModuleCachedData& d) { d.blocked = blockedColumn(r, c); }},
}};

// The column right after the last one in kModuleRowColumns, which is 43. It has no entry in the
// table and is read by readModuleRow itself, so a column inserted before it in the statements
// moves this number too.
constexpr int kModuleStatusColumn = 44;

// The columns rise: a table whose count is larger than its entries ends in empty entries
// (column 0, no reader), which would be read as a call through no function.
template <typename Record, std::size_t N>
constexpr bool moduleColumnsWellFormed(const std::array<ModuleColumn<Record>, N>& columns) {
    // Starting at -1 lets column 0 be the first entry. Were the module table declared with 44
    // entries but given 43, the last would be value-initialised to column 0, and 0 <= 43 makes the
    // check fail.
    int previous = -1;
    for (const ModuleColumn<Record>& column : columns) {
        if (column.column <= previous) {
            return false;
        }
        previous = column.column;
    }
    return true;
}
// Evaluated at compile time, so a wrong count or a column listed twice stops the build. The check
// sees the column numbers only: whether a reader fits what the statement selects at that position
// still has to be compared by hand.
static_assert(moduleColumnsWellFormed(kModuleRowColumns));
static_assert(moduleColumnsWellFormed(kCachedDataColumns));

// "a,b,,c" as a, b and c: a run of commas is one separator.
std::vector<std::string> splitModuleNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // For "a,b,,c" start takes the values 0, 2, 4 and 5. At 4 the next comma is also at 4, so the
    // piece is empty and skipped; at 5 no comma is left, the end becomes 6, "c" is added and the
    // loop stops. With <= a text that ends in a comma takes one last turn, which adds nothing.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) {
            names.emplace_back(text.substr(start, end - start));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return names;
}

// True when no byte differs from zero, which also holds for a size of 0. It reads exactly size
// bytes, so the buffer must be at least that long.
bool allZero(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The statistics columns of GET_TOP_MODULES_STATISTICS_FOR_ALL_CLIENTS from column 2, by
// counter index.
constexpr std::array<unsigned, 10> kTopModuleStatisticsCounters{20, 21, 24, 1, 2, 22, 18, 4, 5, 0};

// An origin executable of the origin statements: a fake-hash module names no hashes.
da::OriginExecutable originExecutableRow(Row rows) {
    da::OriginExecutable origin;
    // Column 0 is the fake-hash flag. When it is set, columns 1 and 2 are not read and moduleHash
    // keeps its default, so the module can be told only by its id and, where there is one, its
    // name.
    if (!rows->getBoolean(0)) {
        origin.moduleHash = getModuleIdentifierColumns(rows, 1, 2);
    }
    origin.moduleId = rows->getInt64(3);
    origin.name = optionalModuleText(rows, 4);
    return origin;
}

}  // namespace

namespace da {

void readModuleRow(dbc::ResultSet* rows, Module* module) {
    // The module is passed twice because it is both the record and the holder of the metadata
    // fields: the entries of either kind write into the same object.
    readModuleColumns(rows, kModuleRowColumns, *module, *module);
    module->status = rows->getInt(kModuleStatusColumn);
}

// Reads three row shapes that share columns 0 to 30. With no context time the row ends there. With
// the time alone, column 31 is the time and 32 the names. With the text too, 31 is the time, 32
// the text and 33 the names. withContextText has no effect unless withContextTime is set, and the
// flags must match the statement that produced the row.
void readModuleCachedData(dbc::ResultSet* rows, ModuleCachedData* data, bool withContextTime,
                          bool withContextText) {
    readModuleColumns(rows, kCachedDataColumns, data->metadata, *data);
    if (!withContextTime) {
        return;
    }
    data->metadata.contextTime = rows->getDateTime(31);
    int namesColumn = 32;
    if (withContextText) {
        data->metadata.contextText = optionalModuleText(rows, 32);
        namesColumn = 33;
    }
    const std::optional<std::string> names = optionalModuleText(rows, namesColumn);
    // NULL and an empty text both give an empty list, and the assignment replaces whatever names
    // the record held before.
    data->metadata.names =
        names && !names->empty() ? splitModuleNames(*names) : std::vector<std::string>{};
}

// Returns 0 both when no row matches and when the row's id is NULL, so callers have to take 0 as
// "not found" and not as an id.
std::int64_t findModuleIdByHash(DataAccess* access, dbc::Connection* connection,
                                const UniqueModuleIdentifier& identifier) {
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        access->statements()->getStatement(ESqlStatement::GET_MODULE_BY_HASH));
    std::uint32_t index = 0;
    setModuleIdentifierParameters(statement, identifier, index);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // The order of the two tests matters: a column may be looked at only once resultSetAtEnd has
    // said that there is a row.
    if (resultSetAtEnd(rows) || rows->isNull(0)) {
        return 0;
    }
    return rows->getInt64(0);
}

}  // namespace da

// Needs module->id, so it runs after readModuleRow has filled it, on the same connection. Names
// are added to those already in the module, and the list ends up sorted and without duplicates.
void DataAccess::loadModuleNames(dbc::Connection* connection, da::Module* module) {
    const auto statement = prepareForId(connection, ESqlStatement::GET_MODULE_NAMES, module->id);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // Nothing else in the loop moves the result set, so resultSetAtEnd itself steps to the next
    // row. Call it once per row: a second call would skip one.
    while (!resultSetAtEnd(rows)) {
        module->names.push_back(rows->getString(0));
    }
    std::sort(module->names.begin(), module->names.end());
    // std::unique drops only equal neighbours, which is why the sort comes first: b, a, b becomes
    // a, b, b and then a, b. This also removes names that a repeated attempt has added a second
    // time.
    module->names.erase(std::unique(module->names.begin(), module->names.end()),
                        module->names.end());
}

// Returns false when no row matches, in which case the module is not touched. Row and names are
// read within one attempt, so a failure while loading the names repeats both.
bool DataAccess::getModule(da::Module* module, std::int64_t moduleId, std::int32_t scopeId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_MODULE_INFO_BY_MODULE_ID));
        statement->setInt(0, scopeId);
        statement->setInt64(1, moduleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        da::readModuleRow(rows.get(), module);
        loadModuleNames(connection, module);
        return true;
    });
}

bool DataAccess::getModule(da::Module* module, const UniqueModuleIdentifier& id,
                           std::int32_t scopeId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_MODULE_INFO_BY_HASH));
        statement->setInt(0, scopeId);
        // Parameter 0 is already taken by the scope, so the hash parameters start at 1; the
        // lookups that have no scope start at 0.
        std::uint32_t index = 1;
        setModuleIdentifierParameters(statement, id, index);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        da::readModuleRow(rows.get(), module);
        loadModuleNames(connection, module);
        return true;
    });
}

bool DataAccess::addDynamicThreatDetectionInfo(const zoa::DynamicThreatDetectionInfo& info) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_DYNAMIC_THREAT_DETECTION));
        // Each hash comes as a pointer with its size, and a null pointer stands for a hash the
        // identifier does not have. That one is bound as a binary NULL, so a detection may be
        // stored with only one of its hashes.
        const auto [sha1, sha1Size] = info.moduleHash.sha1Bytes();
        const auto [sha256, sha256Size] = info.moduleHash.sha256Bytes();
        sha1 != nullptr ? statement->setBytes(0, sha1, sha1Size) : statement->setNullBinary(0);
        sha256 != nullptr ? statement->setBytes(1, sha256, sha256Size)
                          : statement->setNullBinary(1);
        statement->setInt(2, info.code);
        setTimePointParameter(statement.get(), 3, info.time, false);
        if (info.secondTime) {
            setTimePointParameter(statement.get(), 4, *info.secondTime, false);
        } else {
            statement->setNull(4);
        }
        // The pointer-like test asks whether the optional holds a value, not whether the value is
        // non-zero: a stored 0 is written as 0, and only an absent value becomes NULL.
        info.firstValue ? statement->setInt64(5, *info.firstValue) : statement->setNull(5);
        info.secondValue ? statement->setInt64(6, *info.secondValue) : statement->setNull(6);
        // The result of the update is not looked at, so a return of true says that the statement
        // ran, not that a row was changed.
        statement->executeUpdate();
        return true;
    });
}

// Makes many hashes available to a statement as a table: it writes them to a file, then in each
// attempt creates the temporary table, loads the file into it and hands connection and table name
// to the callback. The callback's result becomes the result of the attempt. As it may run more
// than once, it has to reset its own output first.
bool DataAccess::getModulesByHashCore(
    const std::vector<UniqueModuleIdentifier>& ids,
    const std::function<bool(dbc::Connection*, std::string_view)>& callback) {
    // With nothing to look for, the call succeeds without writing a file, using a connection or
    // running the callback.
    if (ids.empty()) {
        return true;
    }
    // Written once, before any database work: every attempt loads the same file.
    SqlBulkLoader loader(statementsHandler, configurationManager);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const UniqueModuleIdentifier& id : ids) {
            // The braces fix the order of the fields, SHA-1 before SHA-256, as in
            // kModulesToFindColumns. A missing hash still writes a NULL, since leaving it out
            // would move the next field into its column.
            for (const auto& [bytes, size] : {id.sha1Bytes(), id.sha256Bytes()}) {
                if (bytes != nullptr) {
                    serializer->writeBytes(bytes, size);
                } else {
                    serializer->writeNull(kBinaryColumnTypeCode);
                }
            }
            serializer->endRow();
        }
        return true;
    });
    return retrySqlCall([&](dbc::Connection* connection) {
        // The table is made on the connection of this attempt and its object lives until the
        // callback has returned, so the callback must read all its rows before returning and must
        // not keep the name.
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            log(), kModulesToFindColumns, statementsHandler, connection, kModulesToFindTable, true);
        // The row count is ids.size() because the writer ends one row for every identifier,
        // repeated ones included.
        loader.loadIntoTable(connection, table->name(), 1, ids.size(), "");
        // The table's own name: the dialect's temporary form is what the statements read.
        return callback(connection, table->name());
    });
}

bool DataAccess::getModuleMetadata(const UniqueModuleIdentifier& id, da::ModuleMetadata* row) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The text of the hash lookup is placed inside the cached-data statement as the part that
        // selects the modules. Its parameters are therefore the ones bound below, starting at 0.
        const std::string byHash =
            statementsHandler->getStatement(ESqlStatement::GET_MODULE_BY_HASH).text;
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_MODULE_CACHED_DATA, byHash));
        std::uint32_t index = 0;
        setModuleIdentifierParameters(statement, id, index);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // The row is read into a local record first, so the caller's metadata changes only after a
        // whole row has been read. The parts outside the metadata, such as safe and blocked, are
        // dropped.
        da::ModuleCachedData data;
        da::readModuleCachedData(rows.get(), &data, false, false);
        *row = std::move(data.metadata);
        return true;
    });
}

bool DataAccess::getModuleCachedData(std::vector<da::ModuleCachedData>* out,
                                     const std::vector<UniqueModuleIdentifier>& ids) {
    return getModulesByHashCore(ids, [&](dbc::Connection* connection, std::string_view table) {
        // Two steps of formatting: the table name goes into the statement that selects modules by
        // hash, and the resulting text goes into the cached-data statement. The hashes are in the
        // table, so no parameter is bound.
        const SqlStatement inner =
            formatStatement(statementsHandler, ESqlStatement::GET_MODULES_BY_HASHES, table);
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_MODULE_CACHED_DATA, inner.text));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Cleared inside the attempt, so that a repeated one does not add its rows to those of a
        // failed one. The results come in the order of the rows, which nothing here ties to the
        // order of ids; match them by hash, not by index.
        out->clear();
        while (!resultSetAtEnd(rows)) {
            da::readModuleCachedData(rows.get(), &out->emplace_back(), false, false);
        }
        return true;
    });
}

bool DataAccess::getModuleCachedDataWithStatistics(
    std::vector<da::ModuleCachedData>* out, const std::vector<da::ModuleAndDevices>& modules) {
    constexpr std::string_view kClientsGroup = "clients_group";
    SqlConditionSet conditions;
    for (const da::ModuleAndDevices& module : modules) {
        // No devices means the whole of group 1; otherwise the condition names exactly the listed
        // devices. The table alias has to be the one the statement uses, as this text is put into
        // it.
        const std::string devices =
            module.devices.empty()
                ? fmt::format("{}.groupId=1", kClientsGroup)
                : fmt::format("{}.uuid IN ({})", kClientsGroup, joinSqlHexLiterals(module.devices));
        const Sha1Hash& sha1 = module.moduleHash.sha1();
        const Sha256Hash& sha256 = module.moduleHash.sha256();
        // SHA-1 is preferred, and SHA-256 is used only if SHA-1 is missing or all zero. A module
        // with neither gets no condition and so is not asked for. A SHA-1 that begins with the
        // byte 01 and has no devices gives "sha1=0x01... AND clients_group.groupId=1", with 40 hex
        // digits for the 20 bytes.
        if (sha1.isValid() && !allZero(sha1.buffer().data(), 20)) {
            conditions.add(fmt::format(
                "sha1=0x{} AND {}", utils::toHex(sha1.buffer().data(), 20, false, '\0'), devices));
        } else if (sha256.isValid() && !allZero(sha256.buffer().data(), 32)) {
            conditions.add(fmt::format("sha256=0x{} AND {}",
                                       utils::toHex(sha256.buffer().data(), 32, false, '\0'),
                                       devices));
        }
    }
    // When no module had a usable hash there is nothing to select by, so the call ends here,
    // before a statement is formatted with an empty condition.
    if (conditions.empty()) {
        return true;
    }
    // Built once, outside the retried call, since the conditions depend only on the arguments and
    // are the same for every attempt.
    const std::string joined = conditions.toSql();
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_MODULE_CACHED_DATA_WITH_STATISTICS, joined));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        out->clear();
        while (!resultSetAtEnd(rows)) {
            // This statement's rows carry the context time in column 31 and the names in column
            // 32, but no context text.
            da::readModuleCachedData(rows.get(), &out->emplace_back(), true, false);
        }
        return true;
    });
}

bool DataAccess::getTopModulesStatistics(std::uint32_t count, da::ModuleStatisticsList* modules) {
    // A failed attempt's rows are cut back before the next one appends them again.
    const da::SqlSizeGuard guard(modules);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_TOP_MODULES_STATISTICS_FOR_ALL_CLIENTS));
            statement->setUInt(0, count);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // Rows are appended to what the caller already has, so room is made for the old
            // entries and at most count new ones.
            modules->reserve(modules->size() + count);
            while (!resultSetAtEnd(rows)) {
                telemetry::StatisticsInfo statistics;
                for (std::size_t i = 0; i < kTopModuleStatisticsCounters.size(); ++i) {
                    // Columns 0 and 1 are the hashes, so counter i is in column i + 2: column 2
                    // fills counts[20], column 3 counts[21], and the last, column 11, counts[0]. A
                    // column added to the statement needs its counter index at the same place in
                    // the table.
                    statistics.counts[kTopModuleStatisticsCounters[i]] =
                        rows->getUInt64(static_cast<int>(i) + 2);
                }
                modules->emplace_back(getModuleIdentifierColumns(rows, 0, 1), statistics);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getModuleOrigins(std::int64_t moduleId, const std::shared_ptr<INode>& group,
                                  da::ModuleOrigins* origins) {
    // All four lists are appended to, and a failure in a later query leaves rows from the earlier
    // ones behind. The guard therefore covers the four together, and a retry starts again from the
    // sizes they had on entry.
    const da::SqlSizeGuard guard(&origins->originUrls, &origins->originEmails,
                                 &origins->originExecutables, &origins->droppedExecutables);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Built once per attempt and shared by the four queries below, which all limit their
            // rows through it. It has to stay alive until the last of them has been read.
            const std::unique_ptr<TemporaryTable> groups =
                createGroupIdsTemporaryTable(log(), connection, statementsHandler, group, true);
            // The four statements have the same form: the name of the group table is formatted in
            // and the module id is parameter 0. Only the reader of a row differs, and it is called
            // once for each row.
            const auto query = [&](ESqlStatement id, const auto& readRow) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(
                        formatStatement(statementsHandler, id, groups->name()));
                statement->setInt64(0, moduleId);
                const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
                while (!resultSetAtEnd(rows)) {
                    readRow(rows.get());
                }
            };
            query(ESqlStatement::GET_MODULE_ORIGIN_URLS_FOR_CLIENTS,
                  [&](Row rows) { origins->originUrls.push_back(rows->getString(0)); });
            query(ESqlStatement::GET_MODULE_ORIGIN_EMAILS_FOR_CLIENTS, [&](Row rows) {
                origins->originEmails.push_back({rows->getString(0), rows->getString(1),
                                                 rows->getString(2), rows->getDateTime(3)});
            });
            query(ESqlStatement::GET_MODULE_ORIGIN_EXECUTABLES_FOR_CLIENTS, [&](Row rows) {
                origins->originExecutables.push_back(originExecutableRow(rows));
            });
            // The dropped executables have the same five columns as the origin executables above,
            // so one row reader serves both; a change to the columns of one statement has to be
            // made in the other.
            query(ESqlStatement::GET_MODULE_DROPPED_EXECUTABLES_FOR_CLIENTS, [&](Row rows) {
                origins->droppedExecutables.push_back(originExecutableRow(rows));
            });
            return true;
        },
        guard.onRetry());
}

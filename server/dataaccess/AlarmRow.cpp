// The column table of the full alarm read and the steps that its plain rows cannot say.

#include "server/dataaccess/AlarmRow.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/uuid/nil_generator.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "server/records/AlarmRecords.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace da {
namespace alarm_columns {
namespace {

// The getters of the table's rows: the dbc getter and the conversion that the column needs.
struct Uuid {
    static boost::uuids::uuid get(dbc::ResultSet* rows, int column) {
        return getUuidColumn(rows, column);
    }
};
struct Int {
    static std::int32_t get(dbc::ResultSet* rows, int column) { return rows->getInt(column); }
};
// An int32 column kept bit for bit in an unsigned field.
struct IntBits {
    static std::uint32_t get(dbc::ResultSet* rows, int column) {
        return static_cast<std::uint32_t>(rows->getInt(column));
    }
};
struct Low16 {
    static std::uint16_t get(dbc::ResultSet* rows, int column) {
        return static_cast<std::uint16_t>(rows->getInt(column) & 0xFFFF);
    }
};
struct UInt32 {
    static std::uint32_t get(dbc::ResultSet* rows, int column) { return rows->getUInt(column); }
};
struct UInt64Low32 {
    static std::uint32_t get(dbc::ResultSet* rows, int column) {
        return static_cast<std::uint32_t>(rows->getUInt64(column) & 0xFFFFFFFFULL);
    }
};
struct Int64 {
    static std::int64_t get(dbc::ResultSet* rows, int column) { return rows->getInt64(column); }
};
struct Bool {
    static bool get(dbc::ResultSet* rows, int column) { return rows->getBoolean(column); }
};
// An int32 column that is true when not 0.
struct NonZero {
    static bool get(dbc::ResultSet* rows, int column) { return rows->getInt(column) != 0; }
};
struct String {
    static std::string get(dbc::ResultSet* rows, int column) { return rows->getString(column); }
};
struct DateTime {
    static std::tm get(dbc::ResultSet* rows, int column) { return rows->getDateTime(column); }
};

template <typename T>
struct OptionalValue {
    using type = void;
};
template <typename T>
struct OptionalValue<std::optional<T>> {
    using type = T;
};

template <typename Getter, bool Nullable, typename Field>
void assignColumn(dbc::ResultSet* rows, int column, Field& field) {
    if constexpr (Nullable) {
        using Value = typename OptionalValue<Field>::type;
        static_assert(!std::is_void_v<Value>, "a nullable column fills an optional field");
        if (rows->isNull(column)) {
            field.reset();
        } else {
            field = static_cast<Value>(Getter::get(rows, column));
        }
    } else {
        field = static_cast<Field>(Getter::get(rows, column));
    }
}

// The identifier from a SHA-1 column and the SHA-256 column after it, unless the fake-hash flag
// says the stored hashes identify no file: then the record keeps what it held.
void moduleHashColumns(dbc::ResultSet* rows, int flagColumn, int sha1Column,
                       UniqueModuleIdentifier& hash) {
    if (!rows->getBoolean(flagColumn)) {
        hash = getModuleIdentifierColumns(rows, sha1Column, sha1Column + 1);
    }
}

std::string textOrEmpty(const boost::optional<std::string>& text) {
    return text ? *text : std::string();
}

void readAlarmSeverity(dbc::ResultSet* rows, int column, Alarm& alarm) {
    static_cast<SeverityPair&>(alarm) = makeSeverity(rows->getInt(column));
}

void readModuleStatus(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.moduleStatus = rows->getInt(column);
    alarm.isInspected = false;
}

void readProcessIds(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.processId = rows->getInt64(column);
    alarm.processUuid = boost::uuids::nil_uuid();
}

void readProcessPath(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.processPath = knownPathColumns(rows, column);
}
void readChildPath(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.childPath = knownPathColumns(rows, column);
}
void readParentProcessPath(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.parentProcessPath = knownPathColumns(rows, column);
}

void readComputerOsFamily(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.computerOsFamily =
        rows->isNull(column) ? -1 : static_cast<machine_data::OsFamily>(rows->getUInt(column));
}

void readComputerStatus(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.computerStatusScore = rows->getInt(column);
    alarm.computerStatus = severityFromScore(alarm.computerStatusScore);
}

// Column 49 stands between the module's flag and its hashes.
void readModuleHash(dbc::ResultSet* rows, int column, Alarm& alarm) {
    moduleHashColumns(rows, column, column + 2, alarm.moduleHash);
}
void readChildModuleHash(dbc::ResultSet* rows, int column, Alarm& alarm) {
    moduleHashColumns(rows, column, column + 1, alarm.childModuleHash);
}

void readChildIds(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.childId = rows->getInt64(column);
    alarm.childUuid = boost::uuids::nil_uuid();
}

// A Mach-O module's signer is the first signing-certificate name that holds its signature key,
// without the certificate kind's prefix; without a key the first name, and with a key that no
// name holds the key itself.
std::string machoSigner(const boost::optional<std::string>& key,
                        const std::array<boost::optional<std::string>, 5>& names) {
    const std::string wanted = textOrEmpty(key);
    if (wanted.empty()) {
        return textOrEmpty(names[0]);
    }
    for (const auto& name : names) {
        std::string candidate = textOrEmpty(name);
        if (candidate.find(wanted) == std::string::npos) {
            continue;
        }
        static constexpr std::string_view kPrefix = "Developer ID Application:";
        for (auto at = candidate.find(kPrefix); at != std::string::npos;
             at = candidate.find(kPrefix, at)) {
            candidate.erase(at, kPrefix.size());
        }
        return candidate;
    }
    return wanted;
}

// Column 77 is the module's flag word, 78 to 84 its version texts (a Mach-O module's
// description, signature key and five signer names; a PE module's description second).
void readModuleKind(dbc::ResultSet* rows, int column, Alarm& alarm) {
    const std::optional<std::uint32_t> flags = static_cast<std::uint32_t>(rows->getInt(column));
    alarm.isModulePe = ModuleFileFlags::isPe(flags).value_or(false);
    alarm.isModuleMacho = ModuleFileFlags::isMacho(flags).value_or(false);
    alarm.isModuleElf = ModuleFileFlags::isElf(flags).value_or(false);
    std::array<boost::optional<std::string>, 7> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = getOptionalStringColumn(rows, column + 1 + static_cast<int>(i));
    }
    const auto present = [](const boost::optional<std::string>& text) {
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    if (alarm.isModuleMacho) {
        alarm.moduleSigner =
            machoSigner(texts[1], {texts[2], texts[3], texts[4], texts[5], texts[6]});
        alarm.fileDescription = present(texts[0]);
    } else if (alarm.isModulePe) {
        alarm.fileDescription = present(texts[1]);
    }
}

// Source and destination addresses are 6-byte; the ARP address says its own form in column 103,
// and without it the record keeps what it held.
void readMacAddresses(dbc::ResultSet* rows, int column, Alarm& alarm) {
    if (!rows->isNull(column)) {
        alarm.srcMac = machine_data::formatMacAddress({rows->getUInt64(column), false});
    }
    if (!rows->isNull(column + 1)) {
        alarm.dstMac = machine_data::formatMacAddress({rows->getUInt64(column + 1), false});
    }
    if (!rows->isNull(column + 2) && !rows->isNull(column + 3)) {
        alarm.arpMac = machine_data::formatMacAddress(
            {rows->getUInt64(column + 2), rows->getInt(column + 3) != 0});
    }
}

void readTags(dbc::ResultSet* rows, int column, Alarm& alarm) {
    alarm.tags = loadLocalizedNames(rows->getString(column));
}

constexpr AlarmColumn kAlarmColumns[] = {
#define NORVS_ALARM_COLUMN(index, getter, nullable, member)          \
    {index, [](dbc::ResultSet* rows, int column, Alarm& alarm) {     \
         assignColumn<getter, nullable>(rows, column, alarm.member); \
     }},
#define NORVS_ALARM_COLUMN_STEP(index, step) {index, &step},
#include "server/dataaccess/AlarmColumns.def"
};

}  // namespace
}  // namespace alarm_columns

std::span<const AlarmColumn> alarmColumns() {
    return alarm_columns::kAlarmColumns;
}

std::string knownPathColumns(dbc::ResultSet* rows, int column) {
    const auto knownPathId = static_cast<std::uint32_t>(rows->getInt(column));
    return utils::wideToUtf8(
        Path(knownPathId, utils::utf8ToWide(rows->getString(column + 1))).toString(true));
}

namespace {
template <typename Bytes>
std::string hashHexOrZeros(const boost::optional<Bytes>& bytes) {
    const Bytes value = bytes ? *bytes : Bytes{};
    return utils::toHex(value.data(), value.size(), true, '\0');
}
}  // namespace

std::string sha1HexColumn(dbc::ResultSet* rows, int column) {
    return hashHexOrZeros(getSha1Column(rows, column));
}

std::string sha256HexColumn(dbc::ResultSet* rows, int column) {
    return hashHexOrZeros(getSha256Column(rows, column));
}

void readAlarmColumns(dbc::ResultSet* rows, Alarm& alarm, int first, int last) {
    for (const AlarmColumn& entry : alarm_columns::kAlarmColumns) {
        if (entry.column >= first && entry.column <= last) {
            entry.read(rows, entry.column, alarm);
        }
    }
}

}  // namespace da

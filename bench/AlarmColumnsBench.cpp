// The full alarm read's column table (server/dataaccess/AlarmColumns.def) over 100,000 rows,
// beside a hand-written reader that makes the same getter calls and conversions in one
// function. The rows are one fixture row of the recording connection's in-memory result set
// (support/TableResultSet.h), read again for each of the 100,000; its getters parse the text
// cells, as a database client's getters convert its row buffers, so both readers pay the same
// per-column cost and the difference is the table's: an indirect call and a loop test per entry.
// - ColumnTable: da::readAlarmColumns over columns 0 to 123 (items: rows).
// - HandWritten: the same columns read field by field (items: rows).
//
// Measured in the bench preset (-O2, no sanitizers) on the shared 15-core machine at load
// average 7-10, medians of 3 interleaved repetitions (--benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true): ColumnTable 1,049 ms, HandWritten 1,045 ms per
// 100,000 rows (a first, uninterleaved run: 1,060 against 1,069). The getters' parsing of the
// cells is the cost; the table adds nothing measurable.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/uuid/nil_generator.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "server/dataaccess/AlarmRow.h"
#include "server/records/AlarmRecords.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"
#include "support/TableResultSet.h"

namespace {

// Measures two ways of turning one alarm row into a record. A prepared row of 124 text cells sits
// in an in-memory result set with its cursor already on the row, and both timed functions read it
// repeatedly through the same getters. One goes through the column table, the other through a long
// function that names each column by its number. The hand-written case first fills one record each
// way and stops unless they are equal, so a changed column mapping has to be made in both readers
// and, where a branch depends on it, in the prepared row.
constexpr int kAlarmColumnsBenchRows = 100000;

// One row of the full alarm statement: numbers, times, 16-byte uuids, 20- and 32-byte hashes,
// a Mach-O module with signer names and a tag list.
test_support::TableResultSet fixtureRows() {
    // Every cell starts as "1", so no column is null and each null check below takes its value
    // branch.
    std::vector<std::optional<std::string>> row(124, std::string("1"));
    // A later call overwrites an earlier one for the same column: 79 first gets the signer text
    // with its neighbours and then "ABC", so the order of those two calls matters.
    const auto set = [&](std::initializer_list<int> columns, const std::string& value) {
        for (const int column : columns) {
            row[static_cast<std::size_t>(column)] = value;
        }
    };
    set({0, 10, 35}, std::string(16, '\x11'));
    set({11, 15, 24, 27, 29, 31, 33, 36,  37,  41,  43,  47, 52,
         55, 62, 64, 66, 67, 88, 98, 104, 116, 119, 120, 121},
        "some text of the alarm");
    set({12, 13, 17, 18, 38, 39}, "2024-03-05 10:20:30");
    set({50, 90}, std::string(20, '\xAA'));
    set({51, 91}, std::string(32, '\xBB'));
    set({5, 44}, "55");
    set({48, 89}, "0");
    set({77}, "512");
    set({78, 79, 80, 81, 82, 83, 84}, "Developer ID Application: Example (ABC)");
    set({79}, "ABC");
    set({100, 101, 102}, "112394521950");
    set({118}, R"([{"name":"t1","localizedName":"T one"},{"name":"t2"}])");
    set({25, 42, 72, 109, 117, 122, 123}, "7");
    std::vector<std::string> names;
    for (int i = 0; i < 124; ++i) {
        names.push_back("c" + std::to_string(i));
    }
    test_support::TableResultSet rows(std::move(names), {row});
    // Neither reader moves the cursor, so it is put on the only row here, and each pass reads that
    // row again.
    rows.next();
    return rows;
}

// Calls the reader only when the cell is not null. T can't be deduced from the arguments, so
// callers name it.
template <typename T, typename Read>
std::optional<T> nullable(dbc::ResultSet* rows, int column, Read read) {
    return rows->isNull(column) ? std::nullopt : std::optional<T>(read(column));
}

// Takes two adjacent columns, an integer and then the text after it: pathOf(r, 26) uses 26 and 27.
// The text is widened for Path and the result is converted back to UTF-8.
std::string pathOf(dbc::ResultSet* rows, int column) {
    return utils::wideToUtf8(Path(static_cast<std::uint32_t>(rows->getInt(column)),
                                  utils::utf8ToWide(rows->getString(column + 1)))
                                 .toString(true));
}

std::optional<std::string> optionalText(dbc::ResultSet* rows, int column) {
    const auto text = getOptionalStringColumn(rows, column);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Writes into a record that the benchmark reuses. Fields set under a condition, such as the hashes
// and MAC addresses, keep their previous value when the condition fails; with a single fixture row
// each pass takes the same branches.
void readByHand(dbc::ResultSet* r, da::Alarm& a) {
    const auto i32 = [r](int c) { return r->getInt(c); };
    const auto u32 = [r](int c) { return r->getUInt(c); };
    const auto dt = [r](int c) { return r->getDateTime(c); };
    a.uuid = getUuidColumn(r, 0);
    a.id = r->getInt(1);
    a.type = r->getInt(2);
    a.userType = r->getInt(3);
    a.priority = r->getInt(4);
    // The cast assigns only the SeverityPair base of the record and leaves the other alarm fields
    // alone.
    static_cast<da::SeverityPair&>(a) = da::makeSeverity(r->getInt(5));
    a.resolved = r->getBoolean(6);
    a.resolutionType = r->getInt(7);
    a.ruleId = r->getInt(8);
    a.column9 = r->getInt(9);
    a.ruleUuid = getUuidColumn(r, 10);
    a.ruleName = r->getString(11);
    a.creationTime = r->getDateTime(12);
    a.triggerTime = r->getDateTime(13);
    a.moduleId = r->getInt64(14);
    a.moduleName = r->getString(15);
    a.moduleSeenOn = r->getInt(16);
    a.moduleFirstSeenLocally = nullable<std::tm>(r, 17, dt);
    a.moduleLastExecutedLocally = nullable<std::tm>(r, 18, dt);
    a.moduleStatus = r->getInt(19);
    // No column supplies this field or the two nil uuids below; they are constants in the record.
    a.isInspected = false;
    a.processId = r->getInt64(20);
    a.processUuid = boost::uuids::nil_uuid();
    a.processModuleId = r->getInt64(21);
    a.systemProcessId = r->getInt(22);
    a.childSystemProcessId = r->getInt(23);
    a.processName = r->getString(24);
    a.processIntegrityLevel = nullable<std::uint32_t>(r, 25, u32);
    a.processPath = pathOf(r, 26);
    a.childPath = pathOf(r, 28);
    a.parentProcessPath = pathOf(r, 30);
    a.userInfo.userId = r->getInt(32);
    a.childUser = r->getString(33);
    a.computerId = r->getInt(34);
    a.computerUuid = getUuidColumn(r, 35);
    a.computerName = r->getString(36);
    a.computerParentGroupName = r->getString(37);
    a.computerLastConnected = r->getDateTime(38);
    a.computerLastEvent = r->getDateTime(39);
    a.supportsNetworkIsolation = r->getBoolean(40);
    a.computerAgentVersion = r->getString(41);
    // Null becomes -1 here rather than an empty optional; the fixture's "7" becomes 7.
    a.computerOsFamily = r->isNull(42) ? -1 : static_cast<std::int32_t>(r->getUInt(42));
    a.computerOs = r->getString(43);
    a.computerStatusScore = r->getInt(44);
    // Derived from the score just read, so it has to follow that assignment.
    a.computerStatus = severityFromScore(a.computerStatusScore);
    a.isComputerIsolated = r->getBoolean(45);
    a.threatType = r->getInt(46);
    a.threatName = r->getString(47);
    // A true value in column 48 skips the hash columns. The fixture holds "0" there, so both
    // hashes are read; column 89 does the same for the child module.
    if (!r->getBoolean(48)) {
        a.moduleHash = getModuleIdentifierColumns(r, 50, 51);
    }
    a.isModuleInPerformanceExcludedDirectory = r->getBoolean(49);
    a.threatUri = r->getString(52);
    a.parentProcessId = r->getInt64(53);
    a.childId = r->getInt64(54);
    a.childUuid = boost::uuids::nil_uuid();
    a.childName = r->getString(55);
    a.blocked = r->getBoolean(56);
    a.trigger = r->getInt(57);
    a.handled = r->getInt(58);
    a.actionDeferred = r->getBoolean(59);
    // Keeps the low 16 bits, as for the ports below: 65979 would become 443, and -1 would become
    // 65535.
    a.ipProtocolNumber = static_cast<std::uint16_t>(r->getInt(60) & 0xFFFF);
    a.firewallFlags = static_cast<std::uint32_t>(r->getInt(61));
    a.srcIp = r->getString(62);
    a.srcPort = static_cast<std::uint16_t>(r->getInt(63) & 0xFFFF);
    a.dstIp = r->getString(64);
    a.dstPort = static_cast<std::uint16_t>(r->getInt(65) & 0xFFFF);
    a.blockedUrl = r->getString(66);
    a.referer = r->getString(67);
    a.ruleStatus = r->getInt(68);
    a.moduleNbReputation = nullable<std::int32_t>(r, 69, i32);
    a.moduleNbPopularity = nullable<std::int32_t>(r, 70, i32);
    a.moduleNbAge = r->getInt(71);
    a.omrinScore = nullable<std::uint32_t>(r, 72, u32);
    a.category = optionalText(r, 73);
    a.event.id = r->getInt64(74);
    a.moduleSigner = optionalText(r, 75);
    a.moduleSignatureType = nullable<std::int32_t>(r, 76, i32);
    // One read of column 77 answers all three file type questions. An undecided answer counts as
    // false.
    const std::optional<std::uint32_t> flags = static_cast<std::uint32_t>(r->getInt(77));
    a.isModulePe = ModuleFileFlags::isPe(flags).value_or(false);
    a.isModuleMacho = ModuleFileFlags::isMacho(flags).value_or(false);
    a.isModuleElf = ModuleFileFlags::isElf(flags).value_or(false);
    std::array<std::optional<std::string>, 7> texts;
    for (int i = 0; i < 7; ++i) {
        // Index i stands for column 78 + i, so texts[1] is column 79 and texts[2] to texts[6] are
        // columns 80 to 84.
        texts[static_cast<std::size_t>(i)] = optionalText(r, 78 + i);
    }
    if (a.isModuleMacho) {
        const std::string key = texts[1].value_or(std::string());
        // The key is the fallback when no name contains it. With an empty key the first name,
        // column 80, is used, or an empty string if that is null.
        std::string signer = key.empty() ? texts[2].value_or(std::string()) : key;
        if (!key.empty()) {
            for (int i = 2; i < 7; ++i) {
                std::string name = texts[static_cast<std::size_t>(i)].value_or(std::string());
                // The first name containing the key wins. In the fixture, key "ABC" matches column
                // 80 at once, and removing the prefix from "Developer ID Application: Example
                // (ABC)" leaves " Example (ABC)", leading space included.
                if (name.find(key) != std::string::npos) {
                    static constexpr std::string_view kPrefix = "Developer ID Application:";
                    // The search resumes at the erased position, so a second prefix directly
                    // behind the first is removed too. Each round shortens the name, which ends
                    // the loop.
                    for (auto at = name.find(kPrefix); at != std::string::npos;
                         at = name.find(kPrefix, at)) {
                        name.erase(at, kPrefix.size());
                    }
                    signer = name;
                    break;
                }
            }
        }
        // Replaces the signer read from column 75 above, so this must come after it. Modules that
        // are not Mach-O keep the column 75 value.
        a.moduleSigner = signer;
        a.fileDescription = texts[0];
    } else if (a.isModulePe) {
        // The same column 79 that serves as the key for Mach-O is the description for PE; Mach-O
        // takes its description from column 78.
        a.fileDescription = texts[1];
    }
    a.historicalCloudHvReputation = nullable<std::int32_t>(r, 85, i32);
    a.historicalCloudHvPopularity = nullable<std::int32_t>(r, 86, i32);
    a.childModuleId = r->getInt64(87);
    a.childModuleName = r->getString(88);
    if (!r->getBoolean(89)) {
        a.childModuleHash = getModuleIdentifierColumns(r, 90, 91);
    }
    a.childModuleProcessSignerName = optionalText(r, 92);
    a.childModuleProcessSignType = nullable<std::int32_t>(r, 93, i32);
    a.childModuleFileDescription = optionalText(r, 94);
    a.childModuleCloudHvReputation = nullable<std::int32_t>(r, 95, i32);
    a.childModuleCloudHvPopularity = nullable<std::int32_t>(r, 96, i32);
    a.taskId = r->getInt(97);
    a.taskName = r->getString(98);
    a.resolveTaskId = r->getInt(99);
    if (!r->isNull(100)) {
        a.srcMac = machine_data::formatMacAddress({r->getUInt64(100), false});
    }
    if (!r->isNull(101)) {
        a.dstMac = machine_data::formatMacAddress({r->getUInt64(101), false});
    }
    // This address needs both cells: a null in either leaves the field as it was. Column 103
    // supplies the flag that is fixed to false for the other two, and the fixture's "1" makes it
    // true.
    if (!r->isNull(102) && !r->isNull(103)) {
        a.arpMac = machine_data::formatMacAddress({r->getUInt64(102), r->getInt(103) != 0});
    }
    a.alarmDescription = r->getString(104);
    a.isPrimary = r->getBoolean(105);
    a.primaryId = r->getInt(106);
    a.occurrenceCount = static_cast<std::uint32_t>(r->getInt(107));
    a.resolvedOccurrences = static_cast<std::uint32_t>(r->getInt(108));
    // Reads 64 bits and keeps the lower 32, so 4294967303 would give 7.
    a.scannerId = nullable<std::uint32_t>(
        r, 109, [r](int c) { return static_cast<std::uint32_t>(r->getUInt64(c) & 0xFFFFFFFFULL); });
    a.isGlobal = r->getBoolean(110);
    a.isSilent = r->getBoolean(111);
    // Keeps three states apart: null stays empty, zero is false and any other number is true.
    a.blockedHash = nullable<bool>(r, 112, [r](int c) { return r->getInt(c) != 0; });
    a.executedRuleActions = static_cast<std::uint32_t>(r->getInt(113));
    a.signatureTypeOnAlarm = nullable<std::int32_t>(r, 114, i32);
    a.signerNameOnAlarm = optionalText(r, 115);
    a.changedBy = r->getString(116);
    a.alarmHistory = optionalText(r, 117);
    // The JSON list is parsed on every pass, so its cost is part of the time per row.
    a.tags = da::loadLocalizedNames(r->getString(118));
    a.processCommandLine = r->getString(119);
    a.childCommandLine = r->getString(120);
    a.threatTypeStr = r->getString(121);
    a.riskScoreIncreaseForProcess = nullable<std::uint32_t>(r, 122, u32);
    a.riskScoreIncreaseForParentProcess = nullable<std::uint32_t>(r, 123, u32);
}

// The row and the record are built before the timed loop, so only the reading is measured.
void BM_AlarmColumnsTable(benchmark::State& state) {
    test_support::TableResultSet rows = fixtureRows();
    da::Alarm alarm;
    for (auto _ : state) {
        for (int i = 0; i < kAlarmColumnsBenchRows; ++i) {
            da::readAlarmColumns(&rows, alarm, 0, 123);
        }
        // Makes the compiler treat the result as used, so it can't discard the reads as dead work.
        benchmark::DoNotOptimize(alarm.id);
    }
    state.SetItemsProcessed(state.iterations() * kAlarmColumnsBenchRows);
}
BENCHMARK(BM_AlarmColumnsTable)->Name("AlarmColumns/ColumnTable")->Unit(benchmark::kMillisecond);

void BM_AlarmColumnsByHand(benchmark::State& state) {
    test_support::TableResultSet rows = fixtureRows();
    da::Alarm alarm;
    // Both readers must make the same record, or the comparison says nothing.
    da::Alarm viaTable;
    da::readAlarmColumns(&rows, viaTable, 0, 123);
    readByHand(&rows, alarm);
    // Compares whole records before timing starts. SkipWithError only marks the run as failed, so
    // the return is needed to leave the function.
    if (!(alarm == viaTable)) {
        state.SkipWithError("the hand-written reader differs from the column table");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kAlarmColumnsBenchRows; ++i) {
            readByHand(&rows, alarm);
        }
        benchmark::DoNotOptimize(alarm.id);
    }
    state.SetItemsProcessed(state.iterations() * kAlarmColumnsBenchRows);
}
BENCHMARK(BM_AlarmColumnsByHand)->Name("AlarmColumns/HandWritten")->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once
// The reader of one row of the full alarm statement (124 columns) into a da::Alarm, made from
// the column table AlarmColumns.def: one entry per column or group of columns, in column order,
// each a plain column read into its field or a step that converts (paths, severities, hashes,
// hardware addresses, the module's kind and signer, the tag list). It runs on the caller's
// result set, adds no error handling (SQL errors and the tag parser's JsonParserError pass
// through) and writes only the fields of the columns it reads.

#include <span>
#include <string>

namespace dbc {
class ResultSet;
}

namespace da {

struct Alarm;

struct AlarmColumn {
    int column;
    void (*read)(dbc::ResultSet* rows, int column, Alarm& alarm);
};

// The table, sorted by column.
std::span<const AlarmColumn> alarmColumns();

// The current row's columns `first` to `last` (both included) into `alarm`, in column order.
void readAlarmColumns(dbc::ResultSet* rows, Alarm& alarm, int first, int last);

// Column texts that the alarm reads share. The full text of the known-path id in `column` and
// the path remainder after it, as UTF-8.
std::string knownPathColumns(dbc::ResultSet* rows, int column);
// The lower-case hexadecimal of a SHA-1 or SHA-256 column; the zero hash's digits (40 or 64)
// when it holds no hash of that length, NULL included.
std::string sha1HexColumn(dbc::ResultSet* rows, int column);
std::string sha256HexColumn(dbc::ResultSet* rows, int column);

}  // namespace da

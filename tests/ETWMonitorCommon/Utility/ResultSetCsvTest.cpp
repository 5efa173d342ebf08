/*
 * Checks the CSV writer in two ways: against the exact bytes expected in the file, and by reading
 * the file back with Python's csv module, so that an independent reader judges the quoting.
 */
#include "ETWMonitorCommon/Utility/ResultSetCsv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "support/PythonOracle.h"
#include "support/TableResultSet.h"

namespace {

using test_support::TableResultSet;

// What Python's csv module reads back, one row per line, the fields joined by "|".
std::string readBack(const std::string& path) {
    // newline='' keeps Python from translating line ends inside quoted fields. unicode_escape
    // prints a line break within a value as a backslash and an n, so each record stays on one
    // output line. The path is pasted into a quoted Python literal and must hold no quote or
    // backslash.
    return test_support::runPython(
        "import csv\nwith open('" + path +
        "', newline='', encoding='utf-8') as f:\n"
        "    for row in csv.reader(f):\n"
        "        print('|'.join(v.encode('unicode_escape').decode() for v in row))\n");
}

TEST(WriteResultSetAsCsv, ValuesSurviveACsvReader) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "rows.csv").string();
    TableResultSet rows({"a", "b,c"},
                        {{"1", "2"}, {"3", "x,y"}, {"say \"hi\"", "two\nlines"}, {"", " spaced "}});
    ASSERT_TRUE(utils::writeResultSetAsCsv(path, rows));
    // Fields with a comma, a quote or a line break are quoted, and an inner quote is doubled. The
    // empty field and the one with a leading blank stay bare.
    EXPECT_EQ(test_support::readFile(path),
              "a,\"b,c\"\n1,2\n3,\"x,y\"\n\"say \"\"hi\"\"\",\"two\nlines\"\n, spaced \n");
    EXPECT_EQ(readBack(path), "a|b,c\n1|2\n3|x,y\nsay \"hi\"|two\\nlines\n| spaced \n");
}

TEST(WriteResultSetAsCsv, NoColumnsWritesOneEmptyLinePerRow) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "rows.csv").string();
    TableResultSet rows({}, {{}, {}});
    ASSERT_TRUE(utils::writeResultSetAsCsv(path, rows));
    EXPECT_EQ(test_support::readFile(path), "\n\n");
}

TEST(WriteResultSetAsCsv, ReportsFilesThatCannotBeWritten) {
    TableResultSet rows({"a"}, {{"1"}});
    EXPECT_FALSE(utils::writeResultSetAsCsv("/nonexistent-folder/rows.csv", rows));
    TableResultSet full({"a"}, {{"1"}});
    // This device opens normally and reports a full disk on writing, so the error may surface only
    // when buffered data is flushed.
    EXPECT_FALSE(utils::writeResultSetAsCsv("/dev/full", full));  // every write fails
}

}  // namespace

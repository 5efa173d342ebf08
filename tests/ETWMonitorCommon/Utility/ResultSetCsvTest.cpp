#include "ETWMonitorCommon/Utility/ResultSetCsv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "support/PythonOracle.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

class TableResultSet : public dbc::ResultSet {
public:
    TableResultSet(std::vector<std::string> columns, Rows rows)
        : columns_(std::move(columns)), rows_(std::move(rows)) {}
    std::string getString(int column) override {
        return rows_[row_ - 1][static_cast<std::size_t>(column)];
    }
    std::string getColumnName(int column) override {
        return columns_[static_cast<std::size_t>(column)];
    }
    int getColumnCount() override { return static_cast<int>(columns_.size()); }
    bool next() override { return ++row_ <= rows_.size(); }

private:
    std::vector<std::string> columns_;
    Rows rows_;
    std::size_t row_ = 0;
};

// What Python's csv module reads back, one row per line, the fields joined by "|".
std::string readBack(const std::string& path) {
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
    EXPECT_FALSE(utils::writeResultSetAsCsv("/dev/full", full));  // every write fails
}

}  // namespace

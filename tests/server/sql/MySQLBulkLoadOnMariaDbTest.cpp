// The MySQL bulk data file loaded by the BULK_INSERT statement into a real MariaDB: the rows
// read back byte for byte by the mariadb client (HEX), the file beside the server's own
// SELECT ... INTO OUTFILE of the same rows, and the session's LOCAL rule.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/sql/BulkTestSupport.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

using bulk_test::hexOf;
using bulk_test::utcTime;
using server_test::errorOf;
using server_test::runStatement;
namespace fs = std::filesystem;

// Used both to create the database and to connect to it, so the two cannot drift apart.
constexpr const char* kBulkDatabase = "norvs_bulk";

class MySQLBulkLoadOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the suite, so the tests share the server and the table. The order of the
    // columns is the order in which the tests write their fields, because the data file carries
    // values without names.
    static void SetUpTestSuite() {
        startMariaDb(fmt::format(R"(
CREATE DATABASE {0} CHARACTER SET utf8mb4;
CREATE TABLE {0}.bulk_rows (id INT PRIMARY KEY, txt VARCHAR(200) CHARACTER SET utf8mb4 NULL,
  hash VARBINARY(32) NULL, uuid BINARY(16) NULL, at DATETIME(3) NULL, day DATE NULL,
  n BIGINT NULL);
)",
                                 kBulkDatabase));
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server nothing below can be built, and the pointers stay null.
        if (!server_) {
            return;
        }
        bulkDirectory_ = (scratch_.path() / "bulk").string();
        auto options = server_->options(kBulkDatabase);
        // The connection sends local files from this directory only, and the loader's
        // configuration gets the same path. If the two differed, the session would refuse the
        // loader's own file.
        options.localInfileDirectory = bulkDirectory_;
        connection_ = std::make_unique<dbc::mariadb::MariaDbConnection>(options);
        // The table outlives each test, so rows left by an earlier one are removed before the next
        // load.
        runStatement(*connection_, "DELETE FROM bulk_rows");
        statements_ = std::make_unique<SqlStatementsHandler>(
            EDbmsType::MySql, test_support::sourcePath("server/sql"));
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory_);
        // The loader is given plain pointers to the statements and the configuration, so both must
        // exist before it.
        loader_ = std::make_unique<SqlBulkLoader>(statements_.get(), configuration_->get());
    }

    // The rows of bulk_rows as the mariadb client prints them: bytes in hex, NULL as "NULL".
    std::vector<test_support::MariaDbServer::Row> storedRows() {
        // HEX keeps the client's output free of raw tabs, line feeds and broken characters, so the
        // comparison is one of bytes.
        return server_->run(
            "SELECT id, HEX(txt), HEX(hash), HEX(uuid), at, day, n FROM bulk_rows ORDER BY id;",
            kBulkDatabase);
    }

    // Members are destroyed in reverse order: the loader goes first, while the objects it was
    // given still exist, and the directory with the files goes last.
    test_support::TempDir scratch_;
    std::string bulkDirectory_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
    std::unique_ptr<SqlStatementsHandler> statements_;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<SqlBulkLoader> loader_;
};

// Bytes that the file format escapes or must pass through untouched.
const std::string kAwkwardBytes("\x00\x09\x0A\x0D\x5C\x80\xFF\x41", 8);

TEST_F(MySQLBulkLoadOnMariaDb, LoadedRowsReadBackIdentical) {
    const std::string text = "tab\there back\\slash cr\rlf\nend";
    // Eight bytes twice give the 16 that a UUID takes.
    const std::string uuid = kAwkwardBytes + kAwkwardBytes;
    std::string hash;
    for (int i = 0; i < 32; ++i) {
        // Gives 1, 9, 17 and so on up to 249, so the 32 bytes are all different and a shifted or
        // cut value shows up.
        hash += static_cast<char>(i * 8 + 1);
    }
    const std::wstring nonBmp = L"non-BMP \U0001F600 \u00e9";
    loader_->writeDataFile([&](SqlBulkSerializer* s) {
        s->writeInteger(1, 4, false);
        s->writeText(text.data(), text.size(), false, false);
        s->writeBytes(kAwkwardBytes.data(), kAwkwardBytes.size());
        s->writeUuid(reinterpret_cast<const std::uint8_t*>(uuid.data()));
        // The last argument is in microseconds: 7000 is read back as .007.
        s->setDateTime(utcTime(2021, 6, 1, 10, 0, 0, 7000));
        s->writeDateTime(true);
        s->setDate(utcTime(2021, 6, 1, 10));
        s->writeDate(true);
        s->writeInteger(-5, 8, true);
        s->endRow();

        s->writeInteger(2, 4, false);
        // One NULL for each column after the id, with the code of its kind: 5 for the text, 6 for
        // the two binary columns, 7 for the date-time and the date, 3 for the number.
        for (const int code : {5, 6, 6, 7, 7, 3}) {
            s->writeNull(code);
        }
        s->endRow();

        s->writeInteger(3, 4, false);
        s->writeWideText(nonBmp.data(), nonBmp.size(), false, true);
        s->writeBytes(hash.data(), hash.size());
        s->writeUuid(reinterpret_cast<const std::uint8_t*>(hash.data()));
        // 999600 microseconds round to 1000 milliseconds, and the carry runs through the whole
        // date: the stored value is 2022-01-01 00:00:00.000.
        s->setDateTime(utcTime(2021, 12, 31, 23, 59, 59, 999600));
        s->writeDateTime(true);
        // The date is taken from the same moment without rounding, so it stays 2021-12-31 while
        // the date-time beside it moves into the next year.
        s->setDate(utcTime(2021, 12, 31, 23, 59, 59, 999600));
        s->writeDate(true);
        s->writeInteger(std::numeric_limits<std::int64_t>::max(), 8, true);
        s->endRow();

        // The same date-time again without a set call; a tie rounds to the even millisecond.
        s->writeInteger(4, 4, false);
        // An empty text must come back as an empty string and not as NULL, unlike the txt column
        // of row 2.
        s->writeText("", 0, false, false);
        s->writeNull(6);
        s->writeNull(6);
        // The serializer keeps the last date-time and date across endRow, so this row repeats the
        // values of row 3.
        s->writeDateTime(true);
        s->writeDate(true);
        s->writeInteger(std::numeric_limits<std::int64_t>::min(), 8, true);
        s->endRow();
        s->writeInteger(5, 4, false);
        s->writeNull(5);
        s->writeNull(6);
        s->writeNull(6);
        // 1500 microseconds are 1.5 milliseconds, a tie between 1 and 2, stored as .002.
        s->setDateTime(utcTime(2021, 1, 1, 0, 0, 0, 1500));
        s->writeDateTime(true);
        s->writeNull(7);
        s->writeNull(3);
        s->endRow();
        return true;
    });
    // Fetched now because the loader is gone by the time the path is checked.
    const std::string path = loader_->dataFilePath();
    EXPECT_TRUE(loader_->loadIntoTable(connection_.get(), "bulk_rows", 1, 5, ""));

    using Row = test_support::MariaDbServer::Row;
    // Row 3 has the first 16 bytes of the hash as its UUID, and its wide text comes back as UTF-8:
    // U+1F600 is the four bytes F0 9F 98 80.
    const std::vector<Row> expected{
        {"1", hexOf(text), hexOf(kAwkwardBytes), hexOf(uuid), "2021-06-01 10:00:00.007",
         "2021-06-01", "-5"},
        {"2", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
        {"3", hexOf("non-BMP \xF0\x9F\x98\x80 \xC3\xA9"), hexOf(hash), hexOf(hash.substr(0, 16)),
         "2022-01-01 00:00:00.000", "2021-12-31", "9223372036854775807"},
        {"4", "", "NULL", "NULL", "2022-01-01 00:00:00.000", "2021-12-31", "-9223372036854775808"},
        {"5", "NULL", "NULL", "NULL", "2021-01-01 00:00:00.002", "NULL", "NULL"},
    };
    EXPECT_EQ(storedRows(), expected);
    EXPECT_EQ(server_->run("SHOW WARNINGS;", kBulkDatabase), std::vector<Row>{});

    // Destroying the loader is what removes the data file.
    loader_.reset();
    EXPECT_FALSE(fs::exists(path)) << "the data file outlived its loader";
}

TEST_F(MySQLBulkLoadOnMariaDb, FileEqualsTheServersOwnOutfileOfTheSameRows) {
    // INTO OUTFILE escapes tab, line feed and zero bytes its own way (backslash and the raw
    // byte), so these rows hold none; backslashes, high bytes, NULL, text, numbers and the
    // millisecond form are written alike. The outfile is written as bytes (CHARACTER SET
    // binary): utf8mb4 would turn the high bytes of the binary columns into "?".
    const std::string bytes("\x5C\x80\xFF\x7F", 4);
    const std::string text = "back\\slash \xF0\x9F\x98\x80";
    loader_->writeDataFile([&](SqlBulkSerializer* s) {
        for (int id = 1; id <= 3; ++id) {
            s->writeInteger(id, 4, false);
            // The middle row puts NULL between rows with values, so the NULL marker is compared
            // with the server's own as well.
            if (id == 2) {
                s->writeNull(5);
                s->writeNull(6);
            } else {
                s->writeText(text.data(), text.size(), false, false);
                s->writeBytes(bytes.data(), bytes.size());
            }
            // Exactly 16 bytes: ten digits, two high bytes, a backslash and three letters. The
            // backslash also ends the hex escape, which would otherwise swallow the letters b, c
            // and d.
            s->writeUuid(reinterpret_cast<const std::uint8_t*>("0123456789\x80\xFF\\bcd"));
            // The three rows hold 999500, 999600 and 999700 microseconds. The first is a tie that
            // goes to the even 1000 milliseconds and the others round up to it, so all three
            // become 2000-01-01 00:00:00.000.
            s->setDateTime(utcTime(1999, 12, 31, 23, 59, 59, 999400 + id * 100));
            s->writeDateTime(true);
            s->setDate(utcTime(1999, 12, 31));
            s->writeDate(true);
            // The third value, -3000000021, no longer fits in 32 bits.
            s->writeInteger(-id * 1000000007LL, 8, true);
            s->endRow();
        }
        return true;
    });
    const std::string ours = test_support::readFile(loader_->dataFilePath());
    // The server can only write out rows that it has, so the load comes first. The comparison thus
    // covers both the format and the reading of it.
    loader_->loadIntoTable(connection_.get(), "bulk_rows", 1, 3, "");

    const fs::path outfile = scratch_.path() / "outfile.txt";
    // ORDER BY id gives the order in which the rows were written; without it the server would be
    // free to choose another. The server refuses to overwrite an existing outfile, and the scratch
    // directory of each test gives it a new path.
    server_->run(fmt::format("SELECT * FROM bulk_rows ORDER BY id INTO OUTFILE '{}' CHARACTER SET "
                             "binary FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES "
                             "TERMINATED BY '\\n';",
                             outfile.string()),
                 kBulkDatabase);
    EXPECT_EQ(hexOf(ours), hexOf(test_support::readFile(outfile)));
}

TEST_F(MySQLBulkLoadOnMariaDb, LocalInfileSendsOnlyFilesOfTheBulkDirectory) {
    // A column list, and a file of the directory: loaded.
    loader_->writeDataFile([](SqlBulkSerializer* s) {
        s->writeInteger(7, 4, false);
        s->writeInteger(70, 8, false);
        s->endRow();
        return true;
    });
    // The column list matches the two fields of the row, so the columns not named are left NULL.
    loader_->loadIntoTable(connection_.get(), "bulk_rows", 1, 1, "id,n");
    EXPECT_EQ(server_test::firstRowOf(*connection_, "SELECT id, n, txt FROM bulk_rows"),
              (std::vector<std::string>{"7", "70", "NULL"}));

    const fs::path outside = scratch_.path() / "outside.txt";
    // A complete and valid row, so a load that was let through would succeed and show up in the
    // count below.
    test_support::writeFile(outside, "8\t\\N\t\\N\t\\N\t\\N\t\\N\t80\n");
    const fs::path link = fs::path(bulkDirectory_) / "link";
    // The link itself lies in the permitted directory but its target does not. It has to be judged
    // by where it leads, like the path with ".." in the list below.
    fs::create_symlink(outside, link);
    const auto loadOf = [](const fs::path& path) {
        return fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE bulk_rows", path.string());
    };
    for (const fs::path& refused : {outside, link, fs::path(bulkDirectory_) / ".." / "outside.txt",
                                    fs::path("/etc/passwd")}) {
        SCOPED_TRACE(refused.string());
        const auto error = errorOf([&] { runStatement(*connection_, loadOf(refused)); });
        // Checks the wording too, so that some other SQL error, such as a missing file, does not
        // pass for a refusal.
        EXPECT_NE(std::string(error.what()).find("refused"), std::string::npos) << error.what();
    }
    // Without a directory the session refuses LOCAL altogether, even for the bulk files.
    const fs::path inside = fs::path(bulkDirectory_) / "inside.txt";
    // A real copy and not a link, so this file does belong to the directory.
    fs::copy_file(outside, inside);
    const auto plain = server_->connect(kBulkDatabase);
    errorOf([&] { runStatement(*plain, loadOf(inside)); });
    // Only row 7 is there: none of the refused loads has stored anything.
    EXPECT_EQ(server_test::firstRowOf(*connection_, "SELECT COUNT(*) FROM bulk_rows"),
              std::vector<std::string>{"1"});
    // The connection is still usable after a refusal.
    runStatement(*connection_, loadOf(inside));
    EXPECT_EQ(server_test::firstRowOf(*connection_, "SELECT COUNT(*) FROM bulk_rows"),
              std::vector<std::string>{"2"});
}

}  // namespace

// The bulk loader and both serializers without a database: the loader's errors, the privacy
// and lifetime of its data files, the statement or connection call of each dialect, the MySQL
// text of a row, and SQL Server's bytes against the independent encoder's golden files
// (tests/data/server/make_bulk_vectors.py).

#include "server/sql/SqlBulkLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/sql/BulkTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

using bulk_test::BulkConfiguration;
using bulk_test::utcTime;
namespace fs = std::filesystem;

using BulkFill = std::function<void(SqlBulkSerializer*)>;

// The loader is built on a plain pointer to the statements handler, so the fixture owns the
// handler and the configuration and keeps both alive while a test uses its loader. Every data file
// goes below scratch_, so tests leave nothing for each other.
class SqlBulkLoaderTest : public ::testing::Test {
protected:
    // Each call replaces the handler and the configuration of the call before, so a test has to be
    // done with one loader before it asks for the next. An empty `directory` is passed on as it
    // is, which is how the missing directory is tested.
    std::unique_ptr<SqlBulkLoader> loaderFor(EDbmsType dbms, const std::string& directory) {
        statements_ =
            std::make_unique<SqlStatementsHandler>(dbms, test_support::sourcePath("server/sql"));
        configuration_ = std::make_unique<BulkConfiguration>(scratch_.path(), directory);
        return std::make_unique<SqlBulkLoader>(statements_.get(), configuration_->get());
    }

    // The data file of `fill` with the dialect's serializer.
    std::string fileOf(EDbmsType dbms, const BulkFill& fill) {
        const auto loader = loaderFor(dbms, (scratch_.path() / "bulk").string());
        // The callback's true reports that the row data is complete; a false would make
        // writeDataFile throw.
        loader->writeDataFile([&](SqlBulkSerializer* serializer) {
            fill(serializer);
            return true;
        });
        // The file is read while the loader is still alive, because the loader's destructor
        // removes it.
        return test_support::readFile(loader->dataFilePath());
    }

    // Declared first and so destroyed last, after the configuration that was given its path.
    test_support::TempDir scratch_;
    std::unique_ptr<SqlStatementsHandler> statements_;
    std::unique_ptr<BulkConfiguration> configuration_;
};

// The three cases fail at three different points: no directory is configured, the file cannot be
// created, and the callback answers false. The first two let the callback succeed, so that their
// message can only come from the earlier step.
TEST_F(SqlBulkLoaderTest, FailuresNameTheirCauseAndAreNotRetried) {
    // A path below a regular file cannot be created whatever rights the user running the tests
    // has, which a folder without write permission would not guarantee for root.
    const std::string underFile = (scratch_.path() / "plain" / "bulk").string();
    test_support::writeFile(scratch_.path() / "plain", "a file, not a folder");
    const std::string good = (scratch_.path() / "bulk").string();
    struct Case {
        std::string directory;
        bool fills;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", true, "Could not create a temp file path for bulk insert"},
        {underFile, true, "Could not create a file in '" + underFile + "' for bulk insertion"},
        {good, false, "Failed to serialize data in file '" + good + "' for bulk insertion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto loader = loaderFor(EDbmsType::MySql, c.directory);
        try {
            loader->writeDataFile([&](SqlBulkSerializer*) { return c.fills; });
            ADD_FAILURE() << "no exception";
        } catch (const dbc::SQLException& error) {
            // Caught as the general SQL exception, the way a caller that handles database errors
            // meets it; the cast then checks the exact type underneath.
            EXPECT_NE(dynamic_cast<const SqlBulkSerializationException*>(&error), nullptr);
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.getErrorCode(), 0);
            EXPECT_TRUE(error.getSqlState().empty());
            // Neither predicate may hold, even with the immediate connection errors counted in, or
            // a retry loop could take a local file problem for a passing database error.
            EXPECT_FALSE(error.isConnectionError(true) || error.isLockError());
        }
    }
    // Without a configuration there is no directory either.
    statements_ = std::make_unique<SqlStatementsHandler>(EDbmsType::MySql,
                                                         test_support::sourcePath("server/sql"));
    // The constructor has to accept the null configuration; the failure comes only when a file is
    // to be written, and with the same exception type as an empty directory.
    SqlBulkLoader bare(statements_.get(), nullptr);
    EXPECT_THROW(bare.writeDataFile([](SqlBulkSerializer*) { return true; }),
                 SqlBulkSerializationException);
}

TEST_F(SqlBulkLoaderTest, DataFilesAreOwnersOnlyAndRemovedWithTheLoader) {
    const fs::path directory = scratch_.path() / "bulk";
    // Both paths are kept outside the inner block so that they can still be looked up after the
    // loader is gone.
    std::string first;
    std::string second;
    {
        const auto loader = loaderFor(EDbmsType::MySql, directory.string());
        const auto write = [&] {
            loader->writeDataFile([](SqlBulkSerializer* serializer) {
                serializer->writeInteger(1, 4, false);
                serializer->endRow();
                return true;
            });
            // The path is asked for after the write, since every write picks a new file name.
            return loader->dataFilePath();
        };
        first = write();
        EXPECT_EQ(fs::path(first).parent_path(), directory);
        // The name is four groups of four lowercase hex digits, such as 0a1b-2c3d-4e5f-6071.
        // regex_match has to cover the whole name, so an extension or a prefix would fail.
        EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(),
                                     std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){3}")))
            << first;
        struct stat info {};
        // A failed stat would leave the structure zeroed and the mode check below without meaning,
        // hence the assertion that stops the test.
        ASSERT_EQ(::stat(directory.c_str(), &info), 0);
        // st_mode also holds the file type; the mask leaves just the permission bits, here full
        // access for the owner and none for the group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(first.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The loader still exists at this point, so the content must have reached the file by the
        // time writeDataFile returned, not when the loader ends.
        EXPECT_EQ(test_support::readFile(first), "1\n");

        second = write();
        EXPECT_NE(first, second);
        EXPECT_FALSE(fs::exists(first)) << "the previous file is replaced, not left behind";
        EXPECT_TRUE(fs::exists(second));
    }
    EXPECT_FALSE(fs::exists(second));
    // The loader removes its files but leaves the directory itself in place.
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST_F(SqlBulkLoaderTest, MySqlLoadsThroughItsStatementWithForwardSlashes) {
    // A backslash and a quote in the configured directory: the path reaches the statement's
    // literal with forward slashes and the quote doubled.
    const std::string directory = (scratch_.path() / "it's\\bulk").string();
    // On POSIX systems a backslash is an ordinary character in a file name, so the loader really
    // creates a directory of this name and the path it reports still holds the backslash.
    const auto loader = loaderFor(EDbmsType::MySql, directory);
    loader->writeDataFile([](SqlBulkSerializer*) { return true; });
    std::string expectedPath = loader->dataFilePath();
    std::replace(expectedPath.begin(), expectedPath.end(), '\\', '/');
    // A path ending in it's\bulk/0a1b-2c3d-4e5f-6071 is thus expected as
    // it''s/bulk/0a1b-2c3d-4e5f-6071. The doubled quote keeps the name from ending the SQL literal
    // early.
    expectedPath.replace(expectedPath.find("it's"), 4, "it''s");

    test_support::RecordingConnection connection;
    EXPECT_TRUE(loader->loadIntoTable(&connection, "tmp_rows", 1, 3, "a,b"));
    ASSERT_EQ(connection.log->statements.size(), 1u);
    const SqlStatement& statement = connection.log->statements[0];
    EXPECT_EQ(statement.id, ESqlStatement::BULK_INSERT);
    EXPECT_EQ(statement.text, "LOAD DATA LOCAL INFILE '" + expectedPath +
                                  "' INTO TABLE tmp_rows CHARACTER SET utf8mb4 FIELDS "
                                  "TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY "
                                  "'\\n' (a,b) ");
    // The connection's own bulk load is recorded as a notice, so an empty list shows that this
    // dialect went through the statement alone.
    EXPECT_TRUE(connection.log->notices.empty());
}

TEST_F(SqlBulkLoaderTest, SqlServerLoadsThroughTheConnection) {
    const auto loader = loaderFor(EDbmsType::MsSql, (scratch_.path() / "bulk").string());
    loader->writeDataFile([](SqlBulkSerializer*) { return true; });
    test_support::RecordingConnection connection;
    EXPECT_TRUE(loader->loadIntoTable(&connection, "tmp_rows", 1, 3, ""));
    // The reverse of the MySQL case: no statement is sent, and the connection is handed the table,
    // the file and the column list, here empty and so recorded as "()".
    EXPECT_TRUE(connection.log->statements.empty());
    EXPECT_EQ(connection.log->notices, std::vector<std::string>{"bulk load tmp_rows from " +
                                                                loader->dataFilePath() + " ()"});

    // A load that the connection answers as not done fails as an SQL error would, so that no
    // caller goes on as if the rows were in the table.
    class NotLoadingConnection : public test_support::RecordingConnection {
    public:
        // Answers false instead of throwing, which leaves it to the loader to turn the answer into
        // an exception.
        bool bulkLoad(const std::string&, const std::string&, const std::string&) override {
            return false;
        }
    } refusing;
    try {
        loader->loadIntoTable(&refusing, "tmp_rows", 1, 3, "");
        ADD_FAILURE() << "a load that was not done returned";
    } catch (const dbc::SQLException& error) {
        EXPECT_EQ(std::string(error.what()), "Bulk load of file '" + loader->dataFilePath() +
                                                 "' into 'tmp_rows' was not done");
        EXPECT_FALSE(error.isConnectionError(true)) << "retrying would not load it either";
    }
}

// Four rows go into one file that is compared as a whole, so a missing separator or a stray one
// after the last value of a row shows up as well.
TEST_F(SqlBulkLoaderTest, MySqlRowText) {
    const std::string text = fileOf(EDbmsType::MySql, [](SqlBulkSerializer* s) {
        s->writeInteger(5, 4, false);
        // The type code leaves no trace in the MySQL text: NULL is \N for each type, unlike in the
        // SQL Server format.
        s->writeNull(2);
        // The tab inside the value comes out as a backslash and a t, so it cannot be read as the
        // end of the column.
        s->writeText("a\tb", 3, false, false);
        s->endRow();
        // Dates before any set call are NULL; then the millisecond rounds half to even and
        // 999.6 ms carries into the next second, minute and day.
        s->writeDateTime(true);
        s->writeDate(true);
        // 999600 microseconds are 999.6 ms, which round to 1000 and carry all the way to
        // 2022-01-01 00:00:00.000.
        s->setDateTime(utcTime(2021, 12, 31, 23, 59, 59, 999600));
        s->writeDateTime(false);
        // 2500 microseconds are 2.5 ms, exactly halfway, and go to the even 2, so .002. The
        // precision of 7 changes nothing here: the text has three decimals.
        s->setDateTimeWithPrecision(utcTime(2021, 1, 2, 3, 4, 5, 2500), 7);
        s->writeDateTime(false);
        // Before the epoch the count of microseconds is negative, here -993000. It has to split
        // into second -1 and 7 ms; cutting towards zero would give second 0.
        s->setDateTime(utcTime(1969, 12, 31, 23, 59, 59, 7000));
        s->writeDateTime(false);
        // The same instant that carried into 2022 as a date and time stays on 2021-12-31 as a
        // date, because the day is taken without rounding.
        s->setDate(utcTime(2021, 12, 31, 23, 59, 59, 999600));
        s->writeDate(false);
        // A set value stays in force until the next set call, so writing twice gives the same day
        // twice.
        s->writeDate(false);
        s->endRow();
        // The backslash is doubled because it is the escape character, the carriage return passes
        // unchanged because only a line feed ends a row, and the emoji becomes its four UTF-8
        // bytes.
        const std::wstring wide = L"\\\r\U0001F600";
        s->writeWideText(wide.data(), wide.size(), false, true);
        s->endRow();
        // The ends of the integers and of the four-digit years, and a value longer than the
        // serializer's buffer.
        s->writeInteger(std::numeric_limits<std::int64_t>::min(), 8, false);
        s->writeInteger(std::numeric_limits<std::int64_t>::max(), 8, false);
        s->writeInteger(0, 1, false);
        s->setDateTime(utcTime(1, 1, 1));
        s->writeDateTime(false);
        // 999000 microseconds are a whole 999 ms, so nothing rounds up into the year 10000.
        s->setDateTime(utcTime(9999, 12, 31, 23, 59, 59, 999000));
        s->writeDateTime(false);
        // One year past the four digits, the year grows to five digits and is not cut.
        s->setDateTime(utcTime(10000, 1, 1, 8, 9, 10, 11000));
        s->writeDateTime(false);
        // The temporary string lives until the end of the full expression, so the pointer is valid
        // for the whole call.
        s->writeText(std::string(10'000, 'x').data(), 10'000, false, true);
        s->endRow();
    });
    EXPECT_EQ(text,
              "5\t\\N\ta\\tb\n"
              "\\N\t\\N\t2022-01-01 00:00:00.000\t2021-01-02 03:04:05.002\t"
              "1969-12-31 23:59:59.007\t2021-12-31\t2021-12-31\n"
              "\\\\\\r\xF0\x9F\x98\x80\n"
              "-9223372036854775808\t9223372036854775807\t0\t0001-01-01 00:00:00.000\t"
              "9999-12-31 23:59:59.999\t10000-01-01 08:09:10.011\t" +
                  std::string(10'000, 'x') + "\n");
}

// Each case makes the calls that make_bulk_vectors.py encodes under the same name.
struct GoldenCase {
    // Also the base name of the golden file, so renaming a case means renaming its .bin file and
    // the encoder's entry.
    const char* name;
    BulkFill fill;
};

// Built once on the first call and handed out by reference afterwards.
const std::vector<GoldenCase>& goldenCases() {
    static const std::vector<GoldenCase> cases{
        {"integers",
         [](SqlBulkSerializer* s) {
             // The nullable form puts the length in front of the value and the other form does
             // not, so the same 1 is written both ways. -2 covers the sign in all eight bytes, and
             // 0x1234 has two different bytes, which makes a swapped order visible.
             s->writeInteger(1, 4, true);
             s->writeInteger(1, 4, false);
             s->writeInteger(-2, 8, true);
             s->writeInteger(0x1234, 2, false);
             s->writeInteger(255, 1, true);
         }},
        {"dates",
         [](SqlBulkSerializer* s) {
             s->setDate(utcTime(1, 1, 1));
             s->writeDate(false);
             // The hour must not matter: 13:00 gives the same day number as midnight.
             s->setDate(utcTime(1970, 1, 1, 13));
             s->writeDate(true);
             // One microsecond before the epoch still belongs to 1969-12-31. A division that cuts
             // towards zero would put it on 1970-01-01.
             s->setDate(utcTime(1969, 12, 31, 23, 59, 59, 999999));
             s->writeDate(false);
         }},
        {"noon",
         [](SqlBulkSerializer* s) {
             s->setDateTime(utcTime(1970, 1, 1, 12, 0, 0, 123456));
             s->writeDateTime(false);
         }},
        {"digits",
         [](SqlBulkSerializer* s) {
             // Covers every precision from 0 to 7 with one instant, so the cases differ only in
             // how the fraction is stored.
             for (int digits = 0; digits < 8; ++digits) {
                 s->setDateTimeWithPrecision(utcTime(2021, 3, 4, 5, 6, 7, 654321), digits);
                 s->writeDateTime(true);
             }
         }},
        {"texts",
         [](SqlBulkSerializer* s) {
             s->writeText("abc", 3, false, false);
             // Seven UTF-8 bytes that become four UTF-16 units: one for the a, a surrogate pair
             // for the emoji, one for the accented letter. A length taken from the input bytes
             // would therefore be wrong.
             const std::string nonBmp = "a\xF0\x9F\x98\x80\xC3\xA9";
             s->writeText(nonBmp.data(), nonBmp.size(), false, true);
             const std::wstring wide = L"\u00e9\U0001F600";
             s->writeWideText(wide.data(), wide.size(), false, false);
             s->writeWideText(L"x", 1, false, true);
             // Empty text, short and long, stands next to NULLs of text columns, since the two
             // must stay distinguishable in the file.
             s->writeText("", 0, false, false);
             s->writeText("", 0, false, true);
             s->writeNull(5);
             s->writeNull(10);
         }},
        {"nulls",
         [](SqlBulkSerializer* s) {
             // Codes 0 to 11 are the accepted ones; 12 is refused in
             // SqlServerRefusesWhatItsFormatCannotHold.
             for (int code = 0; code < 12; ++code) {
                 s->writeNull(code);
             }
         }},
        {"before1970",
         [](SqlBulkSerializer* s) {
             // Half a second before the epoch has to become the day before 1970-01-01 with a time
             // of 23:59:59.5, not a negative time of day.
             s->setDateTimeWithPrecision(utcTime(1969, 12, 31, 23, 59, 59, 500000), 7);
             s->writeDateTime(false);
             s->setDateTime(utcTime(1900, 1, 1, 1, 2, 3));
             s->writeDateTime(true);
         }},
        {"bytes",
         [](SqlBulkSerializer* s) {
             // The leading zero byte checks that the given length counts and not a terminator.
             s->writeBytes("\x00\xff\x10", 3);
             std::uint8_t uuid[16];
             for (std::uint8_t i = 0; i < 16; ++i) {
                 // Sixteen different bytes, so that any reordering of the UUID's groups shows in
                 // the comparison.
                 uuid[i] = i;
             }
             s->writeUuid(uuid);
             s->writeBytes("", 0);
         }},
    };
    return cases;
}

TEST_F(SqlBulkLoaderTest, SqlServerBytesMatchTheIndependentEncoder) {
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        const std::string golden = test_support::readFile(
            fs::path(test_support::serverBulkFixturesDir()) / (std::string(c.name) + ".bin"));
        // An empty golden file would match a serializer that writes nothing.
        ASSERT_FALSE(golden.empty());
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(bulk_test::hexOf(fileOf(EDbmsType::MsSql, c.fill)), bulk_test::hexOf(golden));
    }
}

TEST_F(SqlBulkLoaderTest, SqlServerKnownBytes) {
    // The format's own examples, beside the encoder: a nullable 4-byte 1, the day numbers of
    // 0001-01-01 and 1970-01-01, noon as 432,000,000,000 ticks.
    EXPECT_EQ(bulk_test::hexOf(fileOf(EDbmsType::MsSql,
                                      [](SqlBulkSerializer* s) {
                                          // The nullable integer gives its length 04 and then
                                          // 01000000, lowest byte first. The dates carry no
                                          // length: day 0 is 000000 and 1970-01-01 is day 719162,
                                          // 0x0AF93A, stored as 3AF90A. Noon is 0x649534E000
                                          // ticks, stored as 00E0349564 in front of its day.
                                          s->writeInteger(1, 4, true);
                                          s->setDate(utcTime(1, 1, 1));
                                          s->writeDate(false);
                                          s->setDateTime(utcTime(1970, 1, 1, 12));
                                          s->writeDateTime(false);
                                      })),
              "0401000000"
              "000000"
              "00E0349564"
              "3AF90A");
}

TEST_F(SqlBulkLoaderTest, SqlServerRefusesWhatItsFormatCannotHold) {
    // Each value lies just outside what is accepted: codes end at 11 and integers at eight bytes.
    // In the last case 0xC3 opens a two-byte UTF-8 sequence that the parenthesis does not
    // continue.
    const std::vector<std::pair<const char*, BulkFill>> cases{
        {"type code", [](SqlBulkSerializer* s) { s->writeNull(12); }},
        {"width", [](SqlBulkSerializer* s) { s->writeInteger(1, 9, false); }},
        {"binary length",
         [](SqlBulkSerializer* s) {
             const std::string big(0xFFFF, 'x');
             s->writeBytes(big.data(), big.size());
         }},
        {"short text length",
         [](SqlBulkSerializer* s) {
             // 0x8000 characters take 0x10000 bytes as UTF-16, one more than a two-byte length can
             // count.
             const std::string big(0x8000, 'x');
             s->writeText(big.data(), big.size(), false, false);
         }},
        {"UTF-8", [](SqlBulkSerializer* s) { s->writeText("\xC3(", 2, false, false); }},
    };
    for (const auto& [name, fill] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fileOf(EDbmsType::MsSql, fill), SqlBulkSerializationException);
    }
    // A long text column takes what the short one refuses.
    const std::string big(0x8000, 'x');
    // Eight bytes of length come first, then two bytes for each of the 0x8000 characters, which
    // makes 0x10000.
    EXPECT_EQ(
        fileOf(EDbmsType::MsSql,
               [&](SqlBulkSerializer* s) { s->writeText(big.data(), big.size(), false, true); })
            .size(),
        8 + 0x10000u);
}

}  // namespace

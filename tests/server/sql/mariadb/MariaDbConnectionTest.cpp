// The MariaDB connection against a real server: values bound and read back (with the server's
// own text and arithmetic as the reference), the session's settings, procedure calls and the
// errors of a real server mapped onto the SQL error predicates.

#include "server/sql/mariadb/MariaDbConnection.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "server/MySQLException.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlErrorTestSupport.h"
#include "server/sql/StatementFunctions.h"
#include "support/MariaDbSuite.h"

namespace {

using server_test::errorOf;
using server_test::firstRowOf;
using server_test::runStatement;
using server_test::statementOf;
using server_test::waitForSessions;

// Both fixtures load their schema into this database and open their sessions on it, so the two
// uses have to name the same one.
constexpr const char* kMariaDbTestDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Gives two uppercase digits for each byte, the form of the server's HEX(), so the two can be
// compared as plain strings.
std::string upperHex(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        // The cast makes the byte a number from 0 to 255 whatever the signedness of char: 0x0A
        // gives 0A and 0xFF gives FF.
        hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return hex;
}

// Works for contiguous containers with one-byte elements, because the element count is passed on
// as the byte count.
template <typename Bytes>
std::string hexOf(const Bytes& bytes) {
    return upperHex(
        std::string_view(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes)));
}

// Being the more specialised template, this one is chosen for an optional hash. A missing hash
// gives "none", which no hex string can equal, so a comparison with an expected hash fails instead
// of reading an empty optional.
template <std::size_t N>
std::string hexOf(const boost::optional<std::array<std::uint8_t, N>>& bytes) {
    return bytes ? hexOf(*bytes) : "none";
}

// The server and its schema are set up once for the suite, while each test gets a new session and
// empty tables. A test may therefore change session settings or leave rows behind without
// disturbing the next one.
class MariaDbRoundTrip : public test_support::MariaDbSuite {
protected:
    // DELIMITER is a client command and not SQL: it keeps the semicolons inside the procedure body
    // from ending CREATE PROCEDURE early. two_sets gives two result sets; two_sets(41) gives the
    // row 41, 42 and then the row 'later'.
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kMariaDbTestDatabase, R"(
CREATE TABLE times (id INT PRIMARY KEY, at DATETIME NULL, day DATE NULL);
CREATE TABLE binaries (id INT PRIMARY KEY, uuid BINARY(16) NULL, sha1 BINARY(20) NULL,
                       sha256 BINARY(32) NULL, any_bytes VARBINARY(200) NULL, blob_bytes LONGBLOB NULL);
CREATE TABLE numbers (id INT PRIMARY KEY, big BIGINT NULL, ubig BIGINT UNSIGNED NULL,
                      small INT NULL, usmall INT UNSIGNED NULL, flag BOOLEAN NULL, real_value DOUBLE NULL);
CREATE TABLE texts (id INT PRIMARY KEY, t VARCHAR(100) CHARACTER SET utf8mb4 NULL);
CREATE TABLE counters (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL);
DELIMITER //
CREATE PROCEDURE two_sets(IN n INT)
BEGIN
  SELECT n AS first, n + 1 AS second;
  SELECT 'later' AS third;
END//
DELIMITER ;
)");
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Returning from the base method does not end this one, so server_ is checked before it is
        // used; without a server, connection_ stays null.
        if (server_) {
            connection_ = server_->connect(kMariaDbTestDatabase);
            // A new table in the schema above has to be added here too, or its rows pass from test
            // to test. DELETE does not restart the auto-increment of counters, so a test has to
            // ask for its ids instead of expecting 1.
            for (const char* table : {"times", "binaries", "numbers", "texts", "counters"}) {
                runStatement(*connection_, fmt::format("DELETE FROM {}", table));
            }
        }
    }

    // The statement belongs to the session that connection_ has at this moment; a later reconnect
    // leaves it unusable.
    std::unique_ptr<dbc::PreparedStatement> prepare(const std::string& text) {
        return connection_->prepareStatement(statementOf(text));
    }

    // Statements and result sets are locals of the test bodies, so they are destroyed before this
    // member closes the session.
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
};

TEST_F(MariaDbRoundTrip, EverySessionIsUtf8mb4UtcAndStrict) {
    const auto values = firstRowOf(*connection_,
                                   "SELECT @@session.time_zone, @@session.sql_mode, "
                                   "@@character_set_client, @@character_set_results, "
                                   "@@character_set_connection");
    ASSERT_EQ(values.size(), 5U);
    EXPECT_EQ(values[0], "+00:00");
    // sql_mode is a comma-separated list with other modes in it, so the test looks for the one
    // name and prints the whole list on failure.
    EXPECT_NE(values[1].find("STRICT_ALL_TABLES"), std::string::npos) << values[1];
    EXPECT_EQ(values[2], "utf8mb4");
    EXPECT_EQ(values[3], "utf8mb4");
    EXPECT_EQ(values[4], "utf8mb4");
    // A reconnected session gets the same settings again.
    runStatement(*connection_, "SET time_zone = '+02:00'");
    // The zone was moved to +02:00 first, so a reconnect that kept the old session or skipped the
    // settings would show here.
    connection_->reconnect();
    EXPECT_EQ(firstRowOf(*connection_, "SELECT @@session.time_zone").at(0), "+00:00");
}

TEST_F(MariaDbRoundTrip, DateTimesAndDaysAsTheServerCountsThem) {
    // One instant in three forms: seconds since 1970 in UTC (negative before it), the DATETIME
    // text and the DATE text.
    struct Case {
        std::int64_t seconds;
        const char* text;
        const char* day;
    };
    // A second near the end of a leap day, a time before 1970, the epoch itself and the last
    // second a DATETIME can hold.
    const Case cases[] = {
        {1709251198, "2024-02-29 23:59:58", "2024-02-29"},
        {-14182940, "1969-07-20 20:17:40", "1969-07-20"},
        {0, "1970-01-01 00:00:00", "1970-01-01"},
        {253402300799, "9999-12-31 23:59:59", "9999-12-31"},
    };
    auto insert = prepare("INSERT INTO times (id, at, day) VALUES (?, ?, ?)");
    int id = 0;
    // The time point is built from microseconds. For the second case that is -14182940750000,
    // which has to be stored as second -14182940; rounding down would give -14182941. In the last
    // case, rounding up would leave the range of DATETIME.
    for (const Case& c : cases) {
        // The fraction is dropped (toward zero), not rounded.
        const utils::TimePoint time =
            utils::toTimePoint(c.seconds * 1000000 + (c.seconds < 0 ? -750000 : 750000));
        // Ids rise in the order of the cases, so ORDER BY id below lines the rows up with the same
        // array.
        insert->setInt(0, ++id);
        // The last argument is false for the DATETIME column and true for the DATE column; both
        // get the same instant.
        setTimePointParameter(insert.get(), 1, time, false);
        setTimePointParameter(insert.get(), 2, time, true);
        EXPECT_EQ(insert->executeUpdate(), 1);
    }
    // Columns 0 and 1 are read through the client's date conversion. The other three are the
    // server's own text and arithmetic, so an error made the same way in writing and reading
    // cannot cancel itself out.
    auto select = prepare(
        "SELECT at, day, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s'), DATE_FORMAT(day, '%Y-%m-%d'), "
        "TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', at) FROM times ORDER BY id");
    auto rows = select->executeQuery();
    for (const Case& c : cases) {
        // resultSetAtEnd also moves to the next row, so it is called once per row and before the
        // row's values are read.
        ASSERT_FALSE(resultSetAtEnd(rows));
        EXPECT_EQ(rows->getString(2), c.text);
        EXPECT_EQ(rows->getString(3), c.day);
        EXPECT_EQ(rows->getInt64(4), c.seconds);
        std::tm at = rows->getDateTime(0);
        utils::TimePoint back{};
        ASSERT_TRUE(utils::fromTm(at, back, false)) << c.text;
        // The expected time has no fraction: the 750000 microseconds added before the insert must
        // be gone.
        EXPECT_EQ(back, utils::toTimePoint(c.seconds * 1000000)) << c.text;
        const std::tm day = rows->getDateTime(1);
        // tm_year counts from 1900 and tm_mon from 0, so 2024-02-29 arrives as 124, 1 and 29. The
        // time part of a DATE has to be all zeros.
        EXPECT_EQ(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", day.tm_year + 1900,
                              day.tm_mon + 1, day.tm_mday, day.tm_hour, day.tm_min, day.tm_sec),
                  std::string(c.day) + " 00:00:00");
    }
    EXPECT_TRUE(resultSetAtEnd(rows));
}

TEST_F(MariaDbRoundTrip, ACalendarTimeTheDatabaseCannotHoldIsRefused) {
    auto insert = prepare("INSERT INTO times (id, at) VALUES (1, ?)");
    // The empty tm already means January (tm_mon 0), so with the next two lines this is
    // 10000-01-01, one day past the last DATETIME. The refusal has to come from binding the value,
    // since the statement is not run.
    std::tm tooLate{};
    tooLate.tm_year = 10000 - 1900;
    tooLate.tm_mday = 1;
    EXPECT_THROW(insert->setDateTime(0, tooLate, false), dbc::SQLException);
    std::tm noMonth{};
    noMonth.tm_year = 2024 - 1900;
    // tm_mon runs from 0 to 11. A conversion that normalises its input, as mktime does, would turn
    // 12 into January 2025; the binding has to refuse it instead.
    noMonth.tm_mon = 12;
    noMonth.tm_mday = 1;
    EXPECT_THROW(insert->setDateTime(0, noMonth, false), dbc::SQLException);
}

TEST_F(MariaDbRoundTrip, BinaryColumnsKeepEveryByte) {
    // Zero, tab, line feed, quote, backslash and bytes above 0x7F, which no text form keeps.
    boost::uuids::uuid uuid{};
    const std::uint8_t pattern[] = {0x00, 0x09, 0x0A, 0x27, 0x5C, 0x80, 0xFF, 0x1A};
    // The pattern has 8 bytes and a uuid 16, so it appears twice.
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        uuid.data[i] = pattern[i % sizeof(pattern)];
    }
    Sha1Bytes sha1{};
    Sha256Bytes sha256{};
    // sha256 falls by 7 per byte, from 255 to 38 at index 31, without wrapping; all 32 bytes
    // differ, so a shifted or cut value shows. sha1 has 20 bytes, hence the inner check, and
    // starts at the pattern's fourth byte, 0x27.
    for (std::size_t i = 0; i < sha256.size(); ++i) {
        sha256[i] = static_cast<std::uint8_t>(255 - i * 7);
        if (i < sha1.size()) {
            sha1[i] = pattern[(i + 3) % sizeof(pattern)];
        }
    }
    auto insert = prepare("INSERT INTO binaries (id, uuid, sha1, sha256) VALUES (1, ?, ?, ?)");
    setUuidParameter(insert, 0, uuid, true);
    insert->setBytes(1, sha1.data(), sha1.size());
    insert->setBytes(2, sha256.data(), sha256.size());
    ASSERT_EQ(insert->executeUpdate(), 1);

    // The statement object is a temporary that ends with this expression, so the result set has to
    // stay readable without it. Other tests here read their rows the same way.
    auto rows = prepare(
                    "SELECT uuid, sha1, sha256, HEX(uuid), HEX(sha1), HEX(sha256) "
                    "FROM binaries")
                    ->executeQuery();
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(getUuidColumn(rows, 0), uuid);
    EXPECT_EQ(hexOf(getSha1Column(rows.get(), 1)), hexOf(sha1));
    EXPECT_EQ(hexOf(getSha256Column(rows.get(), 2)), hexOf(sha256));
    // The server's own reading of what was stored.
    EXPECT_EQ(rows->getString(3), hexOf(uuid.data));
    EXPECT_EQ(rows->getString(4), hexOf(sha1));
    EXPECT_EQ(rows->getString(5), hexOf(sha256));
    // Each hash reader takes only its own length.
    EXPECT_FALSE(getSha1Column(rows.get(), 2));
    EXPECT_FALSE(getSha256Column(rows.get(), 1));
}

TEST_F(MariaDbRoundTrip, AHashColumnGivesAHashOnlyAtItsExactLength) {
    // From 19 up, the id is also the length in bytes: REPEAT('AB', 20) is 40 hex digits, and UNHEX
    // makes 20 bytes of them. Ids 0 and 1 stand for NULL and the empty value, which must not give
    // a hash either.
    runStatement(*connection_,
                 "INSERT INTO binaries (id, any_bytes) VALUES (19, UNHEX(REPEAT('AB', 19))), "
                 "(20, UNHEX(REPEAT('AB', 20))), (21, UNHEX(REPEAT('AB', 21))), "
                 "(32, UNHEX(REPEAT('CD', 32))), (0, NULL), (1, '')");
    auto rows = prepare("SELECT id, any_bytes FROM binaries ORDER BY id")->executeQuery();
    std::vector<std::string> seen;
    while (!resultSetAtEnd(rows)) {
        const auto sha1 = getSha1Column(rows.get(), 1);
        const auto sha256 = getSha256Column(rows.get(), 1);
        // Each row becomes its id and the answers of the two readers: "20:sha1-" means that the
        // first gave a hash and the second none.
        seen.push_back(
            fmt::format("{}:{}{}", rows->getInt(0), sha1 ? "sha1" : "-", sha256 ? "sha256" : "-"));
        if (sha1) {
            // The query runs on the same session while rows is still being read, which the result
            // set has to survive.
            EXPECT_EQ(hexOf(*sha1), firstRowOf(*connection_, "SELECT REPEAT('AB', 20)").at(0));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0:--", "1:--", "19:--", "20:sha1-", "21:--",
                                              "32:-sha256"}));
}

TEST_F(MariaDbRoundTrip, LongValuesOfAPreparedQueryComeBackWhole) {
    // Longer than the first buffer of a column, and growing from row to row.
    auto insert = prepare("INSERT INTO binaries (id, blob_bytes) VALUES (?, ?)");
    std::vector<std::string> values;
    for (int id = 1; id <= 4; ++id) {
        std::string value;
        // The values are 40000, 80000, 120000 and 160000 bytes long. Since 31 is odd, the formula
        // runs through all 256 byte values, and adding the id shifts each row's content, so bytes
        // left over from the previous row would not match.
        for (std::size_t i = 0; i < static_cast<std::size_t>(id) * 40000; ++i) {
            value += static_cast<char>((i * 31 + static_cast<std::size_t>(id)) % 256);
        }
        insert->setInt(0, id);
        insert->setBytes(1, value.data(), value.size());
        ASSERT_EQ(insert->executeUpdate(), 1);
        values.push_back(value);
    }
    // The server's length and its last four bytes show whether a mismatch arose in storing the
    // value or in reading it back.
    auto select = prepare(
        "SELECT blob_bytes, LENGTH(blob_bytes), HEX(RIGHT(blob_bytes, 4)) "
        "FROM binaries WHERE id <= ? ORDER BY id");
    select->setInt(0, 4);
    auto rows = select->executeQuery();
    for (const std::string& value : values) {
        ASSERT_FALSE(resultSetAtEnd(rows));
        EXPECT_EQ(rows->getString(0), value);
        EXPECT_EQ(rows->getString(1), std::to_string(value.size()));
        EXPECT_EQ(rows->getString(2), upperHex(value.substr(value.size() - 4)));
    }
    EXPECT_TRUE(resultSetAtEnd(rows));
}

TEST_F(MariaDbRoundTrip, NumbersAtTheEndsOfTheirRange) {
    auto insert = prepare(
        "INSERT INTO numbers (id, big, ubig, small, usmall, flag, real_value) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert->setInt(0, 1);
    // Each integer column gets the lowest value of its type in one row and the highest in the
    // other, in both signed and unsigned form.
    insert->setInt64(1, LLONG_MIN);
    insert->setUInt64(2, ULLONG_MAX);
    insert->setInt(3, INT_MIN);
    insert->setUInt(4, UINT_MAX);
    insert->setBoolean(5, true);
    // The number is bound as text and converted by the server. 0.5 and -2.25 are exact in binary,
    // so no rounding blurs the checks.
    insert->setString(6, "0.5");
    ASSERT_EQ(insert->executeUpdate(), 1);
    insert->setInt(0, 2);
    insert->setInt64(1, LLONG_MAX);
    insert->setUInt64(2, 0);
    insert->setInt(3, INT_MAX);
    insert->setUInt(4, 0);
    insert->setBoolean(5, false);
    insert->setString(6, "-2.25");
    ASSERT_EQ(insert->executeUpdate(), 1);

    auto rows = prepare(
                    "SELECT big, ubig, small, usmall, flag, real_value, CAST(ubig AS CHAR), "
                    "CAST(big AS CHAR) FROM numbers ORDER BY id")
                    ->executeQuery();
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(rows->getInt64(0), LLONG_MIN);
    EXPECT_EQ(rows->getUInt64(1), ULLONG_MAX);
    EXPECT_EQ(rows->getInt(2), INT_MIN);
    EXPECT_EQ(rows->getUInt(3), UINT_MAX);
    EXPECT_TRUE(rows->getBoolean(4));
    EXPECT_FLOAT_EQ(rows->getFloat(5), 0.5F);
    // The server's text settles the sign: the same 64 bits read as signed would be -1.
    EXPECT_EQ(rows->getString(6), "18446744073709551615");
    EXPECT_EQ(rows->getString(7), "-9223372036854775808");
    // Signed and unsigned BIGINT report the same type, so the column type alone does not tell a
    // caller which getter fits. INT reports another one.
    EXPECT_EQ(rows->getColumnType(0), dbc::ResultSet::kInt64ColumnType);
    EXPECT_EQ(rows->getColumnType(1), dbc::ResultSet::kInt64ColumnType);
    EXPECT_NE(rows->getColumnType(2), dbc::ResultSet::kInt64ColumnType);
    EXPECT_EQ(rows->getColumnName(3), "usmall");
    // A value that the asked type cannot hold is an error, not a wrapped number.
    EXPECT_THROW(rows->getInt(0), dbc::SQLException);
    // ULLONG_MAX is above the int64 range, and the LLONG_MIN of column 0 below has no unsigned
    // form. Column 99 does not exist and is refused with the same exception type.
    EXPECT_THROW(rows->getInt64(1), dbc::SQLException);
    EXPECT_THROW(rows->getUInt64(0), dbc::SQLException);
    EXPECT_THROW(rows->getInt(99), dbc::SQLException);
    // The failed reads must leave the result set usable: it moves on to the second row as usual.
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(rows->getInt64(0), LLONG_MAX);
    EXPECT_EQ(rows->getUInt64(1), 0U);
    EXPECT_EQ(rows->getInt(2), INT_MAX);
    EXPECT_FALSE(rows->getBoolean(4));
    EXPECT_EQ(rows->getInt(5), -2);  // the whole part of a real number
    EXPECT_TRUE(resultSetAtEnd(rows));
    // The count is optional; value_or(0) makes a missing one fail the check instead of throwing.
    EXPECT_EQ(rows->getRowCount().value_or(0), 2U);
}

TEST_F(MariaDbRoundTrip, NullOfEveryKind) {
    auto insert = prepare("INSERT INTO numbers (id, big, small, real_value) VALUES (1, ?, ?, ?)");
    insert->setNull(0);
    insert->setNull(1);
    insert->setNull(2);
    ASSERT_EQ(insert->executeUpdate(), 1);
    auto binaries = prepare("INSERT INTO binaries (id, uuid, sha1, any_bytes) VALUES (1, ?, ?, ?)");
    // A nil uuid given with true as the last argument is stored as NULL, not as sixteen zero
    // bytes; the server's count below checks this.
    setUuidParameter(binaries, 0, boost::uuids::uuid{}, true);
    binaries->setNullBinary(1);
    binaries->setNullBinary(2);
    ASSERT_EQ(binaries->executeUpdate(), 1);
    auto texts = prepare("INSERT INTO texts (id, t) VALUES (1, ?)");
    setOptionalStringParameter(texts.get(), 0, boost::none);
    ASSERT_EQ(texts->executeUpdate(), 1);
    auto times = prepare("INSERT INTO times (id, at, day) VALUES (1, ?, ?)");
    times->setNull(0);
    times->setNull(1);
    ASSERT_EQ(times->executeUpdate(), 1);

    // The server confirms the NULLs first, so a failure in the reads further down points at the
    // getters and not at the binding.
    EXPECT_EQ(
        firstRowOf(*connection_,
                   "SELECT (SELECT COUNT(*) FROM numbers WHERE big IS NULL AND small IS NULL "
                   "AND real_value IS NULL), (SELECT COUNT(*) FROM binaries WHERE uuid IS "
                   "NULL AND sha1 IS NULL AND any_bytes IS NULL), (SELECT COUNT(*) FROM texts "
                   "WHERE t IS NULL), (SELECT COUNT(*) FROM times WHERE at IS NULL AND day IS "
                   "NULL)"),
        (std::vector<std::string>{"1", "1", "1", "1"}));

    // The tables are joined without a condition, which gives 1 x 1 x 1 x 1 = one row. This relies
    // on SetUp having emptied them and on the single insert into each.
    auto rows = prepare(
                    "SELECT n.big, n.small, n.real_value, b.uuid, b.sha1, t.t, ti.at "
                    "FROM numbers n, binaries b, texts t, times ti")
                    ->executeQuery();
    ASSERT_FALSE(resultSetAtEnd(rows));
    for (int column = 0; column < 7; ++column) {
        EXPECT_TRUE(rows->isNull(column)) << column;
    }
    // Reading a NULL gives the zero value of the type and no error, so a caller that must tell
    // NULL from 0 or "" has to ask isNull.
    EXPECT_EQ(rows->getInt64(0), 0);
    EXPECT_EQ(rows->getInt(1), 0);
    EXPECT_EQ(rows->getFloat(2), 0.0F);
    EXPECT_TRUE(getUuidColumn(rows, 3).is_nil());
    EXPECT_FALSE(getSha1Column(rows.get(), 4));
    EXPECT_EQ(rows->getString(5), "");
    EXPECT_EQ(rows->getDateTime(6).tm_year, 0);
    // Day 0 exists in no calendar, so it sets a NULL apart from a real 1900-01-01, whose tm_year
    // is 0 as well.
    EXPECT_EQ(rows->getDateTime(6).tm_mday, 0);
}

TEST_F(MariaDbRoundTrip, EmptyTextIsNotNull) {
    auto insert = prepare("INSERT INTO texts (id, t) VALUES (?, ?)");
    insert->setInt(0, 1);
    // An optional that holds an empty string must be stored as '', while boost::none in the test
    // above becomes NULL. The server then answers 0 for IS NULL and 0 for the length.
    setOptionalStringParameter(insert.get(), 1, std::string());
    ASSERT_EQ(insert->executeUpdate(), 1);
    EXPECT_EQ(firstRowOf(*connection_, "SELECT t IS NULL, CHAR_LENGTH(t) FROM texts"),
              (std::vector<std::string>{"0", "0"}));
}

TEST_F(MariaDbRoundTrip, TextBeyondTheBasicPlaneSurvives) {
    // Four characters that take 1, 4, 2 and 4 bytes in UTF-8, 11 in all, as the hex text below
    // shows. Where wchar_t has 16 bits, two of them are surrogate pairs.
    const std::wstring text = L"a\U0001F600\u00FC\U00010348";
    auto insert = prepare("INSERT INTO texts (id, t) VALUES (?, ?)");
    insert->setInt(0, 1);
    insert->setWString(1, text);
    ASSERT_EQ(insert->executeUpdate(), 1);
    insert->setInt(0, 2);
    // The limit of 2 has to keep "a" and the whole of U+1F600, not half of it; the second row is
    // checked for exactly these two characters.
    setStringParameter(insert.get(), 1, text, 2);
    ASSERT_EQ(insert->executeUpdate(), 1);
    insert->setInt(0, 3);
    // The UTF-8 bytes of U+1F600 go in directly and have to come back as the same character
    // through the wide getter.
    insert->setString(1, "\xF0\x9F\x98\x80");
    ASSERT_EQ(insert->executeUpdate(), 1);

    auto rows = prepare("SELECT t, HEX(t), CHAR_LENGTH(t) FROM texts ORDER BY id")->executeQuery();
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(getWideStringColumn(rows.get(), 0), text);
    EXPECT_EQ(rows->getString(1), "61F09F9880C3BCF0908D88");
    EXPECT_EQ(rows->getInt(2), 4);
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(getWideStringColumn(rows.get(), 0), L"a\U0001F600");
    EXPECT_EQ(rows->getInt(2), 2);
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(getWideStringColumn(rows.get(), 0), L"\U0001F600");
}

TEST_F(MariaDbRoundTrip, QuotedLiteralsReadBackUnchanged) {
    // The string with the zero byte is given its length of 8, because a plain literal would stop
    // after "nul". The empty string checks that the literal is then just the two quotes.
    const std::string values[] = {
        "it's",
        "back\\slash",
        std::string("nul\0byte", 8),
        "double \" quote",
        "line\nfeed\r\x1a\t",
        "\\'",
        "",
        "\xF0\x9F\x98\x80 ok",
    };
    for (const char quote : {'\'', '"'}) {
        for (const std::string& value : values) {
            // The literal goes straight into the statement text with no parameter, so the server's
            // parser is what judges the escaping, once for each kind of quote.
            const std::string literal = connection_->quoteString(value, quote);
            EXPECT_EQ(literal.front(), quote);
            EXPECT_EQ(literal.back(), quote);
            const auto row =
                firstRowOf(*connection_, fmt::format("SELECT HEX({0}), LENGTH({0}), "
                                                     "{0} = CAST(UNHEX('{1}') AS CHAR)",
                                                     literal, upperHex(value)));
            ASSERT_EQ(row.size(), 3U) << literal;
            // Comparing hex keeps control characters and quotes from being changed again on the
            // way back.
            EXPECT_EQ(row[0], upperHex(value)) << literal;
            EXPECT_EQ(row[1], std::to_string(value.size())) << literal;
        }
    }
    // A backtick encloses identifiers, not strings, and is refused.
    EXPECT_THROW(connection_->quoteString("x", '`'), dbc::SQLException);
}

TEST_F(MariaDbRoundTrip, QuotingIsRefusedWhileBackslashesAreNoEscapes) {
    // CONCAT keeps the other modes and adds one. In that mode a backslash is an ordinary
    // character, so the \' that quoting writes would end the literal.
    runStatement(*connection_,
                 "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
    try {
        // The mode was changed by a plain statement, so quoteString has to go by the session's
        // present mode and not by the one set on connecting.
        connection_->quoteString("a\\' OR 1=1 -- ", '\'');
        ADD_FAILURE() << "quoted under NO_BACKSLASH_ESCAPES";
    } catch (const dbc::SQLException& error) {
        EXPECT_NE(std::string(error.what()).find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    }
    // This replaces the whole mode and so drops NO_BACKSLASH_ESCAPES. Quoting has to work again on
    // the same connection.
    runStatement(*connection_, "SET SESSION sql_mode = 'TRADITIONAL'");
    EXPECT_EQ(connection_->quoteString("a'b", '\''), "'a\\'b'");
}

TEST_F(MariaDbRoundTrip, AProcedureGivesItsFirstRowsAndLeavesTheSessionFree) {
    auto call = prepare("CALL two_sets(?)");
    call->setInt(0, 41);
    // The second round runs the same prepared call with 41 still bound, so the first run must have
    // left the statement reusable.
    for (int round = 0; round < 2; ++round) {
        auto rows = call->executeProcedure();
        ASSERT_FALSE(resultSetAtEnd(rows));
        EXPECT_EQ(rows->getInt(0), 41);
        EXPECT_EQ(rows->getInt(1), 42);
        EXPECT_EQ(rows->getColumnName(1), "second");
        EXPECT_TRUE(resultSetAtEnd(rows));
        // Another statement right after: the procedure's later results are gone already.
        EXPECT_EQ(firstRowOf(*connection_, "SELECT 7").at(0), "7");
        runStatement(*connection_, "INSERT INTO counters (v) VALUES (1)");
    }
    // The same through a plain statement, and a procedure call run as a query or an update.
    auto rows = connection_->createStatement()->executeQuery(statementOf("CALL two_sets(1)"));
    ASSERT_FALSE(resultSetAtEnd(rows));
    EXPECT_EQ(rows->getString(0), "1");
    EXPECT_EQ(firstRowOf(*connection_, "SELECT 8").at(0), "8");
    // Both runs drop their rows unread; the count after them works only if nothing of the call is
    // still pending on the session. It is 2, one insert from each round.
    EXPECT_FALSE(resultSetAtEnd(call->executeQuery()));
    call->executeUpdate();
    EXPECT_EQ(firstRowOf(*connection_, "SELECT COUNT(*) FROM counters").at(0), "2");
}

TEST_F(MariaDbRoundTrip, RowsStayReadableWhileOtherStatementsRun) {
    runStatement(*connection_, "INSERT INTO counters (v) VALUES (1), (2), (3)");
    auto select = prepare("SELECT v FROM counters ORDER BY v");
    auto rows = select->executeQuery();
    auto update = prepare("UPDATE counters SET v = v + 10 WHERE v = ?");
    std::vector<int> seen;
    while (!resultSetAtEnd(rows)) {
        seen.push_back(rows->getInt(0));
        // Each row is changed while the query that found it is still being read. The rows in the
        // table become 11, 12 and 13, but the open result goes on giving 1, 2 and 3.
        update->setInt(0, seen.back());
        EXPECT_EQ(update->executeUpdate(), 1);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // A result set whose statement ran again does not pass off the new rows as its own.
    auto first = select->executeQuery();
    auto second = select->executeQuery();
    EXPECT_THROW(first->next(), dbc::SQLException);
    EXPECT_FALSE(resultSetAtEnd(second));
    // The lowest value after the updates above is 11, so the second result shows the table as it
    // is now.
    EXPECT_EQ(second->getInt(0), 11);
}

TEST_F(MariaDbRoundTrip, UpdatesCountChangedRowsNotMatchedOnes) {
    runStatement(*connection_, "INSERT INTO counters (v) VALUES (5), (5), (6)");
    // Of the rows 5, 5 and 6, all match v >= 5, but only the 6 gets a new value.
    auto update = prepare("UPDATE counters SET v = ? WHERE v >= 5");
    update->setInt(0, 5);
    EXPECT_EQ(update->executeUpdate(), 1);  // three matched, one changed
    EXPECT_EQ(connection_->createStatement()->executeUpdate(
                  statementOf("UPDATE counters SET v = 5 WHERE v = 5")),
              0);
    // Rows that an update gives back are counted and dropped; the session goes on.
    auto deleteReturning = prepare("DELETE FROM counters WHERE v = ? RETURNING id");
    deleteReturning->setInt(0, 5);
    EXPECT_EQ(deleteReturning->executeUpdate(), 3);
    EXPECT_EQ(firstRowOf(*connection_, "SELECT COUNT(*) FROM counters").at(0), "0");
    runStatement(*connection_, "INSERT INTO counters (v) VALUES (1), (2), (3)");
    EXPECT_EQ(connection_->createStatement()->executeUpdate(statementOf("DELETE FROM counters")),
              3);
    // execute tells whether the statement has a result set, not whether it touched rows. For a
    // statement without one, executeQuery gives a null pointer, which a caller has to check before
    // reading.
    EXPECT_FALSE(connection_->createStatement()->execute(statementOf("DELETE FROM counters")));
    EXPECT_TRUE(connection_->createStatement()->execute(statementOf("SELECT 1")));
    EXPECT_EQ(connection_->createStatement()->executeQuery(statementOf("DELETE FROM counters")),
              nullptr);
}

TEST_F(MariaDbRoundTrip, AParameterNeverBoundIsAnErrorNotAStaleValue) {
    auto insert = prepare("INSERT INTO counters (id, v) VALUES (?, ?)");
    insert->setInt(0, 1);
    try {
        insert->executeUpdate();
        ADD_FAILURE() << "ran with an unbound parameter";
    } catch (const dbc::SQLException& error) {
        // 2031 is the client library's own code for parameters without data, so the error is
        // raised before the statement runs.
        EXPECT_EQ(error.getErrorCode(), 2031);
        EXPECT_EQ(error.getFailingStatement(), "INSERT INTO counters (id, v) VALUES (?, ?)");
    }
    // Parameters count from 0, so a statement with two of them takes the indexes 0 and 1.
    EXPECT_THROW(insert->setInt(2, 0), dbc::SQLException);
    EXPECT_THROW(insert->setInt(-1, 0), dbc::SQLException);
    // Bound values stay for the next run until they are set again.
    insert->setInt(1, 9);
    // The id 1 bound before the failed run is still in place; for the next row just the id is set,
    // and v stays 9.
    EXPECT_EQ(insert->executeUpdate(), 1);
    insert->setInt(0, 2);
    EXPECT_EQ(insert->executeUpdate(), 1);
    EXPECT_EQ(
        firstRowOf(*connection_, "SELECT GROUP_CONCAT(id, '=', v ORDER BY id) FROM counters").at(0),
        "1=9,2=9");
}

TEST_F(MariaDbRoundTrip, TheLastInsertedIdOfTheSession) {
    // -1 marks the variables as untouched. The session is new and has inserted nothing, so there
    // is no id to give.
    long long id64 = -1;
    int id32 = -1;
    EXPECT_FALSE(connection_->getLastInsertId(&id64));
    EXPECT_FALSE(connection_->getLastInsertId(&id32));
    auto insert = prepare("INSERT INTO counters (v) VALUES (?)");
    insert->setInt(0, 1);
    insert->executeUpdate();
    // The expected id is asked of the server, because the auto-increment goes on from what earlier
    // tests used.
    const std::string expected = firstRowOf(*connection_, "SELECT MAX(id) FROM counters").at(0);
    // Still the insert's id after a query in between.
    ASSERT_TRUE(connection_->getLastInsertId(&id64));
    EXPECT_EQ(std::to_string(id64), expected);
    ASSERT_TRUE(connection_->getLastInsertId(&id32));
    EXPECT_EQ(std::to_string(id32), expected);
    // An id beyond 32 bits is not cut to fit.
    runStatement(*connection_, "INSERT INTO counters (id, v) VALUES (5000000000, 2)");
    // The insert before this one brings its own id and so moves the counter to 5000000000; this
    // one is given 5000000001. That is above INT_MAX (2147483647), so the 32-bit overload has to
    // answer false and leave its variable at -1.
    runStatement(*connection_, "INSERT INTO counters (v) VALUES (3)");
    ASSERT_TRUE(connection_->getLastInsertId(&id64));
    EXPECT_EQ(id64, 5000000001);
    id32 = -1;
    EXPECT_FALSE(connection_->getLastInsertId(&id32));
    EXPECT_EQ(id32, -1);
    // Another session has its own.
    auto other = server_->connect(kMariaDbTestDatabase);
    EXPECT_FALSE(other->getLastInsertId(&id64));
}

TEST_F(MariaDbRoundTrip, ReconnectingStartsAFreshSession) {
    // A temporary table lives as long as its session, so its absence after the reconnect proves
    // that the session is new.
    runStatement(*connection_, "CREATE TEMPORARY TABLE scratch (v INT)");
    // Prepared while scratch exists. The server drops prepared statements with their session, so
    // running this one later has to count as a connection error, not as a missing table.
    auto old = prepare("SELECT COUNT(*) FROM scratch");
    connection_->reconnect();
    try {
        old->executeQuery();
        ADD_FAILURE() << "a statement of the old session ran";
    } catch (const dbc::SQLException& error) {
        EXPECT_TRUE(error.isConnectionError(false)) << describeSqlException(error, true);
    }
    try {
        runStatement(*connection_, "SELECT COUNT(*) FROM scratch");
        ADD_FAILURE() << "the temporary table outlived its session";
    } catch (const dbc::SQLException& error) {
        EXPECT_EQ(error.getErrorCode(), 1146);  // no such table
    }
    EXPECT_THROW(connection_->bulkLoad("counters", "/nonexistent", ""), dbc::SQLException);
}

// These tests need several sessions at once or break the one they use, so the fixture holds no
// connection; each test opens its own through connect().
class MariaDbErrors : public test_support::MariaDbSuite {
protected:
    // The names column takes three characters, so "abcd" is too long. locked_rows needs InnoDB for
    // row locks, and two rows so that two sessions can each hold one and wait for the other.
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kMariaDbTestDatabase, R"(
CREATE TABLE unique_names (name VARCHAR(3) PRIMARY KEY);
CREATE TABLE locked_rows (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;
INSERT INTO locked_rows VALUES (1, 0), (2, 0);
)");
    }
    // locked_rows is not reset: the tests that lock it roll back, and none of them reads v.
    // small_memory is dropped here because the test that creates it leaves it behind.
    void SetUp() override {
        MariaDbSuite::SetUp();
        if (server_) {
            auto connection = connect();
            runStatement(*connection, "DELETE FROM unique_names");
            runStatement(*connection, "DROP TABLE IF EXISTS small_memory");
        }
    }
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connect() {
        return server_->connect(kMariaDbTestDatabase);
    }
};

TEST_F(MariaDbErrors, DuplicateEntryAndDataTooLong) {
    auto connection = connect();
    auto insert = connection->prepareStatement(statementOf("INSERT INTO unique_names VALUES (?)"));
    insert->setString(0, "abc");
    insert->executeUpdate();
    // errorOf hands back the exception of the call. The statement runs again with "abc" still
    // bound and so meets its own first row.
    const auto duplicate = errorOf([&] { insert->executeUpdate(); });
    EXPECT_EQ(duplicate.getErrorCode(), 1062);
    EXPECT_EQ(duplicate.getSqlState(), "23000");
    // holdingPredicates lists the predicates that are true, so comparing the whole list also
    // checks that no other one claims the error.
    EXPECT_EQ(server_test::holdingPredicates(duplicate), std::vector<std::string>{"duplicate"});
    EXPECT_EQ(describeSqlException(duplicate, true),
              fmt::format("Sql error 1062. 23000 {}. Failing statement: 'INSERT INTO "
                          "unique_names VALUES (?)'",
                          duplicate.what()));

    // Four characters in a VARCHAR(3): the strict mode set on every session makes this an error
    // where a lax one would cut the text with a warning.
    insert->setString(0, "abcd");
    const auto tooLong = errorOf([&] { insert->executeUpdate(); });
    EXPECT_EQ(tooLong.getErrorCode(), 1406);
    EXPECT_EQ(server_test::holdingPredicates(tooLong), std::vector<std::string>{"tooLong"});
}

TEST_F(MariaDbErrors, LockWaitTimeOut) {
    auto holder = connect();
    auto waiter = connect();
    // The transaction keeps the row locked after the UPDATE; under autocommit the lock would be
    // gone before the waiter came.
    runStatement(*holder, "START TRANSACTION");
    runStatement(*holder, "UPDATE locked_rows SET v = v + 1 WHERE id = 1");
    // One second keeps the test short; InnoDB's default is 50.
    runStatement(*waiter, "SET SESSION innodb_lock_wait_timeout = 1");
    const auto error =
        errorOf([&] { runStatement(*waiter, "UPDATE locked_rows SET v = 5 WHERE id = 1"); });
    runStatement(*holder, "ROLLBACK");
    EXPECT_EQ(error.getErrorCode(), 1205);
    // A timeout counts as a lock error but not as a deadlock, unlike the next test.
    EXPECT_EQ(server_test::holdingPredicates(error), std::vector<std::string>{"lock"});
}

TEST_F(MariaDbErrors, DeadlockBetweenTwoThreads) {
    auto first = connect();
    auto second = connect();
    auto observer = connect();
    // Twenty seconds leave ample time for deadlock detection to end the wait, yet limit it if the
    // cycle does not form.
    for (auto* connection : {first.get(), second.get()}) {
        runStatement(*connection, "SET SESSION innodb_lock_wait_timeout = 20");
        runStatement(*connection, "START TRANSACTION");
    }
    runStatement(*first, "UPDATE locked_rows SET v = v + 1 WHERE id = 1");
    runStatement(*second, "UPDATE locked_rows SET v = v + 1 WHERE id = 2");
    // The first waits for the second's row on a thread of its own; the second then closes
    // the cycle. InnoDB rolls the victim back, and the other goes on.
    using Outcome = std::optional<dbc::my_sql::MySQLException>;
    // Returns the MySQL error, or nothing if the statement went through. Another type of exception
    // passes on, from the thread through get().
    const auto attempt = [](dbc::Connection& connection, const std::string& text) -> Outcome {
        try {
            runStatement(connection, text);
            return std::nullopt;
        } catch (const dbc::my_sql::MySQLException& error) {
            return error;
        }
    };
    // std::launch::async is needed: a deferred call would not start before get(), and the second
    // session would not meet a waiting one. The future is declared after the connections, so on an
    // early return its destructor waits for the thread before they are closed.
    auto firstWaits = std::async(std::launch::async, [&] {
        return attempt(*first, "UPDATE locked_rows SET v = v + 1 WHERE id = 2");
    });
    // The other session's statement has to be seen running before the second one closes the cycle.
    ASSERT_TRUE(waitForSessions(*observer, "INFO LIKE 'UPDATE locked_rows%id = 2'"));
    const Outcome secondOutcome = attempt(*second, "UPDATE locked_rows SET v = v + 1 WHERE id = 1");
    const Outcome firstOutcome = firstWaits.get();
    // The victim was already rolled back by the server; the other session still holds both rows
    // and needs this to free them.
    runStatement(*first, "ROLLBACK");
    runStatement(*second, "ROLLBACK");
    // InnoDB chooses the victim, so the test accepts either session but demands that exactly one
    // of them failed.
    ASSERT_NE(firstOutcome.has_value(), secondOutcome.has_value());
    const dbc::my_sql::MySQLException& deadlock = firstOutcome ? *firstOutcome : *secondOutcome;
    EXPECT_EQ(deadlock.getErrorCode(), 1213);
    EXPECT_EQ(server_test::holdingPredicates(deadlock),
              (std::vector<std::string>{"lock", "deadlock"}));
}

TEST_F(MariaDbErrors, AccessDenied) {
    // A password of its own for each run, never printed: the test must not lend the server a
    // login that anyone could read.
    std::random_device random;
    const auto makePassword = [&] {
        std::string password;
        const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
        // Both bounds are included. With the size of 57 as the upper one, an index could hit the
        // terminating zero character.
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        for (int i = 0; i < 24; ++i) {
            password += alphabet[pick(random)];
        }
        return password;
    };
    const std::string password = makePassword();
    auto root = connect();
    // A run that stopped midway may have left the user behind, and CREATE USER would then fail.
    runStatement(*root, "DROP USER IF EXISTS 'norvs_denied'@'localhost'");
    runStatement(*root, "CREATE USER 'norvs_denied'@'localhost' IDENTIFIED BY " +
                            root->quoteString(password, '\''));
    auto options = server_->options(kMariaDbTestDatabase);
    options.user = "norvs_denied";
    // Drawn separately from the real password, so this one is wrong for the user.
    options.password = makePassword();
    // The constructor itself logs in, so the refusal comes from there and no connection object
    // remains.
    const auto denied = errorOf([&] { dbc::mariadb::MariaDbConnection connection(options); });
    EXPECT_EQ(denied.getErrorCode(), 1045);
    // Compared with the killed connection in the next test, "connection" without "immediate" does
    // not hold here, while "immediate" alone does.
    EXPECT_EQ(server_test::holdingPredicates(denied),
              (std::vector<std::string>{"connection+immediate", "immediate"}));
    const std::string description = describeSqlException(denied, true);
    EXPECT_EQ(description.find(password), std::string::npos);
    EXPECT_EQ(description.find(options.password), std::string::npos);
    // The right password opens a session (the user exists; only the password was wrong).
    options.password = password;
    // The new user has no rights on the test database, and naming it would have the login refused
    // even with the right password.
    options.database.clear();
    EXPECT_NO_THROW(dbc::mariadb::MariaDbConnection{options});
    runStatement(*root, "DROP USER 'norvs_denied'@'localhost'");
}

TEST_F(MariaDbErrors, KilledConnectionAndKilledQuery) {
    auto killer = connect();
    // The first round ends the whole connection, the second just its running statement. Holder and
    // victim are new each time, since the first round costs the victim its session.
    for (const bool queryOnly : {false, true}) {
        auto holder = connect();
        auto victim = connect();
        runStatement(*holder, "START TRANSACTION");
        runStatement(*holder, "UPDATE locked_rows SET v = v + 1 WHERE id = 2");
        runStatement(*victim, "SET SESSION innodb_lock_wait_timeout = 20");
        // The id has to be read now, because the victim's session is busy once its UPDATE waits.
        const std::string id = firstRowOf(*victim, "SELECT CONNECTION_ID()").at(0);
        auto waits = std::async(std::launch::async, [&] {
            return errorOf(
                [&] { runStatement(*victim, "UPDATE locked_rows SET v = 7 WHERE id = 2"); });
        });
        // The kill must meet the waiting UPDATE. A KILL QUERY sent too early would have nothing to
        // stop, and the UPDATE would then wait out its 20 seconds.
        ASSERT_TRUE(waitForSessions(*killer, "ID = " + id + " AND INFO LIKE 'UPDATE%'"));
        runStatement(*killer, (queryOnly ? "KILL QUERY " : "KILL ") + id);
        const auto error = waits.get();
        // The lock is kept until the victim's error has arrived; given up sooner, it would let the
        // UPDATE succeed.
        runStatement(*holder, "ROLLBACK");
        if (queryOnly) {
            EXPECT_EQ(error.getErrorCode(), 1317) << describeSqlException(error, true);
            EXPECT_EQ(server_test::holdingPredicates(error),
                      std::vector<std::string>{"interrupted"});
            // The session itself goes on.
            EXPECT_EQ(firstRowOf(*victim, "SELECT 1").at(0), "1");
        } else {
            // 2013 is the client library's code for a connection lost during a query. The server
            // sends no error of its own here, as it does with 1317 for a killed query.
            EXPECT_EQ(error.getErrorCode(), 2013) << describeSqlException(error, true);
            EXPECT_EQ(server_test::holdingPredicates(error),
                      (std::vector<std::string>{"connection", "connection+immediate"}));
            // Reconnecting is the cure.
            victim->reconnect();
            EXPECT_EQ(firstRowOf(*victim, "SELECT 1").at(0), "1");
        }
    }
}

TEST_F(MariaDbErrors, FullMemoryTable) {
    auto connection = connect();
    // A MEMORY table takes its size limit from this variable when it is created, so the setting
    // has to come first.
    runStatement(*connection, "SET SESSION max_heap_table_size = 16384");
    runStatement(*connection, "CREATE TABLE small_memory (v CHAR(200)) ENGINE=MEMORY");
    // Even at one byte a character, 16384 bytes hold no more than about 81 values of 200
    // characters, while the sequence table supplies 100000 rows.
    const auto full = errorOf([&] {
        runStatement(*connection,
                     "INSERT INTO small_memory SELECT REPEAT('x', 200) FROM seq_1_to_100000");
    });
    EXPECT_EQ(full.getErrorCode(), 1114);
    // A full table counts as a full disk as well, so code that asks for either predicate sees this
    // error.
    EXPECT_EQ(server_test::holdingPredicates(full),
              (std::vector<std::string>{"diskFull", "tableFull"}));
}

}  // namespace

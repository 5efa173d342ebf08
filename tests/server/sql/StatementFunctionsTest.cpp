// The statement functions over a recording connection and an in-memory result set: what
// each binds, how it reads, and the text of an SQL error.

#include "server/sql/StatementFunctions.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/sql/TemporaryTable.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"

namespace {

using Binding = test_support::RecordingConnection::Binding;
using Bindings = test_support::RecordingConnection::Bindings;

class StatementFunctions : public ::testing::Test {
protected:
    // The bindings of one statement after `bind` and one run.
    template <typename Bind>
    Bindings bound(Bind&& bind) {
        // The recording connection does not match bindings to placeholders, so one "?" serves for
        // up to six parameters.
        auto statement = connection_.prepareStatement(SqlStatement{ESqlStatement{}, "?"});
        bind(statement.get());
        // Running the statement is what files its bindings as a run; back() on both lists then
        // picks this call's own, even when a test calls bound() several times.
        statement->executeUpdate();
        return connection_.log->prepared.back()->runs.back();
    }

    test_support::RecordingConnection connection_;
};

TEST_F(StatementFunctions, TimePointsBindTheirWholeSecondsInUtc) {
    // 2024-02-29 23:59:58.999999, and half a second before the epoch, whose fraction is
    // dropped toward zero.
    const auto late = utils::toTimePoint(1709251198999999);
    // -500000 microseconds is -0.5 s. Cut toward zero this is second 0, 1970-01-01 00:00:00;
    // rounding down would give 1969-12-31 23:59:59.
    const auto beforeEpoch = utils::toTimePoint(-500000);
    EXPECT_EQ(bound([&](auto* s) {
                  setTimePointParameter(s, 0, late, false);
                  setTimePointParameter(s, 1, late, true);
                  setTimePointParameter(s, 2, beforeEpoch, false);
              }),
              (Bindings{{0, {"setDateTime", "2024-02-29 23:59:58"}},
                        {1, {"setDateTime", "2024-02-29"}},
                        {2, {"setDateTime", "1970-01-01 00:00:00"}}}));
}

TEST_F(StatementFunctions, UuidsBindTheirBytesOrABinaryNull) {
    boost::uuids::uuid uuid{};
    uuid.data[0] = 0xAB;
    uuid.data[15] = 0x01;
    const boost::uuids::uuid nil{};
    EXPECT_EQ(bound([&](auto* s) {
                  setUuidParameter(s, 0, uuid, true);
                  // The last argument decides what a nil UUID becomes: with false its sixteen zero
                  // bytes, with true NULL. A UUID that is not nil binds its bytes even with true.
                  setUuidParameter(s, 1, nil, false);
                  setUuidParameter(s, 2, nil, true);
              }),
              (Bindings{{0, {"setBytes", "AB000000000000000000000000000001"}},
                        {1, {"setBytes", std::string(32, '0')}},
                        {2, {"setNullBinary", ""}}}));
}

TEST_F(StatementFunctions, TextsAreCutToTheirCharactersAndOptionalsBindNull) {
    const std::wstring text = L"\U0001F600bcdef";
    EXPECT_EQ(bound([&](auto* s) {
                  // A limit of 0 means no limit, not an empty text.
                  setStringParameter(s, 0, text, 0);
                  // Two characters are the emoji and "b", five UTF-8 bytes together; the cut must
                  // not fall inside the emoji's four bytes.
                  setStringParameter(s, 1, text, 2);
                  setStringParameter(s, 2, L"abc", 5);
                  // An absent text and an empty one stay distinct: boost::none binds NULL, an
                  // empty string binds "".
                  setOptionalStringParameter(s, 3, boost::none);
                  setOptionalStringParameter(s, 4, std::string());
                  setOptionalStringParameter(s, 5, std::string("x"));
              }),
              (Bindings{{0,
                         {"setWString",
                          "\xF0\x9F\x98\x80"
                          "bcdef"}},
                        {1,
                         {"setWString",
                          "\xF0\x9F\x98\x80"
                          "b"}},
                        {2, {"setWString", "abc"}},
                        {3, {"setNull", ""}},
                        {4, {"setString", ""}},
                        {5, {"setString", "x"}}}));
}

TEST_F(StatementFunctions, ReadingRows) {
    EXPECT_TRUE(resultSetAtEnd(std::unique_ptr<dbc::ResultSet>()));
    const std::string uuidBytes = "0123456789abcdef";
    auto rows = std::unique_ptr<dbc::ResultSet>(new test_support::TableResultSet(
        {"uuid", "text", "seconds"},
        {{uuidBytes, "\xC3\xBC", "1700000000"}, {std::nullopt, std::nullopt, "-1"}}));
    // resultSetAtEnd also moves to the next row, so it must be called exactly once before each row
    // is read; a second call would skip a row.
    ASSERT_FALSE(resultSetAtEnd(rows));
    const boost::uuids::uuid uuid = getUuidColumn(rows, 0);
    EXPECT_EQ(std::string(uuid.begin(), uuid.end()), uuidBytes);
    EXPECT_EQ(getWideStringColumn(rows.get(), 1), L"\u00FC");
    EXPECT_EQ(getOptionalStringColumn(rows.get(), 1).value_or("none"), "\xC3\xBC");
    EXPECT_EQ(getTimePointColumn(rows, 2).time_since_epoch().count(), 1700000000000000);
    ASSERT_FALSE(resultSetAtEnd(rows));
    // NULL reads as the nil UUID here, while the optional readers below return an empty optional.
    // After getUuidColumn a NULL and sixteen stored zero bytes therefore look alike.
    EXPECT_TRUE(getUuidColumn(rows, 0).is_nil());
    EXPECT_FALSE(getOptionalStringColumn(rows.get(), 1));
    EXPECT_EQ(getTimePointColumn(rows, 2).time_since_epoch().count(), -1000000);
    EXPECT_FALSE(getSha1Column(rows.get(), 0));
    EXPECT_TRUE(resultSetAtEnd(rows));
}

TEST_F(StatementFunctions, FormattingAFormattedStatementKeepsItsId) {
    const SqlStatement outer{ESqlStatement{5}, "SELECT * FROM {} WHERE id IN ({{}})"};
    // One round replaces `{}` and turns `{{}}` into `{}`, so the table name goes in first and the
    // id list in a second round.
    const SqlStatement once = formatStatement(outer, "events");
    EXPECT_EQ(once, (SqlStatement{ESqlStatement{5}, "SELECT * FROM events WHERE id IN ({})"}));
    EXPECT_EQ(formatStatement(once, "1,2").text, "SELECT * FROM events WHERE id IN (1,2)");
    EXPECT_THROW(formatStatement(SqlStatement{ESqlStatement{5}, "{"}, 1), fmt::format_error);
}

TEST(SqlErrorText, WithAndWithoutTheFailingStatement) {
    const dbc::my_sql::MySQLException full("Duplicate entry 'a'", "23000", 1062, "INSERT x");
    const dbc::my_sql::MySQLException bare("gone away");
    EXPECT_EQ(describeSqlException(full, true),
              "Sql error 1062. 23000 Duplicate entry 'a'. Failing statement: 'INSERT x'");
    EXPECT_EQ(describeSqlException(full, false), "Sql error 1062. 23000 Duplicate entry 'a'");
    // No failing statement is known, so asking for it adds nothing. Code 0 and an empty SQL state
    // leave the two spaces after the first full stop.
    EXPECT_EQ(describeSqlException(bare, true), "Sql error 0.  gone away");

    RecordingReporting reporting;
    reportSqlException(&reporting, full);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              std::vector<std::string>{describeSqlException(full, true)});
}

}  // namespace

namespace {

// The helpers whose answer is a value: times as seconds, hex literals and their lists.
TEST_F(StatementFunctions, SecondsTimesAndHexLiteralsFollowTheirTable) {
    struct SecondsCase {
        std::int64_t microseconds;
        const char* bound;
    };
    // Whole seconds are cut toward zero: -1500000 gives -1, not -2, and -999999 gives 0, the same
    // second as the epoch itself.
    for (const SecondsCase& c :
         {SecondsCase{-1500000, "-1"}, SecondsCase{-999999, "0"},
          SecondsCase{1700000000999999, "1700000000"}, SecondsCase{0, "0"}}) {
        const Bindings bindings = bound([&](dbc::PreparedStatement* statement) {
            // Here the value comes before the index, the reverse of setTimePointParameter.
            setTimePointAsSecondsParameter(statement, utils::toTimePoint(c.microseconds), 0);
        });
        EXPECT_EQ(bindings.at(0), (Binding{"setInt64", c.bound})) << c.microseconds;
    }

    const Md5Bytes first{0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30,
                         0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xfe, 0xff};
    Md5Bytes second{};
    second.fill(0xa5);
    // Two upper-case digits per byte: 0x00 and 0x01 keep their zeros, so sixteen bytes give 32
    // digits after "0x".
    EXPECT_EQ(toSqlHexLiteral(first), "0x0001ABCDEF102030405060708090FEFF");
    EXPECT_EQ(joinSqlHexLiterals(std::vector<Md5Bytes>{first, second}),
              "0x0001ABCDEF102030405060708090FEFF,0xA5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5");
    EXPECT_EQ(joinSqlHexLiterals(std::vector<Md5Bytes>{}), "");
    boost::uuids::uuid uuid{};
    std::copy(first.begin(), first.end(), uuid.begin());
    EXPECT_EQ(toSqlHexLiteral(uuid), toSqlHexLiteral(first));
}

TEST_F(StatementFunctions, WideTextIsCutByCharactersAfterConversion) {
    // Three characters of two, three and four UTF-8 bytes.
    const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The input is UTF-8 here and the limit counts characters: 2 keeps the two-byte and the
    // three-byte one, five bytes, where a limit counted in bytes would stop after the first.
    EXPECT_EQ(
        bound([&](dbc::PreparedStatement* s) { setWideStringParameter(s, 0, text, 2); }).at(0),
        (Binding{"setWString", "\xC3\xA9\xE2\x82\xAC"}));
    EXPECT_EQ(
        bound([&](dbc::PreparedStatement* s) { setWideStringParameter(s, 0, text, 0); }).at(0),
        (Binding{"setWString", text}));
    // The result already has its outer quotes, and the inner one is escaped with a backslash, so a
    // caller adds no quotes of its own.
    EXPECT_EQ(quoteWideString(&connection_, L"it's", '\''), "'it\\'s'");
}

TEST(TransientSqlErrors, AreLostConnectionsAndLocks) {
    struct TransientCase {
        int code;
        bool transient;
    };
    // The transient codes are 1205 (lock wait timeout), 1213 (deadlock) and 2013 (connection lost
    // during a query). Each is listed beside its successor, so a check widened to a range of
    // numbers would fail.
    for (const TransientCase& c :
         {TransientCase{1213, true}, TransientCase{1214, false}, TransientCase{1205, true},
          TransientCase{1206, false}, TransientCase{2013, true}, TransientCase{2014, false},
          TransientCase{1045, false}, TransientCase{1046, false}, TransientCase{1062, false},
          TransientCase{1063, false}, TransientCase{1317, false}, TransientCase{1318, false}}) {
        // The SQL state is the same "HY000" throughout, so the answer can only come from the code.
        EXPECT_EQ(isTransientSqlError(dbc::my_sql::MySQLException("e", "HY000", c.code, "")),
                  c.transient)
            << c.code;
    }
}

}  // namespace

// What the incident graph reader makes of the graph statement's rows (fed from memory), and
// what the graph, blob and status operations bind on a recording connection: the exclude flag
// with and without a configuration, the blob's bind order, a retried read that keeps no
// half-read graph, and the status update's derived booleans.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "server/MySQLException.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace {

using Row = test_support::TableResultSet::Row;
using Binding = test_support::RecordingConnection::Binding;
using Bindings = test_support::RecordingConnection::Bindings;

// A recording connection whose first query of the graph statement fails with a deadlock after
// `rowsBeforeDeadlock` rows, as a concurrent writer can make it.
class GraphDeadlockOnceConnection : public test_support::RecordingConnection {
public:
    // Wraps only the graph statement; others are returned as prepared. The inner statement comes
    // from the recording base, so preparations and bindings still reach the log.
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override {
        std::shared_ptr<dbc::PreparedStatement> inner = prepareStatement(statement);
        if (statement.id != ESqlStatement::GET_INCIDENT_GRAPH) {
            return inner;
        }
        return std::make_shared<FailingQuery>(std::move(inner), this);
    }

    // Number of next() calls that succeed before the deadlock. With 0 the first call throws
    // already, with 1 the reader gets one row first.
    std::size_t rowsBeforeDeadlock = 0;
    // Kept on the connection and not on the statement, so a retry that prepares the statement anew
    // still finds it set and gets normal rows. Tests read it to confirm that the deadlock took
    // place.
    bool failed = false;

private:
    class FailingRows : public test_support::TableResultSet {
    public:
        // The base is built empty because the rows are in inner_. A getter that is not forwarded
        // below would be answered by that empty table, so a reader that starts using another one
        // needs a forward here.
        FailingRows(std::unique_ptr<dbc::ResultSet> inner, std::size_t rows)
            : TableResultSet({}, {}), inner_(std::move(inner)), rows_(rows) {}
        bool isNull(int c) override { return inner_->isNull(c); }
        bool getBoolean(int c) override { return inner_->getBoolean(c); }
        int getInt(int c) override { return inner_->getInt(c); }
        long long getInt64(int c) override { return inner_->getInt64(c); }
        unsigned long long getUInt64(int c) override { return inner_->getUInt64(c); }
        std::string getString(int c) override { return inner_->getString(c); }
        boost::optional<std::size_t> getRowCount() override { return inner_->getRowCount(); }
        bool next() override {
            // The comparison uses the count before this call. With rows_ at 1, the first call
            // compares 0 and passes on, and the second compares 1 and throws.
            if (read_++ == rows_) {
                // 1213 with state 40001 is how the server reports a deadlock.
                throw dbc::my_sql::MySQLException("Deadlock found", "40001", 1213, "");
            }
            return inner_->next();
        }

    private:
        std::unique_ptr<dbc::ResultSet> inner_;
        std::size_t rows_;
        std::size_t read_ = 0;
    };

    class FailingQuery : public dbc::PreparedStatement {
    public:
        // The owner is borrowed, so the connection has to outlive the statements it prepares.
        FailingQuery(std::shared_ptr<dbc::PreparedStatement> inner,
                     GraphDeadlockOnceConnection* owner)
            : inner_(std::move(inner)), owner_(owner) {}
        // All bindings go on to the recorded statement, so a failing run is logged like any other.
        void setDateTime(int i, const std::tm& v, bool d) override { inner_->setDateTime(i, v, d); }
        void setBoolean(int i, bool v) override { inner_->setBoolean(i, v); }
        void setInt64(int i, long long v) override { inner_->setInt64(i, v); }
        void setUInt64(int i, unsigned long long v) override { inner_->setUInt64(i, v); }
        void setBytes(int i, const void* d, std::size_t s) override { inner_->setBytes(i, d, s); }
        void setUInt(int i, unsigned int v) override { inner_->setUInt(i, v); }
        void setInt(int i, int v) override { inner_->setInt(i, v); }
        void setNull(int i) override { inner_->setNull(i); }
        void setNullBinary(int i) override { inner_->setNullBinary(i); }
        void setString(int i, std::string_view v) override { inner_->setString(i, v); }
        void setWString(int i, std::wstring_view v) override { inner_->setWString(i, v); }
        long long executeUpdate() override { return inner_->executeUpdate(); }
        std::unique_ptr<dbc::ResultSet> executeProcedure() override {
            return inner_->executeProcedure();
        }
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            // The real query runs first, so the failing attempt counts as a run and the deadlock
            // comes while rows are being read, not when the query starts.
            std::unique_ptr<dbc::ResultSet> rows = inner_->executeQuery();
            // After the one failure, or when there are no rows to wrap, the result goes out
            // unchanged.
            if (owner_->failed || rows == nullptr) {
                return rows;
            }
            // Set when the rows are handed out, before the reader has met the exception. The next
            // query is then already a normal one.
            owner_->failed = true;
            return std::make_unique<FailingRows>(std::move(rows), owner_->rowsBeforeDeadlock);
        }

    private:
        std::shared_ptr<dbc::PreparedStatement> inner_;
        GraphDeadlockOnceConnection* owner_;
    };
};

// Lends one recording connection to every request.
class IncidentGraphConnections : public dbc::IConnectionManager {
public:
    // A retry gets the same connection back, and with it the same log and the same failed flag.
    std::shared_ptr<dbc::Connection> getConnection(int) override { return connection; }
    const std::string& getHost() const override { return host_; }

    std::shared_ptr<GraphDeadlockOnceConnection> connection =
        std::make_shared<GraphDeadlockOnceConnection>();

private:
    std::string host_ = "localhost";
};

// A graph row: source id, target id (empty for NULL), their types, flags, the detections text,
// the two scores and the two labels.
Row graphRow(std::optional<std::string> source, std::optional<std::string> target,
             const std::string& sourceType, const std::string& targetType,
             const std::string& detections = "", const std::string& sourceLabel = "s",
             const std::string& targetLabel = "t") {
    // Eleven columns in the order the reader takes them by index. The flags are fixed at 1 for the
    // source end and 0 for the target end, the severity score at 90 and the risk score at -1.
    return {source,     target, sourceType, targetType,  "1",        "0",
            detections, "90",   "-1",       sourceLabel, targetLabel};
}

// Calls the reader directly, with no connection and no retry around it, so an exception thrown
// while parsing reaches the test unchanged.
da::IncidentGraph readGraphRows(std::vector<Row> rows) {
    // The 11 has to match the width of graphRow(). The column names carry no meaning, as values
    // are fetched by position.
    test_support::TableResultSet result(std::vector<std::string>(11, "c"), std::move(rows));
    da::IncidentGraph graph;
    DataAccess::readIncidentGraphRows(&result, &graph);
    return graph;
}

// The reader is expected to leave the optional third member empty, so references compare by id and
// type here.
da::IncidentGraphObjectRef graphObject(std::int64_t id, int type) {
    return {id, static_cast<DatabaseObjectType>(type), std::nullopt};
}

TEST(IncidentGraphReader, NodesComeOnceWithTheirFirstLabelAndEveryRowWithTwoEndsIsAnEdge) {
    // Row by row: the first has no source and gives only node 5 of type 3; the second has no ends
    // and gives nothing. The third adds node 7 of type 4 and an edge, the fourth only another
    // edge. The fifth adds node 7 of type 1 and an edge to the 7 of type 4 already known.
    const da::IncidentGraph graph = readGraphRows({
        graphRow(std::nullopt, "5", "0", "3", "", "ignored", "computer"),
        graphRow(std::nullopt, std::nullopt, "1", "1"),
        graphRow("7", "5", "4", "3", "7 100", "first", "renamed"),
        graphRow("7", "5", "4", "3", "8 50", "second", "again"),
        // The same id as another type is another object.
        graphRow("7", "7", "1", "4", "", "detection", "unused"),
    });

    // Three nodes in order of first appearance, with a row's source ahead of its target. Later
    // labels such as "renamed" and "second" do not replace the first one.
    ASSERT_EQ(graph.nodes.size(), 3U);
    EXPECT_EQ(graph.nodes[0].object, graphObject(5, 3));
    EXPECT_EQ(graph.nodes[0].label, "computer");
    // The flag comes from the end at which the object was seen: node 5 came in as a target with 0,
    // node 7 as a source with 1.
    EXPECT_FALSE(graph.nodes[0].sourceNode);
    EXPECT_EQ(graph.nodes[1].object, graphObject(7, 4));
    EXPECT_EQ(graph.nodes[1].label, "first");
    EXPECT_TRUE(graph.nodes[1].sourceNode);
    EXPECT_EQ(graph.nodes[2].object, graphObject(7, 1));
    EXPECT_EQ(graph.nodes[2].label, "detection");

    ASSERT_EQ(graph.edges.size(), 3U);
    EXPECT_EQ(graph.edges[0].source, graphObject(7, 4));
    EXPECT_EQ(graph.edges[0].target, graphObject(5, 3));
    EXPECT_EQ(graph.edges[0].highestSeverityScore, 90U);
    // The risk column is a signed 32-bit value widened with its sign.
    EXPECT_EQ(graph.edges[0].riskScore, static_cast<std::uint64_t>(-1LL));
    // The third and fourth rows have equal ends and still give two edges, each with its own
    // detections. The reader itself merges nothing.
    EXPECT_EQ(graph.edges[1].detections, (std::vector<da::IncidentGraphDetection>{{8, 50}}));
    EXPECT_EQ(graph.edges[2].source, graphObject(7, 1));
    EXPECT_EQ(graph.edges[2].target, graphObject(7, 4));
}

TEST(IncidentGraphReader, DetectionsAreIdAndScorePairs) {
    const struct {
        const char* text;
        std::vector<da::IncidentGraphDetection> detections;
    } cases[] = {
        {"7 100", {{7, 100}}},
        {"7 100 8 50", {{7, 100}, {8, 50}}},
        // No detections at all, not a number to parse.
        {"", {}},
        // The id without a score is dropped.
        {"7 100 8", {{7, 100}}},
        // Read as std::stoi and std::stoull read them.
        {"+7 0100 -2 18446744073709551615", {{7, 100}, {-2, 18446744073709551615ULL}}},
    };
    // Every text is read through a row with both ends set, so that there is always one edge to
    // carry the detections.
    for (const auto& c : cases) {
        const da::IncidentGraph graph = readGraphRows({graphRow("1", "2", "4", "4", c.text)});
        ASSERT_EQ(graph.edges.size(), 1U) << c.text;
        EXPECT_EQ(graph.edges[0].detections, c.detections) << c.text;
    }
    // A token that is no number stays an error of the read.
    EXPECT_THROW(readGraphRows({graphRow("1", "2", "4", "4", "x 1")}), std::invalid_argument);
    // Two spaces enclose an empty token, which is an error and is not skipped. Only a text that is
    // empty as a whole means no detections.
    EXPECT_THROW(readGraphRows({graphRow("1", "2", "4", "4", "7  100")}), std::invalid_argument);
    // 2147483648 is one more than a 32-bit int can hold, so the id is rejected as out of range and
    // does not wrap to a negative number.
    EXPECT_THROW(readGraphRows({graphRow("1", "2", "4", "4", "2147483648 1")}), std::out_of_range);
}

class IncidentGraphOnRecording : public ::testing::Test {
protected:
    void SetUp() override {
        SqlRetryWait wait;
        // Returns at once without sleeping, which keeps the retry test fast. The false does not
        // stop the retry, as the deadlock test below shows.
        wait.wait = [](std::int64_t) { return false; };
        // The hook is held for the whole process, which is why TearDown resets it.
        DataAccess::setRetryWaitForTesting(wait);
    }
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    test_support::RecordingConnection::Log& log() { return *connections_.connection->log; }

    // The bindings of the first run of the first prepared statement with this id.
    Bindings firstRun(ESqlStatement id) {
        for (const auto& prepared : log().prepared) {
            // A statement may have been prepared and never executed. Skipping those keeps front()
            // from being called on an empty list.
            if (prepared->statement.id == id && !prepared->runs.empty()) {
                return prepared->runs.front();
            }
        }
        // Marks the test as failed and returns empty bindings, so the caller's comparison fails
        // too instead of reading past the end.
        ADD_FAILURE() << "not run";
        return {};
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    IncidentGraphConnections connections_;
    // Has no configuration, so settings take their defaults. It is declared last because it points
    // to the members above and must be destroyed before them.
    DataAccess access_{&reporting_, &connections_, nullptr, &handler_, nullptr, 10};
};

TEST_F(IncidentGraphOnRecording, TheExcludeFlagFollowsTheSettingAndDefaultsToOn) {
    da::IncidentGraph graph;
    ASSERT_TRUE(access_.getIncidentGraph(41, &graph));
    // Parameters are numbered from 0: first the incident, then the exclude flag, which is 1 when
    // there is no configuration to ask.
    EXPECT_EQ(firstRun(ESqlStatement::GET_INCIDENT_GRAPH),
              (Bindings{{0, {"setInt", "41"}}, {1, {"setInt", "1"}}}));
    // The statement text has its table names filled in by the time it is prepared, so the log
    // shows that the stored tables are the ones read.
    const std::string text = log().prepared.front()->statement.text;
    EXPECT_NE(text.find("FROM incidents_objects o"), std::string::npos);
    EXPECT_NE(text.find("FROM incident_edges e"), std::string::npos);

    test_support::TempDir scratch;
    test_support::writeFile(scratch.path() / "main.ini",
                            "[Server]\nExcludeRemovedMachinesObjects=0\n");
    test_support::writeFile(scratch.path() / "policy.ini", "");
    FakeEnvironment environment;
    ConfigurationManager configuration(nullptr, ApplicationKind::Server,
                                       (scratch.path() / "main.ini").string(),
                                       (scratch.path() / "policy.ini").string(), &environment);
    // A second set of connections with its own empty log, so that front() below is the statement
    // of the configured DataAccess and not the one run above.
    IncidentGraphConnections other;
    DataAccess configured(&reporting_, &other, &configuration, &handler_, nullptr, 10);
    ASSERT_TRUE(configured.getIncidentGraph(41, &graph));
    EXPECT_EQ(other.connection->log->prepared.front()->runs.front().at(1),
              (Binding{"setInt", "0"}));
}

TEST_F(IncidentGraphOnRecording, ARetriedReadKeepsOnlyTheLastAttemptsNodesAndEdges) {
    da::IncidentGraph graph;
    // A node the caller already holds. It must survive both the failed attempt and the successful
    // one, because the read appends to the graph.
    graph.nodes.push_back({graphObject(99, 0), 0, 0, "kept", false, {}});
    // The first attempt reads one full row, with two nodes and an edge, before it fails. With 0
    // there would be nothing half-read to discard.
    connections_.connection->rowsBeforeDeadlock = 1;
    // Answers are looked up by the exact statement text, so the text is built from the same
    // handler and the same table names, in the same order, as the read uses. Any difference would
    // leave the query without rows.
    const std::string text =
        formatStatement(&handler_, ESqlStatement::GET_INCIDENT_GRAPH, "incidents_objects",
                        "incident_edges", "incidents_objects")
            .text;
    // Both attempts get these rows. The second row has no target and repeats node 1, so a complete
    // read gives two nodes and one edge.
    log().preparedAnswers[text] = {
        {graphRow("1", "2", "4", "3", "7 100"), graphRow("1", std::nullopt, "4", "3")}};

    ASSERT_TRUE(access_.getIncidentGraph(3, &graph));
    EXPECT_TRUE(connections_.connection->failed);
    // The kept node plus the two from the successful attempt. Only the additions of the failed
    // attempt were undone, not the caller's own content.
    ASSERT_EQ(graph.nodes.size(), 3U);
    EXPECT_EQ(graph.nodes[0].label, "kept");
    EXPECT_EQ(graph.nodes[1].object, graphObject(1, 4));
    EXPECT_EQ(graph.nodes[2].object, graphObject(2, 3));
    // A leftover from the failed attempt would make this 2, because the reader does not merge
    // equal edges.
    EXPECT_EQ(graph.edges.size(), 1U);
}

TEST_F(IncidentGraphOnRecording, TheBlobIsBoundTextFirstAndANoRowReadLeavesIt) {
    std::array<std::uint8_t, 20> bytes{};
    // Twenty different bytes from a0 to b3, so a hash that was cut short or reordered would not
    // match the hex text.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const Sha1Hash hash{StaticBufferHash<20>(bytes)};
    const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
    ASSERT_TRUE(access_.storeIncidentGraphBlob(12, hash, "{\"nodes\":[]}"));
    EXPECT_EQ(
        firstRun(ESqlStatement::STORE_INCIDENT_GRAPH_BLOB),
        (Bindings{
            {0, {"setString", "{\"nodes\":[]}"}}, {1, {"setBytes", hex}}, {2, {"setInt", "12"}}}));

    // No answer is registered for the blob query, so it yields no row. The read still returns
    // true, and a caller can recognise the miss only by its unchanged string.
    std::string blob = "before";
    ASSERT_TRUE(access_.getIncidentGraphBlob(12, hash, &blob));
    EXPECT_EQ(blob, "before");
    // The read binds the incident first and the hash second. Storing uses the reverse for these
    // two, after the text, so the bindings of one cannot be copied to the other.
    EXPECT_EQ(firstRun(ESqlStatement::GET_INCIDENT_GRAPH_BLOB),
              (Bindings{{0, {"setInt", "12"}}, {1, {"setBytes", hex}}}));
}

TEST_F(IncidentGraphOnRecording, TheStatusUpdateDerivesItsBooleansFromTheStatus) {
    audit_log::NullAuditContext context;
    const auto status = [](int n) { return static_cast<incidents::IncidentStatus>(n); };
    // The two calls differ in status, reason and flag but share incident 5, so each derived
    // parameter is seen with both of its values.
    ASSERT_TRUE(access_.updateIncidentStatus(5, status(0), boost::none, true, &context));
    ASSERT_TRUE(access_.updateIncidentStatus(
        5, status(1), static_cast<incidents::IncidentStatusReason>(4), false, &context));
    // Runs are gathered over all preparations, so the check holds whether the statement is
    // prepared once and reused or prepared for each call. Other statements in the log are passed
    // over.
    std::vector<Bindings> runs;
    for (const auto& prepared : log().prepared) {
        if (prepared->statement.id == ESqlStatement::UPDATE_INCIDENT_STATUS) {
            runs.insert(runs.end(), prepared->runs.begin(), prepared->runs.end());
        }
    }
    ASSERT_EQ(runs.size(), 2U);
    // Status 0 without a reason: parameters 1 and 2 are true, 3 is false, and the missing reason
    // is bound as NULL and not as a number.
    EXPECT_EQ(runs[0], (Bindings{{0, {"setInt", "0"}},
                                 {1, {"setBoolean", "true"}},
                                 {2, {"setBoolean", "true"}},
                                 {3, {"setBoolean", "false"}},
                                 {4, {"setNull", ""}},
                                 {5, {"setInt", "5"}}}));
    // Status 1 turns all three booleans round, and reason 4 is bound as a plain integer. The
    // incident comes last in both runs.
    EXPECT_EQ(runs[1], (Bindings{{0, {"setInt", "1"}},
                                 {1, {"setBoolean", "false"}},
                                 {2, {"setBoolean", "false"}},
                                 {3, {"setBoolean", "true"}},
                                 {4, {"setInt", "4"}},
                                 {5, {"setInt", "5"}}}));
}

}  // namespace

// The stored-event reader on the recording connection: the events query answers rows held in
// memory (windowed by the LIMIT its text carries) and the processes query answers fixed rows.
// Events are checked through their stored operation code (OperationCodes.def, written for the
// writer), so a row that becomes the wrong class or type shows as a code that differs from the
// row's own.

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/reader/EventFilterTestSupport.h"
#include "server/reader/EventFilters.h"
#include "server/reader/PrepareEventVisitor.h"
#include "server/reader/SqlReader.h"
#include "server/sql/OperationCode.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"

namespace {

using Row = test_support::TableResultSet::Row;
constexpr const char* kProcessesQuery = "PROCESSES tmp_processes_to_collect_temp";

// One events-query row: id, time, computer 7, code, process, target, columns 6 to 10.
Row eventRow(long long id, int opcode, std::optional<std::string> process,
             std::optional<std::string> target, std::string small = "0",
             std::string first = "Users/a/", std::string second = "f.txt") {
    return Row{std::to_string(id),
               "2024-01-01 10:00:00",
               "7",
               std::to_string(opcode),
               std::move(process),
               std::move(target),
               std::move(small),
               "0",
               "64",
               std::move(first),
               std::move(second)};
}

// One processes-query row for `id` with pid `pid`, image /bin/<name>, parent-less.
Row processRow(long long id, int pid, const std::string& name, std::string traffic = "0",
               std::string trafficSeconds = "0", long long moduleId = 900) {
    Row row(26, std::string("0"));
    row[1] = std::to_string(id);
    row[2] = std::to_string(moduleId);
    row[3] = "64";
    row[4] = std::to_string(pid);
    row[5] = "2024-01-01 09:00:00";
    row[7] = std::nullopt;
    row[8] = "S-1";
    row[10] = "Root";
    row[11] = "root@host";
    row[12] = "bin/";
    row[13] = name;
    row[14] = "";
    row[19] = "";
    row[20] = "";
    row[22] = "/bin/" + name;
    row[23] = "7";
    row[24] = std::move(traffic);
    row[25] = std::move(trafficSeconds);
    return row;
}

class EventsConnection : public test_support::RecordingConnection {
public:
    std::vector<Row> eventRows;

    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        if (const auto answers = perEvent.find(statement.text); answers != perEvent.end()) {
            return std::make_unique<PerEventAnswer>(&answers->second);
        }
        if (statement.id != ESqlStatement::SELECT_EVENTS_BASIC_INFO &&
            statement.id != ESqlStatement::SELECT_EVENTS_BASIC_INFO_WITH_LIMIT) {
            return RecordingConnection::prepareStatement(statement);
        }
        std::size_t offset = 0;
        std::size_t count = eventRows.size();
        std::smatch limit;
        if (std::regex_search(statement.text, limit, std::regex("LIMIT (\\d+), (\\d+)"))) {
            offset = std::stoull(limit[1]);
            count = std::stoull(limit[2]);
        }
        ++queries;
        return std::make_unique<Window>(this, offset, count);
    }

    int queries = 0;
    // Rows of a prepared per-event statement by its text, then by the event id bound first.
    std::map<std::string, std::map<long long, std::vector<Row>>> perEvent;

private:
    // Ignores what is bound; the subclasses answer the query.
    class QuietStatement : public dbc::PreparedStatement {
    public:
        void setDateTime(int, const std::tm&, bool) override {}
        void setBoolean(int, bool) override {}
        void setInt64(int, long long) override {}
        void setUInt64(int, unsigned long long) override {}
        void setBytes(int, const void*, std::size_t) override {}
        void setUInt(int, unsigned int) override {}
        void setInt(int, int) override {}
        void setNull(int) override {}
        void setNullBinary(int) override {}
        void setString(int, std::string_view) override {}
        void setWString(int, std::wstring_view) override {}
        long long executeUpdate() override { return 0; }
        std::unique_ptr<dbc::ResultSet> executeProcedure() override { return nullptr; }
    };

    class PerEventAnswer : public QuietStatement {
    public:
        explicit PerEventAnswer(const std::map<long long, std::vector<Row>>* rows) : rows_(rows) {}
        void setInt64(int, long long value) override { eventId_ = value; }
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            const auto found = rows_->find(eventId_);
            std::vector<Row> rows = found == rows_->end() ? std::vector<Row>() : found->second;
            const std::size_t width = rows.empty() ? 0 : rows[0].size();
            return std::make_unique<test_support::TableResultSet>(
                std::vector<std::string>(width, "c"), std::move(rows));
        }

    private:
        const std::map<long long, std::vector<Row>>* rows_;
        long long eventId_ = -1;
    };
    class Window : public QuietStatement {
    public:
        Window(EventsConnection* owner, std::size_t offset, std::size_t count)
            : owner_(owner), offset_(offset), count_(count) {}
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            const auto& all = owner_->eventRows;
            const std::size_t first = std::min(offset_, all.size());
            const std::size_t last = std::min(first + count_, all.size());
            return std::make_unique<test_support::TableResultSet>(
                std::vector<std::string>(11, "c"),
                std::vector<Row>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                 all.begin() + static_cast<std::ptrdiff_t>(last)));
        }

    private:
        EventsConnection* owner_;
        std::size_t offset_;
        std::size_t count_;
    };
};

struct SeenEvent {
    long long id;
    int code;
    bool metadata;
    std::optional<std::uint64_t> processKey;
    std::optional<std::uint64_t> parentKey;
    std::wstring imagePath;
};

class SeenEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        SeenEvent seen{event->databaseEventId,
                       getOperationCode(*event),
                       dynamic_cast<MetadataEvent*>(event) != nullptr,
                       std::nullopt,
                       std::nullopt,
                       {}};
        if (event->process) {
            seen.processKey = event->process->startKey;
            seen.imagePath = event->process->imagePath.remainderW();
            if (event->process->parent()) {
                seen.parentKey = event->process->parent()->startKey;
            }
        }
        events.push_back(seen);
        return true;
    }
    std::vector<SeenEvent> events;
};

class SqlReaderTest : public ::testing::Test {
protected:
    SqlReader reader() {
        return SqlReader(&reporting_, nullptr, &connection_, &statements_, nullptr);
    }
    // One bounded read of the rows set on the connection.
    int readAll(SqlReader& sqlReader, da::ModuleMetadataFlags flags = 0) {
        da::EventFilterSet filters;
        filters.add(da::RangeEventFilter(0, 1000, 0));
        unsigned long count = 0;
        return sqlReader.getEventsWorker(&consumer_, &count, filters, "", flags);
    }
    bool hasMessage(const std::string& text) const {
        for (const auto& message : reporting_.messages()) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    RecordingReporting reporting_;
    EventsConnection connection_;
    reader_test::StandInStatements statements_;
    SeenEvents consumer_;
};

// Every listed code becomes an event whose own stored code is the row's; the codes the reader
// does not read are invalid rows. Each row names process 1, which the processes query has, and
// a target 2 that it has too.
TEST_F(SqlReaderTest, EachCodeBecomesItsEventAndUnlistedCodesAreInvalid) {
    const std::vector<int> listed = {
        1,  2,  3,  4,  5,  6,  14, 15, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 38, 40,  41,
        42, 43, 44, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,  65,
        66, 67, 68, 69, 70, 71, 72, 73, 74, 76, 77, 81, 85, 86, 87, 88, 89, 90, 91, 201, 203};
    const std::vector<int> invalid = {0,  7,  13, 16, 19, 23,  39,  45,  47, 75,
                                      78, 80, 82, 84, 92, 200, 202, 204, 255};
    long long id = 0;
    for (const int code : listed) {
        connection_.eventRows.push_back(eventRow(++id, code, "1", "2", "6", "host", "10.0.0.1"));
    }
    for (const int code : invalid) {
        connection_.eventRows.push_back(eventRow(1000 + code, code, "1", "2"));
    }
    connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "bash"),
                                                 processRow(2, 20, "curl")};
    auto sqlReader = reader();
    EXPECT_EQ(readAll(sqlReader), SqlReader::kCompleteWithInvalidEntries);
    ASSERT_EQ(consumer_.events.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i]);
        EXPECT_EQ(consumer_.events[i].code, listed[i]);
        EXPECT_EQ(consumer_.events[i].id, static_cast<long long>(i + 1));
    }
    EXPECT_TRUE(hasMessage("SqlReader: " + std::to_string(invalid.size()) +
                           " events were skipped due to invalid data"));
}

// The category lists each code files its event in (one read, checked on the container).
TEST_F(SqlReaderTest, RowsAreFiledInTheirCategories) {
    struct Case {
        int code;
        std::string small;
        EventContainer::CategoryList EventContainer::*list;
        bool filed;
    };
    const std::vector<Case> cases = {
        {15, "0", &EventContainer::openProcessAccessEvents, true},
        {22, "0", &EventContainer::fileNameEvents, true},
        {43, "0", &EventContainer::registryEvents, true},
        {40, "0", &EventContainer::registryEvents, false},
        {54, "0", &EventContainer::dnsEvents, true},
        {69, "0", &EventContainer::tcpIpProtocolIdentifiedEvents, true},
        {76, "0", &EventContainer::winServicesActivityEvents, true},
        {81, "0", &EventContainer::moduleEvents, true},
        {81, "1", &EventContainer::moduleEvents, false},
        {81, "1", &EventContainer::winScheduledTaskEvents, true},
        {201, "0", &EventContainer::moduleFileDirEvents, true},
        {91, "0", &EventContainer::usbMountEvents, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.code);
        auto sqlReader = reader();
        test_support::TableResultSet rows(
            {}, {eventRow(1, testCase.code, "1", "2", testCase.small, "h", "10.0.0.1")});
        EventContainer container(1);
        EXPECT_EQ(sqlReader.readEventRow(&rows, container), SqlReader::kRowHandled);
        EXPECT_EQ((container.*testCase.list).size(), testCase.filed ? 1U : 0U);
    }
}

// Rows that cannot become events, and rows that are handled without one.
TEST_F(SqlReaderTest, NullRequiredProcessesAndBadAddresses) {
    struct Case {
        Row row;
        int answer;
        std::size_t events;
        const char* message;
    };
    const std::vector<Case> cases = {
        {eventRow(1, 1, "1", std::nullopt), SqlReader::kRowInvalid, 0,
         "Null 'targetProcess' column when adding 1 event. Client 7"},
        {eventRow(1, 6, "1", std::nullopt), SqlReader::kRowInvalid, 0,
         "Null 'targetProcess' column when adding 40 event. Client 7"},
        {eventRow(1, 201, std::nullopt, "1"), SqlReader::kRowInvalid, 0,
         "Null 'sourceProcess' column when adding 5 event. Client 7"},
        {eventRow(1, 2, std::nullopt, std::nullopt), SqlReader::kRowInvalid, 0, nullptr},
        {eventRow(1, 14, "1", std::nullopt), SqlReader::kRowHandled, 1,
         "Null TargetProcessId when adding OC_CodeInjection event!"},
        {eventRow(1, 77, "1", std::nullopt), SqlReader::kRowHandled, 1,
         "Null TargetProcessId when adding OC_ServiceStarted event!"},
        {eventRow(1, 32, "1", std::nullopt, "80", "h", "not an address"), SqlReader::kRowHandled, 0,
         nullptr},
        {eventRow(1, 48, "1", std::nullopt, "80", "h", "example.com"), SqlReader::kRowHandled, 0,
         nullptr},
        {eventRow(1, 69, "1", std::nullopt, "80", "h", ""), SqlReader::kRowHandled, 0, nullptr},
        {eventRow(1, 88, "1", std::nullopt, "80", "h", "bad"), SqlReader::kRowHandled, 1, nullptr},
        {Row{"1", "not a time", "7", "87", "1", std::nullopt, "0", "0", "0", "", ""},
         SqlReader::kRowInvalid, 0, nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(*testCase.row[3]);
        reporting_.lines.clear();
        auto sqlReader = reader();
        test_support::TableResultSet rows({}, {testCase.row});
        EventContainer container(1);
        EXPECT_EQ(sqlReader.readEventRow(&rows, container), testCase.answer);
        EXPECT_EQ(container.events.size(), testCase.events);
        if (testCase.message != nullptr) {
            EXPECT_TRUE(hasMessage(testCase.message));
        }
        // The row's process is loaded even when the row turns out invalid.
        if (*testCase.row[3] == "1") {
            EXPECT_EQ(container.processIds, std::vector<std::int64_t>{1});
        }
        EXPECT_EQ(sqlReader.readEventRow(&rows, container), SqlReader::kNoMoreRows);
    }
}

TEST_F(SqlReaderTest, ProcessRowsResolveProcessesAndTheirTraffic) {
    connection_.eventRows = {eventRow(1, 1, "1", "2", "0", "bin/", "curl"),
                             eventRow(2, 25, "2", std::nullopt), eventRow(3, 25, "3", std::nullopt),
                             eventRow(4, 25, "4", std::nullopt)};
    // Process 3 is missing: the statement's marker row carries another id, and process 4 is
    // still read from the row after it. Process 4 sent 5000 bytes.
    Row marker(26);
    marker[1] = "0";
    connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "bash"),
                                                 processRow(2, 20, "ignored"), marker,
                                                 processRow(4, 40, "nc", "5000", "30")};
    auto sqlReader = reader();
    EXPECT_EQ(readAll(sqlReader), SqlReader::kCompleteWithInvalidEntries);
    ASSERT_EQ(consumer_.events.size(), 4U);
    // The creation event is the created process's, linked to its creator, with the image path
    // its row gave.
    EXPECT_EQ(consumer_.events[0].processKey, 2U);
    EXPECT_EQ(consumer_.events[0].parentKey, 1U);
    EXPECT_EQ(consumer_.events[0].imagePath, L"bin/curl");
    EXPECT_EQ(consumer_.events[1].processKey, 2U);
    EXPECT_EQ(consumer_.events[2].id, 4);
    // The traffic event comes last, 30 s after the process start.
    EXPECT_EQ(consumer_.events[3].code, 0);
    EXPECT_EQ(consumer_.events[3].processKey, 4U);
    EXPECT_TRUE(hasMessage("SqlReader encountered invalid event 3"));
    EXPECT_EQ(connection_.log->texts().front(),
              "CREATE tmp_processes_to_collect_temp (id INT PRIMARY KEY, processId BIGINT)");
    EXPECT_EQ(connection_.log->texts()[1],
              "INSERT tmp_processes_to_collect_temp (0,1),(1,2),(2,3),(3,4)");
}

// The offset is stored as an unsigned 64-bit count of seconds and the time is a signed 64-bit
// count of microseconds. An offset that would carry the time past what it holds is no time: the
// process is still read, it gets no traffic event and the reader says so once. Every other
// offset is dated as it stands, the largest that fits included.
TEST_F(SqlReaderTest, TrafficEventIsDatedAfterTheProcessStart) {
    class TrafficTimes : public IEventsConsumer {
    public:
        bool consume(BaseEvent* event) override {
            if (auto* traffic = dynamic_cast<OutboundTrafficEvent*>(event)) {
                seen[traffic->process->startKey] = {traffic->timestamp, traffic->dataSize,
                                                    traffic->databaseClientId};
            }
            return true;
        }
        struct Traffic {
            utils::TimePoint time;
            std::uint64_t size;
            int computer;
        };
        std::map<std::uint64_t, Traffic> seen;
    } consumer;
    std::tm start{};
    start.tm_year = 124;
    start.tm_mday = 1;
    start.tm_hour = 9;
    utils::TimePoint startTime;
    ASSERT_TRUE(utils::fromTm(start, startTime, false));
    const std::uint64_t largest = static_cast<std::uint64_t>(
        (std::numeric_limits<std::int64_t>::max() - startTime.time_since_epoch().count()) /
        utils::kMicrosecondsPerSecond);
    struct Case {
        std::string traffic;
        std::uint64_t seconds;
        bool dated;
    };
    const std::vector<Case> cases = {
        {"5000", 30, true},
        {"18446744073709551615", largest, true},
        {"5000", largest + 1, false},
        {"5000", 9300000000000ULL, false},
        {"5000", 9223372036854775808ULL, false},
        {"18446744073709551615", 18446744073709551615ULL, false},
    };
    std::vector<Row> processes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = static_cast<long long>(i + 1);
        connection_.eventRows.push_back(eventRow(id, 87, std::to_string(id), std::nullopt));
        processes.push_back(processRow(id, static_cast<int>(10 * id), "nc", cases[i].traffic,
                                       std::to_string(cases[i].seconds)));
    }
    connection_.log->answers[kProcessesQuery] = processes;
    auto sqlReader = reader();
    da::EventFilterSet filters;
    filters.add(da::RangeEventFilter(0, 10, 0));
    unsigned long count = 0;
    EXPECT_EQ(sqlReader.getEventsWorker(&consumer, &count, filters, "", 0), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].seconds);
        const auto found = consumer.seen.find(i + 1);
        ASSERT_EQ(found != consumer.seen.end(), cases[i].dated);
        if (cases[i].dated) {
            EXPECT_EQ(
                found->second.time,
                startTime + std::chrono::seconds(static_cast<std::int64_t>(cases[i].seconds)));
            EXPECT_EQ(found->second.size, std::stoull(cases[i].traffic));
            EXPECT_EQ(found->second.computer, 7);
        }
    }
    // Every stored row still became its event.
    EXPECT_EQ(count, cases.size());
    int logged = 0;
    for (const auto& message : reporting_.messages()) {
        logged += message.find("which is no time") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
}

TEST_F(SqlReaderTest, RequireProcessVisitorAnswersPerClass) {
    const auto time = utils::TimePoint{};
    struct Case {
        std::shared_ptr<BaseEvent> event;
        bool required;
    };
    const std::vector<Case> cases = {
        {std::make_shared<ProcessEvent>(nullptr, time, 2U), true},
        {std::make_shared<ProcessEvent>(nullptr, time, 4U), true},
        {std::make_shared<ProcessEvent>(nullptr, time, 39U), false},
        {std::make_shared<ProcessEvent>(nullptr, time, 1U), false},
        {std::make_shared<OpenProcessEvent>(nullptr, time, 0), true},
        {std::make_shared<FileRenameEvent>(nullptr, time), true},
        {std::make_shared<OutboundTrafficEvent>(nullptr, time), true},
        {std::make_shared<DnsResolveEvent>(nullptr, time), true},
        {std::make_shared<UserLogonActivityEvent>(nullptr, time, 1U), false},
        {std::make_shared<WmiExecutionEvent>(nullptr, time), false},
        {std::make_shared<USBMountEvent>(nullptr, time, 0, USBDeviceInfo{}), false},
    };
    RequireProcessVisitor visitor;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const BaseEvent& event = *cases[i].event;
        EXPECT_EQ(event.accept(static_cast<ConstVisitor&>(visitor)), cases[i].required);
    }
}

// A chain deeper than the limit, and a creation that would close a loop: the link is refused
// with its message and the event is still delivered as the created process's.
TEST_F(SqlReaderTest, RefusedParentLinksAreLoggedAndTheEventDelivered) {
    connection_.eventRows = {eventRow(1, 1, "1", "2"), eventRow(2, 1, "2", "3"),
                             eventRow(3, 1, "3", "1"), eventRow(4, 1, "3", "3")};
    connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "a"), processRow(2, 20, "b"),
                                                 processRow(3, 30, "c")};
    auto sqlReader = reader();
    EXPECT_EQ(readAll(sqlReader), SqlReader::kComplete);
    ASSERT_EQ(consumer_.events.size(), 4U);
    EXPECT_EQ(consumer_.events[2].processKey, 1U);
    EXPECT_FALSE(consumer_.events[2].parentKey);
    EXPECT_TRUE(hasMessage("Circular dependency in process hierarchy. Process: 'a' (1)"))
        << testing::PrintToString(reporting_.messages());
    // Self-parenting says nothing.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo).size(), 1U);
}

// Common.MaxProcessDepth bounds the chains the creation events build: with 1, a creator that
// has a parent itself is refused as a parent, with its message, and the event still goes out.
TEST_F(SqlReaderTest, DepthLimitComesFromTheConfiguration) {
    connection_.eventRows = {eventRow(1, 1, "1", "2"), eventRow(2, 1, "2", "3")};
    connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "a"), processRow(2, 20, "b"),
                                                 processRow(3, 30, "c")};
    FakeEnvironment environment;
    environment.values["HV_Common_MaxProcessDepth"] = "1";
    ConfigurationManager configuration(nullptr, ApplicationKind::Server, std::nullopt, std::nullopt,
                                       &environment);
    SqlReader sqlReader(&reporting_, nullptr, &connection_, &statements_, &configuration);
    EXPECT_EQ(readAll(sqlReader), SqlReader::kComplete);
    ASSERT_EQ(consumer_.events.size(), 2U);
    EXPECT_EQ(consumer_.events[0].parentKey, 1U);
    EXPECT_EQ(consumer_.events[1].processKey, 3U);
    EXPECT_FALSE(consumer_.events[1].parentKey);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo),
              std::vector<std::string>{"Process hierarchy too long. Process: 'c' (3)"});
}

TEST_F(SqlReaderTest, MetadataFlagsDecideCacheUpdatesAndMetadataEvents) {
    class CountingCache : public DummyIModuleInfoCache {
    public:
        std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
            const UniqueModuleIdentifier& id,
            std::function<bool(ModuleMetadata*)> change) override {
            ++updates;
            return DummyIModuleInfoCache::updateModuleMetadata(id, std::move(change));
        }
        int updates = 0;
    };
    Row module(21);
    module[0] = "900";
    module[1] = std::string(20, 'a');
    module[3] = std::string(32, 'b');
    for (const da::ModuleMetadataFlags flags : {0U, 1U, 3U}) {
        SCOPED_TRACE(flags);
        consumer_.events.clear();
        connection_.eventRows = {eventRow(1, 1, "1", "2", "0", "bin/", "curl")};
        connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "a"),
                                                     processRow(2, 20, "b")};
        connection_.log->answers["MODULES tmp_modules_to_collect_temp"] = {module};
        CountingCache cache;
        SqlReader sqlReader(&reporting_, &cache, &connection_, &statements_, nullptr);
        EXPECT_EQ(readAll(sqlReader, flags), SqlReader::kComplete);
        EXPECT_EQ(cache.updates, flags == 0 ? 0 : 1);
        ASSERT_EQ(consumer_.events.size(), flags == 3 ? 2U : 1U);
        EXPECT_EQ(consumer_.events.front().metadata, flags == 3);
        EXPECT_EQ(consumer_.events.back().code, 1);
    }
}

// Asking for module information without a cache skips the cache and the metadata events.
TEST_F(SqlReaderTest, MetadataWithoutCacheIsSkippedAndLoggedOnce) {
    Row module(21);
    module[0] = "900";
    module[1] = std::string(20, 'a');
    connection_.eventRows = {eventRow(1, 1, "1", "2", "0", "bin/", "curl"),
                             eventRow(2, 1, "1", "3", "0", "bin/", "nc")};
    connection_.log->answers[kProcessesQuery] = {processRow(1, 10, "a"), processRow(2, 20, "b"),
                                                 processRow(3, 30, "c")};
    connection_.log->answers["MODULES tmp_modules_to_collect_temp"] = {module};
    auto sqlReader = reader();
    EXPECT_EQ(readAll(sqlReader, 3), SqlReader::kComplete);
    ASSERT_EQ(consumer_.events.size(), 2U);
    EXPECT_FALSE(consumer_.events[0].metadata);
    int logged = 0;
    for (const auto& message : reporting_.messages()) {
        logged += message.find("No module information cache") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
}

// Unbounded reads go in pages of 100000 rows. A skipped row in the first page leaves fewer
// events than rows, which must not end the paging early.
TEST_F(SqlReaderTest, PagingEndsOnAShortPageOfRows) {
    for (const std::size_t rows : {std::size_t{100000}, std::size_t{100001}}) {
        SCOPED_TRACE(rows);
        consumer_.events.clear();
        connection_.queries = 0;
        connection_.eventRows.clear();
        connection_.eventRows.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            connection_.eventRows.push_back(eventRow(static_cast<long long>(i + 1),
                                                     i == 5 ? 23 : 87, std::nullopt, std::nullopt));
        }
        auto sqlReader = reader();
        unsigned long count = 0;
        EXPECT_TRUE(sqlReader.getEvents(&consumer_, &count, da::EventFilterSet(), "", 0));
        EXPECT_EQ(connection_.queries, 2);
        EXPECT_EQ(count, rows - 1);
        EXPECT_EQ(consumer_.events.size(), rows - 1);
        EXPECT_EQ(consumer_.events.back().id, static_cast<long long>(rows));
    }
}

TEST_F(SqlReaderTest, ReadsWithoutConnectionOrConsumer) {
    SqlReader unconnected(&reporting_, nullptr, nullptr, &statements_, nullptr);
    unsigned long count = 5;
    EXPECT_FALSE(unconnected.getEvents(&consumer_, &count, da::EventFilterSet(), "", 0));
    EXPECT_FALSE(unconnected.getEventsCount(&count, da::EventFilterSet(), ""));
    auto sqlReader = reader();
    EXPECT_EQ(sqlReader.getEventsWorker(nullptr, &count, da::EventFilterSet(), "", 0), 0);
    EXPECT_EQ(count, 5U);
    EXPECT_EQ(connection_.queries, 0);
    // The count query answers no row here.
    EXPECT_FALSE(sqlReader.getEventsCount(&count, da::EventFilterSet(), ""));
    EXPECT_EQ(count, 0U);
}

}  // namespace

namespace {

// Hands each delivered event to a check while the reader still owns it.
class CheckedEvents : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        if (!dynamic_cast<MetadataEvent*>(event) && !dynamic_cast<OutboundTrafficEvent*>(event)) {
            events.push_back(event->databaseEventId);
            check(event);
        }
        return true;
    }
    std::function<void(BaseEvent*)> check;
    std::vector<long long> events;
};

const std::string kSha1(20, 'a');
const std::string kSha256(32, 'b');

class SqlReaderAdditionalDataTest : public SqlReaderTest {
protected:
    void SetUp() override {
        connection_.log->answers[kProcessesQuery] = {processRow(1, 100, "app")};
    }
    void read() {
        SqlReader sqlReader = reader();
        da::EventFilterSet filters;
        filters.add(da::RangeEventFilter(0, 1000, 0));
        unsigned long count = 0;
        ASSERT_NE(SqlReader::kFailed, sqlReader.getEventsWorker(&checked_, &count, filters, "", 0));
    }
    template <typename Event>
    Event& as(BaseEvent* event) {
        auto* typed = dynamic_cast<Event*>(event);
        if (typed == nullptr) {
            throw std::runtime_error("unexpected event class");
        }
        return *typed;
    }
    bool ran(const std::string& prefix) const {
        for (const auto& text : connection_.log->texts()) {
            if (text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    CheckedEvents checked_;
};

// Shared result sets are matched by position: an unusable row is consumed all the same, so the
// next event still meets its own row.
TEST_F(SqlReaderAdditionalDataTest, ModuleRowsMatchByPositionAndOnlyValidHashesAreTaken) {
    connection_.eventRows = {eventRow(1, 51, "1", std::nullopt), eventRow(2, 70, "1", std::nullopt),
                             eventRow(3, 51, "1", std::nullopt)};
    connection_.log->answers["MODULE EVENTS tmp_additional_module_events_to_collect"] = {
        Row{"11", "short", std::nullopt, "4", "1", "0", std::nullopt},
        Row{"12", "short", std::nullopt, "4", "1", "1", "0"},
        Row{"13", kSha1, kSha256, "3", "0", "1", "0"}};
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* event) {
             auto& load = as<DllLoadEvent>(event);
             EXPECT_EQ(11, load.moduleId);
             EXPECT_EQ(1U, load.moduleOriginFlags);
             EXPECT_TRUE(load.fakeHash);
             EXPECT_FALSE(load.umid.isValid());
         }},
        {2,
         [&](BaseEvent* event) {
             auto& driver = as<DriverEvent>(event);
             EXPECT_EQ(0, driver.moduleId);
             EXPECT_FALSE(driver.fakeHash);
         }},
        {3,
         [&](BaseEvent* event) {
             auto& load = as<DllLoadEvent>(event);
             EXPECT_EQ(13, load.moduleId);
             EXPECT_EQ(6U, load.moduleOriginFlags);
             EXPECT_FALSE(load.fakeHash);
             EXPECT_TRUE(load.umid.sha1().isValid());
             EXPECT_TRUE(load.umid.sha256().isValid());
         }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(3U, checked_.events.size());
    EXPECT_TRUE(ran("INSERT tmp_additional_module_events_to_collect (0,1,1),(1,2,1),(2,3,1)"));
    EXPECT_FALSE(ran("RENAMES"));
    EXPECT_FALSE(ran("CREATE tmp_file_rename_events_to_collect"));
}

TEST_F(SqlReaderAdditionalDataTest, RenameTargetsRegistryValuesAndWmiQueryProcesses) {
    connection_.eventRows = {
        eventRow(1, 22, "1", std::nullopt),      eventRow(2, 22, "1", std::nullopt),
        eventRow(3, 43, "1", std::nullopt, "5"), eventRow(4, 43, "1", std::nullopt, "0"),
        eventRow(5, 43, "1", std::nullopt, "2"), eventRow(6, 66, "1", std::nullopt)};
    connection_.log->answers["RENAMES tmp_file_rename_events_to_collect"] = {
        Row{"b.txt", "Users/a", "64"}, Row{"c.txt", "", "64"}};
    connection_.log->answers["REGISTRY tmp_registry_values_to_collect"] = {
        Row{"0", "7", "text"}, Row{"0", std::nullopt, "text"},
        Row{"0", std::nullopt, std::nullopt}};
    connection_.log->answers["WMI QUERIES tmp_wmi_query_events_to_collect"] = {
        Row{"SELECT 1", "1", "host", std::nullopt}};
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* e) {
             EXPECT_EQ(L"users/a/b.txt", as<FileRenameEvent>(e).newPath.remainderW());
         }},
        {2,
         [&](BaseEvent* e) { EXPECT_EQ(L"c.txt", as<FileRenameEvent>(e).newPath.remainderW()); }},
        {3,
         [&](BaseEvent* e) {
             const auto& value = as<RegistryEvent>(e).value;
             ASSERT_TRUE(value);
             EXPECT_EQ(4U, value->valueSize);
             EXPECT_EQ(std::int64_t{7}, std::get<std::int64_t>(value->data));
         }},
        {4,
         [&](BaseEvent* e) {
             const auto& value = as<RegistryEvent>(e).value;
             ASSERT_TRUE(value);
             EXPECT_EQ(0U, value->valueSize);
             EXPECT_EQ(L"text", std::get<std::wstring>(value->data));
         }},
        {5,
         [&](BaseEvent* e) {
             const auto& value = as<RegistryEvent>(e).value;
             ASSERT_TRUE(value);
             EXPECT_TRUE(std::holds_alternative<std::monostate>(value->data));
         }},
        {6,
         [&](BaseEvent* e) {
             auto& query = as<WmiQueryEvent>(e);
             EXPECT_EQ(L"SELECT 1", query.query);
             EXPECT_TRUE(query.isLocal);
             EXPECT_FALSE(query.clientProcess);
         }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(6U, checked_.events.size());
}

// A row whose address is not of the record's family appends nothing; named records keep their
// text and other records their type alone.
TEST_F(SqlReaderAdditionalDataTest, DnsRepliesAndAmsiScriptFragments) {
    connection_.eventRows = {eventRow(1, 54, "1", std::nullopt), eventRow(2, 63, "1", std::nullopt),
                             eventRow(3, 63, "1", std::nullopt)};
    connection_.perEvent["DNS ?"][1] = {Row{"1", "10.0.0.1"}, Row{"1", "fe80::1"},
                                        Row{"5", "alias.example"}, Row{"15", "mail"}};
    connection_.perEvent["AMSI ?"][2] = {
        Row{"short", std::nullopt, "part1;", "app", "first"},
        Row{kSha1, kSha256, "part2;", std::nullopt, std::nullopt},
        Row{std::string(20, 'z'), std::nullopt, "part3", "app2", std::nullopt}};
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* e) {
             const auto& replies = as<DnsResolveEvent>(e).replies;
             ASSERT_EQ(3U, replies.size());
             EXPECT_EQ(0x0100000AU, std::get<IpV4DnsReply>(replies[0]).address.s_addr);
             EXPECT_EQ(L"alias.example", std::get<TxtDnsReply>(replies[1]).name);
             EXPECT_EQ(15U, std::get<UnsupportedDnsReply>(replies[2]).recordType);
         }},
        {2,
         [&](BaseEvent* e) {
             auto& amsi = as<AmsiTriggerEvent>(e);
             EXPECT_EQ(L"part1;part2;part3", amsi.scriptContentText());
             EXPECT_EQ(L"app2", amsi.scriptAppName);
             EXPECT_EQ(L"first", amsi.scriptName);
             ASSERT_TRUE(amsi.umid.sha1().isValid());
             EXPECT_EQ('a', amsi.umid.sha1().buffer().data()[0]);
             EXPECT_TRUE(amsi.umid.sha256().isValid());
         }},
        {3, [&](BaseEvent* e) { EXPECT_EQ(L"", as<AmsiTriggerEvent>(e).scriptContentText()); }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(3U, checked_.events.size());
}

TEST_F(SqlReaderAdditionalDataTest, UsbPairAndFirstInterfaceOnly) {
    connection_.eventRows = {eventRow(1, 90, "1", std::nullopt),
                             eventRow(2, 91, "1", std::nullopt)};
    connection_.perEvent["USB ?"][1] = {Row{"Stick", "DiskDrive", "0", "0", std::nullopt}};
    connection_.perEvent["USB ?"][2] = {Row{"Pad", "HID", "0", "5", "00:11"}};
    connection_.perEvent["USB INTERFACES ?"][1] = {Row{"if1", "p1"}, Row{"if2", "p2"}};
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* e) {
             auto& usb = as<USBMountEvent>(e);
             EXPECT_EQ(L"Stick", usb.deviceName);
             EXPECT_FALSE(usb.vendorAndProduct);
             EXPECT_FALSE(usb.bluetoothAddress);
             ASSERT_EQ(1U, usb.interfaces.size());
             EXPECT_EQ(L"if1", usb.interfaces[0].name);
         }},
        {2,
         [&](BaseEvent* e) {
             auto& usb = as<USBMountEvent>(e);
             ASSERT_TRUE(usb.vendorAndProduct);
             EXPECT_EQ(5U, usb.vendorAndProduct->productId);
             EXPECT_EQ(std::optional<std::wstring>(L"00:11"), usb.bluetoothAddress);
             EXPECT_TRUE(usb.interfaces.empty());
         }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(2U, checked_.events.size());
}

// The SID decides whether a user record is read at all; a logon row also carries its logon
// columns and a membership row its group.
TEST_F(SqlReaderAdditionalDataTest, UserRowsReadNamesOnlyWithASid) {
    connection_.eventRows = {eventRow(1, 55, "1", std::nullopt), eventRow(2, 57, "1", std::nullopt),
                             eventRow(3, 61, "1", std::nullopt)};
    connection_.log->answers["USERS tmp_user_info_events_to_collect"] = {
        Row{"S-1-5-21-1", "alice", "alice@corp", "1", "", "ignored", "ignored", "9", std::nullopt,
            std::nullopt, std::nullopt, "10", "Kerberos", "User32", "1"},
        Row{"", "bob", "bob@corp", "2", "S-1-5-18", "system", "", "1", std::nullopt, std::nullopt,
            std::nullopt, "-1", std::nullopt, std::nullopt, "0"},
        Row{"S-1", "carol", "", "1", "S-2", "dave", "", "1", "S-1-5-32-544", "Administrators", "4",
            "-1", std::nullopt, std::nullopt, "0"}};
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* e) {
             auto& logon = as<UserLogonActivityEvent>(e);
             EXPECT_EQ(logon.targetUser, (UserInfo{L"alice", L"alice@corp", L"S-1-5-21-1", 1}));
             EXPECT_EQ(logon.doneByUser, UserInfo{});
             EXPECT_EQ(10U, logon.logonType);
             EXPECT_EQ(L"Kerberos", logon.authPackageName);
             EXPECT_EQ(L"User32", logon.logonProcessName);
             EXPECT_TRUE(logon.elevatedToken);
         }},
        {2,
         [&](BaseEvent* e) {
             auto& management = as<UserManagementActivityEvent>(e);
             EXPECT_EQ(management.targetUser, UserInfo{});
             EXPECT_EQ(management.doneByUser, (UserInfo{L"system", L"", L"S-1-5-18", 1}));
         }},
        {3,
         [&](BaseEvent* e) {
             auto& group = as<UserInGroupManagementActivityEvent>(e);
             EXPECT_EQ(group.targetUser, (UserInfo{L"carol", L"", L"S-1", 1}));
             EXPECT_EQ(group.doneByUser, (UserInfo{L"dave", L"", L"S-2", 1}));
             EXPECT_EQ(L"S-1-5-32-544", group.groupSid);
             EXPECT_EQ(L"Administrators", group.groupName);
             EXPECT_EQ(4U, group.groupSidNameUse);
         }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(3U, checked_.events.size());
}

// The per-event categories: one prepared query per event, its first row read into the event.
TEST_F(SqlReaderAdditionalDataTest, PerEventRowsOfTasksServicesWmiProtocolsAndAccesses) {
    const std::string handlerBytes = "0123456789abcdef";
    connection_.eventRows = {eventRow(1, 81, "1", std::nullopt, "0"),
                             eventRow(2, 81, "1", std::nullopt, "1"),
                             eventRow(3, 81, "1", std::nullopt, "1"),
                             eventRow(4, 76, "1", std::nullopt),
                             eventRow(5, 87, "1", std::nullopt),
                             eventRow(6, 64, "1", std::nullopt),
                             eventRow(7, 65, "1", std::nullopt),
                             eventRow(8, 65, "1", std::nullopt),
                             eventRow(9, 69, "1", std::nullopt, "443", "host", "10.0.0.1"),
                             eventRow(10, 69, "1", std::nullopt, "80", "host", "10.0.0.1"),
                             eventRow(11, 15, "1", "1"),
                             eventRow(12, 15, "1", "1")};
    // The exec task and the service share the module rows, in list order.
    connection_.log->answers["MODULE EVENTS tmp_additional_module_events_to_collect"] = {
        Row{"77", kSha1, std::nullopt, "0", "0", "0", std::nullopt},
        Row{"78", std::nullopt, kSha256, "0", "0", "0", std::nullopt}};
    auto& perEvent = connection_.perEvent;
    perEvent["TASK ?"][1] = {
        Row{"Updater", "\\Tasks", "1", "2024-01-02 03:04:05", "--quiet", "C:\\Work", handlerBytes}};
    perEvent["TASK ?"][2] = {Row{"Com", "\\", "0", std::nullopt, "args", "C:\\", std::nullopt}};
    perEvent["TASK ?"][3] = {
        Row{"Com2", "\\", "0", "1970-01-01 00:00:00", std::nullopt, std::nullopt, handlerBytes}};
    perEvent["SERVICE ?"][4] = {Row{"sshd", "16", "2"}};
    perEvent["SHADOW COPY ?"][5] = {Row{handlerBytes, "dev", "C:", "m1", "m2", "prov"}};
    perEvent["WMI PERSISTENCE ?"][6] = {
        Row{"", "x", "y", "3", "filter", "query", "consumer", "handler"}};
    perEvent["WMI EXECUTION ?"][7] = {
        Row{"Win32_Process", "Create", "1", "host", std::nullopt, "calc.exe"}};
    perEvent["WMI EXECUTION ?"][8] = {Row{"C", "M", "0", "h", "1", "cmd"}};
    perEvent["PROTOCOL ?"][9] = {Row{"TLS", std::nullopt}};
    perEvent["PROTOCOL ?"][10] = {Row{"HTTP", "0"}};
    perEvent["ACCESS ?"][11] = {Row{"4096"}};
    utils::TimePoint boundary;
    std::tm calendar{};
    calendar.tm_year = 124;
    calendar.tm_mon = 0;
    calendar.tm_mday = 2;
    calendar.tm_hour = 3;
    calendar.tm_min = 4;
    calendar.tm_sec = 5;
    ASSERT_TRUE(utils::fromTm(calendar, boundary, false));
    boost::uuids::uuid handler{};
    std::copy(handlerBytes.begin(), handlerBytes.end(), handler.begin());
    std::map<long long, std::function<void(BaseEvent*)>> checks = {
        {1,
         [&](BaseEvent* e) {
             auto& task = as<WinScheduledTaskEvent>(e);
             EXPECT_EQ(L"Updater", task.taskName);
             EXPECT_EQ(L"\\Tasks", task.taskLocation);
             EXPECT_TRUE(task.isEnabled);
             EXPECT_EQ(std::optional<utils::TimePoint>(boundary), task.boundary);
             const auto& action = std::get<ScheduledTaskExecAction>(task.action);
             EXPECT_EQ("--quiet", action.argument);
             const Path windowsPath = Path::fromText(L"C:\\Work", kOsKindWindows);
             EXPECT_EQ(windowsPath.knownPathId(), action.workingDirectory.knownPathId());
             EXPECT_EQ(windowsPath.remainderW(), action.workingDirectory.remainderW());
             EXPECT_EQ(77, action.moduleId);
             EXPECT_TRUE(action.umid.sha1().isValid());
             EXPECT_FALSE(action.umid.sha256().isValid());
         }},
        {2,
         [&](BaseEvent* e) {
             auto& task = as<WinScheduledTaskEvent>(e);
             EXPECT_FALSE(task.boundary);
             EXPECT_EQ(boost::uuids::uuid{}, std::get<boost::uuids::uuid>(task.action));
         }},
        {3,
         [&](BaseEvent* e) {
             auto& task = as<WinScheduledTaskEvent>(e);
             EXPECT_FALSE(task.boundary);
             EXPECT_EQ(handler, std::get<boost::uuids::uuid>(task.action));
         }},
        {4,
         [&](BaseEvent* e) {
             auto& service = as<WinServicesActivityEvent>(e);
             EXPECT_EQ(L"sshd", service.serviceName);
             EXPECT_EQ(16, service.serviceType);
             EXPECT_EQ(2, service.serviceLoadType);
             EXPECT_EQ(78, service.moduleId);
             EXPECT_TRUE(service.umid.sha256().isValid());
         }},
        {5,
         [&](BaseEvent* e) {
             auto& shadow = as<VolumeShadowCopyDeleteEvent>(e);
             EXPECT_EQ(handler, shadow.shadowId);
             EXPECT_EQ(L"dev", shadow.snapshotDeviceObject);
             EXPECT_EQ(L"C:", shadow.originalVolumeName);
             EXPECT_EQ(L"m1", shadow.originatingMachine);
             EXPECT_EQ(L"m2", shadow.serviceMachine);
             EXPECT_EQ(L"prov", shadow.providerName);
         }},
        {6,
         [&](BaseEvent* e) {
             auto& persistence = as<WmiPersistenceEvent>(e);
             // Present although empty: the SID was empty, so the names were not read.
             EXPECT_EQ(std::optional<UserInfo>(UserInfo{}), persistence.triggeringUser);
             EXPECT_EQ(L"filter", persistence.eventFilterName);
             EXPECT_EQ(L"query", persistence.query);
             EXPECT_EQ(L"consumer", persistence.eventConsumerName);
             EXPECT_EQ(L"handler", persistence.handler);
         }},
        {7,
         [&](BaseEvent* e) {
             auto& execution = as<WmiExecutionEvent>(e);
             EXPECT_EQ(L"Win32_Process", execution.className);
             EXPECT_EQ(L"Create", execution.methodName);
             EXPECT_TRUE(execution.isLocal);
             EXPECT_EQ(L"host", execution.clientMachineFqdn);
             EXPECT_FALSE(execution.clientProcess);
             EXPECT_EQ(L"calc.exe", execution.commandLine);
         }},
        {8,
         [&](BaseEvent* e) {
             auto& execution = as<WmiExecutionEvent>(e);
             ASSERT_TRUE(execution.clientProcess);
             EXPECT_EQ(1U, execution.clientProcess->startKey);
             EXPECT_EQ(L"cmd", execution.commandLine);
         }},
        {9,
         [&](BaseEvent* e) {
             auto& protocol = as<TcpIpProtocolIdentifiedEvent>(e);
             EXPECT_EQ(utils::ciwstring(L"tls"), protocol.protocol);
             EXPECT_FALSE(protocol.isInbound);
         }},
        {10,
         [&](BaseEvent* e) {
             EXPECT_EQ(std::optional<bool>(false), as<TcpIpProtocolIdentifiedEvent>(e).isInbound);
         }},
        {11, [&](BaseEvent* e) { EXPECT_EQ(4096, as<OpenProcessEvent>(e).processAccessRights); }},
        {12, [&](BaseEvent* e) { EXPECT_EQ(0, as<OpenProcessEvent>(e).processAccessRights); }},
    };
    checked_.check = [&](BaseEvent* event) { checks.at(event->databaseEventId)(event); };
    read();
    EXPECT_EQ(12U, checked_.events.size());
}

// The new directory is joined with the separator of the renamed file's own path family, and
// only when it lacks one.
TEST_F(SqlReaderAdditionalDataTest, RenameJoinsWithTheSourcePathsSeparator) {
    struct RenameCase {
        const char* sourceFamily;
        std::string directory;
        const char* targetFamily;
        std::wstring expected;
    };
    const std::vector<RenameCase> cases = {
        {"0", "Users\\a", "0", L"users\\a\\b.txt"},
        {"0", "Users\\a\\", "0", L"users\\a\\b.txt"},
        {"64", "Users/a/", "64", L"users/a/b.txt"},
        {"64", "dir", "0", L"dir/b.txt"},
    };
    std::vector<Row> mainRows;
    std::vector<Row> renameRows;
    long long id = 0;
    for (const auto& testCase : cases) {
        Row row = eventRow(++id, 22, "1", std::nullopt);
        row[8] = testCase.sourceFamily;
        mainRows.push_back(row);
        renameRows.push_back(Row{"b.txt", testCase.directory, testCase.targetFamily});
    }
    connection_.log->answers["RENAMES tmp_file_rename_events_to_collect"] = renameRows;
    test_support::TableResultSet rows({}, mainRows);
    auto sqlReader = reader();
    EventContainer container(cases.size());
    while (sqlReader.readEventRow(&rows, container) == SqlReader::kRowHandled) {
    }
    ASSERT_EQ(container.fileNameEvents.size(), cases.size());
    sqlReader.collectFileNameAdditionalData(container);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& rename = as<FileRenameEvent>(container.events[i].event.get());
        EXPECT_EQ(rename.newPath.remainderW(), cases[i].expected);
    }
}

// The image paths of the creators of process events 201 and 203 come one row per listed event;
// a process whose path is known already keeps it, and the events past the last row get none.
TEST_F(SqlReaderAdditionalDataTest, ModuleFileDirRowsNameTheCreatorsImages) {
    test_support::TableResultSet rows(
        {}, {eventRow(1, 201, "1", "2"), eventRow(2, 1, "2", "3", "0", "bin/", "known"),
             eventRow(3, 201, "3", "2"), eventRow(4, 201, "4", "2")});
    connection_.log->answers["MODULE FILES tmp_module_files_dirs_to_collect"] = {
        Row{"64", "opt/", "tool"}, Row{"64", "opt/", "other"}};
    auto sqlReader = reader();
    EventContainer container(4);
    while (sqlReader.readEventRow(&rows, container) == SqlReader::kRowHandled) {
    }
    ASSERT_EQ(container.moduleFileDirEvents.size(), 3U);
    sqlReader.collectModuleFileDirAdditionalData(container);
    EXPECT_TRUE(ran("INSERT tmp_module_files_dirs_to_collect (0,1,1),(1,3,3),(2,4,4)"))
        << testing::PrintToString(connection_.log->texts());
    const auto pathOf = [&](std::int64_t process) -> std::optional<std::wstring> {
        const auto& path = container.processImagePaths.at(process);
        return path ? std::optional(path->remainderW()) : std::nullopt;
    };
    EXPECT_EQ(pathOf(1), std::optional<std::wstring>(L"opt/tool"));
    EXPECT_EQ(pathOf(3), std::optional<std::wstring>(L"bin/known"));
    EXPECT_EQ(pathOf(4), std::nullopt);
}

}  // namespace
